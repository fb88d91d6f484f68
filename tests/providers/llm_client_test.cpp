/*
 * Covers the path of a chat request up to the network and back without sending anything: settings
 * become a client, client and request become a JSON body, and a reply becomes text, model name and
 * usage. The API style in the settings, OpenAI or Anthropic, decides the shape in both directions.
 * Bodies are compared as whole strings, which works because keys are written in sorted order. A
 * builder that lacks a needed setting returns null, which is kept apart from an error.
 */
#include "providers/llm/client.hpp"

#include <string>

#include <gtest/gtest.h>

#include "domain/error.hpp"
#include "providers/llm/wire.hpp"

namespace lorvane::providers::llm {
namespace {

// The detail alone, as AppError::detail returns it; outcome puts the kind name in front.
constexpr const char* kBadKey =
    "the API key cannot be used as an HTTP header (it contains NUL bytes, newlines, or other "
    "control characters). This usually means the key was written by another tool as "
    "UTF-16 and read as UTF-8. Re-save the key in Settings -> Model, or delete "
    "\"lorvane:llm_api_key\" from the Secret Service and enter it again";

// An empty optional stands for a setting that was never made and gives no client, unlike a URL of
// blanks, which is an error.
config_store::AppConfig llm_config(std::optional<std::string> base_url,
                                   std::optional<std::string> model, std::string style = "openai") {
    config_store::AppConfig config = config_store::default_config();
    config.llm_base_url = std::move(base_url);
    config.llm_model = std::move(model);
    config.llm_api_style = std::move(style);
    return config;
}

// What a builder gave: an error text, no client, or the client's base URL.
std::string outcome(const std::function<std::shared_ptr<LlmClient>()>& build) {
    try {
        const auto client = build();
        return client ? "client " + client->base_url() : "none";
    } catch (const domain::AppError& e) {
        return std::string(domain::kind_name(e.kind())) + " " + e.detail();
    }
}

// The order shows where several things are wrong at once. A stored key that could not be read is
// reported even without URL or model; next, a missing URL or model gives no client; only then do
// URL and key matter. The fast builder stops as soon as it has no fast model, so a bad URL or key
// does not surface there.
TEST(BuildLlmClient, ChecksSettingsInOrder) {
    const struct {
        std::string name;
        config_store::AppConfig config;
        std::string main;
        std::string fast;
    } cases[] = {
        {"nothing configured", llm_config({}, {}), "none", "none"},
        {"no model", llm_config("http://h", {}), "none", "none"},
        {"unreadable stored key comes first",
         [] {
             config_store::AppConfig c = llm_config({}, {});
             c.llm_credential_error = "could not read the stored key";
             return c;
         }(),
         "Config could not read the stored key", "Config could not read the stored key"},
        {"trailing slashes and blanks", llm_config(" http://h:9/v1/// ", "m"),
         "client http://h:9/v1", "none"},
        {"only blanks and slashes", llm_config(" /// ", "m"),
         "Config LLM_BASE_URL must not be empty", "none"},
        {"ftp", llm_config("ftp://h/x", "m"),
         "Config LLM_BASE_URL must use http:// or https:// (got ftp): ftp://h/x", "none"},
        {"scheme in capitals", llm_config("HTTPS://h/v1", "m"), "client HTTPS://h/v1", "none"},
        {"host and port without scheme", llm_config("localhost:8080", "m"),
         "Config LLM_BASE_URL must use http:// or https:// (got localhost): localhost:8080",
         "none"},
        {"address without scheme", llm_config("127.0.0.1:8080", "m"),
         "Config LLM_BASE_URL is not a valid URL (127.0.0.1:8080): relative URL without a base",
         "none"},
        {"credentials in a bad URL are not shown", llm_config("ftp://bob:hunter2@h/?k=v#f", "m"),
         "Config LLM_BASE_URL must use http:// or https:// (got ftp): ftp://h/", "none"},
        {"key with a line feed",
         [] {
             config_store::AppConfig c = llm_config("http://h", "m", "anthropic");
             // A line feed would end the header line early. This row also shows that the check
             // covers the Anthropic style.
             c.llm_api_key = "sk-\nx";
             return c;
         }(),
         std::string("Config ") + kBadKey, "none"},
        {"key with DEL",
         [] {
             config_store::AppConfig c = llm_config("http://h", "m");
             // The hex escape ends at the x, which is no hex digit, so the key holds the single
             // byte 0x7F there.
             c.llm_api_key = "sk-\x7Fx";
             return c;
         }(),
         std::string("Config ") + kBadKey, "none"},
        {"key with a tab",
         [] {
             config_store::AppConfig c = llm_config("http://h", "m");
             // A tab is the one control character that HTTP allows inside a header value.
             c.llm_api_key = "sk-\tx";
             return c;
         }(),
         "client http://h", "none"},
        {"fast model of blanks",
         [] {
             config_store::AppConfig c = llm_config("http://h", "m");
             // Blanks are trimmed before the name is tested, so this equals having no fast model.
             c.llm_fast_model = "  ";
             return c;
         }(),
         "client http://h", "none"},
        {"fast model",
         [] {
             config_store::AppConfig c = llm_config("http://h/", "m");
             c.llm_fast_model = " fast ";
             return c;
         }(),
         "client http://h", "client http://h"},
    };
    // Blanks around the URL and all slashes at its end are cut first, so a value of nothing else
    // is empty. Without a scheme, localhost before the colon is itself read as the scheme, while a
    // host that starts with a digit cannot be one and leaves a relative URL. Error texts show the
    // URL without user, query and fragment.
    for (const auto& c : cases) {
        EXPECT_EQ(outcome([&] { return build_llm_client(c.config); }), c.main) << c.name;
        EXPECT_EQ(outcome([&] { return build_fast_llm_client(c.config); }), c.fast) << c.name;
    }
}

TEST(BuildLlmClient, RejectsUnparsableHttpUrls) {
    // The bracket of the host is not closed. The reason that follows the prefix is not compared.
    const std::string text =
        outcome([] { return build_llm_client(llm_config("http://[::1", "m")); });
    EXPECT_TRUE(text.starts_with("Config LLM_BASE_URL is not a valid URL (http://[::1): ")) << text;
}

TEST(BuildLlmClient, NamesStyleModelAndThinkingSwitch) {
    // The main model name keeps its blanks and the fast one is trimmed. The style is matched
    // without regard to case.
    config_store::AppConfig config = llm_config("http://h", " main ", "Anthropic");
    config.llm_fast_model = " MiniMax-M3-fast ";
    config.llm_disable_thinking = true;
    const auto main = build_llm_client(config);
    const auto fast = build_fast_llm_client(config);
    EXPECT_EQ(main->name(), "anthropic-compatible");
    EXPECT_EQ(main->model(), " main ");
    EXPECT_EQ(fast->model(), "MiniMax-M3-fast");
    EXPECT_FALSE(fast->disable_thinking());  // only for the OpenAI style

    config.llm_api_style = "openai";
    EXPECT_EQ(build_llm_client(config)->name(), "openai-compatible");
    // The switch also needs a model name that fits: M3-fast does and M3.1 does not, so a plain
    // prefix match would be wrong.
    EXPECT_TRUE(build_fast_llm_client(config)->disable_thinking());
    config.llm_fast_model = "MiniMax-M3.1";
    EXPECT_FALSE(build_fast_llm_client(config)->disable_thinking());
}

LlmRequest request(std::optional<std::uint32_t> max_tokens) {
    LlmRequest r;
    r.system = "S";
    // The OpenAI body keeps this system message after the system text. The Anthropic body leaves
    // it out and carries the system text in a field of its own.
    r.messages = {{"system", "dropped for anthropic"}, {"user", "问"}};
    r.max_tokens = max_tokens;
    // The float is widened to a double for JSON, which is why the bodies show 0.20000000298023224
    // and not 0.2.
    r.temperature = 0.2f;
    return r;
}

TEST(BuildLlmBody, WritesEachStyleWithSortedKeys) {
    const std::string openai_messages =
        R"("messages":[{"content":"S","role":"system"},{"content":"dropped for anthropic","role":"system"},{"content":"问","role":"user"}])";
    const struct {
        std::string name;
        std::string style;
        std::string base_url;
        std::string model;
        // The thinking key needs four things at once: this switch, the OpenAI style, the MiniMax
        // host and a model name that fits. The host is matched without regard to case, the model
        // name with it.
        bool disable_thinking;
        // Left empty, the OpenAI body omits the key, while the Anthropic body falls back to 2048.
        std::optional<std::uint32_t> max_tokens;
        // The OpenAI body writes this in both states, the Anthropic body only when true. Streaming
        // from the MiniMax host also asks for usage, which the same model at another host does
        // not.
        bool stream;
        std::string body;
    } cases[] = {
        {"openai", "openai", "http://h", "m", true, 100, false,
         R"({"max_tokens":100,)" + openai_messages +
             R"(,"model":"m","stream":false,"temperature":0.20000000298023224})"},
        {"openai without max_tokens, streamed",
         "openai",
         "http://h",
         "MiniMax-M3",
         true,
         {},
         true,
         "{" + openai_messages +
             R"(,"model":"MiniMax-M3","stream":true,"temperature":0.20000000298023224})"},
        {"minimax endpoint, streamed",
         "openai",
         "https://API.MiniMax.io/v1",
         "MiniMax-M3",
         true,
         {},
         true,
         "{" + openai_messages +
             R"(,"model":"MiniMax-M3","stream":true,"stream_options":{"include_usage":true},"temperature":0.20000000298023224,"thinking":{"type":"disabled"}})"},
        {"minimax endpoint, M3.1",
         "openai",
         "https://api.minimax.io",
         "MiniMax-M3.1",
         true,
         {},
         false,
         "{" + openai_messages +
             R"(,"model":"MiniMax-M3.1","stream":false,"temperature":0.20000000298023224})"},
        {"minimax endpoint, thinking allowed",
         "openai",
         "https://api.minimax.io",
         "MiniMax-M3",
         false,
         {},
         false,
         "{" + openai_messages +
             R"(,"model":"MiniMax-M3","stream":false,"temperature":0.20000000298023224})"},
        {"minimax endpoint, model name case matters",
         "openai",
         "https://api.minimax.io",
         "minimax-m3",
         true,
         {},
         false,
         "{" + openai_messages +
             R"(,"model":"minimax-m3","stream":false,"temperature":0.20000000298023224})"},
        {"anthropic",
         "anthropic",
         "https://api.minimax.io",
         "MiniMax-M3",
         true,
         {},
         false,
         R"({"max_tokens":2048,"messages":[{"content":"问","role":"user"}],"model":"MiniMax-M3","system":"S","temperature":0.20000000298023224})"},
        {"anthropic streamed", "anthropic", "http://h", "m", false, 7, true,
         R"({"max_tokens":7,"messages":[{"content":"问","role":"user"}],"model":"m","stream":true,"system":"S","temperature":0.20000000298023224})"},
    };
    for (const auto& c : cases) {
        config_store::AppConfig config = llm_config(c.base_url, c.model, c.style);
        config.llm_disable_thinking = c.disable_thinking;
        const auto client = build_llm_client(config);
        EXPECT_EQ(write_json(build_llm_body(*client, request(c.max_tokens), c.stream)), c.body)
            << c.name;
    }
}

TEST(ParseLlmResponse, ReadsTextModelAndUsage) {
    // The cases hold references to these clients, so both have to live until the loop ends.
    const auto openai = build_llm_client(llm_config("http://h", "mine"));
    const auto anthropic = build_llm_client(llm_config("http://h", "mine", "anthropic"));
    const struct {
        std::string name;
        const LlmClient& client;
        std::string reply;
        // The thinking between the tags is removed and blanks at the ends are trimmed, which
        // leaves one character of the first reply.
        std::string text;
        // Falls back to the client's model when the reply has none, or one that is not a string,
        // such as 7.
        std::string model;
        // An absent usage key gives an empty optional, while a null one gives zeros. Negative or
        // fractional counts become 0, and a count too large keeps its low 32 bits: 4294967297 is
        // 2^32 + 1 and reads as 1.
        std::optional<LlmUsage> usage;
    } cases[] = {
        {"openai", *openai,
         R"({"model":"m-2","choices":[{"message":{"content":"<think>r</think> 答 "}}],"usage":{"prompt_tokens":5,"completion_tokens":6}})",
         "答", "m-2", LlmUsage{5, 6}},
        {"no usage, no model",
         *openai,
         R"({"choices":[{"message":{"content":"a"}}]})",
         "a",
         "mine",
         {}},
        {"null usage", *openai, R"({"choices":[{"message":{"content":"a"}}],"usage":null})", "a",
         "mine", LlmUsage{0, 0}},
        {"negative and fractional counts", *openai,
         R"({"choices":[{"message":{"content":"a"}}],"usage":{"prompt_tokens":-3,"completion_tokens":2.5}})",
         "a", "mine", LlmUsage{0, 0}},
        {"anthropic", *anthropic,
         R"({"model":7,"content":[{"type":"text","text":"b"}],"usage":{"input_tokens":4294967297,"output_tokens":2}})",
         "b", "mine", LlmUsage{1, 2}},
    };
    for (const auto& c : cases) {
        const LlmResponse r = parse_llm_response(c.client, nlohmann::json::parse(c.reply));
        EXPECT_EQ(r.text, c.text) << c.name;
        EXPECT_EQ(r.model, c.model) << c.name;
        EXPECT_EQ(r.usage, c.usage) << c.name;
    }
}

// A wrong type on the way to the text counts like a missing key: an empty list, a null content, a
// string in place of the list and an array at the top each give a Provider error that quotes the
// reply.
TEST(ParseLlmResponse, NamesTheMissingText) {
    const auto openai = build_llm_client(llm_config("http://h", "m"));
    const auto anthropic = build_llm_client(llm_config("http://h", "m", "anthropic"));
    const struct {
        const LlmClient& client;
        std::string reply;
        std::string message;
    } cases[] = {
        {*openai, R"({"choices":[]})",
         R"(OpenAI-compatible response is missing choices[0].message.content: {"choices":[]})"},
        {*openai, R"({"choices":[{"message":{"content":null}}]})",
         R"(OpenAI-compatible response is missing choices[0].message.content: {"choices":[{"message":{"content":null}}]})"},
        {*openai, R"({"choices":"x"})",
         R"(OpenAI-compatible response is missing choices[0].message.content: {"choices":"x"})"},
        {*anthropic, R"([1])", "Anthropic response is missing content[0].text: [1]"},
    };
    for (const auto& c : cases) {
        try {
            parse_llm_response(c.client, nlohmann::json::parse(c.reply));
            ADD_FAILURE() << c.reply;
        } catch (const domain::AppError& e) {
            EXPECT_EQ(e.kind(), domain::ErrorKind::Provider);
            EXPECT_EQ(e.detail(), c.message);
        }
    }
}

}  // namespace
}  // namespace lorvane::providers::llm
