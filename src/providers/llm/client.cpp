/*
 * Sends a request to an LLM endpoint in one of two wire styles and returns the parsed answer,
 * whole or streamed. The builders check the settings first and yield a client or null, or throw;
 * the client then holds no changing state. Both calls follow one path: build the body, post it,
 * deal with a transport failure, then with the HTTP status, and only then judge the reply.
 * Response text and transport messages quoted in an error pass through scrub first, which masks
 * the key and URL credentials.
 */
#include "providers/llm/client.hpp"

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "domain/error.hpp"
#include "domain/utf8.hpp"
#include "providers/llm/charset.hpp"
#include "providers/llm/sse.hpp"
#include "providers/llm/url.hpp"
#include "providers/llm/wire.hpp"

namespace lorvane::providers::llm {

namespace {

constexpr const char* kBadKeyMessage =
    "the API key cannot be used as an HTTP header (it contains NUL bytes, newlines, or other "
    "control characters). This usually means the key was written by another tool as "
    "UTF-16 and read as UTF-8. Re-save the key in Settings -> Model, or delete "
    "\"lorvane:llm_api_key\" from the Secret Service and enter it again";

// What the key looks like on the wire, for the check in build_client; headers() forms the same
// values itself, so the two have to change together.
std::string key_header_value(config_store::LlmApiStyle style, const std::string& key) {
    return style == config_store::LlmApiStyle::OpenAi ? "Bearer " + key : key;
}

bool usable_header_value(std::string_view value) {
    for (const char c : value) {
        // Where char is signed, 0xC3 would read as -61 and be refused as a control character; as
        // unsigned it is 195 and passes.
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
            return false;
        }
    }
    return true;
}

// How much of a body that is not an event stream is kept to show in the error.
constexpr std::size_t kOpeningBytes = 4096;

// A 3xx counts as a failure as well, because post() does not switch on redirect following.
bool is_success(long status) {
    return status >= 200 && status <= 299;
}

domain::AppError status_error(const LlmClient& client, long status, std::string_view body) {
    // Masked before the cut to 300: cut first, a key could lose its tail and no longer match.
    const std::string shown = client.scrub(std::string(body));
    return domain::AppError::provider(fmt::format("LLM returned HTTP {}: {}", status_text(status),
                                                  domain::utf8::prefix(shown, 300)));
}

// A failed exchange, named by the request URL without its secrets.
domain::AppError transport_error(const LlmClient& client, const std::string& url,
                                 const HttpFailure& failure, bool streamed) {
    const std::string cause = client.scrub(failure.message);
    const char* kind = streamed ? "streaming " : "";
    switch (failure.stage) {
        case HttpStage::Build:
            return domain::AppError::provider(
                fmt::format("could not build the LLM {}request for {} (check LLM_BASE_URL and "
                            "the API key): {}",
                            kind, redact_url(url), cause));
        case HttpStage::Send:
            return domain::AppError::provider(
                fmt::format("LLM {}request failed ({}): {}", kind, redact_url(url), cause));
        case HttpStage::Read:
            break;
    }
    return domain::AppError::provider(
        (streamed ? "could not read the LLM stream: " : "could not read the LLM response: ") +
        cause);
}

// The steps both builders share once they know the model. Throws on the first bad
// setting.
std::shared_ptr<LlmClient> build_client(const config_store::AppConfig& config, std::string model,
                                        config_store::LlmApiStyle style, bool disable_thinking) {
    std::string_view base = domain::utf8::trim(*config.llm_base_url);
    // endpoint() adds a path that begins with a slash, so a base ending in "/v1//" has to end in
    // "/v1" first.
    while (base.ends_with('/')) {
        base.remove_suffix(1);
    }
    // A blank or slash-only address is an error here, whereas an unset one makes the builders
    // return null.
    if (base.empty()) {
        throw domain::AppError::config("LLM_BASE_URL must not be empty");
    }
    check_base_url(base);
    if (config.llm_api_key && !usable_header_value(key_header_value(style, *config.llm_api_key))) {
        throw domain::AppError::config(kBadKeyMessage);
    }
    auto http = HttpClient::create(std::chrono::seconds(config.llm_timeout_secs));
    return std::make_shared<LlmClient>(std::string(base), std::move(model), config.llm_api_key,
                                       std::move(http), style, disable_thinking);
}

config_store::LlmApiStyle style_of(const config_store::AppConfig& config) {
    return config_store::parse_llm_api_style(config.llm_api_style) ==
                   config_store::LlmApiStyle::Anthropic
               ? config_store::LlmApiStyle::Anthropic
               : config_store::LlmApiStyle::OpenAi;
}

}  // namespace

