// vector_search end to end (the table opened anew on every call) against a FAISS
// IndexFlatL2 already in memory on the same 100,000 x 512 unit vectors, on one thread and on
// every core; the machine's memory bandwidth as a plain sum over the table's mapped bytes
// beside it; and the recall@10 of the IVF_PQ path against exact search, on uniform and on
// clustered data, with the default probe settings and with others.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>

#include <faiss/IndexFlat.h>
#include <faiss/IndexIVF.h>
#include <faiss/IndexIVFPQ.h>
#include <faiss/utils/distances.h>
#include <fmt/format.h>
#include <omp.h>

#include "storage/vectors/ann_index.hpp"
#include "storage/vectors/distance.hpp"
#include "storage/vectors/manifest.hpp"
#include "storage/vectors/table.hpp"
#include "storage/vectors/vector_store.hpp"

namespace {

using namespace lorvane::storage;

// One copy of the vectors takes 100,000 x 512 x 4 = 204,800,000 bytes. A Data object keeps one in
// rows and another in its FAISS index, besides the table on disk.
constexpr std::size_t kRows = 100'000;
constexpr std::size_t kDim = 512;
constexpr std::size_t kQueries = 200;
constexpr std::size_t kK = 10;
constexpr std::size_t kWriteBatch = 64;  // the indexer's batches

// On unit vectors the squared L2 distance equals 2 - 2 x cosine, so ranking by either gives the
// same order. The input must not be all zeros, since the norm is the divisor.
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
    // The centres have their own fixed seed, whatever the caller passes. Rows (seed 1) and queries
    // (seed 2) thus gather around the same centres, without which clustered queries would have no
    // near neighbours.
    std::mt19937 centre_rng(99);
    for (auto& x : centres) {
        x = normal(centre_rng);
    }
    std::vector<float> out(n * kDim);
    for (std::size_t r = 0; r < n; ++r) {
        float* v = &out[r * kDim];
        const float* c = &centres[(rng() % 1000) * kDim];
        for (std::size_t i = 0; i < kDim; ++i) {
            // Per dimension a centre has variance 1 and the noise 0.49, so two vectors of one
            // centre have a cosine near 1 / 1.49 = 0.67, against about 0 for vectors of different
            // centres.
            v[i] = clustered ? c[i] + 0.7f * normal(rng) : normal(rng);
        }
        normalise(v);
    }
    return out;
}

// One set of rows held twice, in an exact FAISS index and in a vector table, so that results of
// the two can be compared by row number. The folder lives as long as the object, and spans from
// query() point into its memory.
struct Data {
    std::filesystem::path folder;
    std::vector<float> rows;
    std::vector<float> queries;
    faiss::IndexFlatL2 flat{kDim};
    VectorStore store;
    std::size_t fragments_written = 0;

    Data(bool clustered, bool batched) {
        // The process id and the two flags keep concurrent runs and the data sets of one run in
        // separate folders; the uniform batched set ends in "-ub".
        folder = std::filesystem::temp_directory_path() /
                 fmt::format("lorvane-vectors-bench-{}-{}{}", ::getpid(), clustered ? "c" : "u",
                             batched ? "b" : "");
        std::filesystem::remove_all(folder);
        rows = make_vectors(kRows, clustered, 1);
        queries = make_vectors(kQueries, clustered, 2);
        // Added in row order to an empty index, so a FAISS label is the row number. The recall
        // counts depend on this.
        flat.add(kRows, rows.data());
        store = connect_vector_store(folder, kDim);
        // Unbatched, the loop body runs once with all the rows. Batched, it runs 1,563 times, the
        // last time with the 32 rows left after 1,562 x 64 = 99,968.
        std::size_t step = batched ? kWriteBatch : kRows;
        for (std::size_t first = 0; first < kRows; first += step) {
            std::vector<std::string> ids;
            std::vector<std::vector<float>> vs;
            for (std::size_t r = first; r < std::min(kRows, first + step); ++r) {
                // The row number is padded with zeros to 30 digits after "c_". row_of reads it
                // back, so the two must change together.
                ids.push_back(fmt::format("c_{:030}", r));
                vs.emplace_back(&rows[r * kDim], &rows[(r + 1) * kDim]);
            }
            write_chunk_vectors(store, ids, vs);
        }
    }
    ~Data() { std::filesystem::remove_all(folder); }

