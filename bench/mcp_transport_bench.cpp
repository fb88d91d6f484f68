// The built `lorvane mcp` over its two transports on the same indexed vault of 10,000
// notes: search_kb over loopback HTTP with the connection kept alive against the same call
// over stdio to a child process (HTTP should stay within 1.2x of stdio at the median),
// and index_status from 8 clients at once against one client, each with its own
// connection (on 4 or more cores, at least 2.5x the one client's rate: the readers share
// the engine lock).

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_dirs.hpp"
#include "indexed_vault.hpp"
#include "mcp_clients.hpp"
#include "paired_timing.hpp"
#include "support/binary_env.hpp"
#include "support/server_process.hpp"

namespace {

using namespace lorvane;
namespace fs = std::filesystem;

constexpr int kClients = 8;

// With words the generated notes share, so the search finds its full six hits.
const std::string kSearch =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search_kb",)"
    R"("arguments":{"query":"项目 检索 retrieval model vault"}}})";
const std::string kIndexStatus =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"index_status",)"
    R"("arguments":{}}})";

// A reply that carries a tool result, not a failure.
void check_tool_result(const std::string& reply) {
    if (reply.find("\"result\"") == std::string::npos ||
        reply.find("\"isError\":true") != std::string::npos)
        throw std::runtime_error("the tool call failed: " + reply.substr(0, 500));
}

// One server of each transport over the cached library, both engines opened by a first
// search.
struct Servers {
    bench::IndexedVault library{10'000, 100};
    fs::path scratch = bench::make_temp_dir("lorvane-mcp-transport-bench");
    int port = test::free_loopback_port();
    std::unique_ptr<test::ServerProcess> http;
    std::unique_ptr<bench::StdioMcpChild> stdio;

    Servers() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        const auto env =
            test::binary_env(scratch, library.vault(), library.data(), library.models());
        fs::create_directories(scratch / "http");
        http = std::make_unique<test::ServerProcess>(
            LORVANE_BINARY,
            std::vector<std::string>{"mcp", "--http", fmt::format("127.0.0.1:{}", port)}, env,
            scratch / "http");
        if (!http->wait_for_port(port))
            throw std::runtime_error("the HTTP server did not start: " + http->err());
        stdio = std::make_unique<bench::StdioMcpChild>(
            LORVANE_BINARY, std::vector<std::string>{"mcp"}, env, scratch / "stdio.err");
        check_tool_result(stdio->call(kSearch));
        bench::HttpMcpClient client(port);
        check_tool_result(client.call(kSearch));
    }
    ~Servers() {
        stdio.reset();
        http.reset();
        fs::remove_all(scratch);
    }
};

Servers& servers() {
    static Servers s;
    return s;
}

void BM_SearchKbStdio(benchmark::State& state) {
    Servers& s = servers();
    for (auto _ : state)
        benchmark::DoNotOptimize(s.stdio->call(kSearch));
}
BENCHMARK(BM_SearchKbStdio)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

void BM_SearchKbHttp(benchmark::State& state) {
    bench::HttpMcpClient client(servers().port);
    for (auto _ : state)
        benchmark::DoNotOptimize(client.call(kSearch));
    state.counters["connects_per_call"] =
        static_cast<double>(client.connects()) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SearchKbHttp)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

// The goal's ratio, the two transports taking turns.
void BM_SearchKbHttpOverStdio(benchmark::State& state) {
    Servers& s = servers();
    bench::HttpMcpClient client(s.port);
    bench::time_paired(
        state, "http", [&] { benchmark::DoNotOptimize(client.call(kSearch)); }, "stdio",
        [&] { benchmark::DoNotOptimize(s.stdio->call(kSearch)); });
    state.counters["connects_per_call"] =
        static_cast<double>(client.connects()) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SearchKbHttpOverStdio)->Unit(benchmark::kMillisecond)->Iterations(100);

// Each iteration: one client makes its calls alone, then all the clients make as many
// each at once. The counters are the median rates and the median of the rates' ratio.
void BM_IndexStatusClients(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    constexpr int kCallsPerClient = 3;
    Servers& s = servers();
    std::vector<std::unique_ptr<bench::HttpMcpClient>> clients;
    for (int i = 0; i < kClients; ++i)
        clients.push_back(std::make_unique<bench::HttpMcpClient>(s.port));
    const auto calls = [&](bench::HttpMcpClient& client) {
        for (int i = 0; i < kCallsPerClient; ++i)
            benchmark::DoNotOptimize(client.call(kIndexStatus));
    };
    check_tool_result(clients.front()->call(kIndexStatus));
    std::vector<double> one_rate;
    std::vector<double> many_rate;
    std::vector<double> ratio;
    for (auto _ : state) {
        auto start = Clock::now();
        calls(*clients.front());
        const double one =
            kCallsPerClient / std::chrono::duration<double>(Clock::now() - start).count();

        std::barrier ready(kClients + 1);
        std::vector<std::thread> threads;
        for (auto& client : clients) {
            threads.emplace_back([&, c = client.get()] {
                ready.arrive_and_wait();
                calls(*c);
            });
        }
        ready.arrive_and_wait();
        start = Clock::now();
        for (auto& thread : threads)
            thread.join();
        const double many = kClients * kCallsPerClient /
                            std::chrono::duration<double>(Clock::now() - start).count();
        one_rate.push_back(one);
        many_rate.push_back(many);
        ratio.push_back(many / one);
    }
    long connects = 0;
    for (const auto& client : clients)
        connects += client->connects();
    state.counters["one_client_calls_per_s"] = bench::median_of(one_rate);
    state.counters["clients_calls_per_s"] = bench::median_of(many_rate);
    state.counters["ratio"] = bench::median_of(ratio);
    state.counters["cores"] = std::thread::hardware_concurrency();
    state.counters["connects_per_call"] =
        static_cast<double>(connects) /
        static_cast<double>(state.iterations() * (kClients + 1) * kCallsPerClient + 1);
}
BENCHMARK(BM_IndexStatusClients)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
