#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The labelling worksheets: the queries agents sent, grouped from the MCP audit log, and
// the draft labels the retriever guesses for them. Both are UTF-8 TSV with one header
// line, every free-text field cleaned of tabs and line breaks.
namespace lorvane::eval {

// One group of equal queries.
struct AuditQuery {
    std::string query;      // the first line's trimmed detail, as typed
    std::string last_seen;  // the greatest `at`, byte-wise; empty when a line had none
    std::uint64_t seen_times = 0;
    bool operator==(const AuditQuery&) const = default;
};

// The search_kb, ask_kb and read_doc lines of an audit log grouped by their detail,
// lower-cased with white space runs collapsed; groups seen at least max(min_count, 1)
// times, most seen first, then latest first, then by key; at most max(limit, 1).
std::vector<AuditQuery> extract_audit_queries(std::string_view audit, std::uint64_t min_count,
                                              std::uint64_t limit);

// "id\tquestion\tseen_times\tlast_seen", one line per query with ids Q001, Q002, ...
std::string write_audit_worksheet(const std::vector<AuditQuery>& queries);

struct WorksheetRow {
    std::string question;
    std::uint64_t seen_times = 1;
    std::string last_seen;
    bool operator==(const WorksheetRow&) const = default;
};

// The worksheet's rows: blank and "#" lines skipped, a first line with the id "id" taken
// as the header, rows without a question skipped. A missing or unreadable count is 1.
std::vector<WorksheetRow> read_worksheet(std::string_view text);

struct LabelDraftRow {
    std::string question;
    std::string expect;  // "answer", "weak" or "none"
    std::optional<std::string> source_hint;
    std::string note;
};

// "id\tquestion\texpect\tsource_hint\tnote", one line per row with ids L001, L002, ...:
// the labels file's own header, so a reviewed draft is a labels file.
std::string write_label_draft(const std::vector<LabelDraftRow>& rows);

}  // namespace lorvane::eval
