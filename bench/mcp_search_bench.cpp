// search_kb through the MCP request handler against the search it wraps (the query's
// embedding and the retrieval, under the engine's read lock) on the same open engine, over
// a generated vault of 10,000 notes indexed with the fixture embedding model. What the
// handler adds (arguments, hit records with their line numbers, the text, the audit line)
// should stay within 10% of the search's median. The layer alone, on one fixed result,
// shows where that share goes.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "bench_dirs.hpp"
#include "indexed_vault.hpp"
#include "mcp/engine_tools.hpp"
#include "mcp/handler.hpp"
#include "mcp/search_hits.hpp"
#include "mcp/search_run.hpp"
#include "paired_timing.hpp"

namespace {

using namespace lorvane;
namespace fs = std::filesystem;

// Words the generated notes share, so the search finds its full six hits.
constexpr const char* kQuery = "项目 检索 retrieval model vault";

// The server state over the cached library, its engine opened by a first search.
struct Server {
    bench::IndexedVault library{10'000, 100};
    fs::path scratch = bench::make_temp_dir("lorvane-mcp-search-bench");
    mcp::EngineTools tools{library.config(), mcp::McpSettings{}, scratch / "mcp-audit.jsonl",
                           scratch / "mcp-usage.jsonl"};
    const nlohmann::json request = {
        {"jsonrpc", "2.0"},
        {"id", 1},
        {"method", "tools/call"},
        {"params", {{"name", "search_kb"}, {"arguments", {{"query", kQuery}}}}}};
    std::shared_ptr<engine::Engine> engine;

    Server() {
        const auto reply = mcp::handle_mcp_request(tools, request);
        if (!reply || reply->at("result").value("isError", false))
            throw std::runtime_error("search_kb failed: " + (reply ? reply->dump() : "no reply"));
        engine = tools.engine_slot().engine.load();
        if (search().hits.empty())
            throw std::runtime_error("the search found nothing; the layer would have no work");
    }
    ~Server() {
        engine.reset();
        mcp::shutdown_mcp_engine(tools);
        fs::remove_all(scratch);
    }

    // The options search_kb passes for a call with the query alone.
    static retrieval::RetrievalOptions options() {
        retrieval::RetrievalOptions options;
        options.k = mcp::SearchArgs{}.limit;
        options.allow_retry = true;
        return options;
    }

    void search_kb() { benchmark::DoNotOptimize(mcp::handle_mcp_request(tools, request)); }
    retrieval::RetrievalResult search() const {
        return mcp::search_engine(*engine, kQuery, options());
    }
};

Server& server() {
    static Server s;
    return s;
}

void BM_EngineSearch(benchmark::State& state) {
    Server& s = server();
    std::size_t hits = 0;
    for (auto _ : state) {
        auto result = s.search();
        hits = result.hits.size();
        benchmark::DoNotOptimize(result);
    }
    state.counters["hits"] = static_cast<double>(hits);
}
BENCHMARK(BM_EngineSearch)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

void BM_HandlerSearchKb(benchmark::State& state) {
    Server& s = server();
    for (auto _ : state)
        s.search_kb();
}
BENCHMARK(BM_HandlerSearchKb)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();

// The goal's ratio, the two calls taking turns.
void BM_HandlerOverEngineSearch(benchmark::State& state) {
    Server& s = server();
    bench::time_paired(
        state, "handler", [&] { s.search_kb(); }, "search",
        [&] { benchmark::DoNotOptimize(s.search()); });
}
BENCHMARK(BM_HandlerOverEngineSearch)->Unit(benchmark::kMillisecond)->Iterations(100);

// The hit records, line numbers and text of one result, a fresh line cache each time as
// every call has.
void BM_SearchKbLayer(benchmark::State& state) {
    Server& s = server();
    const retrieval::RetrievalResult result = s.search();
    const mcp::SearchEcho echo{kQuery, "all", {}, {}, retrieval::RecallMode::Hybrid, 600};
    for (auto _ : state) {
        mcp::LineCache cache{s.library.vault(), {}};
        benchmark::DoNotOptimize(mcp::search_result_json(result, echo, cache));
        benchmark::DoNotOptimize(mcp::search_result_text(result, echo, cache));
    }
    state.counters["hits"] = static_cast<double>(result.hits.size());
}
BENCHMARK(BM_SearchKbLayer)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
