/*
 * Turns configuration fields into the values other code acts on, using nothing but the arguments.
 * answer_max_tokens builds on thinking_disabled, which in turn builds on parse_llm_api_style.
 */
#include "config_store/derived.hpp"

#include <algorithm>

#include "domain/utf8.hpp"

namespace lorvane::config_store {

std::optional<LlmApiStyle> parse_llm_api_style(std::string_view text) {
    const std::string folded = domain::utf8::ascii_lower(domain::utf8::trim(text));
    if (folded == "openai" || folded == "openai-compatible" || folded == "openai_compatible") {
        return LlmApiStyle::OpenAi;
    }
    if (folded == "anthropic" || folded == "claude") {
        return LlmApiStyle::Anthropic;
    }
    return std::nullopt;
}

// An explicit setting wins in both directions. Otherwise the model name decides, and an unknown
// style, the Anthropic style or a missing model gives false.
bool thinking_disabled(const AppConfig& config) {
    if (config.llm_disable_thinking) {
        return *config.llm_disable_thinking;
    }
    const auto style = parse_llm_api_style(config.llm_api_style);
    if (!style || *style == LlmApiStyle::Anthropic || !config.llm_model) {
        return false;
    }
    const std::string_view model = domain::utf8::trim(*config.llm_model);
    // The prefixes are case-sensitive. The second test excludes names that go on with ".1", which
    // the first would also match.
    return model.starts_with("MiniMax-M3") && !model.starts_with("MiniMax-M3.1");
}

std::uint32_t answer_max_tokens(const AppConfig& config, domain::Intent intent) {
    std::uint32_t base = config.llm_max_tokens;
    switch (intent) {
        case domain::Intent::Factual:
            base = thinking_disabled(config) ? 512 : 320;
            break;
        case domain::Intent::Timeline:
            base = 512;
            break;
        case domain::Intent::Comparison:
            base = 768;
            break;
        case domain::Intent::Opinion:
        case domain::Intent::Summary:
            break;
    }
    // The configured limit caps the intent's figure, then 64 acts as a floor that overrides even
    // that limit. A Comparison with llm_max_tokens at 600 gives min(768, 600) = 600; with 16 it
    // gives 64.
    return std::max<std::uint32_t>(std::min(base, config.llm_max_tokens), 64);
}

storage::bm25::Bm25QueryOptions bm25_query_options(const AppConfig& config,
                                                   std::vector<std::string> required_terms) {
    storage::bm25::Bm25QueryOptions options;
    // With the switch off, the passed terms are dropped and the options keep their own default.
    if (config.bm25_require_exact_terms) {
        options.required_terms = std::move(required_terms);
    }
    options.title_boost = config.bm25_title_boost;
    options.heading_boost = config.bm25_heading_boost;
    return options;
}

bool is_loopback_host(std::string_view host) {
    return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

}  // namespace lorvane::config_store
