// `lorvane mcp --http` under the connections that held up the server it replaces: ping
// latency with no other connection open against 1,000 idle plus 64 that trickle their
// head (goal: p99 within 2x of the quiet figure and under 50 ms); index_status from 50
// clients at once, this build against the binary named by LORVANE_BASELINE_BINARY
// (default /work/baseline/lorvane) in the same run (goal: p99 at most 0.5x); and the
// server's resident memory with the 1,000 idle connections (goal: at most 64 MB above the
// idle server).

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sys/resource.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_dirs.hpp"
#include "indexed_vault.hpp"
#include "mcp_clients.hpp"
#include "support/binary_env.hpp"
#include "support/raw_http.hpp"
#include "support/server_process.hpp"

namespace {

using namespace lorvane;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
const std::string kIndexStatus =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"index_status",)"
    R"("arguments":{}}})";

fs::path baseline_binary() {
    const char* chosen = std::getenv("LORVANE_BASELINE_BINARY");
    return chosen != nullptr && *chosen ? fs::path(chosen) : fs::path("/work/baseline/lorvane");
}

// One `lorvane mcp --http` of `binary` over its own copy of the indexed library.
struct McpServer {
    fs::path scratch;
    int port = test::free_loopback_port();
    std::unique_ptr<test::ServerProcess> process;

    McpServer(const fs::path& binary, const bench::IndexedVault& library, const char* name)
        : scratch(bench::make_temp_dir(name)) {
        fs::copy(library.data(), scratch / "data", fs::copy_options::recursive);
        const auto env =
            test::binary_env(scratch, library.vault(), scratch / "data", library.models());
        process = std::make_unique<test::ServerProcess>(
            binary, std::vector<std::string>{"mcp", "--http", fmt::format("127.0.0.1:{}", port)},
            env, scratch);
        if (!process->wait_for_port(port))
            throw std::runtime_error("the HTTP server did not start: " + process->err());
        bench::HttpMcpClient client(port);
        client.call(kIndexStatus);  // opens the engine
    }
    ~McpServer() {
        process.reset();
        std::error_code ignored;
        fs::remove_all(scratch, ignored);
    }

    long rss_kib() const {
        std::ifstream status(fmt::format("/proc/{}/status", process->pid()));
        std::string line;
        while (std::getline(status, line)) {
            if (line.starts_with("VmRSS:"))
                return std::strtol(line.c_str() + 6, nullptr, 10);
        }
        return -1;
    }
};

struct Servers {
    bench::IndexedVault library{1'000, 10};
    McpServer ours{LORVANE_BINARY, library, "lorvane-http-load-bench"};
    std::unique_ptr<McpServer> baseline;

    Servers() {
        test::raise_open_file_limit();
        if (fs::exists(baseline_binary()))
            baseline = std::make_unique<McpServer>(baseline_binary(), library,
                                                   "lorvane-http-load-baseline");
    }
};

Servers& servers() {
    static Servers s;
    return s;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

// Milliseconds of `count` pings on one kept-alive connection.
std::vector<double> ping_times(int port, int count) {
    bench::HttpMcpClient client(port);
    std::vector<double> ms;
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        client.call(kPing);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return ms;
}

// Each iteration: pings alone, then pings with the slow connections open (opened once).
void BM_PingQuietAndLoaded(benchmark::State& state) {
    Servers& s = servers();
    constexpr int kPings = 200;
    std::vector<double> quiet;
    std::vector<double> loaded;
    for (auto _ : state) {
        const auto q = ping_times(s.ours.port, kPings);
        quiet.insert(quiet.end(), q.begin(), q.end());
        test::SlowClients slow(s.ours.port, 1'000, 64);
        const auto l = ping_times(s.ours.port, kPings);
        loaded.insert(loaded.end(), l.begin(), l.end());
    }
    state.counters["quiet_p50_ms"] = percentile(quiet, 0.5);
    state.counters["quiet_p99_ms"] = percentile(quiet, 0.99);
    state.counters["loaded_p50_ms"] = percentile(loaded, 0.5);
    state.counters["loaded_p99_ms"] = percentile(loaded, 0.99);
    state.counters["p99_ratio"] = percentile(loaded, 0.99) / percentile(quiet, 0.99);
}
BENCHMARK(BM_PingQuietAndLoaded)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Milliseconds of every call when `clients` clients, each on its own connection, make
// `calls` index_status calls each, all starting together.
std::vector<double> clients_at_once(int port, int clients, int calls) {
    std::vector<std::unique_ptr<bench::HttpMcpClient>> each;
    for (int i = 0; i < clients; ++i)
        each.push_back(std::make_unique<bench::HttpMcpClient>(port));
    std::vector<std::vector<double>> times(clients);
    std::barrier ready(clients + 1);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            ready.arrive_and_wait();
            for (int c = 0; c < calls; ++c) {
                const auto start = Clock::now();
                each[i]->call(kIndexStatus);
                times[i].push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            }
        });
    }
    ready.arrive_and_wait();
    for (auto& thread : threads)
        thread.join();
    std::vector<double> all;
    for (const auto& t : times)
        all.insert(all.end(), t.begin(), t.end());
    return all;
}

// This build and the baseline take turns, one round each per iteration.
void BM_FiftyClientsIndexStatus(benchmark::State& state) {
    Servers& s = servers();
    constexpr int kClients = 50;
    constexpr int kCalls = 4;
    std::vector<double> ours;
    std::vector<double> baseline;
    bool ours_first = true;
    for (auto _ : state) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool run_ours = (turn == 0) == ours_first;
            if (run_ours) {
                const auto t = clients_at_once(s.ours.port, kClients, kCalls);
                ours.insert(ours.end(), t.begin(), t.end());
            } else if (s.baseline) {
                const auto t = clients_at_once(s.baseline->port, kClients, kCalls);
                baseline.insert(baseline.end(), t.begin(), t.end());
            }
        }
        ours_first = !ours_first;
    }
    state.counters["p50_ms"] = percentile(ours, 0.5);
    state.counters["p99_ms"] = percentile(ours, 0.99);
    if (!baseline.empty()) {
        state.counters["baseline_p50_ms"] = percentile(baseline, 0.5);
        state.counters["baseline_p99_ms"] = percentile(baseline, 0.99);
        state.counters["p99_ratio"] = percentile(ours, 0.99) / percentile(baseline, 0.99);
    }
}
BENCHMARK(BM_FiftyClientsIndexStatus)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Resident memory of a fresh idle server and with 1,000 idle connections open (the server
// keeps its cap of them).
void BM_MemoryWithIdleConnections(benchmark::State& state) {
    Servers& s = servers();
    long idle_kib = 0;
    long loaded_kib = 0;
    for (auto _ : state) {
        McpServer fresh(LORVANE_BINARY, s.library, "lorvane-http-load-memory");
        idle_kib = fresh.rss_kib();
        test::SlowClients slow(fresh.port, 1'000, 0);
        // Connections are taken in the order they came; a ping after them means all were.
        ping_times(fresh.port, 1);
        loaded_kib = fresh.rss_kib();
    }
    state.counters["idle_rss_mb"] = static_cast<double>(idle_kib) / 1024.0;
    state.counters["loaded_rss_mb"] = static_cast<double>(loaded_kib) / 1024.0;
    state.counters["added_mb"] = static_cast<double>(loaded_kib - idle_kib) / 1024.0;
}
BENCHMARK(BM_MemoryWithIdleConnections)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