    std::span<const float> query(std::size_t i) const { return {&queries[i * kDim], kDim}; }
};

// Built on first use and then shared, so a filtered run that needs no uniform data does not pay
// for it. Callers fetch it before their timed loop.
Data& uniform() {
    static Data data(false, false);
    return data;
}

// Runs OpenMP regions of its scope on one thread.
class OneThread {
  public:
    // The setting is restored by the destructor, so a benchmark that returns early does not leave
    // later ones on one thread. Copying is deleted because a copy would restore it a second time.
    OneThread() : saved_(omp_get_max_threads()) { omp_set_num_threads(1); }
    ~OneThread() { omp_set_num_threads(saved_); }
    OneThread(const OneThread&) = delete;
    OneThread& operator=(const OneThread&) = delete;

  private:
    int saved_;
};

// FAISS searches one query on one thread whatever its thread count.
void BM_FaissFlatInMemory(benchmark::State& state) {
    auto& d = uniform();
    OneThread one;
    std::vector<float> dist(kK);
    std::vector<faiss::Index::idx_t> labels(kK);
    std::size_t q = 0;
    for (auto _ : state) {
        // The query changes with each iteration and starts over after 200, so the time does not
        // rest on one query.
        d.flat.search(1, d.query(q++ % kQueries).data(), kK, dist.data(), labels.data());
        benchmark::DoNotOptimize(labels.data());
    }
}

void search(benchmark::State& state, const Data& d) {
    std::size_t q = 0;
    for (auto _ : state) {
        auto hits = vector_search(d.store, d.query(q++ % kQueries), kK);
        benchmark::DoNotOptimize(hits.data());
    }
}

// The thread count is left as it is, and the table comes from a single write of all 100,000 rows.
void BM_VectorSearchOneFragment(benchmark::State& state) {
    search(state, uniform());
}

void BM_VectorSearchOneThread(benchmark::State& state) {
    OneThread one;
    search(state, uniform());
}

// The bytes of the uniform table's vectors, mapped as a search maps them.
const vectors::Snapshot& uniform_snapshot() {
    // The initialiser calls uniform(), so that data set is complete before the snapshot exists.
    // Statics are destroyed in reverse order, which releases the snapshot before the folder is
    // removed.
    static vectors::Snapshot snap(vectors::table_dir(uniform().folder, kVectorTableName));
    return snap;
}

// Reads every byte of the table's vectors once, as 64-bit words: what the memory gives.
std::uint64_t sum_words(const vectors::Snapshot& snap) {
    // Reads the first fragment alone, so it relies on the table having been written in one call.
    // With more fragments the sum would cover fewer bytes than memory_sum reports.
    const auto& f = snap.fragments().front();
    const auto* bytes = reinterpret_cast<const unsigned char*>(f.reader.vectors());
    // For the full table this is 204,800,000 / 8 = 25,600,000 words.
    std::size_t words = f.reader.rows() * kDim * sizeof(float) / sizeof(std::uint64_t);
    std::uint64_t sum = 0;
#pragma omp parallel for reduction(+ : sum) schedule(static)
    for (std::size_t i = 0; i < words; ++i) {
        std::uint64_t w;
        // memcpy reads the word without demands on alignment and without breaking the aliasing
        // rules for float data.
        std::memcpy(&w, bytes + i * sizeof w, sizeof w);
        // Unsigned addition wraps and does not depend on order, so the threads' partial sums
        // combine to the same result however the loop is divided.
        sum += w;
    }
    return sum;
}

// The snapshot is opened before the loop, so an iteration measures reading alone. The byte count
// turns the time into a bandwidth.
void memory_sum(benchmark::State& state) {
    const auto& snap = uniform_snapshot();
    for (auto _ : state) {
        benchmark::DoNotOptimize(sum_words(snap));
    }
    state.SetBytesProcessed(
        static_cast<std::int64_t>(state.iterations() * kRows * kDim * sizeof(float)));
}

