#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_set>

#include "api/errors.hpp"
#include "api/records.hpp"
#include "config_store/app_config.hpp"
#include "providers/embedding/embedding_provider.hpp"
#include "providers/llm/provider.hpp"
#include "runtime/http_message.hpp"
#include "storage/bm25/bm25_index.hpp"
#include "storage/sqlite/store.hpp"
#include "storage/vectors/vector_store.hpp"

namespace lorvane::api {

// The login tokens of this process: valid exactly while listed; never removed. Broken
// once an insert failed under the write lock; from then on every check answers 500.
struct TokenSet {
    std::shared_mutex lock;
    std::unordered_set<std::string> tokens;
    bool broken = false;
};

// What every request shares. Copies share every handle; only the token set and the
// ingest flag change after construction.
struct ApiState {
    ApiState(std::shared_ptr<const config_store::AppConfig> config, storage::SqliteStore store,
             std::shared_ptr<const providers::EmbeddingProvider> embedder,
             storage::VectorStore vectors, std::shared_ptr<storage::bm25::Bm25Index> bm25,
             std::shared_ptr<const providers::llm::LlmProvider> llm);

    std::shared_ptr<const config_store::AppConfig> config;
    storage::SqliteStore store;
    std::shared_ptr<const providers::EmbeddingProvider> embedder;
    storage::VectorStore vectors;
    std::shared_ptr<storage::bm25::Bm25Index> bm25;
    std::shared_ptr<TokenSet> tokens;
    std::shared_ptr<std::atomic<bool>> ingest_running;
    std::shared_ptr<const providers::llm::LlmProvider> llm;  // null: retrieval only
};

// None when the request's first X-Session-Token value is a token of the set, else the
// 401 (missing, empty, not visible ASCII or tab; not issued) or the 500 of a broken set.
// The value is compared exactly as sent.
std::optional<ApiError> check_session_token(const ApiState& state,
                                            const runtime::HttpHeaders& headers);

// A new UUID v4 token, added to the set.
std::string issue_session_token(const ApiState& state);

// POST /api/login.
ApiReply handle_login(const ApiState& state, const LoginRequest& request);

}  // namespace lorvane::api