// Stores the values as given; trimming and checks happen in build_client, so direct callers must
// pass a base URL without a trailing slash.
LlmClient::LlmClient(std::string base_url, std::string model, std::optional<std::string> api_key,
                     std::shared_ptr<HttpClient> http, config_store::LlmApiStyle style,
                     bool disable_thinking)
    : base_url_(std::move(base_url)),
      model_(std::move(model)),
      api_key_(std::move(api_key)),
      http_(std::move(http)),
      style_(style),
      disable_thinking_(disable_thinking) {}

std::string LlmClient::name() const {
    return style_ == config_store::LlmApiStyle::OpenAi ? "openai-compatible"
                                                       : "anthropic-compatible";
}

std::string LlmClient::endpoint() const {
    return base_url_ +
           (style_ == config_store::LlmApiStyle::OpenAi ? "/chat/completions" : "/messages");
}

HttpHeaders LlmClient::headers() const {
    HttpHeaders headers{{"content-type", "application/json"}};
    if (style_ == config_store::LlmApiStyle::OpenAi) {
        headers.emplace_back("authorization", "Bearer " + api_key_.value_or("not-needed"));
    } else {
        headers.emplace_back("anthropic-version", "2023-06-01");
        // Without a key the value is empty, which post() writes in libcurl's "x-api-key;" form so
        // that the header still goes out.
        headers.emplace_back("x-api-key", api_key_.value_or(""));
    }
    return headers;
}

std::string LlmClient::scrub(std::string text) const {
    std::vector<std::string> secrets = url_secrets(base_url_);
    // An empty secret would match at each position and the loop below would not end.
    if (api_key_ && !api_key_->empty()) {
        secrets.push_back(*api_key_);
    }
    for (const std::string& secret : secrets) {
        for (std::size_t pos = 0; (pos = text.find(secret, pos)) != std::string::npos;) {
            text.replace(pos, secret.size(), "***");
            // Skips the mask just written, so its stars are not searched again. With the secret
            // "abc", the text "k=abc,abc" matches at 2, the search goes on from 5, and it matches
            // again at 6.
            pos += 3;
        }
    }
    return text;
}

LlmResponse LlmClient::complete(LlmRequest request) const {
    const std::string url = endpoint();
    std::string raw;
    const HttpResult result = http_->post(
        url, headers(), write_json(build_llm_body(*this, request, false)),
        [&raw](const HttpHead&, std::string_view chunk) {
            raw.append(chunk);
            return true;
        },
        request.stop);
    if (result.failure) {
        throw transport_error(*this, url, *result.failure, false);
    }
    // A result without a failure has a head, so the dereference holds here and below. Decoding
    // comes before the status check so that error bodies are readable too.
    const std::string text = decode_body(raw, result.head->content_type);
    if (!is_success(result.head->status)) {
        throw status_error(*this, result.head->status, text);
    }
    nlohmann::json reply;
    try {
        reply = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        // nlohmann's message can quote the text it stopped at, so it is scrubbed as well.
        throw domain::AppError::provider(
            scrub(fmt::format("LLM response is not valid JSON: {}", e.what())));
    }
    return parse_llm_response(*this, reply);
}

