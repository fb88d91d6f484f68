/*
 * Opens the stores one after another, runs the checks on what could be opened, and prints the
 * findings as it goes. The database comes first and is required: if it does not open, the error
 * ends the command. Failed migrations and derived stores that do not open are reported as lines
 * instead, so that the remaining checks still run.
 */
#include "main/doctor_command.hpp"

#include <iostream>

#include "doctor/doctor.hpp"
#include "domain/error.hpp"
#include "ingestion/pipeline/ingest.hpp"
#include "report/doctor_report.hpp"
#include "storage/migrations/runner.hpp"

namespace lorvane::main {

namespace {

namespace fs = std::filesystem;

// The error_code overload does not throw on a failed lookup, so one bad path does not end the
// whole run.
bool path_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::status(path, ec));
}

// Opens a derived store unless its folder is missing; a failed open is printed and kept
// for the store's own check.
template <class Handle, class Open>
doctor::DerivedStore<Handle> open_derived(const fs::path& folder, std::string_view dir_name,
                                          std::string_view open_name, Open open) {
    doctor::DerivedStore<Handle> store;
    // A missing folder is only information, and `open` is not called for it; the store goes back
    // with neither a handle nor an error set here.
    if (!path_exists(folder)) {
        std::cout << report::doctor_check_line(doctor::CheckStatus::Info, dir_name,
                                               "not created yet (run index first)");
        return store;
    }
    try {
        store.handle = open();
    } catch (const std::exception& e) {
        store.open_error = e.what();
        std::cout << report::doctor_check_line(doctor::CheckStatus::Fail, open_name, e.what());
    }
    return store;
}

}  // namespace

int run_doctor(const Invocation& invocation) {
    const config_store::AppConfig& config = invocation.config;
    report::print_doctor_header(std::cout, config, ingestion::INDEX_VERSION);

    // The lambda lets `store` be const while its initialisation can still catch the error and add
    // context to it.
    const storage::SqliteStore store = [&] {
        try {
            return storage::open_database(config.sqlite_path);
        } catch (const domain::AppError& e) {
            throw e.context("could not open the database");
        }
    }();
    // Every later command fails on a schema that did not migrate, so it counts as failed.
    std::size_t failed = 0;
    try {
        storage::run_migrations(store);
    } catch (const std::exception& e) {
        std::cout << report::doctor_check_line(doctor::CheckStatus::Fail, "migrations", e.what())
                  << report::doctor_hint_line(doctor::kMigrationHint);
        ++failed;
    }

    // Braced initialisers are evaluated left to right, so the vector store's lines are printed
    // before those of the BM25 index. The lambdas delay each open until open_derived has found the
    // folder.
    doctor::DoctorStores stores{
        store,
        open_derived<std::optional<storage::VectorStore>>(
            config.lance_path, "vector dir", "vector open",
            [&] { return storage::connect_vector_store(config.lance_path, config.embedding_dim); }),
        open_derived<std::shared_ptr<storage::bm25::Bm25Index>>(
            config.tantivy_path, "BM25 dir", "BM25 open",
            [&] { return storage::bm25::Bm25Index::open_or_create(config.tantivy_path); }),
    };
    const doctor::DoctorReport result = doctor::run_doctor(config, stores);
    report::print_doctor_checks(std::cout, result);
    storage::close_database(store);
    std::cout << "\n";
    // Migrations count along with the checks: one failed migration step and two failed checks give
    // 3 in the summary and exit code 1.
    failed += result.failed;
    report::print_doctor_summary(std::cout, failed, result.info);
    return failed > 0 ? 1 : 0;
}

}  // namespace lorvane::main
