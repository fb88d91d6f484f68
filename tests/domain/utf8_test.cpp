/*
 * Exercises UTF-8 handling on both well-formed and broken bytes. Length, cutting and trimming all
 * work in characters, and an ill-formed sequence counts as one character each time to_valid would
 * put in one U+FFFD.
 */
#include "domain/utf8.hpp"

#include <gtest/gtest.h>

namespace lorvane {
namespace {

TEST(Utf8, ValidityAndCountsOfMalformedInput) {
    struct Case {
        const char* name;
        std::string text;
        bool valid;
        std::size_t length;
    };
    // E4 B8 is the start of a possible character and counts once, while C0 can never start one, so
    // C0 and AF count separately. Some literals are split because a hex escape would otherwise
    // take in a following "b" as another digit.
    const Case cases[] = {
        {"ascii", "abc", true, 3},
        {"two, three and four bytes", "\u00e9\u4e2d\U0001F600", true, 3},
        {"genuine replacement character", "\xEF\xBF\xBD", true, 1},
        {"stray continuation byte",
         "a\x80"
         "b",
         false, 3},
        {"truncated sequence", "\xE4\xB8", false, 1},
        {"truncated sequence then ascii", "\xE4\xB8x", false, 2},
        {"overlong slash", "\xC0\xAF", false, 2},
        {"encoded surrogate", "\xED\xA0\x80", false, 3},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", false, 4},
        {"invalid lead byte", "\xFF", false, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(domain::utf8::is_valid(c.text), c.valid) << c.name;
        EXPECT_EQ(domain::utf8::length(c.text), c.length) << c.name;
    }
}

TEST(Utf8, ReplacesEachIllFormedSequenceOnce) {
    EXPECT_EQ(domain::utf8::to_valid("a\xE4\xBD"), "a\uFFFD");
    // The three bytes are a valid beginning of a four-byte character, so they share one
    // replacement, and the "x" that breaks the sequence is kept.
    EXPECT_EQ(domain::utf8::to_valid("\xF0\x9F\x98x"), "\uFFFDx");
    EXPECT_EQ(domain::utf8::to_valid("\xC0\xAF"), "\uFFFD\uFFFD");
    // ED may not be followed by A0, so each of the three bytes is ill-formed by itself.
    EXPECT_EQ(domain::utf8::to_valid("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");
    EXPECT_EQ(domain::utf8::to_valid("ok \u4e2d"), "ok \u4e2d");
}

TEST(Utf8, CutsByCharacters) {
    const std::string text = "a\u4e2d\u6587b";  // four characters, eight bytes
    EXPECT_EQ(domain::utf8::prefix(text, 2), "a\u4e2d");
    // A count past the end yields the whole text instead of failing.
    EXPECT_EQ(domain::utf8::prefix(text, 9), text);
    EXPECT_EQ(domain::utf8::suffix(text, 2), "\u6587b");
    EXPECT_EQ(domain::utf8::suffix(text, 9), text);
    EXPECT_EQ(domain::utf8::slice(text, 1, 3), "\u4e2d\u6587");
    // A start after the end, or past the text as in the next case, gives an empty result.
    EXPECT_EQ(domain::utf8::slice(text, 3, 1), "");
    EXPECT_EQ(domain::utf8::slice(text, 7, 9), "");
    // Two characters take 1 + 3 bytes, so the third one begins at byte 4.
    EXPECT_EQ(domain::utf8::byte_offset(text, 2), 4u);
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(domain::utf8::trim("\u3000\u00a0 x y\t\u2028\u0085"), "x y");
    EXPECT_EQ(domain::utf8::trim("\u200bx\u200b"),
              "\u200bx\u200b");  // zero-width space is not White_Space
    EXPECT_EQ(domain::utf8::trim(" \u2003 "), "");
    EXPECT_EQ(domain::utf8::trim_start("  x "), "x ");
    EXPECT_EQ(domain::utf8::trim_end("  x "), "  x");
    // Bytes outside ASCII pass through unchanged, so Ä keeps its case here.
    EXPECT_EQ(domain::utf8::ascii_lower("ABC\u00c4"), "abc\u00c4");
    // A malformed byte at the end is kept, and it stops the trim there.
    EXPECT_EQ(domain::utf8::trim_end("x \xBD "), "x \xBD");
    // The backward trim has to step over whole three-byte characters and stop cleanly at the start
    // of the text.
    EXPECT_EQ(domain::utf8::trim_end("\u3000\u3000"), "");
    EXPECT_EQ(domain::utf8::trim_end("\u4e2d\u00a0"), "\u4e2d");
}

}  // namespace
}  // namespace lorvane
