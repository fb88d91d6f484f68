// Whole processes from exec to exit, the cost a user meets on every command: `version`
// (start-up and exit alone), `retrieve` and `search` on the generated 10,000-note library
// (bench/indexed_vault.hpp). The binary is LORVANE_BENCH_BINARY (default: the build's own);
// LORVANE_BENCH_BASELINE names a second one, run in alternation with it in the same
// iterations (bench/paired_timing.hpp), so both meet the same load. Without a baseline
// only the binary is timed.

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "indexed_vault.hpp"
#include "paired_timing.hpp"

namespace {

using namespace lorvane;
namespace fs = std::filesystem;

const bench::IndexedVault& library() {
    static const bench::IndexedVault vault{10'000, 100};
    return vault;
}

std::vector<std::string> environment() {
    const config_store::AppConfig config = library().config();
    return {"PATH=/usr/bin:/bin",
            "NO_COLOR=1",
            "LORVANE_HOME=" + (library().root() / "home").string(),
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
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (std::freopen("/dev/null", "w", stdout) == nullptr)
            ::_exit(126);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        throw std::runtime_error(program.string() + " failed");
}

void process(benchmark::State& state, const std::vector<std::string>& args) {
    const std::vector<std::string> env = environment();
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
    process(state, {"version"});
}
void BM_RetrieveProcess(benchmark::State& state) {
    process(state, {"retrieve", "项目 的 知识 笔记 检索 vector index"});
}
void BM_SearchProcess(benchmark::State& state) {
    process(state, {"search", "项目 的 知识 笔记 检索 vector index"});
}

BENCHMARK(BM_VersionProcess)->Iterations(40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RetrieveProcess)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchProcess)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
