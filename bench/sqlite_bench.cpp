// Write and read throughput of the SQLite store on a real file: inserting chunks of 500
// characters and loading hits by id, reported as rows per second.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "domain/hash.hpp"
#include "domain/utf8.hpp"
#include "storage/migrations/runner.hpp"
#include "storage/sqlite/chunks.hpp"
#include "storage/sqlite/documents.hpp"

namespace {

using namespace lorvane;
using namespace lorvane::storage;

// Fills a temporary SQLite database with generated notes and times how fast chunk rows go in and
// come back out. Fixture opens the database, runs the migrations, writes the document rows and
// keeps the chunk rows in memory, so that text generation and hashing stay outside the timed
// loops. The two write benchmarks each build a Fixture of their own and insert from it. The two
// read benchmarks share one LoadedStore, filled on the first call of loaded(), and look up the
// same 1,000 ids.
constexpr int kDocuments = 100;
constexpr int kChunksPerDocument = 1000;

std::filesystem::path fresh_folder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "lorvane-bench-XXXXXX").string();
    // mkdtemp writes the generated name over the XXXXXX in place, so it needs a mutable buffer,
    // and pattern then holds the folder's real path.
    if (mkdtemp(pattern.data()) == nullptr) {
        std::abort();
    }
    return pattern;
}

// 500 characters of mixed Chinese and English note text, distinct per chunk.
std::string chunk_text(int doc, int index) {
    // Built once and reused: 20 repeats of a 45-character sentence give 900 characters, more than
    // the 500 that are kept.
    static const std::string filler = [] {
        std::string text;
        for (int i = 0; i < 20; ++i) {
            text += "知识库把笔记切成段落，再用向量和 BM25 混合检索 hybrid retrieval. ";
        }
        return text;
    }();
    // The two numbers come first so that the cut to 500 leaves them in place; behind the filler
    // they would be cut off and chunks would share one text and one hash.
    const std::string text =
        "文档" + std::to_string(doc) + " 段落" + std::to_string(index) + " " + filler;
    return std::string(domain::utf8::prefix(text, 500));
}

DocumentFields document(int doc) {
    const std::string path = "notes/" + std::to_string(doc) + ".md";
    // There is no note body to hash here, so the path is hashed instead, which still differs from
    // document to document.
    return DocumentFields{.doc_id = domain::doc_id_for(path),
                          .source_path = path,
                          .source_uri = std::nullopt,
                          .source_title = "note " + std::to_string(doc),
                          .content_hash = domain::content_hash_for(path),
                          .expire_at = std::nullopt,
                          .tags = {"bench"},
                          .embedding_model = std::string("bge-small-zh-v1.5"),
                          .index_version = std::string("4")};
}

std::vector<ChunkFields> chunks_of(const std::string& doc_id, int doc) {
    std::vector<ChunkFields> chunks;
    chunks.reserve(kChunksPerDocument);
    for (int i = 0; i < kChunksPerDocument; ++i) {
        ChunkFields chunk;
        chunk.chunk_text = chunk_text(doc, i);
        chunk.content_hash = domain::content_hash_for(chunk.chunk_text);
        // The id is derived from the content hash, so the hash has to be set before this step.
        chunk.chunk_id =
            domain::chunk_id_for(doc_id, static_cast<std::uint64_t>(i), chunk.content_hash);
        chunk.doc_id = doc_id;
        chunk.chunk_index = i;
        chunk.heading_path = "# Heading";
        chunk.token_count = 300;
        // Chunks lie end to end without overlap: index 2 covers 1000 to 1500.
        chunk.start_char = i * 500;
        chunk.end_char = (i + 1) * 500;
        chunks.push_back(std::move(chunk));
    }
    return chunks;
}

struct Fixture {
    // Members initialise in declaration order: the folder must exist before the store opens a file
    // in it.
    std::filesystem::path folder = fresh_folder();
    SqliteStore store = open_database(folder / "rag.sqlite");
    std::vector<std::vector<ChunkFields>> chunks;

