/*
 * Prints token statistics and then a limited number of sample rows from the database. It opens the
 * store directly and closes it after the last row.
 */
#include "main/samples_command.hpp"

#include <iostream>

#include "report/maintenance_report.hpp"
#include "storage/sqlite/library_stats.hpp"
#include "storage/sqlite/store.hpp"

namespace lorvane::main {

namespace {

constexpr std::uint64_t kDefaultSamples = 10;

}  // namespace

int run_samples(const Invocation& invocation) {
    // Ten rows are shown when parsing the word gives no value; `samples 3` asks for three.
    const std::uint64_t limit =
        parse_opt_usize(word_at(invocation.args, 2)).value_or(kDefaultSamples);
    const storage::SqliteStore store = storage::open_database(invocation.config.sqlite_path);
    report::print_sample_stats(std::cout, storage::load_sample_stats(store));
    for (const storage::SampleRow& row : storage::load_sample_rows(store, limit)) {
        report::print_sample_row(std::cout, row);
    }
    std::cout << std::flush;
    storage::close_database(store);
    return 0;
}

}  // namespace lorvane::main
