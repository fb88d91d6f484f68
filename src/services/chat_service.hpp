#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "domain/enums.hpp"
#include "prompt/citation.hpp"
#include "providers/embedding/embedding_provider.hpp"
#include "providers/llm/provider.hpp"
#include "retrieval/pipeline.hpp"
#include "retrieval/records.hpp"

// The answer step: one question in, one AnswerResult out. It retrieves evidence, decides
// whether an LLM may answer, asks it with the system prompt and the packed context,
// checks the answer's source markers, and asks once more with the top document's chunks
// when a well-supported answer still reads like a refusal.
//
// Answers degrade instead of failing: no evidence, no LLM and a failed LLM call are all
// successful results told apart by `answer_kind`. Only the credential check, the first
// retrieval and (for `ask_question`) the embedding throw.
//
// The step owns nothing and takes no lock: it borrows the configuration, the stores and
// the providers for one call, reads the stores only, and runs on the caller's thread. A
// caller working on a shared engine holds that engine's read lock for the whole call.
namespace lorvane::services {

enum class AnswerKind {
    Answered,       // the LLM answered
    Refused,        // no evidence: the fixed reply, no LLM call
    RetrievalOnly,  // no LLM configured: sources only
    LlmError,       // the LLM call failed: sources only
};

// "answered", "refused", "retrieval_only", "llm_error".
std::string_view word(AnswerKind kind) noexcept;

// One question as the caller hands it over.
struct AskRequest {
    std::string question;             // as the user asked it
    std::vector<float> query_vector;  // its embedding; `ask_question` fills it in
    std::optional<std::size_t> k;     // final hits; none: FINAL_K
    // Answer language; only a code that selects English matters. Callers detect the
    // language themselves when the user asked for none.
    std::optional<std::string> lang;
    domain::RetrievalView view = domain::RetrievalView::All;
    std::optional<bool> prefer_opinion;  // none keeps PREFER_OPINION
    std::optional<bool> time_decay;      // none keeps TIME_DECAY_ENABLED
    // A caller that stops waiting: the step ends between its stages, and an LLM call in
    // flight is aborted, with `kAskAbandoned`. The default token never asks.
    std::stop_token stop;
};

inline constexpr const char* kAskAbandoned = "the ask was abandoned: its caller stopped waiting";

struct AnswerResult {
    std::string question;  // as asked, never the widened text
    retrieval::QueryPlan plan;
    retrieval::RetrievalCounts counts;
    std::uint8_t hops = 1;                   // of the first retrieval, never replaced
    std::vector<std::string> extra_queries;  // its second-hop queries, in order
    retrieval::EvidenceStrength evidence = retrieval::EvidenceStrength::NoEvidence;
    AnswerKind answer_kind = AnswerKind::RetrievalOnly;
    std::string answer;                   // the validated answer, the no-evidence reply, or empty
    std::optional<std::string> provider;  // of the client that was asked
    std::optional<std::string> model;
    std::vector<prompt::Citation> citations;
    std::vector<std::string> invalid_citations;
    // Before any LLM answer, every source id; empty when refused.
    std::vector<std::string> uncited_sources;
    std::vector<retrieval::ContextSource> sources;  // what the answer refers to
    std::string context;                            // what was (or would have been) sent to the LLM
    std::optional<providers::llm::LlmUsage> usage;
    std::uint64_t retrieval_ms = 0;  // start of the step to the end of the first retrieval
    std::uint64_t embed_ms = 0;      // 0 unless the caller embedded and filled it in
    // The LLM call, plus the refusal retry's when its answer was taken; none when no
    // LLM was called.
    std::optional<std::uint64_t> llm_ms;
    std::optional<std::string> degrade_reason;
    std::optional<std::string> error;  // the failed LLM call's error text
};

// What one call borrows.
struct AnswerServices {
    retrieval::RetrievalContext stores;  // the configuration and the three stores
    const providers::EmbeddingProvider& embedder;
    // The clients that may answer. Factual and timeline questions try the fast one first,
    // the others the main one first; with neither the result is retrieval only.
    const providers::llm::LlmProvider* main_llm = nullptr;
    const providers::llm::LlmProvider* fast_llm = nullptr;
};

// The answer step for a question whose embedding the caller computed. Throws domain::AppError
// Config with the stored credential's error when no main client is given and the
// configuration carries one, the first retrieval's domain::AppError, and Provider
// `kAskAbandoned` once the request's stop token asks. Calls the clients'
// `complete` only: usage comes from the non-streamed reply.
AnswerResult answer_question(const AnswerServices& services, const AskRequest& request);

// The command line's entry: embeds the question widened by the glossary (its
// `query_vector` is ignored), then `answer_question`, and sets `embed_ms`. Throws the
// embedding's domain::AppError, or Provider "embedding returned no vectors".
AnswerResult ask_question(const AnswerServices& services, AskRequest request);

}  // namespace lorvane::services
