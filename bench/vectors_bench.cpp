// vector_search end to end (the table opened anew on every call) against a FAISS
// IndexFlatL2 already in memory on the same 100,000 x 512 unit vectors, and the recall@10
// of the IVF_PQ path against exact search, on uniform and on clustered data.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <set>

#include <faiss/IndexFlat.h>
#include <fmt/format.h>

#include "storage/vectors/vector_store.hpp"

namespace {

using namespace lorvane::storage;

constexpr std::size_t kRows = 100'000;
constexpr std::size_t kDim = 512;
constexpr std::size_t kQueries = 200;
constexpr std::size_t kK = 10;
constexpr std::size_t kWriteBatch = 64;  // the indexer's batches

void normalise(float* v) {
    float norm = 0;
    for (std::size_t i = 0; i < kDim; ++i) {
        norm += v[i] * v[i];
    }
    norm = std::sqrt(norm);
    for (std::size_t i = 0; i < kDim; ++i) {
        v[i] /= norm;
    }
}

// Uniform on the sphere, or around 1,000 centres as real embeddings group by topic.
std::vector<float> make_vectors(std::size_t n, bool clustered, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal;
    std::vector<float> centres(1000 * kDim);
    std::mt19937 centre_rng(99);
    for (auto& x : centres) {
        x = normal(centre_rng);
    }
    std::vector<float> out(n * kDim);
    for (std::size_t r = 0; r < n; ++r) {
        float* v = &out[r * kDim];
        const float* c = &centres[(rng() % 1000) * kDim];
        for (std::size_t i = 0; i < kDim; ++i) {
            v[i] = clustered ? c[i] + 0.7f * normal(rng) : normal(rng);
        }
        normalise(v);
    }
    return out;
}

struct Data {
    std::filesystem::path folder;
    std::vector<float> rows;
    std::vector<float> queries;
    faiss::IndexFlatL2 flat{kDim};
    VectorStore store;
    std::size_t fragments_written = 0;

    Data(bool clustered, bool batched) {
        folder = std::filesystem::temp_directory_path() /
                 fmt::format("lorvane-vectors-bench-{}-{}{}", ::getpid(), clustered ? "c" : "u",
                             batched ? "b" : "");
        std::filesystem::remove_all(folder);
        rows = make_vectors(kRows, clustered, 1);
        queries = make_vectors(kQueries, clustered, 2);
        flat.add(kRows, rows.data());
        store = connect_vector_store(folder, kDim);
        std::size_t step = batched ? kWriteBatch : kRows;
        for (std::size_t first = 0; first < kRows; first += step) {
            std::vector<std::string> ids;
            std::vector<std::vector<float>> vs;
            for (std::size_t r = first; r < std::min(kRows, first + step); ++r) {
                ids.push_back(fmt::format("c_{:030}", r));
                vs.emplace_back(&rows[r * kDim], &rows[(r + 1) * kDim]);
            }
            write_chunk_vectors(store, ids, vs);
        }
    }
    ~Data() { std::filesystem::remove_all(folder); }

    std::span<const float> query(std::size_t i) const { return {&queries[i * kDim], kDim}; }
};

Data& uniform() {
    static Data data(false, false);
    return data;
}

void BM_FaissFlatInMemory(benchmark::State& state) {
    auto& d = uniform();
    std::vector<float> dist(kK);
    std::vector<faiss::Index::idx_t> labels(kK);
    std::size_t q = 0;
    for (auto _ : state) {
        d.flat.search(1, d.query(q++ % kQueries).data(), kK, dist.data(), labels.data());
        benchmark::DoNotOptimize(labels.data());
    }
}

void BM_VectorSearchOneFragment(benchmark::State& state) {
    auto& d = uniform();
    std::size_t q = 0;
    for (auto _ : state) {
        auto hits = vector_search(d.store, d.query(q++ % kQueries), kK);
        benchmark::DoNotOptimize(hits.data());
    }
}

void BM_VectorSearchIndexerBatches(benchmark::State& state) {
    static Data data(false, true);
    std::size_t q = 0;
    for (auto _ : state) {
        auto hits = vector_search(data.store, data.query(q++ % kQueries), kK);
        benchmark::DoNotOptimize(hits.data());
    }
}

// Builds the IVF_PQ index with the default threshold and measures its recall@10.
void ann_recall(benchmark::State& state, bool clustered) {
    static std::map<bool, std::unique_ptr<Data>> cache;
    auto& slot = cache[clustered];
    if (!slot) {
        slot = std::make_unique<Data>(clustered, false);
        auto started = std::chrono::steady_clock::now();
        auto status = ensure_ann_index(slot->store, kRows, 65536);
        auto seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::fprintf(stderr, "IVF_PQ build (%s): %s in %.1f s\n",
                     clustered ? "clustered" : "uniform", describe_ann_step(status).c_str(),
                     seconds);
    }
    auto& d = *slot;
    std::vector<std::set<std::string>> exact(kQueries);
    std::vector<float> dist(kK);
    std::vector<faiss::Index::idx_t> labels(kK);
    for (std::size_t q = 0; q < kQueries; ++q) {
        d.flat.search(1, d.query(q).data(), kK, dist.data(), labels.data());
        for (auto l : labels) {
            exact[q].insert(fmt::format("c_{:030}", l));
        }
    }
    std::size_t found = 0;
    std::size_t asked = 0;
    std::size_t q = 0;
    for (auto _ : state) {
        auto hits = vector_search(d.store, d.query(q % kQueries), kK);
        for (const auto& h : hits) {
            found += exact[q % kQueries].count(h.chunk_id);
        }
        asked += kK;
        ++q;
    }
    state.counters["recall@10"] = double(found) / double(asked);
}

void BM_AnnRecallUniform(benchmark::State& state) {
    ann_recall(state, false);
}
void BM_AnnRecallClustered(benchmark::State& state) {
    ann_recall(state, true);
}

BENCHMARK(BM_FaissFlatInMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VectorSearchOneFragment)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VectorSearchIndexerBatches)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnnRecallUniform)->Unit(benchmark::kMillisecond)->Iterations(kQueries);
BENCHMARK(BM_AnnRecallClustered)->Unit(benchmark::kMillisecond)->Iterations(kQueries);

// Keeps each run's time so that main can print the ratios of this run.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            times[run.benchmark_name()] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto& t = reporter.times;
    auto faiss = t.find("BM_FaissFlatInMemory");
    for (const char* ours : {"BM_VectorSearchOneFragment", "BM_VectorSearchIndexerBatches"}) {
        auto it = t.find(ours);
        if (faiss != t.end() && it != t.end()) {
            std::printf("speed of %s relative to FAISS IndexFlatL2: %.2fx\n", ours,
                        faiss->second / it->second);
        }
    }
    benchmark::Shutdown();
}
