/*
 * Condenses an audit log into a worksheet of frequent questions, reads that worksheet back, and
 * writes the labels draft made from it. extract_audit_queries groups log lines by a normalized
 * key, then filters, ranks and cuts the groups. The writers and read_worksheet agree on columns by
 * position, not by header name, so a change of column order must be made on both sides. Unusable
 * log lines and worksheet rows are skipped silently instead of raising errors.
 */
#include "eval/worksheet.hpp"

#include <algorithm>
#include <charconv>
#include <map>

#include <nlohmann/json.hpp>

#include "domain/unicode.hpp"
#include "domain/utf8.hpp"
#include "eval/text.hpp"

namespace lorvane::eval {

namespace {

// The grouping key: lower case, every white space run one space.
std::string group_key(std::string_view detail) {
    const std::string lower = domain::unicode::to_lower_full(detail);
    std::string key;
    bool in_space = false;
    for (std::size_t pos = 0; pos < lower.size();) {
        const std::size_t start = pos;
        const char32_t cp = domain::utf8::decode(lower, pos);
        // White space is just remembered here and written before the next visible character, which
        // drops it at both ends: "  Foo   Bar " becomes "foo bar".
        if (domain::utf8::is_white_space(cp)) {
            in_space = true;
            continue;
        }
        if (in_space && !key.empty()) {
            key += ' ';
        }
        in_space = false;
        // decode has moved pos past the character, so start to pos covers its bytes.
        key.append(lower, start, pos - start);
    }
    return key;
}

// A missing key and a value of another type both read as empty, so odd log lines do not throw.
std::string json_string_or_empty(const nlohmann::json& line, const char* key) {
    const auto it = line.find(key);
    if (it == line.end() || !it->is_string()) {
        return {};
    }
    return it->get<std::string>();
}

bool is_query_tool(const nlohmann::json& line) {
    const auto it = line.find("tool");
    if (it == line.end() || !it->is_string()) {
        return false;
    }
    const std::string& tool = it->get_ref<const std::string&>();
    // Log lines of other tools are not counted as questions.
    return tool == "search_kb" || tool == "ask_kb" || tool == "read_doc";
}

// An unsigned decimal with at most one leading '+'.
std::optional<std::uint64_t> parse_count(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be consumed: "12x", "-3", "++5", a lone "+" and a value beyond 64 bits
    // all give nullopt.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::vector<AuditQuery> extract_audit_queries(std::string_view audit, std::uint64_t min_count,
                                              std::uint64_t limit) {
    // An ordered map, so groups leave it in key order and ties in the ranking below come out the
    // same on every run.
    std::map<std::string, AuditQuery> groups;
    std::size_t start = 0;
    while (start < audit.size()) {
        std::size_t end = audit.find('\n', start);
        if (end == audit.npos) {
            end = audit.size();
        }
        std::string_view text = audit.substr(start, end - start);
        start = end + 1;
        if (text.ends_with('\r')) {
            text.remove_suffix(1);
        }
        // With exceptions turned off, a broken or blank line comes back as a discarded value and
        // is skipped.
        const nlohmann::json line = nlohmann::json::parse(text, nullptr, false);
        if (line.is_discarded() || !line.is_object() || !is_query_tool(line)) {
            continue;
        }
        const std::string detail_text = json_string_or_empty(line, "detail");
        // A view into detail_text, which must stay alive while it is used.
        const std::string_view detail = domain::utf8::trim(detail_text);
        if (detail.empty()) {
            continue;
        }
        std::string at = json_string_or_empty(line, "at");
        auto [it, created] = groups.try_emplace(group_key(detail));
        AuditQuery& group = it->second;
        // The first spelling met represents the group; later variants add to the count without
        // changing the shown query.
        if (created) {
            group.query = std::string(detail);
            group.last_seen = at;
        }
        ++group.seen_times;
        // Timestamps are compared as plain strings, which follows time order when they share one
        // sortable format. An empty one never replaces a known one.
        if (at > group.last_seen) {
            group.last_seen = std::move(at);
        }
    }

    // A minimum of 0 acts as 1.
    const std::uint64_t floor = std::max<std::uint64_t>(min_count, 1);
    std::vector<AuditQuery> out;
    for (auto& [key, group] : groups) {
        if (group.seen_times >= floor) {
            out.push_back(std::move(group));
        }
    }
    // Most frequent first, then most recently seen; the stable sort keeps key order for full ties.
    std::stable_sort(out.begin(), out.end(), [](const AuditQuery& a, const AuditQuery& b) {
        if (a.seen_times != b.seen_times) {
            return a.seen_times > b.seen_times;
        }
        return a.last_seen > b.last_seen;
    });
    // A limit of 0 keeps one query, and the minimum with the current size stops resize from adding
    // blank entries.
    out.resize(std::min<std::uint64_t>(out.size(), std::max<std::uint64_t>(limit, 1)));
    return out;
}

std::string write_audit_worksheet(const std::vector<AuditQuery>& queries) {
    std::string out = "id\tquestion\tseen_times\tlast_seen\n";
    for (std::size_t i = 0; i < queries.size(); ++i) {
        const AuditQuery& q = queries[i];
        out += row_id('Q', i + 1) + '\t' + clean_tsv_field(q.query) + '\t' +
               std::to_string(q.seen_times) + '\t' + clean_tsv_field(q.last_seen) + '\n';
    }
    return out;
}

std::vector<WorksheetRow> read_worksheet(std::string_view text) {
    std::vector<WorksheetRow> rows;
    // The byte-order mark has to go first, or the first field would not equal "id" and the header
    // would be read as a question.
    for_each_line(drop_byte_order_mark(text), [&](std::size_t number, std::string_view piece) {
        if (domain::utf8::trim(piece).empty() || domain::utf8::trim_start(piece).starts_with('#')) {
            return;
        }
        const std::vector<std::string_view> fields = split_at(piece, '\t');
        // A header is recognized on the first line alone; further down, a row whose id column says
        // "id" is data.
        if (number == 0 && domain::utf8::trim(fields[0]) == "id") {
            return;
        }
        if (fields.size() < 2 || domain::utf8::trim(fields[1]).empty()) {
            return;
        }
        WorksheetRow row;
        row.question = std::string(domain::utf8::trim(fields[1]));
        if (fields.size() > 2) {
            // An unreadable count becomes 1, so a hand-edited cell does not lose the question.
            row.seen_times = parse_count(domain::utf8::trim(fields[2])).value_or(1);
        }
        if (fields.size() > 3) {
            row.last_seen = std::string(domain::utf8::trim(fields[3]));
        }
        rows.push_back(std::move(row));
    });
    return rows;
}

std::string write_label_draft(const std::vector<LabelDraftRow>& rows) {
    std::string out = "id\tquestion\texpect\tsource_hint\tnote\n";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const LabelDraftRow& row = rows[i];
        // Ids are numbered by position, L001 onwards. expect is written without cleaning, so it
        // must hold a plain word, as draft_row supplies; a missing hint leaves an empty column,
        // which parse_labels reads as no hint.
        out += row_id('L', i + 1) + '\t' + clean_tsv_field(row.question) + '\t' + row.expect +
               '\t' + clean_tsv_field(row.source_hint.value_or("")) + '\t' +
               clean_tsv_field(row.note) + '\n';
    }
    return out;
}

}  // namespace lorvane::eval
