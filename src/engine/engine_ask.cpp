/*
 * Answers one question against the engine's open stores. It holds a reader for the whole call,
 * embeds the question, hands the vector and the request's options to the answering service and,
 * when a session is named, stores the question and the answer as two messages. A stop request is
 * looked for before and after the embedding.
 */
#include "engine/engine_ask.hpp"

#include <chrono>

#include <fmt/format.h>

#include "domain/uuid.hpp"
#include "engine/sources_json.hpp"
#include "prompt/prompt.hpp"
#include "retrieval/records.hpp"
#include "storage/sqlite/sessions.hpp"

namespace lorvane::engine {

namespace {

using Clock = std::chrono::steady_clock;

std::vector<float> embed_question(const EngineState& state, const std::string& question) {
    std::vector<providers::Embedding> vectors =
        providers::embed_on_blocking_pool(state.stores.embedder, {question});
    if (vectors.empty()) {
        throw domain::AppError::provider("embedding returned no vectors");
    }
    // front() is an lvalue, so without the move the whole vector would be copied.
    return std::move(vectors.front());
}

void record_exchange(const storage::SqliteStore& store, const std::string& session_id,
                     const std::string& question, const services::AnswerResult& result) {
    // Looked up before either insert, so an unknown session gets no messages. By then the answer
    // has already been produced.
    if (!storage::get_session(store, session_id)) {
        throw domain::AppError::invalid(fmt::format("session not found: {}", session_id));
    }
    storage::insert_message(
        store, {domain::uuid_v4(), session_id, "user", question, std::nullopt, std::nullopt});
    storage::insert_message(
        store, {domain::uuid_v4(), session_id, "assistant", result.answer,
                std::string(retrieval::word(result.evidence)), write_sources_json(result.sources)});
}

void end_if_abandoned(const EngineAskRequest& request) {
    if (request.stop.stop_requested()) {
        throw domain::AppError::provider(services::kAskAbandoned);
    }
}

}  // namespace

services::AnswerResult engine_ask(const Engine& engine, const EngineAskRequest& request) {
    // Must outlive the uses of `state` and of the raw client pointers below: its shared lock keeps
    // a writer from taking the stores out midway.
    const EngineReader reader(engine);
    const EngineState& state = reader.state();
    end_if_abandoned(request);

    const Clock::time_point started = Clock::now();
    services::AskRequest ask;
    ask.question = request.question;
    ask.query_vector = embed_question(state, request.question);
    const auto embed_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
    ask.k = request.k;
    ask.lang = request.lang ? request.lang : prompt::detect_answer_language(request.question);
    ask.view = request.view;
    ask.prefer_opinion = request.prefer_opinion;
    ask.time_decay = request.time_decay;
    ask.stop = request.stop;
    // A stop asked for during the embedding ends the call here, before the answering service is
    // started; the service gets the same token in `ask.stop`.
    end_if_abandoned(request);

    // Borrows from the state without sharing ownership. Either client pointer is null when its
    // client was not built.
    const services::AnswerServices services{state.stores.retrieval_context(*engine.config),
                                            *state.stores.embedder, state.llm.get(),
                                            state.fast_llm.get()};
    services::AnswerResult result = services::answer_question(services, ask);
    // Filled in afterwards, because the service is given only the vector and not the time it took.
    result.embed_ms = embed_ms;

    if (request.session_id) {
        record_exchange(state.stores.store, *request.session_id, request.question, result);
    }
    return result;
}

}  // namespace lorvane::engine
