#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "domain/hash.hpp"
#include "storage/migrations/runner.hpp"
#include "storage/sqlite/chunks.hpp"
#include "storage/sqlite/documents.hpp"
#include "storage/sqlite/query.hpp"
#include "storage/sqlite/store.hpp"
#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"

namespace lorvane {
namespace {

namespace fs = std::filesystem;
using test::RunResult;

// The binary run from a fresh folder with every path set explicitly, so neither a stray
// .env nor the default ./data paths can reach the test.
struct Library {
    test::TempDir dir;
    fs::path vault = dir / "vault";
    fs::path data = dir / "data";
    std::map<std::string, std::string> env;

    Library() {
        fs::create_directories(vault);
        env["LORVANE_HOME"] = (dir / "home").string();
        env["OBSIDIAN_VAULT"] = vault.string();
        env["SQLITE_PATH"] = (data / "rag.sqlite").string();
        env["LANCE_PATH"] = (data / "lance").string();
        env["TANTIVY_PATH"] = (data / "tantivy").string();
        env["FASTEMBED_CACHE_DIR"] = (data / "models").string();
        env["NO_COLOR"] = "1";
        for (const char* key : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
            if (const char* value = std::getenv(key)) {
                env[key] = value;
            }
        }
        for (fs::path p = dir.path(); p != p.parent_path(); p = p.parent_path()) {
            EXPECT_FALSE(fs::exists(p / ".env")) << "a stray .env above the test folder: " << p;
        }
    }

    RunResult run(std::vector<std::string> args) const {
        return test::run_lorvane({std::move(args), env, dir.path(), {}});
    }

