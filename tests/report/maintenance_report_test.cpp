/*
 * Pins the text that the maintenance printers write for ingest, index and reindex statistics and
 * for sample rows. Each test fills a plain struct, passes a print call to printed, which captures
 * the stream as a string, and compares that string with literal text in whole or in part. A
 * changed label, column width or newline therefore fails here. Zero counters matter as much as set
 * ones, because they decide whether the optional lines appear.
 */
#include "report/maintenance_report.hpp"

#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace lorvane::report {
namespace {

std::vector<std::string> messages(int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        out.push_back(fmt::format("e{}", i));
    }
    return out;
}

template <class Print>
std::string printed(Print print) {
    std::ostringstream out;
    print(out);
    return out.str();
}

TEST(MaintenanceReport, IngestOptionalLines) {
    ingestion::IngestStats stats;
    stats.notes_found = 9;
    stats.documents_replaced = 2;
    stats.chunks_written = 4;
    stats.chunks_dropped = 3;
    const std::string counters =
        "scanned       : 9\n  created     : 0\n  replaced    : 2\n  skipped     : 0\n"
        "  archived    : 0\nchunks written: 4\nold versions  : 0\n";
    EXPECT_EQ(printed([&](std::ostream& out) { print_ingest_stats(out, stats); }),
              counters + "dropped stale : 3 (identity change, not a content edit)\n");

    // Back at zero, the dropped line must vanish; the counters prefix stays valid because its
    // fields are not touched.
    stats.chunks_dropped = 0;
    stats.frontmatter_warnings = 1;
    // One error more than the ten that are listed: the count line still says 11, e0 to e9 follow,
    // and e10 is left out without a closing note.
    stats.errors = messages(11);
    std::string expected = counters +
                           "front matter  : 1 warning(s) (defaults applied; ingest continues)\n" +
                           "errors        : 11\n";
    for (int i = 0; i < 10; ++i) {
        expected += fmt::format("  - e{}\n", i);
    }
    EXPECT_EQ(printed([&](std::ostream& out) { print_ingest_stats(out, stats); }), expected);
}

TEST(MaintenanceReport, NamesInErrorsAndSamplesAreEscaped) {
    ingestion::IngestStats stats;
    stats.errors = {"x\ry\x7f.md: read failed: Permission denied"};
    EXPECT_NE(printed([&](std::ostream& out) {
                  print_ingest_stats(out, stats);
              }).find("  - x\\ry\\x7f.md: read failed: Permission denied\n"),
              std::string::npos);
    storage::SampleRow row;
    row.source_path = "a\nb.md";
    row.excerpt = "text";
    EXPECT_TRUE(printed([&](std::ostream& out) {
                    print_sample_row(out, row);
                }).starts_with("· a\\nb.md  [#0]"));
}

TEST(MaintenanceReport, IndexRunsWithoutVectorIndexStatus) {
    ingestion::IndexStats stats;
    stats.indexed = 1;
    stats.failed = 7;
    stats.elapsed_ms = 12;
    // Seven errors against five printed lines: the index report stops after e4 while the failed
    // counter still shows 7.
    stats.errors = messages(7);
    EXPECT_EQ(printed([&](std::ostream& out) { print_index_stats(out, stats); }),
              "indexed       : 1\nfailed        : 7\nembedded      : 0\nlance rows    : 0\n"
              "bm25 docs     : 0\nelapsed       : 12ms\n  error: e0\n  error: e1\n  error: e2\n"
              "  error: e3\n  error: e4\n");
    // reindex lists no errors at all.
    EXPECT_EQ(printed([&](std::ostream& out) { print_reindex_stats(out, stats); }),
              "\nindexed 1 / failed 7\nlance rows 0 / bm25 docs 0\nelapsed 12ms\n");
}

}  // namespace
}  // namespace lorvane::report
