/*
 * Covers the way from audit log to label draft: JSON lines are grouped into AuditQuery values,
 * those are written as a worksheet and read back as WorksheetRow values, and draft rows are
 * written under the column names of the label format. The inputs are strings and values built in
 * memory. The round trip feeds the writer's output to read_worksheet(), so the two must change
 * together.
 */
#include "eval/worksheet.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace lorvane::eval {

// GoogleTest finds PrintTo by argument-dependent lookup, so both overloads sit outside the unnamed
// namespace, in which it would miss them.
void PrintTo(const AuditQuery& q, std::ostream* os) {
    *os << "{" << q.query << " | " << q.last_seen << " | " << q.seen_times << "}";
}
void PrintTo(const WorksheetRow& r, std::ostream* os) {
    *os << "{" << r.question << " | " << r.seen_times << " | " << r.last_seen << "}";
}

namespace {

std::string line(std::string_view tool, std::string_view detail, std::string_view at) {
    return fmt::format(R"({{"at":"{}","detail":{},"elapsed_ms":1,"ok":true,"tool":"{}"}})", at,
                       detail, tool) +
           "\n";
}

TEST(ExtractAuditQueries, GroupsCountsAndOrders) {
    std::string audit;
    // This line and the next form one group, as grouping ignores case and the length of blank
    // runs. The first spelling is shown, trimmed but with its inner blanks, next to the later time
    // and a count of 2.
    audit += line("search_kb", R"("  Tomato   Soup ")", "2024-01-01 09:00:00");
    audit += line("ask_kb", R"("tomato soup")", "2024-01-03 09:00:00");
    audit += line("read_doc", R"("b.md")", "2024-01-02 09:00:00");
    audit += line("search_kb", R"("a.md")", "2024-01-02 09:00:00");
    audit += line("search_kb", R"("zz")", "2024-01-05 09:00:00");
    // This line and the next two carry the latest times in the log, so a wrongly counted one would
    // show in last_seen or add a row.
    audit += line("list_scope", R"("tomato soup")", "2024-01-09 09:00:00");
    audit += line("search_kb", "42", "2024-01-09 09:00:00");
    audit += line("search_kb", R"("   ")", "2024-01-09 09:00:00");
    audit += "not json\n\n";
    // Full lower-casing: İ becomes "i" and a combining dot, so it does not meet "i".
    audit += R"({"tool":"search_kb","detail":"\u0130stanbul"})"
             "\r\n";
    // A time that is not a string leaves last_seen empty, but the query still counts.
    audit += R"({"tool":"search_kb","detail":"istanbul","at":7})"
             "\n";
    audit += R"({"tool":"SEARCH_KB","detail":"zz"})";

    const std::vector<AuditQuery> all = extract_audit_queries(audit, 0, 100);
    // Order is by count, then newest time, then text: a.md comes before b.md although the log has
    // them the other way round.
    const std::vector<AuditQuery> expected = {
        {"Tomato   Soup", "2024-01-03 09:00:00", 2},
        {"zz", "2024-01-05 09:00:00", 1},
        {"a.md", "2024-01-02 09:00:00", 1},
        {"b.md", "2024-01-02 09:00:00", 1},
        {"istanbul", "", 1},
        {"\u0130stanbul", "", 1},
    };
    EXPECT_EQ(all, expected);

    EXPECT_EQ(extract_audit_queries(audit, 2, 100), (std::vector<AuditQuery>{expected[0]}));
    // A limit of 0 still yields one row.
    EXPECT_EQ(extract_audit_queries(audit, 1, 0), (std::vector<AuditQuery>{expected[0]}));
    EXPECT_TRUE(extract_audit_queries("", 1, 100).empty());
}

// Lower-casing has to look at the position in the word: mapping each capital sigma to U+03C3 on
// its own would leave two groups.
TEST(ExtractAuditQueries, FinalSigmaGroupsWithItsLowerCase) {
    // ΟΔΟΣ lower-cases to οδος ending in the final sigma U+03C2.
    const std::string audit =
        std::string(R"({"tool":"search_kb","detail":"\u039f\u0394\u039f\u03a3"})") + "\n" +
        R"({"tool":"search_kb","detail":"\u03bf\u03b4\u03bf\u03c2"})" + "\n";
    const std::vector<AuditQuery> rows = extract_audit_queries(audit, 1, 10);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].query, "\u039f\u0394\u039f\u03a3");
    EXPECT_EQ(rows[0].seen_times, 2u);
}

TEST(Worksheet, ReaderTable) {
    // +3 reads as 3, and a count that is missing, not a number or too large becomes 1. Rows
    // without a question are dropped, as Q003 and lonely are. Only the first id line is taken as
    // the header, so the later one is kept as a row.
    const std::string text =
        "\xEF\xBB\xBF"
        "id\tquestion\tseen_times\tlast_seen\r\n"
        "Q001\t 第一个 \t+3\t2024-01-01 \n"
        "\n"
        "   # a comment\n"
        "Q002\tonly question\n"
        "Q003\t\t4\tx\n"
        "id\tnot a header here\tmany\n"
        "lonely\n"
        "Q005\tbig\t99999999999999999999\n";
    const std::vector<WorksheetRow> rows = read_worksheet(text);
    const std::vector<WorksheetRow> expected = {
        {"第一个", 3, "2024-01-01"},
        {"only question", 1, ""},
        {"not a header here", 1, ""},
        {"big", 1, ""},
    };
    EXPECT_EQ(rows, expected);
}

TEST(Worksheet, RoundTripKeepsEveryQueryOnOneLine) {
    // The last two questions would look like a comment and a header at the start of a line; the
    // row id written before them prevents that.
    const std::vector<AuditQuery> queries = {
        {"tab\there", "2024\t01", 2},
        {"line\nbreak\rreturn", "", 1},
        {"# not a comment", "x", 1},
        {"id", "y", 1},
    };
    const std::string sheet = write_audit_worksheet(queries);
    EXPECT_EQ(sheet,
              "id\tquestion\tseen_times\tlast_seen\n"
              "Q001\ttab here\t2\t2024 01\n"
              "Q002\tline break return\t1\t\n"
              "Q003\t# not a comment\t1\tx\n"
              "Q004\tid\t1\ty\n");
    const std::vector<WorksheetRow> expected = {
        {"tab here", 2, "2024 01"},
        {"line break return", 1, ""},
        {"# not a comment", 1, "x"},
        {"id", 1, "y"},
    };
    EXPECT_EQ(read_worksheet(sheet), expected);
}

TEST(LabelDraft, WritesTheLabelsHeaderAndCleanFields) {
    const std::vector<LabelDraftRow> rows = {
        {"q\tone", "answer", "notes/a\tb.md", "AUTO x\ny"},
        {"q2", "none", std::nullopt, "AUTO"},
    };
    // The absent hint still gets its empty field, so the note stays in the fifth column.
    EXPECT_EQ(write_label_draft(rows),
              "id\tquestion\texpect\tsource_hint\tnote\n"
              "L001\tq one\tanswer\tnotes/a b.md\tAUTO x y\n"
              "L002\tq2\tnone\t\tAUTO\n");
}

}  // namespace
}  // namespace lorvane::eval
