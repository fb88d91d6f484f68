#include "storage/vectors/ann_index.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <random>

#include <faiss/Clustering.h>
#include <faiss/IndexFlat.h>
#include <faiss/IndexIVFPQ.h>
#include <faiss/impl/FaissException.h>
#include <faiss/impl/IDSelector.h>
#include <faiss/impl/io.h>
#include <faiss/index_io.h>
#include <fmt/format.h>
#include <omp.h>

#include "log/filter.hpp"
#include "log/logger.hpp"
#include "storage/vectors/file_io.hpp"
#include "storage/vectors/vector_store.hpp"

namespace lorvane::storage::vectors {

namespace {

constexpr std::size_t kCodeBits = 8;
constexpr std::size_t kProbes = 20;
// FAISS's own threshold for a useful k-means: fewer points per centroid than this give
// poor centroids, which it reports on stderr; we report it through our logger instead.
constexpr std::size_t kMinPointsPerCentroid = 39;

// Training points per centroid, from FAISS's own range (it takes at most 256 and warns
// below 39). At 64 the partitions give the recall that all rows gave at a fraction of the
// time, and the sub-vectors, of few dimensions, train as well as at 256.
constexpr std::size_t kPartitionPointsPerCentroid = 64;
constexpr std::size_t kPqPointsPerCentroid = 64;
constexpr std::uint64_t kSampleSeed = 0x6c6f7276616e65;  // any fixed value

// Rows per block of a search and of an encoding on the OpenMP team. Fixed, so that the
// results do not depend on the number of threads. A search block is one matrix product
// large enough to be worth a thread; an encoding block keeps its sub-vector distance
// tables (256 floats per sub-vector and row) to a few megabytes per thread.
constexpr faiss::Index::idx_t kSearchBlockRows = 1024;
constexpr faiss::Index::idx_t kEncodeBlockRows = 256;
// FAISS's k-means runs many short parallel regions of its own; with a team as large as the
// machine their barriers stall whenever other work holds some cores, and a small table
// trains slower than on one thread. The blocks below are coarse enough for a larger team.
constexpr int kFaissThreads = 4;
constexpr int kBlockThreads = 8;

// The team sizes of one build step, within the process's own limit.
class TrainingThreads {
  public:
    TrainingThreads() : saved_(omp_get_max_threads()), blocks_(std::min(saved_, kBlockThreads)) {
        omp_set_num_threads(std::min(saved_, kFaissThreads));
    }
    ~TrainingThreads() { omp_set_num_threads(saved_); }
    TrainingThreads(const TrainingThreads&) = delete;
    TrainingThreads& operator=(const TrainingThreads&) = delete;

    int blocks() const { return blocks_; }

  private:
    int saved_;
    int blocks_;
};

// Runs `body(first, count)` for each block of `n` rows on the OpenMP team; the first
// exception of a block is thrown once all have ended (none may leave a parallel region).
template <class F>
void for_each_block(faiss::Index::idx_t n, faiss::Index::idx_t block_rows, int threads, F&& body) {
    faiss::Index::idx_t blocks = (n + block_rows - 1) / block_rows;
    std::vector<std::exception_ptr> errors(static_cast<std::size_t>(blocks));
    int team = static_cast<int>(std::min<faiss::Index::idx_t>(threads, blocks));
#pragma omp parallel for schedule(dynamic, 1) num_threads(team) if (team > 1)
    for (faiss::Index::idx_t b = 0; b < blocks; ++b) {
        try {
            auto first = b * block_rows;
            body(first, std::min(block_rows, n - first));
        } catch (...) {
            errors[static_cast<std::size_t>(b)] = std::current_exception();
        }
    }
    for (const auto& error : errors) {
        if (error) {
            std::rethrow_exception(error);
        }
    }
}

// The partitions' k-means assignment index. FAISS leaves the matrix product of a flat
// search to BLAS, which runs on one thread in this process, so the k-means would use one
// core; this index searches its queries block by block on the OpenMP team instead.
class BlockedFlatL2 final : public faiss::IndexFlatL2 {
  public:
    BlockedFlatL2(idx_t dim, int threads) : faiss::IndexFlatL2(dim), threads_(threads) {}

