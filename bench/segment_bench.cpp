// Word segmentation throughput, against Debian's python3-jieba on the same text, and the
// cost of the first cut in a fresh process. LORVANE_BENCH_BASELINE names a second build of
// this benchmark whose fresh processes are timed in the same run, side by side.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "storage/segment/cut.hpp"

namespace {

namespace fs = std::filesystem;

// The mixed test corpus, repeated to about 2 MB.
const std::string& bench_text() {
    static const std::string text = [] {
        std::ifstream in(LORVANE_SOURCE_DIR "/tests/fixtures/segment/corpus.txt", std::ios::binary);
        std::stringstream corpus;
        corpus << in.rdbuf();
        std::string out;
        while (out.size() < 2'000'000) {
            out += corpus.str();
        }
        return out;
    }();
    return text;
}

// MB/s of jieba.cut(text, HMM=False) joined with spaces, dictionary load excluded.
double jieba_megabytes_per_second() {
    static const double rate = [] {
        char path[] = "/tmp/lorvane-segment-bench-XXXXXX";
        const int fd = mkstemp(path);
        if (fd < 0) {
            return 0.0;
        }
        const std::string& text = bench_text();
        const bool written =
            write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        close(fd);
        const std::string command =
            std::string(
                "/usr/bin/python3 -c \"import sys, time, logging, jieba\n"
                "jieba.setLogLevel(logging.ERROR); jieba.initialize()\n"
                "t = open(sys.argv[1], encoding='utf-8').read()\n"
                "s = time.perf_counter(); ' '.join(jieba.cut(t, HMM=False))\n"
                "print(len(t.encode()) / 1e6 / (time.perf_counter() - s))\" ") +
            path + " 2>/dev/null";
        double mbps = 0.0;
        if (written) {
            if (FILE* pipe = popen(command.c_str(), "r")) {
                if (std::fscanf(pipe, "%lf", &mbps) != 1) {
                    mbps = 0.0;
                }
                pclose(pipe);
            }
        }
        std::remove(path);
        return mbps;
    }();
    return rate;
}

void BM_CutChineseWords(benchmark::State& state) {
    const std::string& text = bench_text();
    const double jieba = jieba_megabytes_per_second();
    benchmark::DoNotOptimize(
        lorvane::storage::segment::cut_chinese_words("预热"));  // dictionary built first
    for (auto _ : state) {
        benchmark::DoNotOptimize(lorvane::storage::segment::cut_chinese_words(text));
    }
    const double megabytes = static_cast<double>(text.size()) * state.iterations() / 1e6;
    state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
    state.counters["jieba_MB/s"] = jieba;
    // Our MB/s divided by jieba's: a rate of megabytes / jieba's rate.
    state.counters["x_jieba"] =
        benchmark::Counter(jieba > 0 ? megabytes / jieba : 0.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CutChineseWords)->Unit(benchmark::kMillisecond);

// Lines of the corpus one by one: short texts, where the per-call set-up counts.
void BM_CutShortTexts(benchmark::State& state) {
    std::vector<std::string> lines;
    std::istringstream corpus(bench_text().substr(0, 200'000));
    for (std::string line; std::getline(corpus, line);) {
        if (!line.empty()) {
            lines.push_back(line);
        }
    }
    benchmark::DoNotOptimize(lorvane::storage::segment::cut_chinese_words("预热"));
    std::size_t bytes = 0;
    for (auto _ : state) {
        for (const std::string& line : lines) {
            benchmark::DoNotOptimize(lorvane::storage::segment::cut_chinese_words(line));
            bytes += line.size();
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(lines.size()) * state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_CutShortTexts)->Unit(benchmark::kMillisecond);

constexpr const char* kFirstCutVariable = "LORVANE_SEGMENT_BENCH_FIRST_CUT";

// The first call in a fresh process of this program (argument 0) or of the baseline's
// (argument 1), timed inside that process.
void BM_FirstCutInProcess(benchmark::State& state) {
    const char* baseline = std::getenv("LORVANE_BENCH_BASELINE");
    if (state.range(0) != 0 && baseline == nullptr) {
        state.SkipWithError("LORVANE_BENCH_BASELINE is not set");
        return;
    }
    const std::string program =
        state.range(0) != 0 ? std::string(baseline) : fs::read_symlink("/proc/self/exe").string();
    const std::string command = std::string(kFirstCutVariable) + "=1 '" + program + "'";
    for (auto _ : state) {
        double seconds = -1;
        if (FILE* pipe = popen(command.c_str(), "r")) {
            if (std::fscanf(pipe, "%lf", &seconds) != 1) {
                seconds = -1;
            }
            pclose(pipe);
        }
        if (seconds < 0) {
            state.SkipWithError("the fresh process did not report its first cut");
            return;
        }
        state.SetIterationTime(seconds);
    }
}
BENCHMARK(BM_FirstCutInProcess)
    ->ArgName("baseline")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

int first_cut() {
    const auto started = std::chrono::steady_clock::now();
    const std::string cut = lorvane::storage::segment::cut_chinese_words("研究生命的起源 vector");
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    std::printf("%.9f\n", took.count());
    return cut.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv(kFirstCutVariable) != nullptr) {
        return first_cut();
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
