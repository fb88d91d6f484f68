/*
 * Checks how the event stream of a chat model becomes shown pieces, a final response and an end
 * flag, and how malformed UTF-8 is replaced. Most tests build a body as text, often from
 * openai_event, and hand it to run, which feeds it to a fresh parser and collects an Outcome. The
 * streamed pieces and the final text are kept apart because they can differ when the stream stops
 * inside a possible tag.
 */
#include "providers/llm/charset.hpp"
#include "providers/llm/sse.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lorvane::providers::llm {
namespace {

// The content goes into the JSON as it is, so it must already be escaped: a bare quote or
// backslash would spoil the payload. The empty line closes the event.
std::string openai_event(const std::string& content) {
    return "data: {\"choices\":[{\"delta\":{\"content\":\"" + content + "\"}}]}\n\n";
}

struct Outcome {
    std::string shown;  // every piece, joined
    std::vector<std::string> pieces;
    LlmResponse response;
    bool done = false;
};

Outcome run(const std::vector<std::string>& chunks,
            config_store::LlmApiStyle style = config_store::LlmApiStyle::OpenAi) {
    SseParser parser("fallback-model", style);
    Outcome out;
    for (const auto& chunk : chunks) {
        for (auto& piece : parser.push(chunk)) {
            // The append has to come before the move, which may leave the piece empty.
            out.shown += piece;
            out.pieces.push_back(std::move(piece));
        }
    }
    out.response = parser.finish();
    out.done = parser.done();
    return out;
}

// One stream cut at every byte: inside "data:", inside a multi-byte character, inside
// "<think" and "</think", between "\r" and "\n".
TEST(SseParser, EverySplitOfTheBodyGivesTheSameAnswer) {
    // The contents join to one think block between two texts, with both of its tags divided
    // between events. Removing the block leaves the space on each side of it, hence the two spaces
    // in the expected text.
    const std::string body = ": keep-alive\r\n" + openai_event("你好 <th") + "event: message\r\n" +
                             openai_event("ink>秘密</th") +
                             "data: {\"model\":\"m-1\",\"choices\":[{\"delta\":{\"content\":"
                             "\"ink> 世界\"}}],\"usage\":{\"prompt_tokens\":7,"
                             "\"completion_tokens\":3}}\r\n\r\n" +
                             "data: [DONE]\n" + openai_event("after the end");
    const Outcome whole = run({body});
    EXPECT_EQ(whole.shown, "你好  世界");
    EXPECT_EQ(whole.response.text, "你好  世界");
    EXPECT_EQ(whole.response.model, "m-1");
    EXPECT_EQ(whole.response.usage, (LlmUsage{7, 3}));
    EXPECT_TRUE(whole.done);
    // i tries each cut inside the body; j starts at i, where the middle chunk is empty, and moves
    // on by 7, which keeps the number of runs down.
    for (std::size_t i = 1; i < body.size(); ++i) {
        for (std::size_t j = i; j < body.size(); j += 7) {
            const Outcome split = run({body.substr(0, i), body.substr(i, j - i), body.substr(j)});
            ASSERT_EQ(split.shown, whole.shown) << i << " " << j;
            ASSERT_EQ(split.response.text, whole.response.text) << i << " " << j;
            for (const auto& piece : split.pieces) {
                ASSERT_FALSE(piece.empty());
                ASSERT_EQ(piece.find("\uFFFD"), std::string::npos) << piece;
            }
        }
    }
}

TEST(SseParser, ReadsOnlyDataLinesUpToTheEndMarker) {
    // The field name must be exactly data with a colon, so "DATA: [DONE]" and "data [DONE]" do not
    // end the stream and b is still read. The payload 12 is valid JSON but no object, and is
    // passed over like broken JSON. A last line without its line feed is not read, which is why
    // that case yields a and not ab.
    const struct {
        std::string name;
        std::string body;
        std::string text;
        bool done;
    } cases[] = {
        {"compact marker", openai_event("a") + "data:[DONE]\n" + openai_event("b"), "a", true},
        {"padded marker", openai_event("a") + "data:  [DONE]  \n" + openai_event("b"), "a", true},
        {"upper-case field", "DATA: [DONE]\n" + openai_event("b"), "b", false},
        {"no colon", "data [DONE]\n" + openai_event("b"), "b", false},
        {"bad json and empty payloads", "data: {oops\ndata:\ndata: 12\n" + openai_event("b"), "b",
         false},
        {"no trailing line feed",
         openai_event("a") + "data: {\"choices\":[{\"delta\":{"
                             "\"content\":\"b\"}}]}",
         "a", false},
        {"no data", "", "", false},
        {"null and number deltas",
         "data: {\"choices\":[{\"delta\":{\"content\":null}}]}\n"
         "data: {\"choices\":[{\"delta\":{\"content\":5}}]}\n" +
             openai_event("c"),
         "c", false},
    };
    for (const auto& c : cases) {
        const Outcome out = run({c.body});
        EXPECT_EQ(out.response.text, c.text) << c.name;
        EXPECT_EQ(out.done, c.done) << c.name;
    }
}

TEST(SseParser, KeepsTheFirstModelAndTheLargestCounts) {
    // Each count keeps its own maximum: {12, 1} followed by {10, 9} gives {12, 9}. A negative or
    // quoted count reads as 0, as does 1.0, and 4294967301, which is 2^32 + 5, reads as 5. A
    // prompt_tokens key that is present hides input_tokens even when its value is unusable. Two
    // zero counts leave usage unset.
    const struct {
        std::string name;
        config_store::LlmApiStyle style;
        std::vector<std::string> events;
        std::string model;
        std::optional<LlmUsage> usage;
    } cases[] = {
        {"no model, no usage",
         config_store::LlmApiStyle::OpenAi,
         {R"({"x":1})"},
         "fallback-model",
         {}},
        {"zero counts",
         config_store::LlmApiStyle::OpenAi,
         {R"({"usage":{"prompt_tokens":0,"completion_tokens":0}})", R"({"usage":null})"},
         "fallback-model",
         {}},
        {"largest counts",
         config_store::LlmApiStyle::OpenAi,
         {R"({"model":"a","usage":{"prompt_tokens":12,"completion_tokens":1}})",
          R"({"model":"b","usage":{"prompt_tokens":10,"completion_tokens":9}})"},
         "a",
         LlmUsage{12, 9}},
        {"anthropic names",
         config_store::LlmApiStyle::Anthropic,
         {R"({"usage":{"output_tokens":4}})", R"({"usage":{"input_tokens":-1,"output_tokens":6}})"},
         "fallback-model",
         LlmUsage{0, 6}},
        {"openai key wins when present",
         config_store::LlmApiStyle::OpenAi,
         {R"({"usage":{"prompt_tokens":"7","input_tokens":9,"output_tokens":2}})"},
         "fallback-model",
         LlmUsage{0, 2}},
        {"low 32 bits",
         config_store::LlmApiStyle::OpenAi,
         {R"({"usage":{"prompt_tokens":4294967301,"completion_tokens":1.0}})"},
         "fallback-model",
         LlmUsage{5, 0}},
        {"model not a string",
         config_store::LlmApiStyle::OpenAi,
         {R"({"model":7})", R"({"model":"late"})"},
         "late",
         {}},
    };
    for (const auto& c : cases) {
        std::string body;
        for (const auto& event : c.events) {
            body += "data: " + event + "\n\n";
        }
        const Outcome out = run({body}, c.style);
        EXPECT_EQ(out.response.model, c.model) << c.name;
        EXPECT_EQ(out.response.usage, c.usage) << c.name;
    }
}

TEST(SseParser, ReadsEachStyleFromItsOwnDeltaPath) {
    // Holds one event of each style, so each parser must skip the other's. The trailing "<" could
    // open a tag: it is held back from the pieces but put back into the final text.
    const std::string body =
        "event: content_block_delta\n"
        "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":"
        "\"x <\"}}\n\n" +
        openai_event("openai text");
    const Outcome anthropic = run({body}, config_store::LlmApiStyle::Anthropic);
    EXPECT_EQ(anthropic.shown, "x ");
    EXPECT_EQ(anthropic.response.text, "x <");
    EXPECT_EQ(run({body}, config_store::LlmApiStyle::OpenAi).response.text, "openai text");
}

TEST(SseParser, ReplacesInvalidUtf8) {
    // The literal ends after \xFF because a hex escape takes every hex digit that follows, and b
    // is one.
    const Outcome out =
        run({"data: {\"choices\":[{\"delta\":{\"content\":\"a\xFF"
             "b\"}}]}\n"});
    EXPECT_EQ(out.response.text, "a\uFFFDb");
}

TEST(Utf8Lossy, ReplacesEachMaximalIllFormedPartOnce) {
    // Bytes that form the start of a valid sequence are replaced together: E4 BD gives one U+FFFD.
    // In C0 AF, E0 80 AF or ED A0 80 the first two bytes cannot begin a valid sequence, so each
    // byte gets its own.
    const struct {
        const char* what;
        std::string bytes;
        std::string text;
    } cases[] = {
        {"valid", "a\xE4\xBD\xA0\xF0\x9F\x98\x80", "a\u4F60\U0001F600"},
        {"stray byte",
         "a\xFF"
         "b",
         "a\uFFFDb"},
        {"cut three-byte sequence", "\xE4\xBD", "\uFFFD"},
        {"cut before a letter", "\xE4\xBDx", "\uFFFDx"},
        {"cut four-byte sequence", "\xF0\x9F\x98!", "\uFFFD!"},
        {"lone continuations", "\x80\xBF", "\uFFFD\uFFFD"},
        {"overlong lead", "\xC0\xAF", "\uFFFD\uFFFD"},
        {"overlong three-byte", "\xE0\x80\xAF", "\uFFFD\uFFFD\uFFFD"},
        {"surrogate", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"two cut sequences", "\xE4\xBD\xE5\xA5", "\uFFFD\uFFFD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_lossy(c.bytes), c.text) << c.what;
    }
    // A line of the stream is decoded the same way.
    EXPECT_EQ(
        run({"data: {\"choices\":[{\"delta\":{\"content\":\"\xE4\xBD!\"}}]}\n"}).response.text,
        "\uFFFD!");
}

}  // namespace
}  // namespace lorvane::providers::llm
