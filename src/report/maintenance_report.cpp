/*
 * Formats the console text of the maintenance commands from counters and texts the caller has
 * already gathered. Each function writes one block to the given stream and keeps no state, so the
 * caller decides the order, and the blank lines between blocks are part of the individual blocks.
 * Optional fields and several zero counters drop their line instead of printing an empty one.
 * Labels are padded by hand within a block, so a changed label must keep its colon in the same
 * column.
 */
#include "report/maintenance_report.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "report/shown_text.hpp"
#include "report/stats_json.hpp"

namespace lorvane::report {

namespace {

// Line feeds of an excerpt become a visible mark, so one sample stays on one line.
std::string one_line(std::string_view text) {
    // "a\nb" becomes "a ⏎ b". The reserve covers the input size only; each mark takes five bytes
    // in place of one, so the string may still grow.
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

// Caps on the error messages listed under a report, so that a run with many failures does not bury
// its counters. With 25 ingest errors the "errors" line still says 25, followed by 10 messages.
constexpr std::size_t kIngestErrorsShown = 10;
constexpr std::size_t kIndexErrorsShown = 5;

}  // namespace

void print_stats_counts(std::ostream& out, const storage::IndexCounts& counts,
                        std::uint64_t vector_rows, std::string_view index_version) {
    // Chunks left to index come first: until they are, the vectors cannot all be there.
    const bool left = counts.pending != 0 || counts.error != 0;
    // The first matching state wins. One chunk in error with none pending already gives "pending
    // indexing", and the vector row count is then not consulted; it decides between the other two
    // states once both counters are zero.
    const std::string_view state = left ? "pending indexing"
                                   : fully_indexed(counts, vector_rows)
                                       ? "fully indexed"
                                       : "vectors missing: run reindex";
    out << fmt::format("documents     : {}\n", counts.documents)
        << fmt::format("chunks        : {}\n", counts.chunks)
        << fmt::format("  indexed     : {}\n", counts.indexed)
        << fmt::format("  pending     : {}\n", counts.pending)
        << fmt::format("  error       : {}\n", counts.error)
        << fmt::format("index_version : {} ({})\n", index_version, state);
}

void print_lifecycle_count(std::ostream& out, std::string_view lifecycle, std::int64_t count) {
    // The name is left-aligned in nine columns to line the colons up: "archived" gets one space
    // after it. A longer name is not cut but pushes its colon to the right.
    out << fmt::format("  documents/{:<9}: {}\n", lifecycle, count);
}

void print_ingest_header(std::ostream& out, std::string_view vault, std::string_view database,
                         bool dry_run, const std::optional<std::uint64_t>& limit) {
    out << "Lorvane ingest\n"
        << fmt::format("vault    : {}\n", vault) << fmt::format("database : {}\n", database);
    if (dry_run) {
        out << "mode     : dry-run (report only; nothing written)\n";
    }
    // Tests whether a limit was given, not its value: a limit of 0 prints "first 0 files", and no
    // limit prints no line.
    if (limit) {
        out << fmt::format("limit    : first {} files\n", *limit);
    }
    out << '\n';
}

// The seven counters up to "old versions" are printed even when zero. Dropped chunks, front matter
// warnings and errors appear only when there are some, so an uneventful run stays short.
void print_ingest_stats(std::ostream& out, const ingestion::IngestStats& stats) {
    out << fmt::format("scanned       : {}\n", stats.notes_found)
        << fmt::format("  created     : {}\n", stats.documents_created)
        << fmt::format("  replaced    : {}\n", stats.documents_replaced)
        << fmt::format("  skipped     : {}\n", stats.documents_skipped)
        << fmt::format("  archived    : {}\n", stats.documents_archived)
        << fmt::format("chunks written: {}\n", stats.chunks_written)
        << fmt::format("old versions  : {}\n", stats.chunks_archived);
    if (stats.chunks_dropped > 0) {
        out << fmt::format("dropped stale : {} (identity change, not a content edit)\n",
                           stats.chunks_dropped);
    }
    if (stats.frontmatter_warnings > 0) {
        out << fmt::format("front matter  : {} warning(s) (defaults applied; ingest continues)\n",
                           stats.frontmatter_warnings);
    }
    if (!stats.errors.empty()) {
        out << fmt::format("errors        : {}\n", stats.errors.size());
        // Both bounds are needed: the list may be shorter than the cap or longer than it.
        for (std::size_t i = 0; i < stats.errors.size() && i < kIngestErrorsShown; ++i) {
            out << fmt::format("  - {}\n", shown_name(stats.errors[i]));
        }
    }
}

// Opens with a line feed to set the library totals apart from the run counters printed before it.
// The note follows only while pending is above zero.
void print_ingest_library(std::ostream& out, const storage::IndexCounts& counts) {
    out << fmt::format("\nlibrary: documents={} chunks={} pending={} indexed={}\n",
                       counts.documents, counts.chunks, counts.pending, counts.indexed);
    if (counts.pending > 0) {
        out << "note: chunks stay pending until they are written to vectors/BM25 by index\n";
    }
}

// Ends without an empty line, because print_embedding_line continues the same block and closes it
// with the blank line.
void print_index_header(std::ostream& out, std::string_view database, std::string_view vectors,
                        std::string_view bm25) {
    out << "Lorvane index\n"
        << fmt::format("database : {}\n", database) << fmt::format("vectors  : {}\n", vectors)
        << fmt::format("BM25     : {}\n", bm25);
}

void print_embedding_line(std::ostream& out, std::string_view model, std::size_t dim,
                          std::string_view cache) {
    out << fmt::format("embedding: {} (measured dim {}, cache {})\n\n", model, dim, cache);
}

void print_index_stats(std::ostream& out, const ingestion::IndexStats& stats) {
    out << fmt::format("indexed       : {}\n", stats.indexed)
        << fmt::format("failed        : {}\n", stats.failed)
        << fmt::format("embedded      : {}\n", stats.embedded)
        << fmt::format("lance rows    : {}\n", stats.vector_rows)
        << fmt::format("bm25 docs     : {}\n", stats.bm25_docs);
    // The line is left out when the run reports no vector index text, so its absence is distinct
    // from an empty value.
    if (stats.vector_index) {
        out << fmt::format("vector index  : {}\n", *stats.vector_index);
    }
    out << fmt::format("elapsed       : {}ms\n", stats.elapsed_ms);
    // Lists at most five messages and, unlike the ingest report, no total of the list; the
    // "failed" line above is a separate counter.
    for (std::size_t i = 0; i < stats.errors.size() && i < kIndexErrorsShown; ++i) {
        out << fmt::format("  error: {}\n", shown_name(stats.errors[i]));
    }
}

// The wording is in the future tense, so this belongs before the deletion starts;
// print_reindex_deleted then confirms each folder.
void print_reindex_header(std::ostream& out, std::string_view vectors, std::string_view bm25) {
    out << "Lorvane reindex\n"
        << fmt::format("will delete: {}\n", vectors) << fmt::format("will delete: {}\n\n", bm25);
}

// The flush also pushes out whatever the same stream still holds, such as the title block printed
// earlier.
void print_reindex_reset(std::ostream& out, std::uint64_t reset_chunks) {
    out << fmt::format("reset {} chunks to pending\n", reset_chunks) << std::flush;
}

void print_reindex_deleted(std::ostream& out, std::string_view folder) {
    out << fmt::format("deleted {}\n", folder) << std::flush;
}

// A denser form of print_index_stats. It starts with a line feed to stand clear of the step lines,
// and reports failures as a count without listing stats.errors.
void print_reindex_stats(std::ostream& out, const ingestion::IndexStats& stats) {
    out << fmt::format("\nindexed {} / failed {}\n", stats.indexed, stats.failed)
        << fmt::format("lance rows {} / bm25 docs {}\n", stats.vector_rows, stats.bm25_docs);
    if (stats.vector_index) {
        out << fmt::format("vector index: {}\n", *stats.vector_index);
    }
    out << fmt::format("elapsed {}ms\n", stats.elapsed_ms);
}

void print_library_line(std::ostream& out, const storage::IndexCounts& counts) {
    out << fmt::format("library: chunks={} indexed={} pending={} error={}\n", counts.chunks,
                       counts.indexed, counts.pending, counts.error);
}

// The average is rounded to one decimal, so 312.46 shows as 312.5. The second line feed separates
// the statistics from the sample blocks.
void print_sample_stats(std::ostream& out, const storage::SampleStats& stats) {
    out << fmt::format(
        "active chunks = {}   平均 {:.1f} tokens   最小 {}   最大 {}   历史版本 {}\n\n",
        stats.active, stats.average_tokens, stats.min_tokens, stats.max_tokens, stats.archived);
}

void print_sample_row(std::ostream& out, const storage::SampleRow& row) {
    out << fmt::format("· {}  [#{}]  {} tokens  start_char={}\n", shown_name(row.source_path),
                       row.chunk_index, row.token_count, row.start_char);
    if (row.heading_path) {
        out << fmt::format("  heading: {}\n", *row.heading_path);
    }
    // The ellipsis is added whatever the length of the excerpt, so it does not show that text was
    // cut off.
    out << fmt::format("  {}\u2026\n", one_line(row.excerpt));
}

}  // namespace lorvane::report
