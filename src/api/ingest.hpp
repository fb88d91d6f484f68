#pragma once

#include <future>
#include <string>
#include <variant>

#include "api/errors.hpp"
#include "api/state.hpp"
#include "runtime/http_message.hpp"

namespace lorvane::api {

// What the worker hands the waiting request: the reply object's JSON text, or the
// failure's display text.
struct IngestReply {
    std::string json;
};
struct IngestFailure {
    std::string text;
};
using IngestOutcome = std::variant<IngestReply, IngestFailure>;

// POST /api/ingest: admits one run at a time (compare-and-swap on the state's flag), runs
// it on a detached thread of its own and waits for its outcome. A worker that ends
// without one answers "the ingest worker exited early".
ApiReply handle_ingest(const ApiState& state, const runtime::HttpHeaders& headers);

// The worker thread's body: runs the job, hands over its outcome (nothing on an abnormal
// end) and clears the flag on every way out.
void ingest_worker_main(ApiState state, std::promise<IngestOutcome> outcome);

// One ingest of the vault, then indexing of every pending chunk; the reply object's JSON.
// Throws the first step's domain::AppError.
std::string api_ingest_job(const storage::SqliteStore& store, const config_store::AppConfig& config,
                           const providers::EmbeddingProvider& embedder,
                           const storage::VectorStore& vectors, storage::bm25::Bm25Index& bm25);

// GET /api/ingest/status.
ApiReply handle_ingest_status(const ApiState& state, const runtime::HttpHeaders& headers);

}  // namespace lorvane::api