void BM_MemorySumOneThread(benchmark::State& state) {
    OneThread one;
    memory_sum(state);
}

void BM_MemorySumAllCores(benchmark::State& state) {
    memory_sum(state);
}

// Takes a copy, so sorting leaves the caller's samples in order. For an even count it returns the
// upper of the two middle values: of 40 samples, the 21st. The input must not be empty.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

template <class F>
double milliseconds(F&& body) {
    auto started = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
        .count();
}

// FAISS, vector_search and the plain sum in turn within each iteration, so that a change
// of the shared machine's load falls on all three alike: their medians and ratios.
void BM_SideBySide(benchmark::State& state, bool one_thread) {
    auto& d = uniform();
    const auto& snap = uniform_snapshot();
    // The optional lets the one-thread setting be conditional and still last to the end of the
    // function, where it is undone.
    std::optional<OneThread> one;
    if (one_thread) {
        one.emplace();
    }
    std::vector<float> dist(kK);
    std::vector<faiss::Index::idx_t> labels(kK);
    std::vector<double> faiss_ms;
    std::vector<double> search_ms;
    std::vector<double> sum_ms;
    std::size_t q = 0;
    for (auto _ : state) {
        // All the timings of an iteration that involve a query use this same one, so their ratio
        // compares equal work.
        auto query = d.query(q++ % kQueries);
        faiss_ms.push_back(
            milliseconds([&] { d.flat.search(1, query.data(), kK, dist.data(), labels.data()); }));
        search_ms.push_back(milliseconds([&] {
            auto hits = vector_search(d.store, query, kK);
            benchmark::DoNotOptimize(hits.data());
        }));
        sum_ms.push_back(milliseconds([&] { benchmark::DoNotOptimize(sum_words(snap)); }));
    }
    double faiss = median(faiss_ms);
    double search = median(search_ms);
    double sum = median(sum_ms);
    state.counters["faiss_ms"] = faiss;
    state.counters["search_ms"] = search;
    state.counters["sum_ms"] = sum;
    // Above 1 the table search is the faster one: 30 ms against 10 ms gives 3. The next ratio
    // reads the other way, and near 1 it means a search costs little more than reading the bytes.
    state.counters["faiss/search"] = faiss / search;
    state.counters["search/sum"] = search / sum;
}

// The distance kernels alone on rows that stay in the cache (2 MB), beside FAISS's own
// distance function: what the computation costs once memory is not what limits it.
constexpr std::size_t kCachedRows = 1000;

