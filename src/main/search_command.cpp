/*
 * Runs one query through the vector index and then the BM25 index and prints two separate ranked
 * lists. The hits carry only a chunk id and a number, so print_recalled loads the row of each hit
 * from SQLite as it is printed. Both halves use one set of stores, opened after the arguments are
 * checked and closed once both lists are out.
 */
#include "main/search_command.hpp"

#include <fmt/format.h>

#include <iostream>

#include "engine/stores.hpp"
#include "main/usage.hpp"
#include "report/query_report.hpp"
#include "retrieval/pipeline.hpp"
#include "storage/sqlite/chunks.hpp"

namespace lorvane::main {

namespace {

constexpr std::uint64_t kDefaultSearchK = 5;

// One recalled chunk as its row shows it, flushed so that the lines already printed stay
// when a later lookup fails.
void print_recalled(const engine::Stores& stores, const std::string& chunk_id,
                    const std::string& label) {
    report::print_chunk_row(std::cout, chunk_id, storage::load_chunk_hit(stores.store, chunk_id),
                            label);
    std::cout << std::flush;
}

}  // namespace

int run_search(const Invocation& invocation) {
    // Words count from the program name: in `lorvane search tea 8` index 3 is the 8. When no
    // number comes out, k is 5.
    const std::uint64_t k = parse_opt_usize(word_at(invocation.args, 3)).value_or(kDefaultSearchK);
    // Neither index can list "the best 0"; refuse it like any other malformed call.
    if (k == 0)
        return refuse_with_usage("search");
    const std::string& query = invocation.positional;
    engine::Stores stores = engine::open_stores(invocation.config, engine::kCommandStores);

    report::print_search_query(std::cout, query);
    // The query is echoed before this call, so it stays on screen if the embedding throws.
    const providers::Embedding vector = retrieval::embed_question(*stores.embedder, query);

    const auto vector_hits = storage::vector_search(stores.vectors, vector, k);
    // Printed after the search has returned: a search that throws leaves no header without a list.
    report::print_vector_recall_header(std::cout, k);
    for (const storage::VectorHit& hit : vector_hits)
        print_recalled(stores, hit.chunk_id, fmt::format("distance={:.4f}", hit.distance));
    if (vector_hits.empty())
        report::print_vector_recall_empty(std::cout);

    const auto bm25_hits = storage::bm25::bm25_search_default(*stores.bm25, query, k);
    report::print_bm25_recall_header(std::cout, k);
    for (const storage::bm25::Bm25Hit& hit : bm25_hits)
        print_recalled(stores, hit.chunk_id, fmt::format("score={:.3f}", hit.score));
    if (bm25_hits.empty())
        report::print_bm25_recall_empty(std::cout);
    std::cout << std::flush;
    engine::close_stores(stores, engine::DatabaseClose::Optimize);
    return 0;
}

}  // namespace lorvane::main