LlmResponse LlmClient::complete_stream(LlmRequest request, std::optional<TextSink> sink) const {
    const std::string url = endpoint();
    SseParser parser(model_, style_);
    std::string error_body;
    // The start of a body that holds no event yet, to name what came instead of a stream.
    std::string opening;
    const HttpResult result = http_->post(
        url, headers(), write_json(build_llm_body(*this, request, true)),
        [&](const HttpHead& head, std::string_view chunk) {
            // An error body is no event stream, so it is kept aside whole and the parser does not
            // see it.
            if (!is_success(head.status)) {
                error_body.append(chunk);
                return true;
            }
            if (!parser.saw_data() && opening.size() < kOpeningBytes) {
                // With 4000 bytes held, a 500-byte chunk adds its first 96.
                opening.append(chunk.substr(0, kOpeningBytes - opening.size()));
            }
            for (std::string& piece : parser.push(chunk)) {
                // A receiver that is gone loses the piece; the answer still completes.
                if (sink) {
                    sink->send(std::move(piece));
                }
            }
            // Stops at the end event or an error without waiting for the server to close; post()
            // reports such a stop as success.
            return !parser.done() && !parser.error();
        },
        request.stop);
    if (result.failure) {
        if (result.failure->stage == HttpStage::Read && !is_success(result.head->status)) {
            // An error body that cannot be read counts as empty.
            throw status_error(*this, result.head->status, "");
        }
        throw transport_error(*this, url, *result.failure, true);
    }
    // Has to come before the parser checks: an error body leaves the parser unfinished, which
    // would read as a cut-off stream.
    if (!is_success(result.head->status)) {
        throw status_error(*this, result.head->status,
                           decode_body(error_body, result.head->content_type));
    }
    if (parser.error()) {
        throw domain::AppError::provider(
            "the LLM stream reported an error: " +
            std::string(domain::utf8::prefix(scrub(*parser.error()), 300)));
    }
    if (!parser.done()) {
        // A whole JSON reply, such as an endpoint that ignores "stream", is no stream.
        const std::string_view start = domain::utf8::trim(opening);
        if (!parser.saw_data() && (start.starts_with('{') || start.starts_with('['))) {
            const std::string shown =
                scrub(decode_body(std::string(start), result.head->content_type));
            throw domain::AppError::provider(
                "the LLM sent a JSON body where an event stream was asked for: " +
                std::string(domain::utf8::prefix(shown, 300)));
        }
        // Pieces may already have gone to the sink by now; the exception tells the caller that
        // they do not form a full answer.
        throw domain::AppError::provider(
            "the LLM stream ended before its end event; the answer may be cut off");
    }
    return parser.finish();
}

std::shared_ptr<LlmClient> build_llm_client(const config_store::AppConfig& config) {
    // Comes before the null return, so a credential error is reported even when no URL or model is
    // set.
    if (config.llm_credential_error) {
        throw domain::AppError::config(*config.llm_credential_error);
    }
    if (!config.llm_base_url || !config.llm_model) {
        return nullptr;
    }
    return build_client(config, *config.llm_model, style_of(config),
                        config_store::thinking_disabled(config));
}

std::shared_ptr<LlmClient> build_fast_llm_client(const config_store::AppConfig& config) {
    if (config.llm_credential_error) {
        throw domain::AppError::config(*config.llm_credential_error);
    }
    if (!config.llm_fast_model || !config.llm_base_url) {
        return nullptr;
    }
    const std::string_view model = domain::utf8::trim(*config.llm_fast_model);
    // A blank fast model counts as not configured, while the main model's name is passed on
    // untrimmed.
    if (model.empty()) {
        return nullptr;
    }
    const config_store::LlmApiStyle style = style_of(config);
    // The switch is set only if asked for, in the OpenAi style, and for a model that accepts it;
    // the main client passes the setting on unfiltered.
    const bool disable_thinking = config_store::thinking_disabled(config) &&
                                  style == config_store::LlmApiStyle::OpenAi &&
                                  takes_thinking_switch(model);
    return build_client(config, std::string(model), style, disable_thinking);
}

}  // namespace lorvane::providers::llm
