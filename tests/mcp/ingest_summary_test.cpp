/*
 * Checks the plain text that the ingest and write tools answer with, comparing whole strings, so
 * wording, line order and punctuation are all fixed. The first two tests fill the statistics
 * structs by hand and pass them to describe_ingest_run. The last one gives write_outcome_text a
 * callback in place of a real ingest and counts how often it is called.
 */
#include <string>

#include <gtest/gtest.h>

#include "mcp/ingest_summary.hpp"

namespace lorvane::mcp {
namespace {

TEST(DescribeIngestRun, NothingNewGivesThreeLines) {
    ingestion::IngestStats ingest;
    ingest.files_scanned = 4;
    ingest.documents_skipped = 4;
    // A default IndexStats prints as zeros, with a dash for the vector index. The lines for
    // warnings and errors are left out when there are none.
    EXPECT_EQ(
        describe_ingest_run(ingest, {}, 12),
        "ingest complete (12 ms): scanned 4, created 0, replaced 0, skipped 4, archived 0\n"
        "index: chunks written 0, embedded 0, vector rows 0, BM25 docs 0, vector index \u2014\n"
        "tip: use search_kb to confirm the new content is searchable.");
}

TEST(DescribeIngestRun, CountsWarningsAndErrorsInOrder) {
    ingestion::IngestStats ingest;
    ingest.files_scanned = 9;
    ingest.documents_created = 2;
    ingest.documents_replaced = 3;
    ingest.documents_skipped = 1;
    ingest.documents_archived = 1;
    ingest.frontmatter_warnings = 2;
    // The first message contains "; ", which also separates the messages. It is printed unescaped,
    // so only the count in front tells that there are two.
    ingest.errors = {"a.md: bad; really", "b.md: gone"};
    ingestion::IndexStats index;
    index.indexed = 7;
    index.embedded = 7;
    index.vector_rows = 30;
    index.bm25_docs = 29;
    index.vector_index = "exact scan (30 rows)";
    index.errors = {"batch 1 failed"};
    // The optional lines stand between the index line and the tip: warnings, then ingest errors,
    // then index errors.
    EXPECT_EQ(describe_ingest_run(ingest, index, 0),
              "ingest complete (0 ms): scanned 9, created 2, replaced 3, skipped 1, archived 1\n"
              "index: chunks written 7, embedded 7, vector rows 30, BM25 docs 29, vector index "
              "exact scan (30 rows)\n"
              "front-matter warnings: 2 (non-blocking)\n"
              "ingest errors: 2: a.md: bad; really; b.md: gone\n"
              "index errors: 1: batch 1 failed\n"
              "tip: use search_kb to confirm the new content is searchable.");
}

TEST(WriteOutcomeText, IngestOffRunAndFailure) {
    const std::string sha(64, 'a');
    int runs = 0;
    // Makes a callback that reports success or failure as asked and counts its calls in runs.
    const auto run = [&](bool ok) {
        return [&runs, ok] {
            ++runs;
            return IngestRunText{ok, ok ? "ingest complete" : "ingest failed: Invalid data: x"};
        };
    };
    // The checksum is cut to its first 12 characters.
    EXPECT_EQ(write_outcome_text("remembered", "_inbox_mcp/n.md", 42, sha, false, run(true)),
              "remembered _inbox_mcp/n.md (42 bytes, sha256 aaaaaaaaaaaa)\n"
              "(automatic ingest is off in settings; call ingest_now when needed)");
    // With automatic ingest off the callback must not be called at all.
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(write_outcome_text("appended", "n.md", 1, sha, true, run(true)),
              "appended n.md (1 bytes, sha256 aaaaaaaaaaaa)\ningest complete");
    // A checksum shorter than 12 characters is printed whole. The note itself was written, so a
    // failed ingest is added as a remark and does not replace the first line.
    EXPECT_EQ(write_outcome_text("appended", "n.md", 1, "abc", true, run(false)),
              "appended n.md (1 bytes, sha256 abc)\nnote: automatic ingest failed (ingest "
              "failed: Invalid data: x); call ingest_now later to retry.");
    // One call for each of the two outcomes with ingest switched on.
    EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace lorvane::mcp
