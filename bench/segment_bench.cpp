// Word segmentation throughput, against Debian's python3-jieba on the same text.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "storage/segment/cut.hpp"
#include "storage/segment/dictionary_data.hpp"
#include "storage/segment/prefix_dict.hpp"

namespace {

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

// The one-time cost of the first call in a process.
void BM_BuildDictionary(benchmark::State& state) {
    for (auto _ : state) {
        lorvane::storage::segment::PrefixDictionary dict(
            lorvane::storage::segment::embedded_dictionary());
        benchmark::DoNotOptimize(dict.node_count());
    }
}
BENCHMARK(BM_BuildDictionary)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
