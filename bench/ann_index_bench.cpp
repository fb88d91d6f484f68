// `ensure_ann_index` on a table of 100,000 x 512 clustered unit vectors, written in the
// indexer's way: the first IVF_PQ build, the recall@10 of vector_search on it against the
// exact nearest rows, the step with nothing changed, and after one note's chunks were
// deleted and written again. The build and the changed note run in child processes, so their
// peak resident set is their own. Then the training alone, on the build's sample: the
// table's own against FAISS's k-means with its products on one BLAS thread and on four.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <omp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <set>

#include <faiss/IndexFlat.h>
#include <faiss/IndexIVFPQ.h>
#include <faiss/utils/distances.h>
#include <fmt/format.h>

#include "bench_dirs.hpp"
#include "child_process.hpp"
#include "paired_timing.hpp"
#include "storage/vectors/ann_index.hpp"
#include "storage/vectors/manifest.hpp"
#include "storage/vectors/table.hpp"
#include "storage/vectors/vector_store.hpp"

namespace {

using namespace lorvane::storage;
using lorvane::bench::ChildRun;
using lorvane::bench::in_child;
using lorvane::bench::in_child_figure;

constexpr std::size_t kRows = 100'000;
constexpr std::size_t kDim = 512;
constexpr std::size_t kCentres = 1000;
constexpr std::size_t kQueries = 200;
constexpr std::size_t kK = 10;
constexpr std::size_t kWriteBatch = 4096;
constexpr std::size_t kNoteChunks = 6;
constexpr std::uint64_t kMinRows = 65'536;

// Around 1,000 centres, as real embeddings group by topic.
std::vector<float> make_vectors(std::size_t n, std::uint32_t seed) {
    std::mt19937 centre_rng(99);
    std::normal_distribution<float> normal;
    std::vector<float> centres(kCentres * kDim);
    for (auto& x : centres) {
        x = normal(centre_rng);
    }
    std::mt19937 rng(seed);
    std::vector<float> out(n * kDim);
    for (std::size_t r = 0; r < n; ++r) {
        float* v = &out[r * kDim];
        const float* c = &centres[(rng() % kCentres) * kDim];
        float norm = 0;
        for (std::size_t i = 0; i < kDim; ++i) {
            v[i] = c[i] + 0.7f * normal(rng);
            norm += v[i] * v[i];
        }
        for (std::size_t i = 0; i < kDim; ++i) {
            v[i] /= std::sqrt(norm);
        }
    }
    return out;
}

std::string chunk_id(std::size_t row) {
    return fmt::format("c_{:030}", row);
}

double load_average() {
    double load[1] = {0};
    return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

void expect_created(const AnnIndexStatus& status) {
    if (status.kind != AnnIndexStatus::Kind::Created) {
        throw std::runtime_error(describe_ann_step(status));
    }
}

// `rows` clustered rows of `seed`, written in the indexer's way.
void write_rows(const VectorStore& store, std::size_t rows, std::uint32_t seed) {
    auto data = make_vectors(rows, seed);
    for (std::size_t first = 0; first < rows; first += kWriteBatch) {
        std::vector<std::string> ids;
        std::vector<std::vector<float>> vs;
        for (std::size_t r = first; r < std::min(rows, first + kWriteBatch); ++r) {
            ids.push_back(chunk_id(r));
            vs.emplace_back(&data[r * kDim], &data[(r + 1) * kDim]);
        }
        write_chunk_vectors(store, ids, vs);
    }
}

struct Table {
    std::filesystem::path folder = lorvane::bench::make_temp_dir("lorvane-ann-bench");
    VectorStore store = connect_vector_store(folder / "lance", kDim);
    ChildRun first_build;

    Table() {
        // Written by a child, so that this process never holds the rows.
        in_child([&] { write_rows(store, kRows, 1); });
        first_build = in_child([&] { expect_created(ensure_ann_index(store, kRows, kMinRows)); });
    }
    ~Table() { std::filesystem::remove_all(folder); }
};

Table& table() {
    static Table t;
    return t;
}

void BM_FirstBuild(benchmark::State& state) {
    auto& t = table();
    for (auto _ : state) {
        state.SetIterationTime(t.first_build.seconds);
    }
    state.counters["seconds"] = t.first_build.seconds;
    state.counters["peak_rss_MB"] = t.first_build.peak_rss_mb;
    state.counters["load"] = load_average();
}
BENCHMARK(BM_FirstBuild)->Unit(benchmark::kSecond)->Iterations(1)->UseManualTime();

double recall_at_10(const VectorStore& store) {
    auto rows = make_vectors(kRows, 1);
    auto queries = make_vectors(kQueries, 2);
    std::vector<float> distances(kQueries * kK);
    std::vector<faiss::Index::idx_t> exact(kQueries * kK);
    faiss::knn_L2sqr(queries.data(), rows.data(), kDim, kQueries, kRows, kK, distances.data(),
                     exact.data());
    std::size_t found = 0;
    for (std::size_t q = 0; q < kQueries; ++q) {
        std::set<std::string> wanted;
        for (std::size_t i = 0; i < kK; ++i) {
            wanted.insert(chunk_id(static_cast<std::size_t>(exact[q * kK + i])));
        }
        for (const auto& hit : vector_search(store, {&queries[q * kDim], kDim}, kK)) {
            found += wanted.count(hit.chunk_id);
        }
    }
    return double(found) / double(kQueries * kK);
}

void BM_RecallAt10(benchmark::State& state) {
    auto& t = table();
    ChildRun run;
    for (auto _ : state) {
        run = in_child_figure([&] { return recall_at_10(t.store); });
    }
    state.counters["recall@10"] = run.value;
}
BENCHMARK(BM_RecallAt10)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_EnsureUnchanged(benchmark::State& state) {
    auto& t = table();
    for (auto _ : state) {
        expect_created(ensure_ann_index(t.store, kRows, kMinRows));
    }
}
BENCHMARK(BM_EnsureUnchanged)->Unit(benchmark::kMillisecond)->Iterations(3);

// One note edited: its chunks deleted and written again with new vectors, then the step.
void BM_EnsureAfterOneChangedNote(benchmark::State& state) {
    auto& t = table();
    std::uint32_t seed = 3;
    ChildRun run;
    for (auto _ : state) {
        state.PauseTiming();
        std::mt19937 rng(seed++);
        std::size_t first = rng() % (kRows - kNoteChunks);
        auto vectors = make_vectors(kNoteChunks, seed);
        std::vector<std::string> ids;
        std::vector<std::vector<float>> vs;
        for (std::size_t i = 0; i < kNoteChunks; ++i) {
            ids.push_back(chunk_id(first + i));
            vs.emplace_back(&vectors[i * kDim], &vectors[(i + 1) * kDim]);
        }
        delete_chunk_vectors(t.store, ids);
        write_chunk_vectors(t.store, ids, vs);
        state.ResumeTiming();
        run = in_child([&] { expect_created(ensure_ann_index(t.store, kRows, kMinRows)); });
        state.SetIterationTime(run.seconds);
    }
    state.counters["peak_rss_MB"] = run.peak_rss_mb;
    state.counters["load"] = load_average();
}
BENCHMARK(BM_EnsureAfterOneChangedNote)->Unit(benchmark::kSecond)->Iterations(2)->UseManualTime();

// The first vector_search of a process (the index read from its file, then one query of
// VECTOR_RECALL_K hits) on a table of range(0) clustered rows with its IVF_PQ index, as the
// table reads the index now, without its precomputed search tables, and as 82d70ac read it,
// computing them first; the two take turns in fresh child processes, and their medians and
// ratio are the counters.
void BM_FirstSearchInAProcess(benchmark::State& state) {
    const auto rows = static_cast<std::size_t>(state.range(0));
    const auto folder = lorvane::bench::make_temp_dir("lorvane-ann-first-search");
    const VectorStore store = connect_vector_store(folder / "lance", kDim);
    in_child([&] {
        write_rows(store, rows, 5);
        expect_created(ensure_ann_index(store, rows, 256));
    });
    const auto queries = make_vectors(64, 6);
    constexpr std::size_t kRecallK = 40;  // VECTOR_RECALL_K's default
    std::size_t query = 0;
    const auto first_search = [&](bool precompute) {
        const std::size_t q = query++ % 64;
        return in_child_figure([&] {
            const auto start = std::chrono::steady_clock::now();
            if (precompute) {
                const auto dir = vectors::table_dir(store.folder, kVectorTableName);
                auto index = vectors::load_ann_index(dir / vectors::read_manifest(dir).ann->file);
                const_cast<faiss::IndexIVFPQ&>(dynamic_cast<const faiss::IndexIVFPQ&>(*index))
                    .precompute_table();
            }
            auto hits = vector_search(store, {&queries[q * kDim], kDim}, kRecallK);
            benchmark::DoNotOptimize(hits);
            return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                             start)
                .count();
        });
    };
    std::vector<double> now_ms;
    std::vector<double> before_ms;
    bool now_first = true;
    for (auto _ : state) {
        if (now_first) {
            now_ms.push_back(first_search(false).value);
            before_ms.push_back(first_search(true).value);
        } else {
            before_ms.push_back(first_search(true).value);
            now_ms.push_back(first_search(false).value);
        }
        now_first = !now_first;
    }
    const double a = lorvane::bench::median_of(now_ms);
    const double b = lorvane::bench::median_of(before_ms);
    state.counters["without_tables_median_ms"] = a;
    state.counters["with_tables_median_ms"] = b;
    state.counters["ratio"] = a / b;
    state.counters["load"] = load_average();
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_FirstSearchInAProcess)
    ->Arg(22'000)
    ->Arg(33'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

// The training of the first build, on its own sample.
const std::vector<float>& training_rows() {
    static std::vector<float> sample = [] {
        auto rows = make_vectors(kRows, 1);
        vectors::AnnBuilder builder(kRows, kDim);
        std::vector<float> out;
        for (auto row : vectors::training_sample(kRows, builder.sample_size())) {
            out.insert(out.end(), &rows[row * kDim], &rows[(row + 1) * kDim]);
        }
        return out;
    }();
    return sample;
}

void BM_TrainTableBuilder(benchmark::State& state) {
    const auto& sample = training_rows();
    for (auto _ : state) {
        vectors::AnnBuilder builder(kRows, kDim);
        builder.train(sample);
    }
    state.counters["load"] = load_average();
}
BENCHMARK(BM_TrainTableBuilder)->Unit(benchmark::kSecond)->Iterations(1);

// FAISS's own training with the same shape and sample on four OpenMP threads, as the table
// trained before, its matrix products on BLAS with `state.range(0)` threads.
void BM_TrainFaissBlasThreads(benchmark::State& state) {
    using SetThreads = void (*)(int);
    auto set = reinterpret_cast<SetThreads>(::dlsym(RTLD_DEFAULT, "openblas_set_num_threads"));
    if (set == nullptr) {
        state.SkipWithError("the BLAS is not OpenBLAS");
        return;
    }
    const auto& sample = training_rows();
    auto shape = vectors::ann_shape(kRows, kDim);
    auto n = sample.size() / kDim;
    set(static_cast<int>(state.range(0)));
    int saved = omp_get_max_threads();
    omp_set_num_threads(4);
    for (auto _ : state) {
        auto quantizer = std::make_unique<faiss::IndexFlatL2>(kDim);
        faiss::IndexIVFPQ index(quantizer.get(), kDim, shape.partitions, shape.sub_vectors, 8);
        index.cp.min_points_per_centroid = 1;
        index.cp.max_points_per_centroid = static_cast<int>(n / shape.partitions + 1);
        index.pq.cp.min_points_per_centroid = 1;
        index.pq.cp.max_points_per_centroid = 64;
        index.train(static_cast<faiss::Index::idx_t>(n), sample.data());
    }
    omp_set_num_threads(saved);
    set(1);
    state.counters["load"] = load_average();
}
BENCHMARK(BM_TrainFaissBlasThreads)->Arg(1)->Arg(4)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
