/*
 * Answers a chat completion request in one pass, without streaming. The handler checks the token
 * and the options first, then embeds the question, has the answer service retrieve and write the
 * answer, stores the exchange if a session was named, and builds the reply. Failed checks return
 * at once as error replies, so a malformed request costs no embedding or model call. The retrieved
 * sources are converted once, and that list serves both the stored message and the reply.
 */
#include "api/chat.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "domain/enums.hpp"
#include "domain/utf8.hpp"
#include "domain/uuid.hpp"
#include "prompt/prompt.hpp"
#include "providers/embedding/embedding_provider.hpp"
#include "storage/sqlite/sessions.hpp"

namespace lorvane::api {

namespace {

ApiReply bad_request(std::string message) {
    return api_error_response({ApiErrorKind::BadRequest, std::move(message)});
}

}  // namespace

// The upper bound is inclusive: a limit of 20 reads "1..=20", which matches the handler's test,
// where 20 is accepted and 21 refused.
std::string final_k_range_error(std::uint64_t upper_bound) {
    return fmt::format("final_k must be within 1..={}", upper_bound);
}

CitedSource cited_source(const retrieval::ContextSource& source) {
    CitedSource cited;
    cited.source_id = source.source_id;
    cited.chunk_id = source.chunk_id;
    cited.doc_id = source.doc_id;
    cited.source_title = source.source_title;
    cited.source_path = source.source_path;
    cited.source_uri = source.source_uri;
    cited.source_type = source.source_type;
    cited.knowledge_stage = source.knowledge_stage;
    cited.importance = source.importance;
    cited.tags = source.tags;
    cited.heading_path = source.heading_path;
    cited.source_time = source.modified_at;
    cited.create_time = source.date;
    // Sources without a vector distance keep the default similarity, so they are not presented as
    // a computed match. A distance of 0.25 gives 0.75, and distances above 1 are held at 0.
    if (source.vector_distance) {
        cited.similarity = std::clamp(1.0f - *source.vector_distance, 0.0f, 1.0f);
    }
    cited.vector_distance = source.vector_distance;
    cited.bm25_score = source.bm25_score;
    cited.final_score = source.score;
    cited.chunk_text = source.chunk_text;
    return cited;
}

std::string write_cited_sources_json(const std::vector<CitedSource>& sources) {
    return to_json(sources);
}

ApiReply handle_chat_completions(const ApiState& state, const runtime::HttpHeaders& headers,
                                 const ChatCompletionsRequest& request) {
    // Comes first, so a caller without a valid token learns nothing about the other checks.
    if (auto denied = check_session_token(state, headers)) {
        return api_error_response(*denied);
    }
    if (request.stream) {
        return bad_request("stream=true is not supported in this version; set stream=false");
    }

    // The last user message alone; an empty one is not replaced by an earlier one.
    std::string question;
    // Walks from the end and stops at the first user message it meets, even if trimming leaves
    // nothing of it. Messages of other roles after it are passed over.
    for (auto it = request.messages.rbegin(); it != request.messages.rend(); ++it) {
        if (it->role == "user") {
            question = std::string(domain::utf8::trim(it->content));
            break;
        }
    }
    if (question.empty()) {
        return bad_request("messages must contain a non-empty role=user message");
    }

    const RagOptions options = request.rag_options.value_or(RagOptions{});
    domain::RetrievalView view = domain::RetrievalView::All;
    // No collection means the whole library. An unknown name is refused rather than treated as
    // all, so a typing error does not quietly widen the search. The names listed in the message
    // must be kept in step with parse_view.
    if (options.collection) {
        const auto parsed = domain::parse_view(*options.collection);
        if (!parsed) {
            return bad_request(fmt::format(
                "unknown collection: {} (expected all / my_opinion_lib / material_lib / "
                "timeline_lib / archive_lib)",
                *options.collection));
        }
        view = *parsed;
    }
    const config_store::AppConfig& config = *state.config;
    // The configured recall size is the ceiling, because a final list cannot be longer than what
    // recall supplies. An absent final_k skips the test.
    if (options.final_k && (*options.final_k < 1 || *options.final_k > config.vector_recall_k)) {
        return bad_request(final_k_range_error(config.vector_recall_k));
    }

    std::vector<providers::Embedding> vectors =
        providers::embed_on_blocking_pool(state.embedder, {question});
    // Guards the call to front() below, which is undefined on an empty vector.
    if (vectors.empty()) {
        return api_error_response({ApiErrorKind::Internal, "embedding returned no vectors"});
    }

    services::AskRequest ask;
    ask.question = question;
    ask.query_vector = std::move(vectors.front());
    // When final_k is absent, k keeps the default that AskRequest gives it.
    if (options.final_k) {
        ask.k = static_cast<std::size_t>(*options.final_k);
    }
    // The answer follows the question's language.
    ask.lang = prompt::detect_answer_language(question);
    ask.view = view;
    ask.prefer_opinion = options.prefer_opinion;
    ask.time_decay = options.time_decay;
    // This bundle borrows from state, and some members are plain pointers, so it must not outlive
    // this call.
    const services::AnswerServices services{{state.store, state.vectors, *state.bm25, config},
                                            *state.embedder,
                                            state.llm.get(),
                                            nullptr};
    const services::AnswerResult answer = services::answer_question(services, ask);

    std::vector<CitedSource> sources;
    for (const retrieval::ContextSource& source : answer.sources) {
        sources.push_back(cited_source(source));
    }

    if (options.session_id) {
        // Checked before both inserts, so an unknown session id leaves no messages behind.
        if (!storage::get_session(state.store, *options.session_id)) {
            return api_error_response({ApiErrorKind::NotFound,
                                       fmt::format("session not found: {}", *options.session_id)});
        }
        const std::string evidence(retrieval::word(answer.evidence));
        // The question is stored before the answer, with no evidence or sources, since those
        // belong to the assistant's message.
        storage::insert_message(state.store, {domain::uuid_v4(), *options.session_id, "user",
                                              question, std::nullopt, std::nullopt});
        storage::insert_message(state.store,
                                {domain::uuid_v4(), *options.session_id, "assistant", answer.answer,
                                 evidence, write_cited_sources_json(sources)});
    }

    // Runs after the messages are stored, so the numbers appear in the reply and not in the saved
    // JSON. The first citation with the same source id wins, and a source the answer does not cite
    // keeps its field unset.
    for (CitedSource& source : sources) {
        for (const prompt::Citation& citation : answer.citations) {
            if (citation.source_id == source.source_id) {
                source.citation_number = citation.number;
                break;
            }
        }
    }

    ChatCompletionResponse response;
    response.id = "chatcmpl-" + domain::uuid_v4();
    response.created = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    // The requested name is echoed back as a label and is not passed to the answer service, so it
    // does not select a model. A missing or blank name becomes "lorvane".
    response.model = request.model && !domain::utf8::trim(*request.model).empty()
                         ? *request.model
                         : std::string("lorvane");
    response.choices.push_back({0, {"assistant", answer.answer}, "stop"});
    // A reference into the response, so the assignments below fill the reply directly.
    RetrievalSummary& summary = response.retrieval;
    summary.status = std::string(retrieval::word(answer.evidence));
    summary.answer_kind = std::string(services::word(answer.answer_kind));
    summary.vector_count = answer.counts.vector_count;
    summary.bm25_count = answer.counts.bm25_count;
    summary.fused_count = answer.counts.fused_count;
    summary.dropped_by_filter = answer.counts.dropped_by_filter;
    summary.dropped_by_relevance = answer.counts.dropped_by_relevance;
    summary.dropped_by_diversity = answer.counts.dropped_by_diversity;
    summary.final_count = answer.counts.final_count;
    summary.degrade_reason = answer.degrade_reason;
    summary.error = answer.error;
    // The list is moved, so it must not be read after this line; storing it and numbering it are
    // both done by now.
    response.sources = std::move(sources);
    response.invalid_citations = answer.invalid_citations;
    response.uncited_sources = answer.uncited_sources;
    // Without usage figures the field stays unset instead of reporting zeros. The total is
    // computed here: 900 prompt and 100 completion tokens give 1,000.
    if (answer.usage) {
        response.usage = TokenUsage{answer.usage->prompt_tokens, answer.usage->completion_tokens,
                                    answer.usage->prompt_tokens + answer.usage->completion_tokens};
    }
    return json_reply(to_json(response));
}

}  // namespace lorvane::api