    void search(idx_t n, const float* x, idx_t k, float* distances, idx_t* labels,
                const faiss::SearchParameters* params = nullptr) const override {
        for_each_block(n, kSearchBlockRows, threads_, [&](idx_t first, idx_t count) {
            faiss::IndexFlatL2::search(count, x + first * d, k, distances + first * k,
                                       labels + first * k, params);
        });
    }

  private:
    int threads_;
};

void warn_small_training_set(std::size_t points, std::size_t centroids) {
    if (points < centroids * kMinPointsPerCentroid) {
        log::logger(std::string(log::kClusteringTarget))
            ->warn(
                "clustering {} points to {} centroids: please provide at least {} training points",
                points, centroids, centroids * kMinPointsPerCentroid);
    }
}

// Accepts the labels of live rows of the fragments this snapshot still holds.
class LiveRows : public faiss::IDSelector {
  public:
    explicit LiveRows(const Snapshot& snapshot) : snapshot_(snapshot) {}

    bool is_member(idx_t label) const override {
        auto fragment = static_cast<std::uint32_t>(static_cast<std::uint64_t>(label) >> 32);
        auto row = static_cast<std::uint32_t>(label);
        if (last_ == nullptr || last_->reader.fragment() != fragment) {
            last_ = snapshot_.find(fragment);
        }
        return last_ != nullptr && row < last_->reader.rows() && !last_->is_deleted(row);
    }

  private:
    const Snapshot& snapshot_;
    mutable const SnapshotFragment* last_ = nullptr;
};

std::unique_ptr<faiss::IndexIVF> read_ann_file(const std::filesystem::path& path, int io_flags) {
    std::string bytes = read_whole_file(path);
    try {
        faiss::VectorIOReader reader;
        reader.data.assign(bytes.begin(), bytes.end());
        bytes = {};
        std::unique_ptr<faiss::Index> any(faiss::read_index(&reader, io_flags));
        std::unique_ptr<faiss::IndexIVF> index(dynamic_cast<faiss::IndexIVF*>(any.get()));
        if (!index) {
            throw TableError(fmt::format("{} is not an IVF index", path.string()));
        }
        any.release();
        return index;
    } catch (const faiss::FaissException& e) {
        throw TableError(fmt::format("cannot read {}: {}", path.string(), e.what()));
    }
}

}  // namespace

// Index files are never changed once written, so a parsed index can serve every search
// of the same file. The key also holds the file's identity, so a table rebuilt in the same
// folder never meets an index of the old one.
std::shared_ptr<const faiss::IndexIVF> load_ann_index(const std::filesystem::path& path) {
    struct Entry {
        std::string key;
        std::shared_ptr<const faiss::IndexIVF> index;
    };
    static std::mutex mutex;
    static std::deque<Entry> recent;  // most recent first
    constexpr std::size_t kKept = 4;

    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        throw_errno(path, "cannot open");
    }
    auto key = fmt::format("{}|{}|{}|{}|{}", path.string(), st.st_dev, st.st_ino, st.st_size,
                           st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec);
    {
        std::lock_guard lock(mutex);
        for (auto it = recent.begin(); it != recent.end(); ++it) {
            if (it->key == key) {
                auto index = it->index;
                recent.erase(it);
                recent.push_front({key, index});
                return index;
            }
        }
    }
    std::shared_ptr<const faiss::IndexIVF> index =
        read_ann_file(path, faiss::IO_FLAG_SKIP_PRECOMPUTE_TABLE);
    std::lock_guard lock(mutex);
    recent.push_front({key, index});
    if (recent.size() > kKept) {
        recent.pop_back();
    }
    return index;
}

AnnShape ann_shape(std::size_t rows, std::size_t dim) {
    AnnShape shape;
    shape.partitions = std::max<std::size_t>(1, static_cast<std::size_t>(std::sqrt(double(rows))));
    // Sub-vectors of 16 dimensions where the dimension allows, else of 8, else the finest
    // split that still divides it.
    if (dim % 16 == 0) {
        shape.sub_vectors = dim / 16;
    } else if (dim % 8 == 0) {
        shape.sub_vectors = dim / 8;
    } else {
        shape.sub_vectors = 1;
        for (std::size_t m = dim / 8; m > 1; --m) {
            if (dim % m == 0) {
                shape.sub_vectors = m;
                break;
            }
        }
    }
    return shape;
}