    Fixture() {
        // The tables must exist before the upserts. Only document rows are written here; the
        // chunks wait in memory for a benchmark to insert them.
        run_migrations(store);
        for (int doc = 0; doc < kDocuments; ++doc) {
            DocumentFields fields = document(doc);
            upsert_document(store, fields);
            chunks.push_back(chunks_of(fields.doc_id, doc));
        }
    }
    ~Fixture() {
        // The store is closed before the folder that holds its file is deleted.
        close_database(store);
        std::filesystem::remove_all(folder);
    }
};

// 100,000 chunks, one replacement transaction per document (a re-ingest of a vault).
// Runs once: the fixture is set up outside the timed loop and the rows stay inserted.
void BM_ReplaceDocumentChunks(benchmark::State& state) {
    Fixture fixture;
    for (auto _ : state) {
        for (int doc = 0; doc < kDocuments; ++doc) {
            // The document id is read from the first chunk, which needs kChunksPerDocument to be
            // at least 1.
            replace_document_chunks(fixture.store, fixture.chunks[doc][0].doc_id,
                                    fixture.chunks[doc], true);
        }
    }
    state.SetItemsProcessed(state.iterations() * kDocuments * kChunksPerDocument);
}
BENCHMARK(BM_ReplaceDocumentChunks)->Unit(benchmark::kMillisecond)->Iterations(1);

// 100,000 chunks, one statement each outside any transaction (new notes at ingest).
void BM_InsertChunkEach(benchmark::State& state) {
    Fixture fixture;
    for (auto _ : state) {
        for (const auto& chunks : fixture.chunks) {
            for (const ChunkFields& chunk : chunks) {
                insert_chunk(fixture.store, chunk);
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * kDocuments * kChunksPerDocument);
}
// Held to one iteration because a second would insert the chunk ids that the first already stored.
BENCHMARK(BM_InsertChunkEach)->Unit(benchmark::kMillisecond)->Iterations(1);

struct LoadedStore {
    Fixture fixture;
    std::vector<std::string> ids;

    LoadedStore() {
        std::vector<std::string> all;
        for (int doc = 0; doc < kDocuments; ++doc) {
            replace_document_chunks(fixture.store, fixture.chunks[doc][0].doc_id,
                                    fixture.chunks[doc], true);
            for (const ChunkFields& chunk : fixture.chunks[doc]) {
                all.push_back(chunk.chunk_id);
            }
        }
        // The fixed seed repeats the same sample from run to run with the same standard library.
        // Without the shuffle, the first 1,000 ids would be exactly the chunks of document 0.
        std::mt19937 random(7);
        std::shuffle(all.begin(), all.end(), random);
        ids.assign(all.begin(), all.begin() + 1000);
        // One vector for each sampled id; the other 99,000 chunks are given none.
        std::vector<std::vector<float>> vectors(ids.size(), std::vector<float>(512, 0.1f));
        store_chunk_embeddings(fixture.store, ids, vectors);
    }
};

// The benchmark library may call a function several times while it settles the iteration count;
// the static keeps those calls from loading the 100,000 rows again.
LoadedStore& loaded() {
    static LoadedStore store;
    return store;
}

// 1,000 hits with 512-dimension embeddings by id in one statement, as recall resolves them.
void BM_LoadChunkHitsByIds(benchmark::State& state) {
    LoadedStore& store = loaded();
    for (auto _ : state) {
        auto hits = load_chunk_hits_by_ids(store.fixture.store, store.ids);
        // A lookup that loses rows does less work and would look faster, so the count is checked
        // against the ids asked for.
        if (hits.size() != store.ids.size()) {
            state.SkipWithError("hits went missing");
        }
        benchmark::DoNotOptimize(hits);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(store.ids.size()));
}
BENCHMARK(BM_LoadChunkHitsByIds)->Unit(benchmark::kMillisecond);

// The same 1,000 hits one statement each.
void BM_LoadChunkHitEach(benchmark::State& state) {
    LoadedStore& store = loaded();
    for (auto _ : state) {
        for (const std::string& id : store.ids) {
            benchmark::DoNotOptimize(load_chunk_hit(store.fixture.store, id));
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(store.ids.size()));
}
BENCHMARK(BM_LoadChunkHitEach)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
