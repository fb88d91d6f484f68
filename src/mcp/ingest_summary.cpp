/*
 * Turns the counters and errors of an ingest run into the plain text a tool returns. The index
 * counts are formatted in one place and embedded in the run's report; that report, or a failure
 * text, reaches the text about a note write through a callback, so the write text does not depend
 * on how an ingest is run.
 */
#include "mcp/ingest_summary.hpp"

#include <fmt/format.h>

namespace lorvane::mcp {

namespace {

// Adds nothing for an empty list. Errors "a" and "b" under the label "index" give "index errors:
// 2: a; b" and a line feed.
void append_errors(std::string& out, std::string_view label,
                   const std::vector<std::string>& errors) {
    if (!errors.empty()) {
        out += fmt::format("{} errors: {}: {}\n", label, errors.size(), fmt::join(errors, "; "));
    }
}

}  // namespace

std::string index_counts_text(const ingestion::IndexStats& index) {
    return fmt::format(
        "chunks written {}, embedded {}, vector rows {}, BM25 docs {}, vector index {}",
        index.indexed, index.embedded, index.vector_rows, index.bm25_docs,
        index.vector_index ? std::string_view(*index.vector_index) : std::string_view("\u2014"));
}

std::string describe_ingest_run(const ingestion::IngestStats& ingest,
                                const ingestion::IndexStats& index, std::uint64_t elapsed_ms) {
    std::string out = fmt::format(
        "ingest complete ({} ms): scanned {}, created {}, replaced {}, skipped {}, archived {}\n",
        elapsed_ms, ingest.files_scanned, ingest.documents_created, ingest.documents_replaced,
        ingest.documents_skipped, ingest.documents_archived);
    out += "index: " + index_counts_text(index) + "\n";
    if (ingest.frontmatter_warnings > 0) {
        out +=
            fmt::format("front-matter warnings: {} (non-blocking)\n", ingest.frontmatter_warnings);
    }
    append_errors(out, "ingest", ingest.errors);
    append_errors(out, "index", index.errors);
    out += "tip: use search_kb to confirm the new content is searchable.";
    return out;
}

std::string write_outcome_text(std::string_view verb, std::string_view path, std::uint64_t bytes,
                               std::string_view sha256, bool ingest_after_write,
                               const std::function<IngestRunText()>& run_ingest) {
    std::string text =
        fmt::format("{} {} ({} bytes, sha256 {})", verb, path, bytes, sha256.substr(0, 12));
    // The callback is not touched on this path, so no ingest starts while the setting is off.
    if (!ingest_after_write) {
        return text + "\n(automatic ingest is off in settings; call ingest_now when needed)";
    }
    // A failed run only changes what follows the first line, which already reports the write as
    // done.
    const IngestRunText run = run_ingest();
    if (run.ok) {
        return text + "\n" + run.text;
    }
    return text +
           fmt::format("\nnote: automatic ingest failed ({}); call ingest_now later to retry.",
                       run.text);
}

}  // namespace lorvane::mcp
