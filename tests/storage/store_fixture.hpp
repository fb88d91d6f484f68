#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/error.hpp"
#include "domain/hash.hpp"
#include "storage/migrations/runner.hpp"
#include "storage/sqlite/chunks.hpp"
#include "storage/sqlite/documents.hpp"
#include "storage/sqlite/query.hpp"
#include "storage/sqlite/store.hpp"
#include "support/capture_error.hpp"
#include "support/temp_dir.hpp"

namespace lorvane::storage::test {

// A migrated store in a fresh folder, with helpers that write small fixtures.
class StoreTest : public ::testing::Test {
  protected:
    StoreTest() : store_(open_database(dir_ / "data" / "rag.sqlite")) { run_migrations(store_); }

    // A document at `path` with the given file time; the document id follows the path.
    DocumentFields document(std::string_view path, std::int64_t mtime_ms = 1'000) const {
        DocumentFields doc;
        doc.doc_id = domain::doc_id_for(path);
        doc.source_path = std::string(path);
        doc.source_uri = "obsidian://open?file=" + std::string(path);
        doc.source_title = std::string(path.substr(0, path.rfind('.')));
        doc.source_type = domain::SourceType::Note;
        doc.content_hash = domain::content_hash_for(path);
        doc.file_size = 10;
        doc.file_mtime_ms = mtime_ms;
        doc.knowledge_stage = domain::KnowledgeStage::Raw;
        doc.importance = 3;
        doc.tags = {"RAG", "Agent"};
        doc.embedding_model = "bge-small-zh-v1.5";
        doc.index_version = "4";
        return doc;
    }

    static ChunkFields chunk(const std::string& doc_id, std::int64_t index, std::string text) {
        ChunkFields c;
        c.content_hash = domain::content_hash_for(text);
        c.chunk_id =
            domain::chunk_id_for(doc_id, static_cast<std::uint64_t>(index), c.content_hash);
        c.doc_id = doc_id;
        c.chunk_index = index;
        c.heading_path = "# H";
        c.token_count = static_cast<std::int64_t>(text.size() / 4 + 1);
        c.chunk_text = std::move(text);
        c.start_char = index * 100;
        c.end_char = index * 100 + 50;
        return c;
    }

    // A document with `count` chunks "text 0", "text 1", ...; returns its chunks.
    std::vector<ChunkFields> seed(std::string_view path, int count, std::int64_t mtime_ms = 1'000) {
        DocumentFields doc = document(path, mtime_ms);
        upsert_document(store_, doc);
        std::vector<ChunkFields> chunks;
        for (int i = 0; i < count; ++i) {
            chunks.push_back(
                chunk(doc.doc_id, i, std::string(path) + " text " + std::to_string(i)));
            insert_chunk(store_, chunks.back());
        }
        return chunks;
    }

    // Runs SQL that the store itself never would (fixtures, forced failures).
    void exec(std::string_view sql) {
        auto connection = store_.acquire();
        connection->exec(sql);
    }

    std::int64_t count(std::string_view sql) {
        auto connection = store_.acquire();
        return sqlite::query_count(*connection, sql);
    }

    // The text column `v` of the first row ("NULL" for NULL), or none without a row.
    std::optional<std::string> text(std::string_view sql) {
        auto connection = store_.acquire();
        return sqlite::query_optional(*connection, sql, [](const sqlite::Row& row) {
            return row.optional_text("v").value_or("NULL");
        });
    }

    lorvane::test::TempDir dir_;
    SqliteStore store_;
};

using lorvane::test::capture_error;

}  // namespace lorvane::storage::test
