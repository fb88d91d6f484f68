#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace lorvane::config_store {

// The one configuration record, built once per process and then only read. Each field
// is named after its environment key; the order is the order in which the
// environment is read.
struct AppConfig {
    std::string app_host = "127.0.0.1";
    std::uint16_t app_port = 8000;
    bool local_api_enabled = false;
    std::string rag_password;
    // No usable built-in vault: the vault check fails until one is configured.
    std::filesystem::path obsidian_vault;
    std::filesystem::path sqlite_path = "./data/rag.sqlite";
    std::filesystem::path lance_path = "./data/lance";
    std::filesystem::path tantivy_path = "./data/tantivy";
    std::filesystem::path fastembed_cache_dir = "./data/models";
    std::string embedding_provider = "onnxruntime";
    std::string embedding_model = "bge-small-zh-v1.5";
    std::uint64_t embedding_dim = 512;
    std::optional<std::string> llm_base_url;
    std::optional<std::string> llm_model;
    std::optional<std::string> llm_api_key;
    std::string llm_api_style = "openai";
    std::uint64_t llm_timeout_secs = 120;
    float llm_temperature = 0.2f;
    std::uint32_t llm_max_tokens = 1024;
    std::optional<std::string> llm_fast_model;
    std::optional<bool> llm_disable_thinking;
    bool two_hop_enabled = true;
    std::uint64_t two_hop_max_extra = 2;
    std::uint64_t vector_recall_k = 40;
    std::uint64_t bm25_recall_k = 40;
    double vector_weight = 0.6;
    double bm25_weight = 0.4;
    double rrf_k = 60.0;
    std::uint64_t final_k = 6;
    std::uint64_t max_chunks_per_doc = 2;
    bool time_decay_enabled = true;
    double time_decay_half_life = 180.0;
    bool prefer_opinion = true;
    std::uint64_t chunk_target_tokens = 380;
    std::uint64_t chunk_max_tokens = 450;
    std::uint64_t chunk_overlap_tokens = 60;
    std::uint64_t chunk_min_tokens = 150;
    std::uint64_t embed_max_tokens = 512;
    std::uint64_t embed_title_chars = 120;
    std::uint64_t embed_heading_chars = 80;
    std::uint64_t embed_heading_levels = 2;
    std::uint64_t heading_max_chars = 80;
    std::uint64_t source_title_max_chars = 200;
    std::uint64_t context_max_tokens = 3000;
    bool rerank_enabled = false;
    std::string rerank_model = "bge-reranker-base";
    double rerank_weight = 0.5;
    std::uint64_t rerank_candidates = 20;
    bool expansion_enabled = false;
    float expansion_lambda = 0.1f;
    float expansion_gamma = 0.8f;
    std::int64_t expansion_radius = 1;
    std::uint64_t expansion_max_per_parent = 2;
    bool short_doc_expand = true;
    std::uint64_t short_doc_max_chunks = 12;
    std::uint64_t short_doc_max_chars = 6000;
    bool name_match_enabled = true;
    bool auto_retry_enabled = true;
    float bm25_title_boost = 2.0f;
    float bm25_heading_boost = 1.5f;
    bool bm25_require_exact_terms = true;
    std::uint64_t vector_index_min_rows = 65536;
    float evidence_vector_strong_max = 0.71f;
    float evidence_vector_weak_max = 0.9f;
    float evidence_bm25_strong_min = 50.0f;
    float evidence_bm25_weak_min = 25.5f;
    // The message of an unreadable stored LLM key, kept for the LLM client; never read
    // from the environment.
    std::optional<std::string> llm_credential_error;
};

// The built-in defaults.
AppConfig default_config();

// Applies every environment key to `base` in the record's order, then validates the
// result. Throws the first AppError met.
AppConfig env_config_from_env(AppConfig base);

}  // namespace lorvane::config_store