std::vector<std::uint64_t> training_sample(std::uint64_t rows, std::uint64_t count) {
    count = std::min(count, rows);
    std::vector<std::uint64_t> sample;
    sample.reserve(count);
    // Selection sampling: each row is taken with the chance of the places left over the rows
    // left, which gives every set of `count` rows the same chance, in one ascending pass.
    // The generator's raw output is the same in every standard library; its distributions
    // are not.
    std::mt19937_64 random(kSampleSeed);
    for (std::uint64_t row = 0; row < rows && sample.size() < count; ++row) {
        if (random() % (rows - row) < count - sample.size()) {
            sample.push_back(row);
        }
    }
    return sample;
}

namespace {

template <class F>
auto faiss_step(F&& body) {
    try {
        return body();
    } catch (const faiss::FaissException& e) {
        throw TableError(e.what());
    } catch (const std::bad_alloc&) {
        throw TableError("out of memory while building the IVF_PQ index");
    }
}

}  // namespace

AnnBuilder::AnnBuilder(std::uint64_t rows, std::size_t dim)
    : dim_(dim), shape_(ann_shape(rows, dim)) {
    sample_size_ = std::min<std::uint64_t>(
        rows, std::max(shape_.partitions * kPartitionPointsPerCentroid,
                       (std::size_t{1} << kCodeBits) * kPqPointsPerCentroid));
    faiss_step([&] {
        auto quantizer = std::make_unique<faiss::IndexFlatL2>(dim);
        index_ = std::make_unique<faiss::IndexIVFPQ>(quantizer.get(), dim, shape_.partitions,
                                                     shape_.sub_vectors, kCodeBits);
        index_->own_fields = true;
        quantizer.release();
    });
    // FAISS would print its small-sample warning itself; it goes through our log.
    index_->cp.min_points_per_centroid = 1;
    index_->pq.cp.min_points_per_centroid = 1;
    // The sample is already drawn; FAISS is to take all of it for the partitions.
    index_->cp.max_points_per_centroid =
        static_cast<int>((sample_size_ + shape_.partitions - 1) / shape_.partitions);
}

AnnBuilder::AnnBuilder(const std::filesystem::path& file) : sample_size_(0) {
    std::unique_ptr<faiss::IndexIVF> any =
        read_ann_file(file, faiss::IO_FLAG_SKIP_PRECOMPUTE_TABLE);
    index_.reset(dynamic_cast<faiss::IndexIVFPQ*>(any.get()));
    if (!index_) {
        throw TableError(fmt::format("{} is not an IVF_PQ index", file.string()));
    }
    any.release();
    dim_ = static_cast<std::size_t>(index_->d);
    shape_ = {index_->nlist, index_->pq.M};
}

AnnBuilder::~AnnBuilder() = default;

