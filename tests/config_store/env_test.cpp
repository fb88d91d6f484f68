/*
 * Pins down how environment variables are parsed and laid over a base configuration, including the
 * exact text of the errors. A helper sets the variables in an isolated environment, runs the
 * overlay on the defaults and turns the result or the thrown error into a plain value. The large
 * table feeds one variable per row through that helper, and the smaller tests cover what a single
 * variable cannot show: which of two errors is reported, and how a stored key and the environment
 * combine.
 */
#include "config_store/env.hpp"

#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "config_store/app_config.hpp"
#include "domain/error.hpp"
#include "support/env_guard.hpp"

namespace lorvane::config_store {
namespace {

// Loads the defaults with the given variables set and returns the record, or the
// message of the error.
struct Outcome {
    // Holds a value exactly when loading succeeded; after a failure it is empty and the message is
    // in the other field.
    std::optional<AppConfig> config;
    std::string error;
};

// The isolated environment lives until this function returns, so the variables are still set while
// the configuration is read. Only the application's own error type becomes an outcome; another
// exception would escape and fail the calling test.
Outcome load(std::initializer_list<std::pair<const char*, const char*>> vars) {
    test::IsolatedEnv env;
    for (const auto& [key, value] : vars) {
        env.set(key, value);
    }
    try {
        return {env_config_from_env(default_config()), {}};
    } catch (const domain::AppError& e) {
        return {std::nullopt, e.detail()};
    }
}

// Whitespace is treated differently from key to key, and the rows fix that. A blank number keeps
// the default (FINAL_K stays 6), LLM_MODEL and LLM_API_KEY are trimmed and become unset when
// nothing is left, and LLM_API_STYLE is trimmed and lowercased. EMBEDDING_MODEL and APP_HOST keep
// their spaces, yet an APP_HOST made of spaces alone is an error.
TEST(EnvConfig, ParsingTable) {
    struct Case {
        const char* key;
        const char* value;
        std::string error;  // empty: accepted
        // Null in the rows that expect an error, so it may be called only after the configuration
        // was accepted.
        std::function<bool(const AppConfig&)> check;
    };
    // Limits are tested on both sides: 65535 is the largest 16-bit port and 65536 fails, and
    // 18446744073709551615 is the largest 64-bit value. EXPANSION_RADIUS=-2 is a readable integer,
    // so it fails the range rule with a different message from a parse error. Floats that overflow
    // or underflow are still parsed: 1e400 becomes infinity and 1e-400 becomes 0.
    // LLM_TEMPERATURE=1e39 is beyond the largest float, about 3.4e38, so it is the range rule that
    // rejects it.
    const Case cases[] = {
        {"APP_PORT", "65535", "", [](const AppConfig& c) { return c.app_port == 65535; }},
        {"APP_PORT", "65536",
         "could not parse APP_PORT=65536: number too large to fit in target type", nullptr},
        {"APP_PORT", "+8080", "", [](const AppConfig& c) { return c.app_port == 8080; }},
        {"APP_PORT", "-1", "could not parse APP_PORT=-1: invalid digit found in string", nullptr},
        {"APP_PORT", "+", "could not parse APP_PORT=+: invalid digit found in string", nullptr},
        {"APP_PORT", "80 80", "could not parse APP_PORT=80 80: invalid digit found in string",
         nullptr},
        {"APP_PORT", "0x50", "could not parse APP_PORT=0x50: invalid digit found in string",
         nullptr},
        {"LOCAL_API_ENABLED", "True",
         "could not parse LOCAL_API_ENABLED=True: provided string was not `true` or `false`",
         nullptr},
        {"LOCAL_API_ENABLED", "1",
         "could not parse LOCAL_API_ENABLED=1: provided string was not `true` or `false`", nullptr},
        {"TWO_HOP_ENABLED", "  false ", "", [](const AppConfig& c) { return !c.two_hop_enabled; }},
        {"FINAL_K", "   ", "", [](const AppConfig& c) { return c.final_k == 6; }},
        {"FINAL_K", "4.0", "could not parse FINAL_K=4.0: invalid digit found in string", nullptr},
        {"EXPANSION_RADIUS", "-2", "EXPANSION_RADIUS must be within 1..=3", nullptr},
        {"EXPANSION_RADIUS", "+3", "", [](const AppConfig& c) { return c.expansion_radius == 3; }},
        {"EXPANSION_RADIUS", "99999999999999999999",
         "could not parse EXPANSION_RADIUS=99999999999999999999: number too large to fit in target "
         "type",
         nullptr},
        {"EXPANSION_RADIUS", "-99999999999999999999",
         "could not parse EXPANSION_RADIUS=-99999999999999999999: number too small to fit in "
         "target type",
         nullptr},
        {"EMBEDDING_DIM", "18446744073709551615", "",
         [](const AppConfig& c) { return c.embedding_dim == UINT64_MAX; }},
        {"EMBEDDING_DIM", "18446744073709551616",
         "could not parse EMBEDDING_DIM=18446744073709551616: number too large to fit in target "
         "type",
         nullptr},
        {"LLM_MAX_TOKENS", "4294967296",
         "could not parse LLM_MAX_TOKENS=4294967296: number too large to fit in target type",
         nullptr},
        {"VECTOR_WEIGHT", "nan", "",
         [](const AppConfig& c) { return std::isnan(c.vector_weight); }},
        {"VECTOR_WEIGHT", "-Infinity", "",
         [](const AppConfig& c) { return std::isinf(c.vector_weight) && c.vector_weight < 0; }},
        {"VECTOR_WEIGHT", ".5", "", [](const AppConfig& c) { return c.vector_weight == 0.5; }},
        {"VECTOR_WEIGHT", "5.", "", [](const AppConfig& c) { return c.vector_weight == 5.0; }},
        {"VECTOR_WEIGHT", "-2E+1", "", [](const AppConfig& c) { return c.vector_weight == -20.0; }},
        {"VECTOR_WEIGHT", "1e400", "",
         [](const AppConfig& c) { return std::isinf(c.vector_weight); }},
        {"VECTOR_WEIGHT", "1e-400", "", [](const AppConfig& c) { return c.vector_weight == 0.0; }},
        {"VECTOR_WEIGHT", "0x1p3", "could not parse VECTOR_WEIGHT=0x1p3: invalid float literal",
         nullptr},
        {"VECTOR_WEIGHT", "nan(1)", "could not parse VECTOR_WEIGHT=nan(1): invalid float literal",
         nullptr},
        {"VECTOR_WEIGHT", "1e", "could not parse VECTOR_WEIGHT=1e: invalid float literal", nullptr},
        {"VECTOR_WEIGHT", ".", "could not parse VECTOR_WEIGHT=.: invalid float literal", nullptr},
        {"LLM_TEMPERATURE", "nan", "LLM_TEMPERATURE must be within [0, 2]", nullptr},
        {"LLM_TEMPERATURE", "1e39", "LLM_TEMPERATURE must be within [0, 2]", nullptr},
        {"LLM_TEMPERATURE", "+0.7", "",
         [](const AppConfig& c) { return c.llm_temperature == 0.7f; }},
        {"EMBEDDING_MODEL", "", "", [](const AppConfig& c) { return c.embedding_model.empty(); }},
        {"EMBEDDING_MODEL", " m ", "",
         [](const AppConfig& c) { return c.embedding_model == " m "; }},
        {"LLM_MODEL", "", "", [](const AppConfig& c) { return !c.llm_model; }},
        {"LLM_MODEL", " gpt ", "", [](const AppConfig& c) { return c.llm_model == "gpt"; }},
        {"LLM_API_STYLE", "  Anthropic ", "",
         [](const AppConfig& c) { return c.llm_api_style == "anthropic"; }},
        {"LLM_API_STYLE", " ", "", [](const AppConfig& c) { return c.llm_api_style.empty(); }},
        {"LLM_API_KEY", " \t", "", [](const AppConfig& c) { return !c.llm_api_key; }},
        {"LLM_API_KEY", " sk-1 ", "", [](const AppConfig& c) { return c.llm_api_key == "sk-1"; }},
        {"LLM_DISABLE_THINKING", " ", "",
         [](const AppConfig& c) { return !c.llm_disable_thinking; }},
        {"LLM_DISABLE_THINKING", "false", "",
         [](const AppConfig& c) { return c.llm_disable_thinking == false; }},
        {"APP_HOST", " 127.0.0.1 ", "",
         [](const AppConfig& c) { return c.app_host == " 127.0.0.1 "; }},
        {"APP_HOST", "  ", "APP_HOST must not be empty", nullptr},
        {"OBSIDIAN_VAULT", " /v ", "", [](const AppConfig& c) { return c.obsidian_vault == "/v"; }},
    };
    for (const auto& c : cases) {
        const Outcome out = load({{c.key, c.value}});
        const std::string label = std::string(c.key) + "=" + c.value;
        if (c.error.empty()) {
            // A fatal assertion, because the next line dereferences the configuration. The error
            // text is printed with the label to show why the row was refused.
            ASSERT_TRUE(out.config.has_value()) << label << ": " << out.error;
            EXPECT_TRUE(c.check(*out.config)) << label;
        } else {
            EXPECT_FALSE(out.config.has_value()) << label;
            EXPECT_EQ(out.error, c.error) << label;
        }
    }
}

// Both values are bad, and FINAL_K is set first, yet TWO_HOP_ENABLED is reported. The order in
// which the overlay reads its keys decides, not the order in which they were set, so reordering
// those reads changes the message a user sees.
TEST(EnvConfig, FirstFailingKeyWins) {
    const Outcome out = load({{"FINAL_K", "x"}, {"TWO_HOP_ENABLED", "yes"}});
    EXPECT_EQ(out.error,
              "could not parse TWO_HOP_ENABLED=yes: provided string was not `true` or `false`");
}

TEST(EnvConfig, KeyFromEnvironmentWinsOverStoredOne) {
    test::IsolatedEnv env;
    AppConfig base = default_config();
    // With no variable set the stored key must survive the overlay. Once LLM_API_KEY is set, its
    // trimmed value k2 replaces the stored one.
    base.llm_api_key = "stored";
    EXPECT_EQ(env_config_from_env(base).llm_api_key, "stored");
    env.set("LLM_API_KEY", std::string("\0", 0) + "  k2\t");
    EXPECT_EQ(env_config_from_env(base).llm_api_key, "k2");
}

// The bytes 0xff and 0xfe can never occur in valid UTF-8. Such a value is skipped as if the
// variable were absent, so the default of 6 stays and no parse error is raised.
TEST(EnvConfig, InvalidUtf8CountsAsUnset) {
    const Outcome out = load({{"FINAL_K", "\xff\xfe"}});
    ASSERT_TRUE(out.config.has_value()) << out.error;
    EXPECT_EQ(out.config->final_k, 6u);
}

}  // namespace
}  // namespace lorvane::config_store
