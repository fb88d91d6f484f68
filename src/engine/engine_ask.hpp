#pragma once

#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>

#include "domain/enums.hpp"
#include "engine/engine.hpp"
#include "services/chat_service.hpp"

// Answering one question from an engine's stores and, when the caller names a chat
// session, recording the exchange in it.
namespace lorvane::engine {

struct EngineAskRequest {
    std::string question;                   // embedded and stored as asked
    std::optional<std::size_t> k;           // final hits; none: FINAL_K
    std::optional<std::string> session_id;  // none: nothing is stored
    std::optional<std::string> lang;        // none: detected from the question
    std::optional<bool> prefer_opinion;     // none keeps PREFER_OPINION
    std::optional<bool> time_decay;         // none keeps TIME_DECAY_ENABLED
    domain::RetrievalView view = domain::RetrievalView::All;
    // A caller that stops waiting: the ask ends at its next stage (the lock once granted,
    // the embedding, the answer step's stages, the LLM call in flight) with Provider
    // `services::kAskAbandoned`, so it gives the lock back soon.
    std::stop_token stop;
};

// Holds the engine's read lock for the whole call, session writes included. Embeds the
// question on the blocking pool, runs the answer step with the engine's clients and sets
// `embed_ms`. With a session: looks it up after the answer (Invalid "session not found: {}"
// stores nothing), then inserts the user row and then the assistant row with the evidence
// and the sources JSON; a failed insert ends the call with its Storage error, and the user
// row stays when only the assistant row failed. Throws Invalid `kEngineRebuilding` without
// a store set, Provider "embedding task failed: {}" or "embedding returned no vectors", the
// embedding's and the answer step's own errors. A degraded answer is no failure.
services::AnswerResult engine_ask(const Engine& engine, const EngineAskRequest& request);

}  // namespace lorvane::engine