    storage::SqliteStore store() const {
        storage::SqliteStore s = storage::open_database(data / "rag.sqlite");
        storage::run_migrations(s);
        return s;
    }
};

storage::DocumentFields document(std::string_view path) {
    storage::DocumentFields doc;
    doc.doc_id = doc_id_for(path);
    doc.source_path = std::string(path);
    doc.source_title = std::string(path);
    doc.content_hash = content_hash_for(path);
    doc.embedding_model = "bge-small-zh-v1.5";
    doc.index_version = "4";
    return doc;
}

storage::ChunkFields chunk(const std::string& doc_id, std::int64_t index, std::string text,
                           std::int64_t tokens, std::optional<std::string> heading) {
    storage::ChunkFields c;
    c.content_hash = content_hash_for(text);
    c.chunk_id = chunk_id_for(doc_id, static_cast<std::uint64_t>(index), c.content_hash);
    c.doc_id = doc_id;
    c.chunk_index = index;
    c.heading_path = std::move(heading);
    c.token_count = tokens;
    c.chunk_text = std::move(text);
    c.start_char = index * 10;
    c.end_char = index * 10 + 5;
    return c;
}

// Two active notes (three chunks, one of them indexed and one in error), an archived
// note with an archived chunk, and a forgotten note.
void fill(const storage::SqliteStore& store) {
    using storage::sqlite::execute;
    for (const char* path : {"b.md", "a.md", "old.md", "gone.md"}) {
        storage::upsert_document(store, document(path));
    }
    const std::string a = doc_id_for("a.md");
    const std::string b = doc_id_for("b.md");
    const std::string old = doc_id_for("old.md");
    storage::insert_chunk(store, chunk(a, 0, "第一行\n第二行", 10, "# 标题 > 小节"));
    storage::insert_chunk(store, chunk(a, 1, std::string(80, 'x'), 30, std::nullopt));
    storage::insert_chunk(store, chunk(b, 0, "b text", 2, "# B"));
    storage::insert_chunk(store, chunk(old, 0, "old text", 7, std::nullopt));
    storage::archive_document_chunks(store, old);
    storage::archive_document(store, old);
    storage::forget_document(store, doc_id_for("gone.md"));
    const std::vector<std::string> indexed{chunk(a, 1, std::string(80, 'x'), 0, {}).chunk_id};
    storage::mark_chunks_indexed(store, indexed);
    storage::mark_chunk_error(store, chunk(b, 0, "b text", 0, {}).chunk_id, "boom");
}

TEST(Stats, TextReportSplitsDocumentsByLifecycle) {
    Library lib;
    fill(lib.store());
    const RunResult r = lib.run({"stats"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out,
              "documents     : 4\n"
              "chunks        : 3\n"
              "  indexed     : 1\n"
              "  pending     : 1\n"
              "  error       : 1\n"
              "index_version : 4 (pending indexing)\n"
              "  documents/active   : 2\n"
              "  documents/archived : 1\n"
              "  documents/deleted  : 1\n");
    EXPECT_EQ(r.err, "");
}

TEST(Stats, JsonEnvelope) {
    Library lib;
    fill(lib.store());
    const RunResult json = lib.run({"stats", "--json"});
    ASSERT_EQ(json.exit_code, 0) << json.err;
    const nlohmann::json doc = nlohmann::json::parse(json.out);
    EXPECT_EQ(doc, nlohmann::json({{"chunks", 3},
                                   {"data_dir", lib.data.string()},
                                   {"documents", 4},
                                   {"error", 1},
                                   {"fully_indexed", false},
                                   {"index_version", "4"},
                                   {"indexed", 1},
                                   {"kind", "stats"},
                                   {"pending", 1},
                                   {"schema", "lorvane/cli/1"}}));
}

TEST(Stats, JsonBytesOfAnEmptyLibraryAtTheDefaultPath) {
    Library lib;
    lib.env["SQLITE_PATH"] = "./data/rag.sqlite";
    lib.store();
    const RunResult r = lib.run({"stats", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, R"({
  "chunks": 0,
  "data_dir": "./data",
  "documents": 0,
  "error": 0,
  "fully_indexed": true,
  "index_version": "4",
  "indexed": 0,
  "kind": "stats",
  "pending": 0,
  "schema": "lorvane/cli/1"
}
)");
}

TEST(Stats, FreshStoreIsCreatedThenFailsOnTheMissingTables) {
    Library lib;
    for (const auto& args : {std::vector<std::string>{"stats"}, {"stats", "--json"}, {"samples"}}) {
        const RunResult r = lib.run(args);
        EXPECT_EQ(r.exit_code, 1) << args.back();
        EXPECT_EQ(r.out, "") << args.back();
        EXPECT_TRUE(r.err.starts_with("Error: Storage error: no such table: ")) << r.err;
        EXPECT_TRUE(fs::exists(lib.data / "rag.sqlite"));
    }
}

TEST(Samples, StatisticsAndRows) {
    Library lib;
    fill(lib.store());
    const std::string stats =
        "active chunks = 3   平均 14.0 tokens   最小 2   最大 30   历史版本 1\n\n";
    const std::string a0 =
        "· a.md  [#0]  10 tokens  start_char=0\n  heading: # 标题 > 小节\n  第一行 ⏎ 第二行…\n";
    const std::string a1 =
        "· a.md  [#1]  30 tokens  start_char=10\n  " + std::string(70, 'x') + "…\n";
    const std::string b0 = "· b.md  [#0]  2 tokens  start_char=0\n  heading: # B\n  b text…\n";
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"samples"}, stats + a0 + a1 + b0},
        {{"samples", "2"}, stats + a0 + a1},
        {{"samples", "+1"}, stats + a0},
        {{"samples", "0"}, stats},
        {{"samples", "many"}, stats + a0 + a1 + b0},
        {{"samples", "99999999999999999999"}, stats + a0 + a1 + b0},
    };
    for (const auto& [args, out] : cases) {
        const RunResult r = lib.run(args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, out) << args.back();
    }
}

TEST(Samples, EmptyLibrary) {
    Library lib;
    lib.store();
    const RunResult r = lib.run({"samples"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "active chunks = 0   平均 0.0 tokens   最小 0   最大 0   历史版本 0\n\n");
}

}  // namespace
}  // namespace lorvane
