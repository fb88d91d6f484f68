/*
 * Turns the labels TSV into checked EvalLabel records and decides whether a retrieved path
 * satisfies a label's hint. load_labels feeds the file's text to parse_labels, which validates
 * line by line and stops at the first bad one, so callers get a complete list or an exception.
 * Hints stay one raw string in the label; split_source_hints separates them later, and
 * path_matches_hint normalizes both sides before comparing.
 */
#include "eval/labels.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "domain/error.hpp"
#include "domain/unicode.hpp"
#include "domain/utf8.hpp"
#include "eval/files.hpp"
#include "eval/text.hpp"

namespace lorvane::eval {

namespace {

// Keeps an empty column and a missing one the same for callers: both become nullopt.
std::optional<std::string> non_empty(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    return std::string(text);
}

}  // namespace

std::string_view word(LabelExpect expect) noexcept {
    switch (expect) {
        case LabelExpect::Answer:
            return "answer";
        case LabelExpect::Weak:
            return "weak";
        case LabelExpect::None:
            break;
    }
    return "none";
}

// An unknown word gives nullopt instead of throwing, because the caller knows the line number for
// the message.
std::optional<LabelExpect> parse_label_expect(std::string_view text) {
    const std::string folded = domain::utf8::ascii_lower(domain::utf8::trim(text));
    if (folded == "answer" || folded == "a" || folded == "有") {
        return LabelExpect::Answer;
    }
    if (folded == "weak" || folded == "w" || folded == "弱") {
        return LabelExpect::Weak;
    }
    if (folded == "none" || folded == "n" || folded == "无") {
        return LabelExpect::None;
    }
    return std::nullopt;
}

std::vector<EvalLabel> parse_labels(std::string_view text) {
    std::vector<EvalLabel> labels;
    // A return inside this lambda skips one line; an exception ends the whole parse.
    for_each_line(text, [&](std::size_t index, std::string_view piece) {
        const std::size_t number = index + 1;
        if (domain::utf8::trim(piece).empty() || domain::utf8::trim_start(piece).starts_with('#')) {
            return;
        }
        const std::vector<std::string_view> fields = split_at(piece, '\t');
        // Tested before the column count, so a header with fewer than three columns is skipped
        // too. split_at returns at least one piece, which makes fields[0] valid.
        if (domain::utf8::trim(fields[0]) == "id") {
            return;
        }
        if (fields.size() < 3) {
            throw domain::AppError::invalid(
                fmt::format("第 {} 行只有 {} 列，至少需要 id / question / expect 三列：{}", number,
                            fields.size(), piece));
        }
        const std::string_view question = domain::utf8::trim(fields[1]);
        const std::string_view expect_text = domain::utf8::trim(fields[2]);
        // A row with just an id, such as "L003" and two empty columns, counts as not filled in. If
        // one of the two is present, the missing other is an error below.
        if (question.empty() && expect_text.empty()) {
            return;
        }
        const std::optional<LabelExpect> expect = parse_label_expect(expect_text);
        if (!expect) {
            throw domain::AppError::invalid(fmt::format(
                "第 {} 行的期望值非法：'{}'（只能是 answer / weak / none）", number, expect_text));
        }
        if (question.empty()) {
            throw domain::AppError::invalid(
                fmt::format("第 {} 行填了 expect={} 但 question 是空的", number, expect_text));
        }
        // The id is taken as it stands: it may be empty or repeated. Columns after the fifth are
        // ignored.
        EvalLabel label;
        label.id = std::string(domain::utf8::trim(fields[0]));
        label.question = std::string(question);
        label.expect = *expect;
        if (fields.size() >= 4) {
            label.source_hint = non_empty(domain::utf8::trim(fields[3]));
        }
        if (fields.size() >= 5) {
            label.note = non_empty(domain::utf8::trim(fields[4]));
        }
        labels.push_back(std::move(label));
    });
    if (labels.empty()) {
        throw domain::AppError::invalid(
            "标注文件里没有任何有效行（首行需为表头 id/question/expect/source_hint/note）");
    }
    return labels;
}

std::vector<EvalLabel> load_labels(const std::filesystem::path& path) {
    // The view without the mark points into the temporary string, which lives until the end of
    // this full expression; parse_labels copies what it keeps, so no label refers to it
    // afterwards.
    return parse_labels(drop_byte_order_mark(read_text_file(path)));
}

std::vector<std::string> split_source_hints(const EvalLabel& label) {
    std::vector<std::string> hints;
    if (!label.source_hint) {
        return hints;
    }
    // The first occurrence keeps its place: "b.md | a.md | b.md" gives b.md, then a.md. Repeats
    // are compared as written, so differing case counts as two hints.
    for (std::string_view piece : split_at(*label.source_hint, '|')) {
        const std::string_view hint = domain::utf8::trim(piece);
        if (!hint.empty() && std::find(hints.begin(), hints.end(), hint) == hints.end()) {
            hints.emplace_back(hint);
        }
    }
    return hints;
}

std::string normalize_hint_path(std::string_view text) {
    std::string slashed(text);
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    return domain::unicode::to_lower_full(domain::utf8::trim(slashed));
}

bool path_matches_hint(std::string_view hit_path, std::string_view hint) {
    const std::string p = normalize_hint_path(hit_path);
    const std::string h = normalize_hint_path(hint);
    if (p.empty() || h.empty()) {
        return false;
    }
    // For the path "notes/sub/a.md" (14 bytes) and the hint "sub/a.md" (8), index 14 - 8 - 1 = 5
    // holds the slash, so it matches; "ub/a.md" finds the 's' at index 6 and fails. The size test
    // must come first, or the index would wrap around.
    return p == h || (p.size() > h.size() && p.ends_with(h) && p[p.size() - h.size() - 1] == '/');
}

}  // namespace lorvane::eval