// Query 0 and the first 1000 rows are used in each iteration, so after the first pass the data is
// already in the cache. This function takes one row per call, while the kernels below take all
// 1000 at once.
void BM_FaissDistanceCached(benchmark::State& state) {
    auto& d = uniform();
    std::vector<float> out(kCachedRows);
    for (auto _ : state) {
        for (std::size_t r = 0; r < kCachedRows; ++r) {
            out[r] = faiss::fvec_L2sqr(d.query(0).data(), &d.rows[r * kDim], kDim);
        }
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_DistanceKernelCached(benchmark::State& state) {
    auto& d = uniform();
    auto kernels = vectors::supported_distance_kernels();
    auto which = static_cast<std::size_t>(state.range(0));
    // The registration asks for indexes 0 to 2 on every machine, so a CPU with fewer supported
    // kernels reaches this branch, which also keeps the index within the list.
    if (which >= kernels.size()) {
        state.SkipWithError("this CPU does not run the kernel");
        return;
    }
    state.SetLabel(std::string(kernels[which].name));
    std::vector<float> out(kCachedRows);
    for (auto _ : state) {
        kernels[which].rows(d.query(0).data(), d.rows.data(), kDim, kCachedRows, out.data());
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_VectorSearchIndexerBatches(benchmark::State& state) {
    // A separate data set of 1,563 small writes, built when this benchmark first runs. Set beside
    // the one-fragment result, it shows what many writes cost a search.
    static Data data(false, true);
    search(state, data);
}

// The data set with its IVF_PQ index, built once with the default threshold.
Data& indexed(bool clustered) {
    static std::map<bool, std::unique_ptr<Data>> cache;
    auto& slot = cache[clustered];
    if (!slot) {
        // Written in one call, so that row numbers and the order in the table agree. The entry
        // stays in the cache, and later benchmarks on the same kind of data reuse both the rows
        // and the index.
        slot = std::make_unique<Data>(clustered, false);
        auto started = std::chrono::steady_clock::now();
        auto status = ensure_ann_index(slot->store, kRows, 65536);
        auto seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // Goes to stderr, apart from the benchmark table on stdout.
        std::fprintf(stderr, "IVF_PQ build (%s): %s in %.1f s\n",
                     clustered ? "clustered" : "uniform", describe_ann_step(status).c_str(),
                     seconds);
    }
    return *slot;
}

// The exact top 10 of each query, as row numbers.
const std::vector<std::set<std::size_t>>& exact_top(bool clustered) {
    static std::map<bool, std::vector<std::set<std::size_t>>> cache;
    auto& exact = cache[clustered];
    // An empty vector means not computed yet. Filling it takes 200 exact searches, so callers ask
    // for it before their timed loop.
    if (exact.empty()) {
        auto& d = indexed(clustered);
        exact.resize(kQueries);
        std::vector<float> dist(kK);
        std::vector<faiss::Index::idx_t> labels(kK);
        for (std::size_t q = 0; q < kQueries; ++q) {
            d.flat.search(1, d.query(q).data(), kK, dist.data(), labels.data());
            exact[q].insert(labels.begin(), labels.end());
        }
    }
    return exact;
}

std::size_t row_of(const std::string& chunk_id) {
    // Skips "c_" and reads the rest as decimal; the leading zeros do not matter, so "c_" with 29
    // zeros left out before "42" still stands for row 42.
    return std::stoul(chunk_id.substr(2));
}

// vector_search end to end on the indexed table, with its own probe settings.
void ann_recall(benchmark::State& state, bool clustered) {
    auto& d = indexed(clustered);
    const auto& exact = exact_top(clustered);
    std::size_t found = 0;
    std::size_t asked = 0;
    std::size_t q = 0;
    for (auto _ : state) {
        auto hits = vector_search(d.store, d.query(q % kQueries), kK);
        for (const auto& h : hits) {
            // Adds 1 if the returned row is among the exact ten and 0 if not.
            found += exact[q % kQueries].count(row_of(h.chunk_id));
        }
        // Counts ten per query even when fewer hits come back, so missing hits lower the recall.
        // Finding 1,900 rows over 200 queries gives 1,900 / 2,000 = 0.95.
        asked += kK;
        ++q;
    }
    state.counters["recall@10"] = double(found) / double(asked);
}

// The table's own index, or one with finer sub-vectors on the same trained partitions.
const faiss::IndexIVF& probe_index(bool clustered, std::size_t sub_dims) {
    static std::map<std::pair<bool, std::size_t>, std::shared_ptr<const faiss::IndexIVF>> cache;
    auto& slot = cache[{clustered, sub_dims}];
    if (slot) {
        return *slot;
    }
    // Must come before the manifest is read: this call builds the index whose file name the
    // manifest then supplies.
    auto& d = indexed(clustered);
    auto dir = vectors::table_dir(d.folder, kVectorTableName);
    auto manifest = vectors::read_manifest(dir);
    auto own = vectors::load_ann_index(dir / manifest.ann->file);
    if (sub_dims == kDim / vectors::ann_shape(kRows, kDim).sub_vectors) {
        slot = own;
        return *slot;
    }
    // The centroids are copied into a new quantizer because the old one belongs to the loaded
    // index, which is released when this function returns.
    auto quantizer = std::make_unique<faiss::IndexFlatL2>(kDim);
    std::vector<float> centroids(own->nlist * kDim);
    own->quantizer->reconstruct_n(0, static_cast<faiss::Index::idx_t>(own->nlist),
                                  centroids.data());
    quantizer->add(static_cast<faiss::Index::idx_t>(own->nlist), centroids.data());
    // The fourth argument is the number of sub-vectors and the fifth the bits for each. With 8
    // dimensions that is 512 / 8 = 64 codes of one byte per vector, with 4 dimensions 128.
    auto finer = std::make_shared<faiss::IndexIVFPQ>(quantizer.release(), kDim, own->nlist,
                                                     kDim / sub_dims, 8);
    // The index now deletes the quantizer that release() handed over; otherwise nothing would.
    finer->own_fields = true;
    // Eight bits give 256 centroids per sub-vector, so training samples at most 64 x 256 = 16,384
    // of the 100,000 rows.
    finer->pq.cp.max_points_per_centroid = 64;
    auto started = std::chrono::steady_clock::now();
    // The quantizer already holds nlist centroids, so FAISS skips coarse training and trains the
    // codes alone. The partitions stay those of the table's index, and differences in recall come
    // from the codes.
    finer->train(kRows, d.rows.data());
    finer->add(kRows, d.rows.data());
    std::fprintf(stderr, "IVF_PQ with %zu-dimension sub-vectors trained in %.1f s\n", sub_dims,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    slot = finer;
    return *slot;
}

// An index searched with other probe counts (argument 2), candidate factors (argument 3) and
// sub-vector sizes (argument 1), the candidates ranked again by their exact distance as
// vector_search does: which settings reach a recall, and what a query then costs.
void BM_AnnSettings(benchmark::State& state) {
    bool clustered = state.range(0) != 0;
    auto sub_dims = static_cast<std::size_t>(state.range(1));
    auto probes = static_cast<std::size_t>(state.range(2));
    auto factor = static_cast<std::size_t>(state.range(3));
    auto& d = indexed(clustered);
    const auto& exact = exact_top(clustered);
    const auto& ivf = probe_index(clustered, sub_dims);
    faiss::SearchParametersIVF params;
    // Capped at the number of partitions. The "probes" counter reports the capped value, which may
    // be below the argument.
    params.nprobe = std::min(probes, ivf.nlist);
    std::vector<float> dist(kK * factor);
    std::vector<faiss::Index::idx_t> labels(kK * factor);
    std::size_t found = 0;
    std::size_t asked = 0;
    std::size_t q = 0;
    for (auto _ : state) {
        const float* x = d.query(q % kQueries).data();
        // The parameters go with the call, so the cached index is not changed for the next
        // combination.
        ivf.search(1, x, static_cast<faiss::Index::idx_t>(labels.size()), dist.data(),
                   labels.data(), &params);
        std::vector<std::pair<float, std::size_t>> ranked;
        for (auto label : labels) {
            // FAISS fills unused places with -1 when the probed partitions hold fewer vectors than
            // asked for.
            if (label >= 0) {
                // The row number is the low 32 bits of the label. Labels of the finer indexes run
                // from 0 to 99,999, which this leaves unchanged.
                auto row = static_cast<std::size_t>(static_cast<std::uint32_t>(label));
                ranked.emplace_back(vectors::squared_l2(x, &d.rows[row * kDim], kDim), row);
            }
        }
        // Fewer than ten candidates may remain, and partial_sort must not be given a middle beyond
        // the end. Equal distances are ordered by row number.
        std::size_t keep = std::min(kK, ranked.size());
        std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(keep),
                          ranked.end());
        for (std::size_t i = 0; i < keep; ++i) {
            found += exact[q % kQueries].count(ranked[i].second);
        }
        asked += kK;
        ++q;
    }
    state.counters["recall@10"] = double(found) / double(asked);
    state.counters["probes"] = static_cast<double>(params.nprobe);
}

void BM_AnnRecallUniform(benchmark::State& state) {
    ann_recall(state, false);
}
void BM_AnnRecallClustered(benchmark::State& state) {
    ann_recall(state, true);
}

BENCHMARK(BM_FaissFlatInMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VectorSearchOneFragment)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VectorSearchOneThread)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemorySumOneThread)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemorySumAllCores)->Unit(benchmark::kMillisecond);
// With the count fixed at 40, each median rests on 40 samples whatever the speed of the machine.
BENCHMARK_CAPTURE(BM_SideBySide, one_thread, true)->Iterations(40)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SideBySide, all_cores, false)->Iterations(40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FaissDistanceCached)->Unit(benchmark::kMicrosecond);
// Widest first, as the CPU supports them.
BENCHMARK(BM_DistanceKernelCached)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VectorSearchIndexerBatches)->Unit(benchmark::kMillisecond);
// Exactly kQueries iterations, so each query counts once in the recall.
BENCHMARK(BM_AnnRecallUniform)->Unit(benchmark::kMillisecond)->Iterations(kQueries);
BENCHMARK(BM_AnnRecallClustered)->Unit(benchmark::kMillisecond)->Iterations(kQueries);
// The table's index has 16-dimension sub-vectors; 8 and 4 are finer codes.
BENCHMARK(BM_AnnSettings)
    ->ArgNames({"clustered", "sub_dims", "probes", "factor"})
    ->ArgsProduct({{1}, {16}, {5, 10, 20}, {10}})
    ->ArgsProduct({{0}, {16}, {20, 80, 316}, {10, 40, 100, 200, 400}})
    ->ArgsProduct({{0}, {8, 4}, {20, 40, 80, 316}, {10, 40, 100}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kQueries);

// Keeps each run's time (the median, when it is repeated) so that main can print the ratios
// of this run.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            // Repetitions and their aggregates share one run name, so a mean or a standard
            // deviation would overwrite the time in the map.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") {
                continue;
            }
            // The time is per iteration in the unit the benchmark was registered with. A ratio is
            // therefore meaningful only between two benchmarks of the same unit, as the pairs in
            // main are.
            times[run.run_name.str()] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

