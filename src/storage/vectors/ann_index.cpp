#include "storage/vectors/ann_index.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <memory>
#include <mutex>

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

constexpr int kPqPointsPerCentroid = 64;
// FAISS's k-means runs many short parallel regions; with a team as large as the machine
// their barriers stall whenever other work holds some cores, and a build takes longer
// than on one thread. A small team keeps most of the gain without the stalls.
constexpr int kTrainingThreads = 4;

class TrainingThreads {
  public:
    TrainingThreads() : saved_(omp_get_max_threads()) {
        omp_set_num_threads(std::min(saved_, kTrainingThreads));
    }
    ~TrainingThreads() { omp_set_num_threads(saved_); }
    TrainingThreads(const TrainingThreads&) = delete;
    TrainingThreads& operator=(const TrainingThreads&) = delete;

  private:
    int saved_;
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
    std::string bytes = read_whole_file(path);
    std::shared_ptr<faiss::IndexIVF> index;
    try {
        faiss::VectorIOReader reader;
        reader.data.assign(bytes.begin(), bytes.end());
        std::unique_ptr<faiss::Index> any(faiss::read_index(&reader));
        index.reset(dynamic_cast<faiss::IndexIVF*>(any.get()));
        if (!index) {
            throw TableError(fmt::format("{} is not an IVF index", path.string()));
        }
        any.release();
    } catch (const faiss::FaissException& e) {
        throw TableError(fmt::format("cannot read {}: {}", path.string(), e.what()));
    }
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

std::string build_ann_index(const FragmentReader& fragment, std::size_t dim) {
    auto n = fragment.rows();
    std::vector<faiss::Index::idx_t> labels(n);
    for (std::size_t row = 0; row < n; ++row) {
        labels[row] =
            static_cast<faiss::Index::idx_t>((std::uint64_t{fragment.fragment()} << 32) | row);
    }
    auto shape = ann_shape(n, dim);
    try {
        auto quantizer = std::make_unique<faiss::IndexFlatL2>(dim);
        faiss::IndexIVFPQ index(quantizer.get(), dim, shape.partitions, shape.sub_vectors,
                                kCodeBits);
        index.own_fields = true;
        quantizer.release();
        // FAISS would print its small-sample warning itself; it goes through our log.
        index.cp.min_points_per_centroid = 1;
        index.pq.cp.min_points_per_centroid = 1;
        // The sub-vectors have few dimensions; 64 points per centroid train them as well as
        // FAISS's 256 at a quarter of the time, which is most of the build.
        index.pq.cp.max_points_per_centroid = kPqPointsPerCentroid;
        TrainingThreads threads;
        warn_small_training_set(n, shape.partitions);
        warn_small_training_set(n, std::size_t{1} << kCodeBits);
        auto count = static_cast<faiss::Index::idx_t>(n);
        index.train(count, fragment.vectors());
        index.add_with_ids(count, fragment.vectors(), labels.data());
        faiss::VectorIOWriter writer;
        faiss::write_index(&index, &writer);
        return std::string(reinterpret_cast<const char*>(writer.data.data()), writer.data.size());
    } catch (const faiss::FaissException& e) {
        throw TableError(e.what());
    } catch (const std::bad_alloc&) {
        throw TableError("out of memory while training the IVF_PQ index");
    }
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
