/*
 * Runs an ingest on request and reports on its state. The request takes a shared flag, starts a
 * detached worker and blocks on a future; the worker runs the job, clears the flag and only then
 * fulfils the promise. The status request reads the same flag without taking it, next to the
 * latest run and the chunk counts from the store. Both handlers check the session token before
 * anything else.
 */
#include "api/ingest.hpp"

#include <optional>
#include <system_error>
#include <thread>

#include "api/json_writer.hpp"
#include "api/system.hpp"
#include "ingestion/indexer/indexer.hpp"
#include "ingestion/pipeline/ingest.hpp"
#include "storage/sqlite/chunks.hpp"
#include "storage/sqlite/ingest_runs.hpp"

namespace lorvane::api {

namespace {

constexpr std::string_view kAlreadyRunning =
    "an ingest is already running; only one ingestion writer is allowed";

// Clears the ingest flag when the worker ends, however it ends.
struct FlagRelease {
    // Shared ownership keeps the flag alive for the detached thread, which can outlast the request
    // by a moment.
    std::shared_ptr<std::atomic<bool>> flag;
    ~FlagRelease() { flag->store(false); }
};

}  // namespace

std::string api_ingest_job(const storage::SqliteStore& store, const config_store::AppConfig& config,
                           const providers::EmbeddingProvider& embedder,
                           const storage::VectorStore& vectors, storage::bm25::Bm25Index& bm25) {
    // Ingest goes first so that the chunks it writes are in place when the pending ones are
    // indexed. If it throws, indexing is not reached.
    const ingestion::IngestStats ingest = ingestion::run_ingest(store, config, {});
    ingestion::IndexOptions options;
    options.batch_size = 64;
    options.build_ann_index = true;
    const ingestion::IndexStats index =
        ingestion::index_pending_chunks({store, embedder, vectors, bm25}, config, options);

    // The writer keeps call order, so the keys are listed here already sorted by byte:
    // "index_failed" precedes "indexed" because '_' sorts before 'e'. "elapsed_ms" is the index
    // step's figure and leaves the ingest step out.
    JsonWriter w;
    w.begin_object();
    w.key("archived").unsigned_integer(ingest.documents_archived);
    w.key("bm25_docs").unsigned_integer(index.bm25_docs);
    w.key("chunks_written").unsigned_integer(ingest.chunks_written);
    w.key("created").unsigned_integer(ingest.documents_created);
    w.key("elapsed_ms").unsigned_integer(index.elapsed_ms);
    w.key("fm_warnings").unsigned_integer(ingest.frontmatter_warnings);
    w.key("index_failed").unsigned_integer(index.failed);
    w.key("indexed").unsigned_integer(index.indexed);
    w.key("ingest_errors").string_array(ingest.errors);
    w.key("replaced").unsigned_integer(ingest.documents_replaced);
    w.key("scanned").unsigned_integer(ingest.files_scanned);
    w.key("skipped").unsigned_integer(ingest.documents_skipped);
    w.key("vector_index").string_or_null(index.vector_index);
    w.key("vector_rows").unsigned_integer(index.vector_rows);
    w.end_object();
    return w.take();
}

void ingest_worker_main(ApiState state, std::promise<IngestOutcome> outcome) {
    // Declared outside the inner block so that the outcome survives the release of the flag.
    std::optional<IngestOutcome> result;
    {
        FlagRelease release{state.ingest_running};
        try {
            result = IngestReply{api_ingest_job(state.store, *state.config, *state.embedder,
                                                state.vectors, *state.bm25)};
        } catch (const domain::AppError& e) {
            result = IngestFailure{e.text()};
        } catch (...) {
            // An abnormal end sends nothing: the waiting request sees the promise broken.
        }
    }
    // The flag is clear before the reply leaves, so a client that posts again as soon as
    // it has its reply is admitted.
    if (result) {
        outcome.set_value(std::move(*result));
    }
}

ApiReply handle_ingest(const ApiState& state, const runtime::HttpHeaders& headers) {
    if (auto denied = check_session_token(state, headers)) {
        return api_error_response(*denied);
    }
    bool expected = false;
    // Tests and sets in one step: of two requests arriving together, one turns false into true and
    // the other gets the 409. A separate load and store could admit both.
    if (!state.ingest_running->compare_exchange_strong(expected, true)) {
        return api_error_response({ApiErrorKind::Conflict, std::string(kAlreadyRunning)});
    }
    std::promise<IngestOutcome> promise;
    // The future has to be taken before the promise is moved into the thread.
    std::future<IngestOutcome> result = promise.get_future();
    try {
        std::thread(ingest_worker_main, state, std::move(promise)).detach();
    } catch (const std::system_error& e) {
        // No worker exists to clear the flag, so it is given back here; otherwise each later
        // ingest would be answered with a conflict.
        state.ingest_running->store(false);
        return api_error_response({ApiErrorKind::Internal,
                                   std::string("could not start the ingest worker: ") + e.what()});
    }
    try {
        IngestOutcome outcome = result.get();
        if (auto* reply = std::get_if<IngestReply>(&outcome)) {
            return json_reply(std::move(reply->json));
        }
        return api_error_response(
            {ApiErrorKind::Internal, std::move(std::get<IngestFailure>(outcome).text)});
    } catch (const std::future_error&) {
        return api_error_response({ApiErrorKind::Internal, "the ingest worker exited early"});
    }
}

ApiReply handle_ingest_status(const ApiState& state, const runtime::HttpHeaders& headers) {
    if (auto denied = check_session_token(state, headers)) {
        return api_error_response(*denied);
    }
    // The flag, the run and the counts are read one after another, not as one snapshot. A run that
    // ends in between can show as running beside its final counts.
    const bool running = state.ingest_running->load();
    const std::optional<storage::LatestIngestRun> run = storage::latest_ingest_run(state.store);
    const storage::IndexCounts counts = storage::count_index_stats(state.store);
    JsonWriter w;
    w.begin_object();
    w.key("error_chunks").integer(counts.error);
    w.key("last_run");
    write_latest_run(w, run);
    w.key("pending_chunks").integer(counts.pending);
    w.key("running").boolean(running);
    w.end_object();
    return json_reply(w.take());
}

}  // namespace lorvane::api