// Takes the averages over 1, 5 and 15 minutes, the first three fields of the Linux file. If it
// cannot be read, the strings stay empty and the result is just the two spaces.
std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return fmt::format("{} {} {}", one, five, fifteen);
}

}  // namespace

// BENCHMARK_MAIN would not pass a custom reporter. The load is printed before and after the run so
// that a busy machine shows beside the results.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::printf("load average before: %s\n", load_average().c_str());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("load average after: %s\n", load_average().c_str());
    auto& t = reporter.times;
    auto ratio = [&](const char* label, const char* numerator, const char* denominator) {
        auto n = t.find(numerator);
        auto d = t.find(denominator);
        // A benchmark left out by a filter has no entry, and its ratio is then not printed.
        if (n != t.end() && d != t.end()) {
            std::printf("%s: %.2fx\n", label, n->second / d->second);
        }
    };
    // Speeds are compared by dividing the FAISS time by the search time, so higher is better. The
    // two ratios to a plain sum put the search time on top, and there lower is better.
    ratio("speed of the one-fragment search relative to FAISS IndexFlatL2", "BM_FaissFlatInMemory",
          "BM_VectorSearchOneFragment");
    ratio("speed of the indexer-batches search relative to FAISS IndexFlatL2",
          "BM_FaissFlatInMemory", "BM_VectorSearchIndexerBatches");
    ratio("one thread: speed of the search relative to FAISS IndexFlatL2 (goal >= 3)",
          "BM_FaissFlatInMemory", "BM_VectorSearchOneThread");
    ratio("one thread: time of the search relative to a plain sum over its bytes",
          "BM_VectorSearchOneThread", "BM_MemorySumOneThread");
    ratio("in cache: speed of the widest kernel relative to FAISS's distance function",
          "BM_FaissDistanceCached", "BM_DistanceKernelCached/0");
    ratio("every core: time of the search relative to a plain sum over its bytes (goal <= 2)",
          "BM_VectorSearchOneFragment", "BM_MemorySumAllCores");
    benchmark::Shutdown();
}
