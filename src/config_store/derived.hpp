#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config_store/app_config.hpp"
#include "domain/enums.hpp"
#include "storage/bm25/query_options.hpp"

// Values derived from the configuration record.
namespace lorvane::config_store {

enum class LlmApiStyle { OpenAi, Anthropic };

// "openai", "openai-compatible", "openai_compatible" -> OpenAi; "anthropic", "claude" ->
// Anthropic; after trimming and ASCII folding. None for anything else.
std::optional<LlmApiStyle> parse_llm_api_style(std::string_view text);

// Whether the model's reasoning mode is switched off.
bool thinking_disabled(const AppConfig& config);

// The answer token limit for a question of the given intent.
std::uint32_t answer_max_tokens(const AppConfig& config, domain::Intent intent);

// The BM25 search options of the configuration: the required terms only when
// BM25_REQUIRE_EXACT_TERMS is on, and the configured boosts.
storage::bm25::Bm25QueryOptions bm25_query_options(const AppConfig& config,
                                                   std::vector<std::string> required_terms);

// Exactly "127.0.0.1", "localhost" or "::1".
bool is_loopback_host(std::string_view host);

}  // namespace lorvane::config_store
