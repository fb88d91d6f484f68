// `ensure_ann_index` as the indexer calls it after each run, on a table of 10,000 x 512
// clustered unit vectors above the index threshold: with nothing changed since the last
// build, and after one note's chunks were deleted and written again.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "storage/vectors/vector_store.hpp"

namespace {

using namespace lorvane::storage;

constexpr std::size_t kRows = 10'000;
constexpr std::size_t kDim = 512;
constexpr std::size_t kNoteChunks = 6;
constexpr std::uint64_t kMinRows = 256;

std::vector<float> unit_vector(std::mt19937& rng, const std::vector<float>& centres) {
    std::normal_distribution<float> normal;
    const float* c = &centres[(rng() % (centres.size() / kDim)) * kDim];
    std::vector<float> v(kDim);
    float norm = 0;
    for (std::size_t i = 0; i < kDim; ++i) {
        v[i] = c[i] + 0.7f * normal(rng);
        norm += v[i] * v[i];
    }
    for (auto& x : v)
        x /= std::sqrt(norm);
    return v;
}

struct Table {
    std::filesystem::path folder =
        std::filesystem::temp_directory_path() / fmt::format("lorvane-ann-bench-{}", ::getpid());
    VectorStore store;
    std::mt19937 rng{1};
    std::vector<float> centres = std::vector<float>(200 * kDim);

    Table() {
        std::filesystem::remove_all(folder);
        std::mt19937 centre_rng(99);
        std::normal_distribution<float> normal;
        for (auto& x : centres)
            x = normal(centre_rng);
        store = connect_vector_store(folder, kDim);
        for (std::size_t first = 0; first < kRows; first += 4096) {
            std::vector<std::string> ids;
            std::vector<std::vector<float>> vs;
            for (std::size_t r = first; r < std::min(kRows, first + 4096); ++r) {
                ids.push_back(fmt::format("c_{:030}", r));
                vs.push_back(unit_vector(rng, centres));
            }
            write_chunk_vectors(store, ids, vs);
        }
        auto started = std::chrono::steady_clock::now();
        auto status = ensure_ann_index(store, kRows, kMinRows);
        std::fprintf(
            stderr, "first IVF_PQ build of %zu x %zu: %s in %.1f s\n", kRows, kDim,
            describe_ann_step(status).c_str(),
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
    ~Table() { std::filesystem::remove_all(folder); }

    // One note edited: its chunks deleted and written again with new vectors.
    void change_one_note() {
        std::vector<std::string> ids;
        std::vector<std::vector<float>> vs;
        std::size_t first = rng() % (kRows - kNoteChunks);
        for (std::size_t r = first; r < first + kNoteChunks; ++r) {
            ids.push_back(fmt::format("c_{:030}", r));
            vs.push_back(unit_vector(rng, centres));
        }
        delete_chunk_vectors(store, ids);
        write_chunk_vectors(store, ids, vs);
    }
};

Table& table() {
    static Table t;
    return t;
}

void BM_EnsureUnchanged(benchmark::State& state) {
    auto& t = table();
    for (auto _ : state) {
        auto status = ensure_ann_index(t.store, kRows, kMinRows);
        if (status.kind != AnnIndexStatus::Kind::Created)
            state.SkipWithError(describe_ann_step(status).c_str());
    }
}
BENCHMARK(BM_EnsureUnchanged)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_EnsureAfterOneChangedNote(benchmark::State& state) {
    auto& t = table();
    for (auto _ : state) {
        state.PauseTiming();
        t.change_one_note();
        state.ResumeTiming();
        auto status = ensure_ann_index(t.store, kRows, kMinRows);
        if (status.kind != AnnIndexStatus::Kind::Created)
            state.SkipWithError(describe_ann_step(status).c_str());
    }
}
BENCHMARK(BM_EnsureAfterOneChangedNote)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
