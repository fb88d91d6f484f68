/*
 * Pins down how text becomes a domain enum and how an enum becomes text again. The parsers trim
 * and ignore ASCII case but return an empty optional for near misses, while the column decoder
 * throws an error that names the column and the text. A round trip ties the two directions
 * together by feeding each printed word back to its parser.
 */
#include "domain/enums.hpp"

#include <gtest/gtest.h>

#include "domain/error.hpp"

namespace lorvane {
namespace {

struct ParseCase {
    const char* text;
    std::optional<int> expected;  // the enumerator's position, none for no match
};

TEST(EnumParsing, IndexStatus) {
    // Trimming covers Unicode blanks such as U+00A0, U+3000 and U+2028, but case folding stops at
    // ASCII, so the fullwidth first letter in "ｉndexed" gives no match.
    const ParseCase cases[] = {
        {"indexed", 1},   {"  indexed \t", 1},
        {"INDEXED", 1},   {"Pending", 0},
        {"error", 2},     {"index", {}},
        {"indexed.", {}}, {"", {}},
        {"   ", {}},      {"\u00a0indexed\u3000", 1},
        {"ｉndexed", {}}, {"\u2003error\u2028", 2},
    };
    for (const auto& c : cases) {
        const auto parsed = domain::parse_index_status(c.text);
        // Stopping here on a mismatch guarantees that c.expected holds a value whenever parsed
        // does, which the dereference below needs.
        ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.text;
        if (parsed) {
            EXPECT_EQ(static_cast<int>(*parsed), *c.expected) << c.text;
        }
    }
}

TEST(EnumParsing, OtherEnumerations) {
    EXPECT_EQ(domain::parse_source_type("WebClip"), domain::SourceType::Webclip);
    // Case is ignored but separators count: the inner blank makes this a different word, as the
    // hyphens do for the view below.
    EXPECT_EQ(domain::parse_source_type("web clip"), std::nullopt);
    EXPECT_EQ(domain::parse_source_type("other"), domain::SourceType::Other);
    EXPECT_EQ(domain::parse_view("My_Opinion_Lib"), domain::RetrievalView::MyOpinionLib);
    EXPECT_EQ(domain::parse_view("my-opinion-lib"), std::nullopt);
    EXPECT_EQ(domain::parse_view("opinion"), std::nullopt);
    EXPECT_EQ(domain::parse_view(""), std::nullopt);
    EXPECT_EQ(domain::parse_knowledge_stage(" DIGEST "), domain::KnowledgeStage::Digest);
    EXPECT_EQ(domain::parse_lifecycle("Archived "), domain::Lifecycle::Archived);
    // Non-ASCII letters are never folded: U+0130 is not "i".
    EXPECT_EQ(domain::parse_lifecycle("\u0130ctive"), std::nullopt);
}

TEST(EnumParsing, WordsRoundTrip) {
    // The cast relies on enumerators numbered from 0 without gaps. An enumerator added past 7
    // stays untested until this bound is raised.
    for (int i = 0; i < 8; ++i) {
        const auto value = static_cast<domain::SourceType>(i);
        EXPECT_EQ(domain::parse_source_type(word(value)), value);
    }
    for (int i = 0; i < 5; ++i) {
        const auto view = static_cast<domain::RetrievalView>(i);
        EXPECT_EQ(domain::parse_view(word(view)), view);
    }
    EXPECT_EQ(word(domain::Intent::Comparison), "comparison");
    EXPECT_EQ(word(domain::IndexStatus::Error), "error");
    EXPECT_EQ(domain::view_label(domain::RetrievalView::All), "All");
    EXPECT_EQ(domain::view_label(domain::RetrievalView::MyOpinionLib), "My thinking");
    EXPECT_EQ(domain::view_label(domain::RetrievalView::MaterialLib), "Reference material");
    EXPECT_EQ(domain::view_label(domain::RetrievalView::TimelineLib), "Timeline");
    EXPECT_EQ(domain::view_label(domain::RetrievalView::ArchiveLib), "Archive");
}

TEST(EnumParsing, DecodeColumn) {
    EXPECT_EQ(domain::decode_enum_column<domain::Lifecycle>("Archived "),
              domain::Lifecycle::Archived);
    try {
        domain::decode_enum_column<domain::Lifecycle>("removed");
        // Reached only if nothing was thrown; it records a failure and returns, so the handler
        // below cannot swallow it.
        FAIL() << "no error";
    } catch (const domain::AppError& e) {
        EXPECT_EQ(e.kind(), domain::ErrorKind::Invalid);
        EXPECT_STREQ(e.what(), "Invalid data: invalid value for lifecycle: removed");
    }
    try {
        domain::decode_enum_column<domain::IndexStatus>(" nope ");
        FAIL() << "no error";
    } catch (const domain::AppError& e) {
        // Two blanks follow the colon, one from the message format and one from the value, so the
        // error quotes the text untrimmed.
        EXPECT_EQ(e.detail(), "invalid value for index_status:  nope ");
    }
    EXPECT_THROW(domain::decode_enum_column<domain::SourceType>("blog"), domain::AppError);
    EXPECT_THROW(domain::decode_enum_column<domain::KnowledgeStage>("draft"), domain::AppError);
}

}  // namespace
}  // namespace lorvane
