#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config_store/app_config.hpp"
#include "ingestion/pipeline/ingest.hpp"
#include "storage/migrations/runner.hpp"
#include "storage/sqlite/query.hpp"
#include "storage/sqlite/store.hpp"
#include "support/temp_dir.hpp"

namespace lorvane::ingestion::test {

// A vault folder and a migrated store in a fresh folder, with small chunks so that a few
// short paragraphs make several chunks.
class IngestTest : public ::testing::Test {
  protected:
    IngestTest() : store_(storage::open_database(dir_ / "data" / "rag.sqlite")) {
        storage::run_migrations(store_);
        std::filesystem::create_directories(vault());
        config_ = config_store::default_config();
        config_.obsidian_vault = vault();
        config_.chunk_target_tokens = 20;
        config_.chunk_max_tokens = 30;
        config_.chunk_overlap_tokens = 0;
        config_.chunk_min_tokens = 0;
    }

    std::filesystem::path vault() const { return dir_ / "vault"; }

    // Writes the note and gives it a fixed modification time, so that a rewrite is seen
    // as a change only when the test says so.
    void write_note(std::string_view rel_path, std::string_view content,
                    std::int64_t mtime_sec = 1'700'000'000) {
        lorvane::test::write_file(vault() / rel_path, content);
        set_mtime(rel_path, mtime_sec);
    }

    void set_mtime(std::string_view rel_path, std::int64_t sec) {
        const timespec times[2] = {{sec, 0}, {sec, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (vault() / rel_path).c_str(), times, 0), 0);
    }

    IngestStats ingest(IngestOptions options = {}) { return run_ingest(store_, config_, options); }

    void exec(std::string_view sql) {
        auto connection = store_.acquire();
        connection->exec(sql);
    }

    template <class... P>
    std::int64_t count(std::string_view sql, const P&... params) {
        auto connection = store_.acquire();
        return storage::sqlite::query_count(*connection, sql, params...);
    }

    // The text column `v` of every row ("NULL" for NULL or a value that is not text).
    template <class... P>
    std::vector<std::string> column(std::string_view sql, const P&... params) {
        auto connection = store_.acquire();
        storage::sqlite::Statement statement = connection->prepare(sql);
        statement.bind_all(params...);
        std::vector<std::string> values;
        while (statement.step()) {
            values.emplace_back(statement.row().text_if_readable("v").value_or("NULL"));
        }
        return values;
    }

    lorvane::test::TempDir dir_;
    storage::SqliteStore store_;
    config_store::AppConfig config_;
};

}  // namespace lorvane::ingestion::test
