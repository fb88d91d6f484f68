/*
 * Checks that reasoning between think tags is removed, once from a finished text and once from a
 * text arriving in pieces, where a tag can be divided at any character.
 */
#include "providers/llm/think.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lorvane::providers::llm {
namespace {

TEST(StripThinkTags, RemovesReasoningBlocks) {
    // Tags are matched by exact case, think and thinking may close each other, and a block left
    // open swallows the rest. Outer white space goes too, U+3000 included.
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {"A</think>B", "A</think>B"},
        {"  <think>x</think>  answer  ", "answer"},
        {"<thinking>x</thinking>y", "y"},
        {"<think reason=x>r</think>y", "y"},
        {"a<think>b</think>c <think>d</thinking>e", "ac e"},
        {"a<think>never closed", "a"},
        {"a<think>b</think", "a"},
        {"<Think>x</Think>", "<Think>x</Think>"},
        {"x <", "x <"},
        {"\u3000你好\n", "你好"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(strip_think_tags(c.text), c.expected) << c.text;
    }
}

TEST(ThinkFilter, HidesReasoningSplitAcrossPieces) {
    const struct {
        std::vector<std::string> deltas;
        std::vector<std::string> shown;  // the output of each push
    } cases[] = {
        {{"Hi <th", "ink>secret</th", "ink> there"}, {"Hi ", "", " there"}},
        {{"a<", "b"}, {"a", "<b"}},
        {{"x <"}, {"x "}},
        {{"<think>never closed", " more </thin"}, {"", ""}},
        {{"<think", " reason=x", ">r</think", "ing>ok"}, {"", "", "", "ok"}},
        {{"</think>A"}, {"</think>A"}},
        {{"你<", "t好"}, {"你", "<t好"}},
        {{"a<thin", "k>b</think>c<think>d"}, {"a", "c"}},
        {{"<", "t", "h", "i", "n", "k", ">", "r", "<", "/", "think", ">", "z"},
         {"", "", "", "", "", "", "", "", "", "", "", "", "z"}},
    };
    for (const auto& c : cases) {
        // Each case needs a fresh filter, since it carries text from push to push: after "a<" it
        // returns a and holds the "<", and the next piece b proves it no tag, giving "<b".
        ThinkFilter filter;
        std::vector<std::string> shown;
        for (const auto& delta : c.deltas) {
            shown.push_back(filter.push(delta));
        }
        EXPECT_EQ(shown, c.shown) << c.deltas.front();
    }
}

}  // namespace
}  // namespace lorvane::providers::llm
