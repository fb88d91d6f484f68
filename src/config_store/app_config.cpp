/*
 * Builds the process configuration by laying environment variables over a base record the caller
 * supplies. Text follows one of several rules: most readers treat a blank value as unset, read_raw
 * lets it replace the field, and APP_HOST rejects it. An unset key keeps what the base held,
 * because readers either get the present value as their fallback or leave the field alone. A value
 * that does not parse throws on the spot, and validate_config runs last on the finished record, so
 * the caller gets either a complete configuration or an error.
 */
#include "config_store/app_config.hpp"

#include "config_store/env.hpp"
#include "config_store/validate.hpp"
#include "domain/error.hpp"
#include "domain/utf8.hpp"

namespace lorvane::config_store {

namespace {

using namespace env;

// Text rule for optional fields: blank leaves the field as it was.
void read_optional(const char* key, std::optional<std::string>& field) {
    if (auto value = env_string(key)) {
        field = std::move(*value);
    }
}

// Same rule as read_optional: the path is stored trimmed, and a blank value keeps the base path
// rather than clearing it.
void read_path(const char* key, std::filesystem::path& field) {
    if (auto value = env_string(key)) {
        field = std::move(*value);
    }
}

// Raw rule: the value exactly as set; empty replaces the field.
void read_raw(const char* key, std::string& field) {
    // Calls raw rather than env_string, so surrounding spaces survive, and EMBEDDING_MODEL set to
    // the empty string yields an empty name instead of the default.
    if (auto value = raw(key)) {
        field = std::move(*value);
    }
}

// U+0000 is not white space in Unicode, so it needs its own test.
bool is_key_padding(char32_t cp) {
    return cp == 0 || domain::utf8::is_white_space(cp);
}

// Trims white space and U+0000 at both ends of a key.
std::string trim_key(std::string_view text) {
    // Padding inside the key stays. Text made of nothing but padding comes back empty, which the
    // caller has to test for.
    return std::string(domain::utf8::trim_end_if(domain::utf8::trim_start_if(text, is_key_padding),
                                                 is_key_padding));
}

}  // namespace

// The values come from the member initialisers of AppConfig, so a default is changed in the
// header, not here.
AppConfig default_config() {
    return AppConfig{};
}

// Works on its own copy and returns it only after validation, so a throw midway hands back no
// partly updated record. With final_k at 6, leaving FINAL_K unset keeps 6, "8" gives 8 and "six"
// throws. The order of the reads decides which error is reported when several keys are bad.
AppConfig env_config_from_env(AppConfig c) {
    if (auto host = raw("APP_HOST")) {
        if (domain::utf8::trim(*host).empty()) {
            throw domain::AppError::config("APP_HOST must not be empty");
        }
        // Trimming served the blank test alone. The host is stored exactly as set, and
        // is_loopback_host compares without trimming.
        c.app_host = std::move(*host);
    }
    // 65535 is the largest port the reader accepts; 65536 throws. Zero passes this step.
    c.app_port = env_u16("APP_PORT", c.app_port);
    c.local_api_enabled = env_bool("LOCAL_API_ENABLED", c.local_api_enabled);
    if (auto password = env_string("RAG_PASSWORD")) {
        c.rag_password = std::move(*password);
    }
    read_path("OBSIDIAN_VAULT", c.obsidian_vault);
    read_path("SQLITE_PATH", c.sqlite_path);
    read_path("LANCE_PATH", c.lance_path);
    read_path("TANTIVY_PATH", c.tantivy_path);
    read_path("FASTEMBED_CACHE_DIR", c.fastembed_cache_dir);
    read_raw("EMBEDDING_PROVIDER", c.embedding_provider);
    read_raw("EMBEDDING_MODEL", c.embedding_model);
    c.embedding_dim = env_usize("EMBEDDING_DIM", c.embedding_dim);
    read_optional("LLM_BASE_URL", c.llm_base_url);
    read_optional("LLM_MODEL", c.llm_model);
    if (auto key = env_string("LLM_API_KEY")) {
        std::string trimmed = trim_key(*key);
        if (!trimmed.empty()) {
            c.llm_api_key = std::move(trimmed);
        }
    }
    // Read with raw, so a blank value replaces the style with an empty string, which
    // parse_llm_api_style does not recognise. " Claude " is stored as "claude"; unknown names are
    // stored too, since nothing is matched at this step.
    if (auto style = raw("LLM_API_STYLE")) {
        c.llm_api_style = domain::utf8::ascii_lower(domain::utf8::trim(*style));
    }
    c.llm_timeout_secs = env_usize("LLM_TIMEOUT_SECS", c.llm_timeout_secs);
    c.llm_temperature = env_f32("LLM_TEMPERATURE", c.llm_temperature);
    c.llm_max_tokens = env_u32("LLM_MAX_TOKENS", c.llm_max_tokens);
    read_optional("LLM_FAST_MODEL", c.llm_fast_model);
    // Has three states: if neither the environment nor the base sets it, it stays none and
    // thinking_disabled decides from the API style and model name.
    c.llm_disable_thinking = env_opt_bool("LLM_DISABLE_THINKING", c.llm_disable_thinking);
    c.two_hop_enabled = env_bool("TWO_HOP_ENABLED", c.two_hop_enabled);
    c.two_hop_max_extra = env_usize("TWO_HOP_MAX_EXTRA", c.two_hop_max_extra);
    c.vector_recall_k = env_usize("VECTOR_RECALL_K", c.vector_recall_k);
    c.bm25_recall_k = env_usize("BM25_RECALL_K", c.bm25_recall_k);
    // The float readers take any valid literal, including negatives, inf and nan; they apply no
    // range.
    c.vector_weight = env_f64("VECTOR_WEIGHT", c.vector_weight);
    c.bm25_weight = env_f64("BM25_WEIGHT", c.bm25_weight);
    c.rrf_k = env_f64("RRF_K", c.rrf_k);
    c.final_k = env_usize("FINAL_K", c.final_k);
    c.max_chunks_per_doc = env_usize("MAX_CHUNKS_PER_DOC", c.max_chunks_per_doc);
    c.time_decay_enabled = env_bool("TIME_DECAY_ENABLED", c.time_decay_enabled);
    c.time_decay_half_life = env_f64("TIME_DECAY_HALF_LIFE", c.time_decay_half_life);
    c.prefer_opinion = env_bool("PREFER_OPINION", c.prefer_opinion);
    c.chunk_target_tokens = env_usize("CHUNK_TARGET_TOKENS", c.chunk_target_tokens);
    c.chunk_max_tokens = env_usize("CHUNK_MAX_TOKENS", c.chunk_max_tokens);
    c.chunk_overlap_tokens = env_usize("CHUNK_OVERLAP_TOKENS", c.chunk_overlap_tokens);
    c.chunk_min_tokens = env_usize("CHUNK_MIN_TOKENS", c.chunk_min_tokens);
    c.embed_max_tokens = env_usize("EMBED_MAX_TOKENS", c.embed_max_tokens);
    c.embed_title_chars = env_usize("EMBED_TITLE_CHARS", c.embed_title_chars);
    c.embed_heading_chars = env_usize("EMBED_HEADING_CHARS", c.embed_heading_chars);
    c.embed_heading_levels = env_usize("EMBED_HEADING_LEVELS", c.embed_heading_levels);
    c.heading_max_chars = env_usize("HEADING_MAX_CHARS", c.heading_max_chars);
    c.source_title_max_chars = env_usize("SOURCE_TITLE_MAX_CHARS", c.source_title_max_chars);
    c.context_max_tokens = env_usize("CONTEXT_MAX_TOKENS", c.context_max_tokens);
    c.rerank_enabled = env_bool("RERANK_ENABLED", c.rerank_enabled);
    read_raw("RERANK_MODEL", c.rerank_model);
    c.rerank_weight = env_f64("RERANK_WEIGHT", c.rerank_weight);
    c.rerank_candidates = env_usize("RERANK_CANDIDATES", c.rerank_candidates);
    c.expansion_enabled = env_bool("EXPANSION_ENABLED", c.expansion_enabled);
    c.expansion_lambda = env_f32("EXPANSION_LAMBDA", c.expansion_lambda);
    c.expansion_gamma = env_f32("EXPANSION_GAMMA", c.expansion_gamma);
    // Uses the signed reader, so "-1" parses here, while the env_usize fields reject a minus sign.
    c.expansion_radius = env_i64("EXPANSION_RADIUS", c.expansion_radius);
    c.expansion_max_per_parent = env_usize("EXPANSION_MAX_PER_PARENT", c.expansion_max_per_parent);
    c.short_doc_expand = env_bool("SHORT_DOC_EXPAND", c.short_doc_expand);
    c.short_doc_max_chunks = env_usize("SHORT_DOC_MAX_CHUNKS", c.short_doc_max_chunks);
    c.short_doc_max_chars = env_usize("SHORT_DOC_MAX_CHARS", c.short_doc_max_chars);
    c.name_match_enabled = env_bool("NAME_MATCH_ENABLED", c.name_match_enabled);
    c.auto_retry_enabled = env_bool("AUTO_RETRY_ENABLED", c.auto_retry_enabled);
    c.bm25_title_boost = env_f32("BM25_TITLE_BOOST", c.bm25_title_boost);
    c.bm25_heading_boost = env_f32("BM25_HEADING_BOOST", c.bm25_heading_boost);
    c.bm25_require_exact_terms = env_bool("BM25_REQUIRE_EXACT_TERMS", c.bm25_require_exact_terms);
    c.vector_index_min_rows = env_usize("VECTOR_INDEX_MIN_ROWS", c.vector_index_min_rows);
    c.evidence_vector_strong_max =
        env_f32("EVIDENCE_VECTOR_STRONG_MAX", c.evidence_vector_strong_max);
    c.evidence_vector_weak_max = env_f32("EVIDENCE_VECTOR_WEAK_MAX", c.evidence_vector_weak_max);
    c.evidence_bm25_strong_min = env_f32("EVIDENCE_BM25_STRONG_MIN", c.evidence_bm25_strong_min);
    c.evidence_bm25_weak_min = env_f32("EVIDENCE_BM25_WEAK_MIN", c.evidence_bm25_weak_min);
    // Has to follow the last read, so that it judges the final mix of base and environment values.
    validate_config(c);
    return c;
}

}  // namespace lorvane::config_store
