/*
 * Checks the helpers that read options from the command line. They are given the full list of
 * words, program name included, and search it by flag without knowing which words already serve as
 * values. A value that is absent or cannot be parsed comes back as nullopt, an empty list or a
 * default view, not as an exception.
 */
#include "main/args.hpp"

#include <gtest/gtest.h>

namespace lorvane::main {
namespace {

using Words = std::vector<std::string>;

// One leading plus and leading zeros are accepted; signs alone, blanks and hexadecimal are not.
// The largest accepted value is 2^64 - 1, and one more gives nullopt rather than wrapping to 0.
TEST(Args, UnsignedRule) {
    const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
        {"5", 5},
        {"+5", 5},
        {"007", 7},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"-5", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"++5", std::nullopt},
        {"5x", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(parse_unsigned_arg(text), expected) << '"' << text << '"';
    }
}

TEST(Args, ReadersScanTheWholeLine) {
    const Words ask = {"lorvane", "ask", "--k", "3", "--view", "--json", "--k", "9"};
    // The word after a flag is its value even when it looks like a flag itself. The same "--json"
    // still counts as a flag for has_json_flag.
    EXPECT_EQ(arg_value(ask, "--view"), "--json");
    EXPECT_EQ(arg_usize(ask, "--k"), 3u);  // the first occurrence only
    EXPECT_TRUE(has_json_flag(ask));
    EXPECT_EQ(flag_position(ask, "--k"), 2u);
    EXPECT_EQ(word_at(ask, 2), "--k");
    EXPECT_EQ(word_at(ask, 8), std::nullopt);

    const Words last = {"lorvane", "retrieve", "q", "--k"};
    EXPECT_EQ(arg_value(last, "--k"), std::nullopt);
    EXPECT_EQ(arg_usize(last, "--k"), std::nullopt);
    // Parsing stops at the first occurrence: "5x" is invalid, and the valid 2 behind the second
    // flag is not tried.
    EXPECT_EQ(arg_usize(Words{"lorvane", "x", "--k", "5x", "--k", "2"}, "--k"), std::nullopt);
    EXPECT_FALSE(has_flag(last, "--json"));
    EXPECT_EQ(parse_opt_usize(std::nullopt), std::nullopt);
    EXPECT_EQ(parse_opt_usize("12"), 12u);
}

// Unlike the single-value readers, this one joins the values of repeated flags. Each value is
// split at commas, pieces are trimmed and empty ones dropped, so ",c," adds just "c".
TEST(Args, CommaSeparatedValues) {
    EXPECT_EQ(arg_values_csv(Words{"lorvane", "retrieve", "q", "--scope", "a, b", "--scope", ",c,"},
                             "--scope"),
              (Words{"a", "b", "c"}));
    // The second "--scope" is read twice, as the value of the first and as a flag with the value
    // "a".
    EXPECT_EQ(arg_values_csv(Words{"lorvane", "--scope", "--scope", "a"}, "--scope"),
              (Words{"--scope", "a"}));
    EXPECT_EQ(arg_values_csv(Words{"lorvane", "--scope", ""}, "--scope"), Words{});
    EXPECT_EQ(arg_values_csv(Words{"lorvane", "--scope"}, "--scope"), Words{});
}

TEST(Args, ViewFallsBackToAll) {
    // The name is trimmed and compared without regard to case.
    EXPECT_EQ(arg_view(Words{"lorvane", "ask", "q", "--view", " Material_Lib "}),
              domain::RetrievalView::MaterialLib);
    EXPECT_EQ(arg_view(Words{"lorvane", "ask", "q", "--view", "nope"}), domain::RetrievalView::All);
    EXPECT_EQ(arg_view(Words{"lorvane", "ask", "q", "--view"}), domain::RetrievalView::All);
}

}  // namespace
}  // namespace lorvane::main
