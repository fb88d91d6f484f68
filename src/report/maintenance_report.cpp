#include "report/maintenance_report.hpp"

#include <fmt/format.h>

namespace lorvane::report {

namespace {

// Line feeds of an excerpt become a visible mark, so one sample stays on one line.
std::string one_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '\n') {
            out += " \u23ce ";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

void print_stats_counts(std::ostream& out, const storage::IndexCounts& counts,
                        std::string_view index_version) {
    const bool fully = counts.pending == 0 && counts.error == 0;
    out << fmt::format("documents     : {}\n", counts.documents)
        << fmt::format("chunks        : {}\n", counts.chunks)
        << fmt::format("  indexed     : {}\n", counts.indexed)
        << fmt::format("  pending     : {}\n", counts.pending)
        << fmt::format("  error       : {}\n", counts.error)
        << fmt::format("index_version : {} ({})\n", index_version,
                       fully ? "fully indexed" : "pending indexing");
}

void print_lifecycle_count(std::ostream& out, std::string_view lifecycle, std::int64_t count) {
    out << fmt::format("  documents/{:<9}: {}\n", lifecycle, count);
}

void print_sample_stats(std::ostream& out, const SampleStats& stats) {
    out << fmt::format(
        "active chunks = {}   平均 {:.1f} tokens   最小 {}   最大 {}   历史版本 {}\n\n",
        stats.active, stats.average_tokens, stats.min_tokens, stats.max_tokens, stats.archived);
}

void print_sample_row(std::ostream& out, const SampleRow& row) {
    out << fmt::format("· {}  [#{}]  {} tokens  start_char={}\n", row.source_path, row.chunk_index,
                       row.token_count, row.start_char);
    if (row.heading_path) {
        out << fmt::format("  heading: {}\n", *row.heading_path);
    }
    out << fmt::format("  {}\u2026\n", one_line(row.excerpt));
}

}  // namespace lorvane::report
