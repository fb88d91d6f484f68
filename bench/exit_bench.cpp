// Whole processes from exec to exit, the cost a user meets on every command: `version`
// (start-up and exit alone), `retrieve` and `search` on generated libraries of 10,000,
// 22,000 and 33,000 notes (bench/indexed_vault.hpp; the first run builds them). The binary
// is LORVANE_BENCH_BINARY (default: the build's own); LORVANE_BENCH_BASELINE names a second
// one, run in alternation with it in the same iterations (bench/paired_timing.hpp), so both
// meet the same load. Without a baseline only the binary is timed.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "indexed_vault.hpp"
#include "paired_timing.hpp"

namespace {

using namespace lorvane;
namespace fs = std::filesystem;

const bench::IndexedVault& library(int notes) {
    static std::map<int, bench::IndexedVault> built;
    auto found = built.find(notes);
    if (found == built.end())
        found = built.try_emplace(notes, notes, 100).first;
    return found->second;
}

std::vector<std::string> environment(int notes) {
    const bench::IndexedVault& vault = library(notes);
    const config_store::AppConfig config = vault.config();
    return {"PATH=/usr/bin:/bin",
            "NO_COLOR=1",
            "LORVANE_HOME=" + (vault.root() / "home").string(),
            "OBSIDIAN_VAULT=" + config.obsidian_vault.string(),
            "SQLITE_PATH=" + config.sqlite_path.string(),
            "LANCE_PATH=" + config.lance_path.string(),
            "TANTIVY_PATH=" + config.tantivy_path.string(),
            "FASTEMBED_CACHE_DIR=" + config.fastembed_cache_dir.string()};
}

fs::path binary() {
    const char* chosen = std::getenv("LORVANE_BENCH_BINARY");
    if (chosen != nullptr && *chosen)
        return chosen;
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "lorvane";
}

// Runs the program to its end with stdout on /dev/null; a failed run ends the benchmark.
void run(const fs::path& program, const std::vector<std::string>& args,
         const std::vector<std::string>& env) {
    bench::run_process(program, args, env);
}

void process(benchmark::State& state, const std::vector<std::string>& args, int notes) {
    const std::vector<std::string> env = environment(notes);
    const fs::path program = binary();
    const char* baseline = std::getenv("LORVANE_BENCH_BASELINE");
    run(program, args, env);  // warms the page cache for both
    if (baseline == nullptr || !*baseline) {
        for (auto _ : state)
            run(program, args, env);
        return;
    }
    run(baseline, args, env);
    bench::time_paired(
        state, "this", [&] { run(program, args, env); }, "baseline",
        [&] { run(baseline, args, env); });
}

void BM_VersionProcess(benchmark::State& state) {
    process(state, {"version"}, 10'000);
}
void BM_RetrieveProcess(benchmark::State& state) {
    process(state, {"retrieve", "项目 的 知识 笔记 检索 vector index"},
            static_cast<int>(state.range(0)));
}
void BM_SearchProcess(benchmark::State& state) {
    process(state, {"search", "项目 的 知识 笔记 检索 vector index"},
            static_cast<int>(state.range(0)));
}

BENCHMARK(BM_VersionProcess)->Iterations(40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RetrieveProcess)
    ->Arg(10'000)
    ->Arg(22'000)
    ->Arg(33'000)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchProcess)
    ->Arg(10'000)
    ->Arg(22'000)
    ->Arg(33'000)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
