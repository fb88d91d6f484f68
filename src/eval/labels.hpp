#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The labels file a person reviewed: per question what the knowledge base should do and
// which notes it ought to find.
namespace lorvane::eval {

enum class LabelExpect { Answer, Weak, None };

// "answer", "weak", "none".
std::string_view word(LabelExpect expect) noexcept;

struct EvalLabel {
    std::string id;
    std::string question;
    LabelExpect expect = LabelExpect::Answer;
    std::optional<std::string> source_hint;  // vault paths separated by '|'
    std::optional<std::string> note;         // "AUTO..." marks an unreviewed draft row
    bool operator==(const EvalLabel&) const = default;
};

// answer/a/有, weak/w/弱, none/n/无 after trimming, ASCII letters in any case.
std::optional<LabelExpect> parse_label_expect(std::string_view text);

// The labels of a TSV text (id, question, expect, source_hint, note): header lines
// anywhere, blank and "#" lines skipped. The first bad line is an Invalid error naming its
// 1-based line number; no valid line at all is one too.
std::vector<EvalLabel> parse_labels(std::string_view text);

// Reads the file (an Io error with its path) without its byte-order mark and parses it.
std::vector<EvalLabel> load_labels(const std::filesystem::path& path);

// The label's hints: split at '|', trimmed, empty and repeated ones dropped.
std::vector<std::string> split_source_hints(const EvalLabel& label);

// Backslashes as slashes, trimmed, lower-cased.
std::string normalize_hint_path(std::string_view text);

// A hint names a hit by its whole path or by a trailing run of whole components:
// "a.md" and "sub/a.md" match "Notes\Sub\A.md", "ub/a.md" does not.
bool path_matches_hint(std::string_view hit_path, std::string_view hint);

}  // namespace lorvane::eval
