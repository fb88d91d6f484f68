/*
 * Answers one question by retrieving evidence, possibly retrying with its keyword form, and then
 * asking an LLM with the packed context. answer_question drives the stages and fills one
 * AnswerResult as it goes, so an early return hands back what is known by then. ask_question
 * embeds the question first and passes the vector on. The optional second tries swallow their
 * AppErrors and keep the earlier result, while a stop request is checked between stages and
 * thrown. The answer, its citations, sources and context have to come from the same LLM round, so
 * they are replaced together.
 */
#include "services/chat_service.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "config_store/derived.hpp"
#include "domain/error.hpp"
#include "domain/utf8.hpp"
#include "log/logger.hpp"
#include "prompt/prompt.hpp"
#include "retrieval/ordering.hpp"
#include "retrieval/packing.hpp"
#include "retrieval/rephrase.hpp"
#include "retrieval/two_hop/two_hop.hpp"
#include "storage/sqlite/chunks.hpp"

namespace lorvane::services {

namespace {

using retrieval::EvidenceStrength;
using retrieval::RetrievalResult;
using Clock = std::chrono::steady_clock;

// Limits of the second LLM round: at most this many rows of the document are packed, under at
// least the token budget below.
constexpr std::size_t kRefusalRetryRows = 40;
constexpr std::size_t kRefusalRetryMinTokens = 12000;

// The steady clock never runs backwards, so the cast to unsigned cannot wrap; fractions of a
// millisecond are dropped, 1.9 ms giving 1.
std::uint64_t ms_since(Clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

const std::shared_ptr<spdlog::logger>& chat_log() {
    static const std::shared_ptr<spdlog::logger> log =
        log::logger("lorvane::services::chat_service");
    return log;
}

// Called between the blocking stages; an LLM call in flight gets the same token through ask.stop.
void end_if_abandoned(const AskRequest& request) {
    if (request.stop.stop_requested())
        throw domain::AppError::provider(kAskAbandoned);
}

std::string_view variant_name(EvidenceStrength evidence) {
    switch (evidence) {
        case EvidenceStrength::Found:
            return "Found";
        case EvidenceStrength::WeakEvidence:
            return "WeakEvidence";
        case EvidenceStrength::NoEvidence:
            return "NoEvidence";
    }
    return "NoEvidence";
}

// Shared by both retrievals so that the request's filters stay the same; allow_retry is true for
// the first and false for the semantic retry.
retrieval::RetrievalOptions retrieval_options(const AskRequest& request, bool allow_retry) {
    retrieval::RetrievalOptions options;
    options.k = request.k;
    options.allow_retry = allow_retry;
    options.prefer_opinion = request.prefer_opinion;
    options.time_decay = request.time_decay;
    options.mode = retrieval::RecallMode::Hybrid;
    options.view = request.view;
    return options;
}

// The keyword form of a question that found nothing, retrieved once more; none when it
// adds nothing, cannot be embedded or finds nothing either.
std::optional<RetrievalResult> semantic_retry(const AnswerServices& services,
                                              const AskRequest& request,
                                              std::string_view expanded) {
    const std::optional<std::string> q2 = retrieval::retry_query(request.question);
    if (!q2)
        return std::nullopt;
    const std::string_view text = domain::utf8::trim(*q2);
    // The first retrieval already searched the expanded text, so an equal query would only repeat
    // a search that found nothing.
    if (text.empty() || text == domain::utf8::trim(expanded))
        return std::nullopt;
    std::vector<providers::Embedding> vectors;
    try {
        vectors = services.embedder.embed(std::vector<std::string>{std::string(text)});
    } catch (const domain::AppError&) {
        return std::nullopt;
    }
    if (vectors.empty())
        return std::nullopt;
    RetrievalResult second;
    try {
        second = retrieval::retrieve_with_options(text, vectors.front(), services.stores,
                                                  retrieval_options(request, false));
    } catch (const domain::AppError& e) {
        // A failure here leaves the caller with the first result, which found no evidence and ends
        // in the fixed no-evidence reply.
        chat_log()->warn("语义重试失败（忽略）: {}", e.text());
        return std::nullopt;
    }
    if (second.evidence == EvidenceStrength::NoEvidence)
        return std::nullopt;
    chat_log()->info("语义重试命中：{} → {}（{}）", request.question, text,
                     variant_name(second.evidence));
    return second;
}

// With both clients set, factual and timeline questions get fast_llm and other intents get
// main_llm. With one set, it serves every intent; with none the result is null.
const providers::llm::LlmProvider* choose_client(const AnswerServices& services,
                                                 domain::Intent intent) {
    const bool fast_first = intent == domain::Intent::Factual || intent == domain::Intent::Timeline;
    const providers::llm::LlmProvider* first = fast_first ? services.fast_llm : services.main_llm;
    const providers::llm::LlmProvider* second = fast_first ? services.main_llm : services.fast_llm;
    return first != nullptr ? first : second;
}

// Comparing b with the room left avoids the overflow itself: for a = 4294967290 the room is 5, so
// b = 10 returns the maximum, 4294967295.
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
    return b > std::numeric_limits<std::uint32_t>::max() - a
               ? std::numeric_limits<std::uint32_t>::max()
               : a + b;
}

std::optional<providers::llm::LlmUsage> add_usage(
    const std::optional<providers::llm::LlmUsage>& a,
    const std::optional<providers::llm::LlmUsage>& b) {
    if (!a || !b)
        return a ? a : b;
    return providers::llm::LlmUsage{saturating_add(a->prompt_tokens, b->prompt_tokens),
                                    saturating_add(a->completion_tokens, b->completion_tokens)};
}

void take_check(AnswerResult& result, prompt::CitationCheck check) {
    result.answer = std::move(check.answer);
    result.citations = std::move(check.citations);
    result.invalid_citations = std::move(check.invalid_citations);
    result.uncited_sources = std::move(check.uncited_sources);
}

// The top hit's whole document in reading order, packed with a wider budget; none when
// it would not hold more sources than the first context.
std::optional<retrieval::PackedContext> wider_context(const AnswerServices& services,
                                                      const RetrievalResult& retrieved) {
    std::vector<storage::ChunkHit> rows;
    try {
        rows = storage::load_doc_chunk_hits(services.stores.store, retrieved.hits.front().doc_id);
    } catch (const domain::AppError&) {
        return std::nullopt;
    }
    if (rows.size() <= retrieved.sources.size())
        return std::nullopt;
    std::vector<retrieval::RetrievalHit> hits;
    const std::size_t taken = std::min(rows.size(), kRefusalRetryRows);
    hits.reserve(taken);
    for (std::size_t i = 0; i < taken; ++i)
        hits.push_back(retrieval::build_hit(rows[i]));
    retrieval::sort_hits_reading_order(hits);
    const config_store::AppConfig& config = services.stores.config;
    // The configured budget is raised to the floor but not cut down to it: 8000 becomes 12000,
    // 20000 stays 20000.
    retrieval::PackedContext packed = retrieval::pack_context(
        hits,
        {.max_tokens = std::max<std::size_t>(config.context_max_tokens, kRefusalRetryMinTokens),
         .title_chars = config.embed_title_chars});
    // The row cap and the packing can leave fewer sources than rows, so the count is compared
    // again: with 6 sources before, 6 now are not worth a second call, 7 are.
    if (packed.sources.size() <= retrieved.sources.size())
        return std::nullopt;
    return packed;
}

}  // namespace

std::string_view word(AnswerKind kind) noexcept {
    switch (kind) {
        case AnswerKind::Answered:
            return "answered";
        case AnswerKind::Refused:
            return "refused";
        case AnswerKind::RetrievalOnly:
            return "retrieval_only";
        case AnswerKind::LlmError:
            return "llm_error";
    }
    return "retrieval_only";
}

AnswerResult answer_question(const AnswerServices& services, const AskRequest& request) {
    const config_store::AppConfig& config = services.stores.config;
    // Checked before any retrieval work, and it throws even when fast_llm is set.
    if (services.main_llm == nullptr && config.llm_credential_error)
        throw domain::AppError::config(*config.llm_credential_error);

    const Clock::time_point started = Clock::now();
    // widened.expanded is for searching and widened.hint for the prompt; the user's own wording
    // goes into the prompt and the result.
    const prompt::TermHint widened = prompt::term_hint_prompt(request.question);

    retrieval::TwoHopResult first = retrieval::two_hop_retrieve(
        services.stores, &services.embedder, retrieval_options(request, true), widened.expanded,
        request.query_vector);
    AnswerResult result;
    result.retrieval_ms = ms_since(started);
    result.hops = first.hops;
    result.extra_queries = std::move(first.extra_queries);

    RetrievalResult retrieved = std::move(first.result);
    end_if_abandoned(request);
    if (retrieved.evidence == EvidenceStrength::NoEvidence && config.auto_retry_enabled) {
        if (std::optional<RetrievalResult> second =
                semantic_retry(services, request, widened.expanded))
            retrieved = std::move(*second);
        end_if_abandoned(request);
    }

    // Filled only after the retry, so plan, counts and evidence describe the retrieval that the
    // answer rests on.
    result.question = request.question;
    result.plan = retrieved.plan;
    result.counts = retrieval::counts_of(retrieved);
    result.evidence = retrieved.evidence;
    // Copied, not moved: wider_context still compares against retrieved.sources later.
    result.sources = retrieved.sources;
    result.context = retrieved.context;
    for (const retrieval::ContextSource& source : result.sources)
        result.uncited_sources.push_back(source.source_id);

    // The second test catches evidence rated Found or WeakEvidence that comes without sources: the
    // LLM would have nothing to cite, so this is refused too, with the rating left in the result.
    if (retrieved.evidence == EvidenceStrength::NoEvidence || result.sources.empty()) {
        result.answer_kind = AnswerKind::Refused;
        result.answer = prompt::no_evidence_reply(request.lang);
        result.uncited_sources.clear();
        return result;
    }
    const providers::llm::LlmProvider* client = choose_client(services, retrieved.plan.intent);
    // answer_kind still holds its default, RetrievalOnly, on this return.
    if (client == nullptr) {
        result.degrade_reason =
            "LLM is not configured; returning retrieval results and sources only";
        return result;
    }

    // Set before the call so that a failed one still names its client.
    result.provider = client->name();
    result.model = client->model();
    providers::llm::LlmRequest ask;
    ask.system = prompt::build_system_prompt(retrieved.plan.intent, request.lang);
    ask.messages = {{"user", prompt::evidence_prompt_note(request.question, result.context,
                                                          retrieved.evidence, widened.hint)}};
    ask.temperature = config.llm_temperature;
    ask.max_tokens = config_store::answer_max_tokens(config, retrieved.plan.intent);
    ask.stop = request.stop;

    providers::llm::LlmResponse response;
    const Clock::time_point llm_started = Clock::now();
    try {
        response = client->complete(ask);
    } catch (const domain::AppError& e) {
        // An aborted call can surface as an AppError as well; checking first reports it as
        // abandoned, not as LlmError.
        end_if_abandoned(request);
        result.llm_ms = ms_since(llm_started);
        result.answer_kind = AnswerKind::LlmError;
        result.error = e.text();
        result.degrade_reason = "the LLM call failed; degraded to retrieval results";
        return result;
    }
    result.llm_ms = ms_since(llm_started);
    result.usage = response.usage;
    take_check(result, prompt::validate_citations(response.text, result.sources));

    end_if_abandoned(request);
    // Only evidence rated Found earns a second round: with weak evidence a refusal may well be the
    // right answer. The hits test also guards hits.front() in wider_context.
    if (retrieved.evidence == EvidenceStrength::Found && !retrieved.hits.empty() &&
        prompt::looks_like_refusal(result.answer)) {
        if (std::optional<retrieval::PackedContext> wider = wider_context(services, retrieved)) {
            ask.messages = {
                {"user", prompt::evidence_prompt_note(request.question, wider->text,
                                                      EvidenceStrength::Found, widened.hint)}};
            const Clock::time_point retry_started = Clock::now();
            try {
                providers::llm::LlmResponse again = client->complete(ask);
                const std::uint64_t retry_ms = ms_since(retry_started);
                prompt::CitationCheck check =
                    prompt::validate_citations(again.text, wider->sources);
                // A refusal in tone is still taken when it cites more: with 1 citation in the
                // first answer, 2 replace it and 1 does not. An answer that does not read as a
                // refusal is taken whatever it cites.
                const bool still_refusing = prompt::looks_like_refusal(check.answer) &&
                                            check.citations.size() <= result.citations.size();
                if (!still_refusing) {
                    take_check(result, std::move(check));
                    result.context = std::move(wider->text);
                    result.sources = std::move(wider->sources);
                    result.usage = add_usage(result.usage, again.usage);
                    // llm_ms was set after the first call, so it holds a value here. A discarded
                    // second answer adds neither time nor usage.
                    result.llm_ms = *result.llm_ms + retry_ms;
                }
            } catch (const domain::AppError&) {
                // The first answer stands; a failed second opinion is not worth reporting.
            }
            // Has to stay outside the try, whose handler would swallow the abandonment. If the
            // second call was aborted by the stop token, this is where that gets reported.
            end_if_abandoned(request);
        }
    }
    result.answer_kind = AnswerKind::Answered;
    return result;
}

AnswerResult ask_question(const AnswerServices& services, AskRequest request) {
    // Must be the text answer_question searches with; both derive it from the same question, so
    // vector and query agree.
    const std::string expanded = prompt::term_hint_prompt(request.question).expanded;
    const Clock::time_point started = Clock::now();
    std::vector<providers::Embedding> vectors =
        services.embedder.embed(std::vector<std::string>{expanded});
    const std::uint64_t embed_ms = ms_since(started);
    if (vectors.empty())
        throw domain::AppError::provider("embedding returned no vectors");
    request.query_vector = std::move(vectors.front());
    AnswerResult result = answer_question(services, request);
    result.embed_ms = embed_ms;
    return result;
}

}  // namespace lorvane::services
