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
    const ParseCase cases[] = {
        {"indexed", 1},     {"  indexed \t", 1}, {"INDEXED", 1},      {"Pending", 0},
        {"error", 2},       {"index", {}},       {"indexed.", {}},    {"", {}},
        {"   ", {}},        {"\u00a0indexed\u3000", 1}, {"ｉndexed", {}},
        {"\u2003error\u2028", 2},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_index_status(c.text);
        ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.text;
        if (parsed) {
            EXPECT_EQ(static_cast<int>(*parsed), *c.expected) << c.text;
        }
    }
}

TEST(EnumParsing, OtherEnumerations) {
    EXPECT_EQ(parse_source_type("WebClip"), SourceType::Webclip);
    EXPECT_EQ(parse_source_type("web clip"), std::nullopt);
    EXPECT_EQ(parse_source_type("other"), SourceType::Other);
    EXPECT_EQ(parse_view("My_Opinion_Lib"), RetrievalView::MyOpinionLib);
    EXPECT_EQ(parse_view("my-opinion-lib"), std::nullopt);
    EXPECT_EQ(parse_view("opinion"), std::nullopt);
    EXPECT_EQ(parse_view(""), std::nullopt);
    EXPECT_EQ(parse_knowledge_stage(" DIGEST "), KnowledgeStage::Digest);
    EXPECT_EQ(parse_lifecycle("Archived "), Lifecycle::Archived);
    // Non-ASCII letters are never folded: U+0130 is not "i".
    EXPECT_EQ(parse_lifecycle("\u0130ctive"), std::nullopt);
}

TEST(EnumParsing, WordsRoundTrip) {
    for (int i = 0; i < 8; ++i) {
        const auto value = static_cast<SourceType>(i);
        EXPECT_EQ(parse_source_type(word(value)), value);
    }
    for (int i = 0; i < 5; ++i) {
        const auto view = static_cast<RetrievalView>(i);
        EXPECT_EQ(parse_view(word(view)), view);
    }
    EXPECT_EQ(word(Intent::Comparison), "comparison");
    EXPECT_EQ(word(IndexStatus::Error), "error");
    EXPECT_EQ(view_label(RetrievalView::All), "All");
    EXPECT_EQ(view_label(RetrievalView::MyOpinionLib), "My thinking");
    EXPECT_EQ(view_label(RetrievalView::MaterialLib), "Reference material");
    EXPECT_EQ(view_label(RetrievalView::TimelineLib), "Timeline");
    EXPECT_EQ(view_label(RetrievalView::ArchiveLib), "Archive");
}

TEST(EnumParsing, DecodeColumn) {
    EXPECT_EQ(decode_enum_column<Lifecycle>("Archived "), Lifecycle::Archived);
    try {
        decode_enum_column<Lifecycle>("removed");
        FAIL() << "no error";
    } catch (const AppError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Invalid);
        EXPECT_STREQ(e.what(), "Invalid data: invalid value for lifecycle: removed");
    }
    try {
        decode_enum_column<IndexStatus>(" nope ");
        FAIL() << "no error";
    } catch (const AppError& e) {
        EXPECT_EQ(e.detail(), "invalid value for index_status:  nope ");
    }
    EXPECT_THROW(decode_enum_column<SourceType>("blog"), AppError);
    EXPECT_THROW(decode_enum_column<KnowledgeStage>("draft"), AppError);
}

}  // namespace
}  // namespace lorvane
