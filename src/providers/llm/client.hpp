#pragma once

#include <memory>
#include <optional>
#include <string>

#include "config_store/app_config.hpp"
#include "config_store/derived.hpp"
#include "providers/llm/http.hpp"
#include "providers/llm/provider.hpp"

namespace lorvane::providers::llm {

// The client of one OpenAI-compatible or Anthropic-compatible endpoint and model.
// Immutable after construction.
class LlmClient final : public LlmProvider {
  public:
    LlmClient(std::string base_url, std::string model, std::optional<std::string> api_key,
              std::shared_ptr<HttpClient> http, config_store::LlmApiStyle style,
              bool disable_thinking);

    std::string name() const override;
    std::string model() const override { return model_; }
    LlmResponse complete(LlmRequest request) const override;
    LlmResponse complete_stream(LlmRequest request, std::optional<TextSink> sink) const override;

    // Without trailing "/".
    const std::string& base_url() const { return base_url_; }
    const std::optional<std::string>& api_key() const { return api_key_; }
    config_store::LlmApiStyle style() const { return style_; }
    bool disable_thinking() const { return disable_thinking_; }

    // base_url + "/chat/completions" or "/messages".
    std::string endpoint() const;
    HttpHeaders headers() const;

    // The text as it may appear in a message: the key and any URL credentials masked.
    std::string scrub(std::string text) const;

  private:
    std::string base_url_;
    std::string model_;
    std::optional<std::string> api_key_;
    std::shared_ptr<HttpClient> http_;
    config_store::LlmApiStyle style_;
    bool disable_thinking_;
};

// The main client: AppError Config for an unreadable stored key or a bad base URL or
// key, Provider when the HTTP client cannot be made; null when no LLM is configured.
std::shared_ptr<LlmClient> build_llm_client(const config_store::AppConfig& config);

// The same for LLM_FAST_MODEL on the main endpoint and key.
std::shared_ptr<LlmClient> build_fast_llm_client(const config_store::AppConfig& config);

}  // namespace lorvane::providers::llm
