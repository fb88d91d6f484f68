/*
 * Holds the limits a configuration must meet. validate_config states each rule as a condition that
 * has to be true and passes it to require, which throws when it is not; within covers the closed
 * ranges. Some rules bound a single setting, some compare two, and some apply only while a feature
 * is switched on. When several rules are broken, only the earliest in the list is reported, so
 * moving a rule changes which message the user sees.
 */
#include "config_store/validate.hpp"

#include <fmt/format.h>

#include "config_store/derived.hpp"
#include "domain/error.hpp"
#include "domain/utf8.hpp"

namespace lorvane::config_store {

namespace {

// Closed range; NaN fails because both comparisons are false.
template <class T>
bool within(T value, T low, T high) {
    return value >= low && value <= high;
}

// The message is an ordinary argument, so callers that format one do that work even when the rule
// holds.
void require(bool ok, std::string message) {
    if (!ok) {
        throw domain::AppError::config(std::move(message));
    }
}

}  // namespace

void validate_config(const AppConfig& c) {
    require(c.embedding_dim != 0, "EMBEDDING_DIM must be greater than 0");
    // Equal values are refused: with a maximum of 200 tokens the overlap can be at most 199.
    require(c.chunk_overlap_tokens < c.chunk_max_tokens,
            "CHUNK_OVERLAP_TOKENS must be smaller than CHUNK_MAX_TOKENS");
    require(c.chunk_min_tokens < c.chunk_target_tokens,
            "CHUNK_MIN_TOKENS must be smaller than CHUNK_TARGET_TOKENS");
    // Equality is allowed here, since a chunk of exactly the window's size is not cut. Together
    // with the overlap rule this also keeps the overlap below EMBED_MAX_TOKENS.
    require(c.chunk_max_tokens <= c.embed_max_tokens,
            fmt::format("CHUNK_MAX_TOKENS({}) must not exceed EMBED_MAX_TOKENS({}): text beyond "
                        "the model window is silently truncated and never reaches the embedding",
                        c.chunk_max_tokens, c.embed_max_tokens));
    require(c.embed_max_tokens >= 64,
            "EMBED_MAX_TOKENS must be at least 64 (otherwise not even one full sentence fits)");
    require(c.embed_heading_levels != 0,
            "EMBED_HEADING_LEVELS must be greater than 0 (set EMBED_HEADING_CHARS=0 to disable "
            "the heading chain)");
    require(c.source_title_max_chars >= 8, "SOURCE_TITLE_MAX_CHARS must be at least 8");
    require(within(c.rerank_weight, 0.0, 2.0), "RERANK_WEIGHT must be within [0, 2]");
    // The type is spelled out because the bare literals are int, and deduction needs all three
    // arguments to agree.
    require(within<std::uint64_t>(c.rerank_candidates, 1, 100),
            "RERANK_CANDIDATES must be within 1..=100");
    // The name matters only while reranking is on, so a disabled reranker may carry any name.
    require(
        !c.rerank_enabled || c.rerank_model == "bge-reranker-base" ||
            c.rerank_model == "bge-reranker-v2-m3",
        fmt::format("invalid RERANK_MODEL: {} (expected bge-reranker-base / bge-reranker-v2-m3)",
                    c.rerank_model));
    require(within(c.expansion_lambda, 0.0f, 1.0f),
            "EXPANSION_LAMBDA must be within [0, 1] (0 = ignore continuity)");
    // Zero is excluded while 2 is accepted, so within, which takes in both ends, does not fit.
    require(c.expansion_gamma > 0.0f && c.expansion_gamma <= 2.0f,
            "EXPANSION_GAMMA must be within (0, 2] (paper default 0.80)");
    require(within<std::int64_t>(c.expansion_radius, 1, 3),
            "EXPANSION_RADIUS must be within 1..=3");
    require(within<std::uint64_t>(c.short_doc_max_chunks, 1, 64),
            fmt::format("SHORT_DOC_MAX_CHUNKS must be within 1..=64 (currently {})",
                        c.short_doc_max_chunks));
    require(within<std::uint64_t>(c.short_doc_max_chars, 500, 50000),
            fmt::format("SHORT_DOC_MAX_CHARS must be within 500..=50000 (currently {})",
                        c.short_doc_max_chars));
    require(within<std::uint64_t>(c.expansion_max_per_parent, 1, 8),
            "EXPANSION_MAX_PER_PARENT must be within 1..=8");
    require(within(c.bm25_title_boost, 1.0f, 10.0f),
            "BM25_TITLE_BOOST must be within [1.0, 10.0] (<1 would downweight titles)");
    require(within(c.bm25_heading_boost, 1.0f, 10.0f),
            "BM25_HEADING_BOOST must be within [1.0, 10.0]");
    // Refuses just 1 to 127: 0 passes as unlimited, and 128 is the smallest real limit.
    require(!within<std::uint64_t>(c.context_max_tokens, 1, 127),
            "CONTEXT_MAX_TOKENS must be 0 (unlimited) or >= 128");
    // Equal bounds pass, here and in the BM25 rule below. Distance and score run in opposite
    // directions, so the strong bound is the lower one for vectors and the higher one for BM25.
    require(!(c.evidence_vector_strong_max > c.evidence_vector_weak_max),
            "EVIDENCE_VECTOR_STRONG_MAX must be <= EVIDENCE_VECTOR_WEAK_MAX (smaller distance = "
            "more similar)");
    require(!(c.evidence_bm25_weak_min > c.evidence_bm25_strong_min),
            "EVIDENCE_BM25_STRONG_MIN must be >= EVIDENCE_BM25_WEAK_MIN (higher score = more "
            "relevant)");
    require(c.final_k != 0 && c.final_k <= c.vector_recall_k,
            "FINAL_K must be greater than 0 and no larger than recall K");
    require(c.max_chunks_per_doc != 0, "MAX_CHUNKS_PER_DOC must be greater than 0");
    require(!(c.time_decay_enabled && c.time_decay_half_life <= 0.0),
            "TIME_DECAY_HALF_LIFE must be greater than 0 (disable TIME_DECAY_ENABLED if a "
            "half-life makes no sense)");
    // An unknown style is tolerated until both the base URL and the model are set.
    require(
        !(c.llm_base_url && c.llm_model && !parse_llm_api_style(c.llm_api_style)),
        fmt::format("invalid LLM_API_STYLE: {} (expected openai / anthropic)", c.llm_api_style));
    require(within(c.llm_temperature, 0.0f, 2.0f), "LLM_TEMPERATURE must be within [0, 2]");
    require(c.llm_max_tokens != 0, "LLM_MAX_TOKENS must be greater than 0");
    // A blank fast model counts as unset; any other needs both the base URL and the model.
    require(!(c.llm_fast_model && !domain::utf8::trim(*c.llm_fast_model).empty() &&
              (!c.llm_base_url || !c.llm_model)),
            "LLM_FAST_MODEL is set but LLM_BASE_URL/LLM_MODEL are missing: the fast model reuses "
            "the main model's endpoint and key");
    require(!(c.local_api_enabled && !is_loopback_host(c.app_host)),
            fmt::format("when LOCAL_API_ENABLED=true, APP_HOST must be a loopback address "
                        "(currently {})",
                        c.app_host));
    // A stored password that could not be read also ends up here, because config_from_settings
    // passes it on as empty text.
    require(!(c.local_api_enabled && c.rag_password.empty()),
            "when LOCAL_API_ENABLED=true, RAG_PASSWORD must be set (no password means no gate)");
}

}  // namespace lorvane::config_store