// FAISS's own training of an IVF_PQ index, with its two k-means spread over the team: the
// partitions' by blocks of points, the sub-vectors' one sub-vector per thread (each is small,
// and FAISS trains them one after the other).
void AnnBuilder::train(std::span<const float> sample) {
    auto n = sample.size() / dim_;
    auto& pq = index_->pq;
    warn_small_training_set(n, shape_.partitions);
    warn_small_training_set(n, pq.ksub);
    faiss_step([&] {
        TrainingThreads threads;
        BlockedFlatL2 assign(static_cast<faiss::Index::idx_t>(dim_), threads.blocks());
        index_->clustering_index = &assign;
        try {
            index_->train_q1(n, sample.data(), false, faiss::METRIC_L2);
        } catch (...) {
            index_->clustering_index = nullptr;
            throw;
        }
        index_->clustering_index = nullptr;

        // The sub-vectors train on the residuals of an evenly spaced share of the sample,
        // which is itself spread evenly over the table.
        auto m = std::min<std::size_t>(n, pq.ksub * kPqPointsPerCentroid);
        std::vector<float> points(m * dim_);
        for (std::size_t i = 0; i < m; ++i) {
            std::copy_n(sample.data() + (i * n / m) * dim_, dim_, points.data() + i * dim_);
        }
        auto count = static_cast<faiss::Index::idx_t>(m);
        std::vector<faiss::Index::idx_t> lists(m);
        std::vector<float> ignored(m);
        for_each_block(count, kSearchBlockRows, threads.blocks(),
                       [&](faiss::Index::idx_t first, faiss::Index::idx_t rows) {
                           index_->quantizer->search(rows, points.data() + first * dim_, 1,
                                                     ignored.data() + first, lists.data() + first);
                       });
        std::vector<float> residuals(m * dim_);
        index_->quantizer->compute_residual_n(count, points.data(), residuals.data(), lists.data());
        points = {};

        for_each_block(static_cast<faiss::Index::idx_t>(pq.M), 1, threads.blocks(),
                       [&](faiss::Index::idx_t sub, faiss::Index::idx_t) {
                           std::vector<float> slice(m * pq.dsub);
                           for (std::size_t i = 0; i < m; ++i) {
                               std::copy_n(residuals.data() + i * dim_ + sub * pq.dsub, pq.dsub,
                                           slice.data() + i * pq.dsub);
                           }
                           faiss::Clustering clustering(static_cast<int>(pq.dsub),
                                                        static_cast<int>(pq.ksub), pq.cp);
                           faiss::IndexFlatL2 flat(static_cast<faiss::Index::idx_t>(pq.dsub));
                           clustering.train(count, slice.data(), flat);
                           pq.set_params(clustering.centroids.data(), static_cast<int>(sub));
                       });
        // No search tables: nothing searches this index before it is read back.
        index_->is_trained = true;
    });
}

// Each block is encoded on its own thread (the coarse assignment and the sub-vector codes
// are matrix products too); only appending the codes to the lists is serial.
void AnnBuilder::add(std::span<const float> vectors, std::span<const faiss::Index::idx_t> labels) {
    faiss_step([&] {
        TrainingThreads threads;
        auto n = static_cast<faiss::Index::idx_t>(labels.size());
        auto code_size = index_->sa_code_size();
        std::vector<std::uint8_t> codes(labels.size() * code_size);
        for_each_block(n, kEncodeBlockRows, threads.blocks(),
                       [&](faiss::Index::idx_t first, faiss::Index::idx_t count) {
                           index_->sa_encode(
                               count, vectors.data() + first * dim_,
                               codes.data() + static_cast<std::size_t>(first) * code_size);
                       });
        index_->add_sa_codes(n, codes.data(), labels.data());
    });
}

std::uint64_t AnnBuilder::remove(const faiss::IDSelector& rows) {
    return faiss_step([&] { return static_cast<std::uint64_t>(index_->remove_ids(rows)); });
}

std::string AnnBuilder::serialise() const {
    return faiss_step([&] {
        faiss::VectorIOWriter writer;
        faiss::write_index(index_.get(), &writer);
        return std::string(reinterpret_cast<const char*>(writer.data.data()), writer.data.size());
    });
}

std::vector<RowRef> ann_candidates(const Snapshot& snapshot, std::span<const float> query,
                                   std::size_t count) {
    const auto* ivf = snapshot.ann();
    if (static_cast<std::size_t>(ivf->d) != query.size()) {
        throw TableError(fmt::format("{} is not an index of this table",
                                     (snapshot.dir() / snapshot.manifest().ann->file).string()));
    }
    // The index proposes no more candidates than it holds, whatever the caller asks for.
    count = std::min(count, static_cast<std::size_t>(ivf->ntotal));
    if (count == 0) {
        return {};
    }
    LiveRows live(snapshot);
    faiss::SearchParametersIVF params;
    params.nprobe = std::min(kProbes, ivf->nlist);
    params.sel = &live;
    std::vector<float> distances(count);
    std::vector<faiss::Index::idx_t> labels(count);
    ivf->search(1, query.data(), static_cast<faiss::Index::idx_t>(count), distances.data(),
                labels.data(), &params);
    std::vector<RowRef> out;
    for (auto label : labels) {
        if (label >= 0) {
            auto bits = static_cast<std::uint64_t>(label);
            out.push_back(
                {static_cast<std::uint32_t>(bits >> 32), static_cast<std::uint32_t>(bits)});
        }
    }
    return out;
}

}  // namespace lorvane::storage::vectors
