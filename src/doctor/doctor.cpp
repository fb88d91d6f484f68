/*
 * Examines an installation and gathers the results as a list of named checks with a status, a
 * detail and sometimes a hint. run_doctor calls the checks in a fixed order, which is also the
 * order of the report, and each appends its own entries through push_check. The vault result
 * decides whether chunk spans are compared with their source files, and one set of index counts
 * serves the chunk state, vector and BM25 checks. Failures and notices are tallied at the end from
 * the finished list.
 */
#include "doctor/doctor.hpp"

#include <array>

#include <fmt/format.h>

#include "config_store/model_search.hpp"
#include "doctor/span_check.hpp"
#include "domain/error.hpp"
#include "storage/sqlite/chunks.hpp"
#include "storage/sqlite/query.hpp"

namespace lorvane::doctor {

namespace fs = std::filesystem;

namespace {

// Limits how many paths the coverage check quotes; the full number is still given in its detail.
constexpr std::size_t kCoverageExamples = 5;
constexpr std::string_view kOtherProcessHint =
    "check that no other process is using the same data folder";
constexpr std::string_view kNotCreatedHint = "created automatically on the first ingest";

std::string not_run(const std::exception& e) {
    return fmt::format("not run: {}", e.what());
}

// The result is also returned, since run_doctor compares spans with the source files only when the
// folder is there.
bool check_vault(std::vector<DoctorCheck>& checks, const config_store::AppConfig& config) {
    // A link to a folder is a folder here, as it is to the vault scan.
    std::error_code ec;
    // With the error code overload, a path that is missing or cannot be examined gives false where
    // the other overload could throw.
    const bool is_dir = fs::is_directory(config.obsidian_vault, ec);
    push_check(
        checks, "Obsidian vault is readable", is_dir ? CheckStatus::Ok : CheckStatus::Fail,
        config.obsidian_vault.string(),
        is_dir ? std::nullopt : std::optional<std::string>("re-select the vault root in Settings"));
    return is_dir;
}

void check_sqlite(std::vector<DoctorCheck>& checks, const config_store::AppConfig& config,
                  const storage::SqliteStore& store) {
    const std::string path = config.sqlite_path.string();
    try {
        auto connection = store.acquire();
        // The value is ignored: what matters is that a connection can be had and a statement runs
        // on it.
        storage::sqlite::query_count(*connection, "SELECT 1");
        push_check(checks, "SQLite is queryable", CheckStatus::Ok, path);
    } catch (const std::exception& e) {
        push_check(checks, "SQLite is queryable", CheckStatus::Fail, path,
                   fmt::format("database unavailable: {}", e.what()));
    }
}

void check_schema(std::vector<DoctorCheck>& checks, const storage::SqliteStore& store) {
    // The check's title and its OK detail spell out these tables by hand, so a change to this list
    // has to be made there too.
    constexpr std::array<std::string_view, 5> kTables = {"documents", "chunks", "ingest_runs",
                                                         "sessions", "messages"};
    std::vector<std::string_view> missing;
    for (std::string_view table : kTables) {
        bool present = false;
        try {
            // The connection is acquired inside the try for each table, so one failed lookup does
            // not end the loop. When no connection can be had, all five tables are listed as
            // missing.
            auto connection = store.acquire();
            present =
                storage::sqlite::query_count(
                    *connection, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?",
                    table) == 1;
        } catch (const std::exception&) {
            // A table that cannot be looked up counts as missing.
        }
        if (!present) {
            missing.push_back(table);
        }
    }
    if (missing.empty()) {
        push_check(checks, "schema complete (5 tables)", CheckStatus::Ok,
                   "documents / chunks / ingest_runs / sessions / messages");
    } else {
        push_check(checks, "schema complete (5 tables)", CheckStatus::Fail,
                   fmt::format("missing tables: {}", fmt::join(missing, ", ")),
                   "run a migration (the app does this on startup)");
    }
}

void check_model(std::vector<DoctorCheck>& checks, const config_store::AppConfig& config) {
    const bool cached =
        config_store::has_local_model_cache(config.fastembed_cache_dir, config.embedding_model);
    push_check(checks, "embedding model is cached", cached ? CheckStatus::Ok : CheckStatus::Fail,
               config.fastembed_cache_dir.string(),
               cached ? std::nullopt
                      : std::optional<std::string>(
                            "the cache directory must contain models--Xenova--bge-small-zh-v1.5"));
}

// Errors take precedence over pending chunks. With 3 pending and 1 error there is a single Fail
// entry; with 3 pending and no error there is an OK entry followed by an Info entry.
void check_index_state(std::vector<DoctorCheck>& checks, const storage::IndexCounts& counts) {
    const std::string detail =
        fmt::format("documents={} chunks={} indexed={} pending={} error={}", counts.documents,
                    counts.chunks, counts.indexed, counts.pending, counts.error);
    if (counts.error != 0) {
        push_check(checks, "chunk index state", CheckStatus::Fail, detail,
                   "check the errors first, then reindex");
    } else {
        push_check(checks, "chunk index state", CheckStatus::Ok, detail);
    }
    // The pending hint is held back while there are errors, because the advice then is to look at
    // those first.
    if (counts.pending > 0 && counts.error == 0) {
        push_check(checks, "pending chunks", CheckStatus::Info,
                   fmt::format("{} chunk(s) not indexed yet", counts.pending),
                   "click Update library once");
    }
}

// Looks for active documents without an active chunk. A document whose chunks all have another
// lifecycle is therefore listed as well.
void check_coverage(std::vector<DoctorCheck>& checks, const storage::SqliteStore& store) {
    constexpr std::string_view kName = "document/chunk coverage";
    std::vector<std::string> paths;
    try {
        auto connection = store.acquire();
        // Sorting by path makes the quoted examples the same from one run to the next as long as
        // the data does not change.
        paths = storage::sqlite::query_all(
            *connection,
            "SELECT d.source_path FROM documents d WHERE d.lifecycle = 'active' AND NOT EXISTS "
            "(SELECT 1 FROM chunks c WHERE c.doc_id = d.doc_id AND c.lifecycle = 'active') "
            "ORDER BY d.source_path",
            [](const storage::sqlite::Row& row) { return row.text("source_path"); });
    } catch (const std::exception& e) {
        push_check(checks, kName, CheckStatus::Fail, not_run(e));
        return;
    }
    if (paths.empty()) {
        push_check(checks, kName, CheckStatus::Ok,
                   "every active document produced at least one chunk");
        return;
    }
    // With 7 paths, 5 are shown and an ellipsis follows; with exactly 5, all are shown and there
    // is no ellipsis. The minimum also keeps the end iterator below within the vector.
    const std::size_t shown = std::min(paths.size(), kCoverageExamples);
    // This is Info because an empty note is a legitimate document, so it does not add to the
    // failed count.
    push_check(checks, kName, CheckStatus::Info,
               fmt::format("{} document(s) produced no chunks: {}{}", paths.size(),
                           fmt::join(paths.begin(), paths.begin() + static_cast<long>(shown), ", "),
                           paths.size() > kCoverageExamples ? " \u2026" : ""),
               "these notes are empty (or title-only after cleaning). Asking about them returns "
               "no evidence with no visible cause; add the body text and click Update library "
               "again.");
}

void check_spans(std::vector<DoctorCheck>& checks, const config_store::AppConfig& config,
                 const storage::SqliteStore& store) {
    constexpr std::string_view kName = "chunk spans match source";
    SpanCheckResult result;
    try {
        result = check_chunk_spans(store, config.obsidian_vault);
    } catch (const std::exception& e) {
        push_check(checks, kName, CheckStatus::Fail, not_run(e));
        return;
    }
    // With no rows there is nothing to compare, and the check leaves no entry at all in the
    // report.
    if (result.rows == 0) {
        return;
    }
    const std::string detail =
        fmt::format("checked {} chunk(s); {} mismatch(es); {} source file(s) missing",
                    result.checked, result.mismatches, result.missing);
    // Only mismatches fail the check. Missing source files are counted in the detail but leave the
    // status at OK.
    if (result.mismatches > 0) {
        push_check(checks, kName, CheckStatus::Fail, detail,
                   fmt::format("run lorvane reindex with 0.1.5+ (examples: {})",
                               fmt::join(result.examples, ", ")));
    } else {
        push_check(checks, kName, CheckStatus::Ok, detail);
    }
}

// What the checks of the two derived stores share: a store that is absent, failed to
// open, or holds fewer or more entries than the chunks marked indexed.
struct DerivedCounts {
    std::string_view name;
    std::string_view unit;         // "vectors", "documents"
    std::string_view more_detail;  // after "{} {} ({} are historical"
    std::string_view fewer_hint;
    std::string_view more_hint;
};

// Compares what a derived store holds with the number of chunks marked indexed. Too few entries is
// a failure, because some chunks claim an entry that the store does not have; too many is only a
// notice about leftovers.
void push_counts(std::vector<DoctorCheck>& checks, const DerivedCounts& d, std::uint64_t count,
                 std::int64_t indexed) {
    // A negative count is raised to 0 before the cast, as it would otherwise wrap to a huge
    // unsigned number and make any store look short of entries.
    const auto marked = static_cast<std::uint64_t>(std::max<std::int64_t>(indexed, 0));
    if (count < marked) {
        push_check(
            checks, d.name, CheckStatus::Fail,
            fmt::format("only {} {} but {} chunks are marked indexed", count, d.unit, marked),
            std::string(d.fewer_hint));
    } else if (count > marked) {
        // With 120 vectors and 100 chunks marked, the detail reads "120 vectors (20 are
        // historical; reindex reclaims them)". The subtraction cannot wrap, since this branch has
        // `count` above `marked`.
        push_check(checks, d.name, CheckStatus::Info,
                   fmt::format("{} {} ({} are historical{})", count, d.unit, count - marked,
                               d.more_detail),
                   std::string(d.more_hint));
    } else {
        push_check(checks, d.name, CheckStatus::Ok,
                   fmt::format("{} {}, matching indexed", count, d.unit));
    }
}

// Absent without an open error: nothing is built yet, which is only news while no chunk
// claims to be indexed.
template <class Handle>
bool push_absent(std::vector<DoctorCheck>& checks, const DerivedCounts& d,
                 const DerivedStore<Handle>& store, std::int64_t indexed) {
    // False means the store is open and nothing was pushed, so the caller may use the handle. True
    // means the entry is already written and the caller must stop.
    if (store.handle) {
        return false;
    }
    // An open error is looked at first: the store may well exist and be full, so the number of
    // indexed chunks proves nothing about it.
    if (!store.open_error.empty()) {
        push_check(checks, d.name, CheckStatus::Fail, fmt::format("not run: {}", store.open_error),
                   std::string(kOtherProcessHint));
    } else if (indexed > 0) {
        // A store that is absent while chunks are marked is treated as holding 0 entries. With 12
        // marked this gives the Fail "only 0 vectors but 12 chunks are marked indexed".
        push_counts(checks, d, 0, indexed);
    } else {
        push_check(checks, d.name, CheckStatus::Info, "not created yet",
                   std::string(kNotCreatedHint));
    }
    return true;
}

// The values follow the field order of DerivedCounts. The third is placed inside the closing
// parenthesis of the detail, which is why it brings its own "; " here and is empty for BM25.
constexpr DerivedCounts kVectorCounts = {"vector table", "vectors", "; reindex reclaims them",
                                         "reindex to fix the missing vectors",
                                         "reindex reclaims historical vectors"};
constexpr DerivedCounts kBm25Counts = {"BM25 index", "documents", "",
                                       "reindex to fix the missing documents",
                                       "reindex reclaims historical documents"};

void check_vectors(std::vector<DoctorCheck>& checks, const DoctorStores& stores,
                   std::int64_t indexed) {
    if (push_absent(checks, kVectorCounts, stores.vectors, indexed)) {
        return;
    }
    std::uint64_t rows = 0;
    try {
        // Opening the table also yields its row count. This can fail even though the handle
        // exists, so the failure becomes an entry of its own.
        rows = storage::open_vector_table(*stores.vectors.handle);
    } catch (const std::exception& e) {
        push_check(checks, kVectorCounts.name, CheckStatus::Fail,
                   fmt::format("read failed: {}", e.what()), std::string(kOtherProcessHint));
        return;
    }
    push_counts(checks, kVectorCounts, rows, indexed);
}

void check_bm25(std::vector<DoctorCheck>& checks, const DoctorStores& stores,
                std::int64_t indexed) {
    if (push_absent(checks, kBm25Counts, stores.bm25, indexed)) {
        return;
    }
    push_counts(checks, kBm25Counts, storage::bm25::bm25_doc_count(*stores.bm25.handle), indexed);
}

// Reports on the configuration alone and sends no request to the model.
void check_llm(std::vector<DoctorCheck>& checks, const config_store::AppConfig& config) {
    // A credential error is reported alone: the early return keeps a configured model from being
    // listed as well.
    if (config.llm_credential_error) {
        push_check(checks, "LLM credential", CheckStatus::Fail, *config.llm_credential_error,
                   "re-save the key in Settings -> Model, or delete lorvane:llm_api_key from "
                   "the Secret Service and enter it again");
        return;
    }
    // Both the address and the model name are needed; with just one of them the model counts as
    // not configured. Neither outcome is a failure.
    if (config.llm_base_url && config.llm_model) {
        push_check(checks, "LLM", CheckStatus::Info,
                   fmt::format("{} / {} ({})", *config.llm_base_url, *config.llm_model,
                               config.llm_api_style));
    } else {
        push_check(checks, "LLM", CheckStatus::Info,
                   "not configured -> asking degrades to retrieval-only with sources");
    }
}

}  // namespace

// Every word is four characters wide, hence the spaces around OK, so that printed statuses line
// up.
std::string_view status_word(CheckStatus status) {
    switch (status) {
        case CheckStatus::Ok:
            return " OK ";
        case CheckStatus::Info:
            return "INFO";
        case CheckStatus::Fail:
            return "FAIL";
    }
    // Reached only by a value outside the enumeration, which is shown as a failure and not
    // mistaken for a pass.
    return "FAIL";
}

void push_check(std::vector<DoctorCheck>& checks, std::string_view name, CheckStatus status,
                std::string detail, std::optional<std::string> hint) {
    // The values follow the member order of DoctorCheck, where the status comes last, unlike in
    // this function's parameters.
    checks.push_back({std::string(name), std::move(detail), std::move(hint), status});
}

DoctorReport run_doctor(const config_store::AppConfig& config, const DoctorStores& stores) {
    DoctorReport report;
    std::vector<DoctorCheck>& checks = report.checks;
    const bool vault_ok = check_vault(checks, config);
    check_sqlite(checks, config, stores.store);
    check_schema(checks, stores.store);
    check_model(checks, config);
    // Read once, so that the checks below compare their stores with the same number of indexed
    // chunks.
    const storage::IndexCounts counts = storage::count_index_stats(stores.store);
    check_index_state(checks, counts);
    check_coverage(checks, stores.store);
    if (vault_ok) {
        check_spans(checks, config, stores.store);
    }
    check_vectors(checks, stores, counts.indexed);
    check_bm25(checks, stores, counts.indexed);
    check_llm(checks, config);
    // Counted from the list because a check may add no entry, one or two. OK entries go into
    // neither total.
    for (const DoctorCheck& check : checks) {
        report.failed += check.status == CheckStatus::Fail ? 1 : 0;
        report.info += check.status == CheckStatus::Info ? 1 : 0;
    }
    return report;
}

}  // namespace lorvane::doctor
