#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <faiss/IndexIVF.h>
#include <faiss/IndexIVFPQ.h>
#include <faiss/impl/IDSelector.h>

#include "storage/vectors/fragment.hpp"
#include "storage/vectors/table.hpp"

// The approximate index of the vector table: FAISS IVF_PQ over the L2 distance. Its
// labels are a fragment id in the high 32 bits and a row in the low 32, so one index can
// cover several fragments and a search can tell which rows are deleted since.
namespace lorvane::storage::vectors {

// The training parameters chosen from the row count and the dimension.
struct AnnShape {
    std::size_t partitions = 0;
    std::size_t sub_vectors = 0;
};
AnnShape ann_shape(std::size_t rows, std::size_t dim);

// The positions (ascending, among `rows`) of `count` rows drawn evenly at random with a fixed
// seed, so that a table always trains the same index.
std::vector<std::uint64_t> training_sample(std::uint64_t rows, std::uint64_t count);

// Builds one index of a table's rows: trained on a sample, then fed every row in pieces, so
// that it holds no more of them at once than the caller passes. Throws TableError with
// FAISS's message when a step fails.
class AnnBuilder {
  public:
    AnnBuilder(std::uint64_t rows, std::size_t dim);
    // A built index read back from its file, to have rows removed and added with the
    // partitions and codebooks it was trained with. Throws VanishedFile when the file is gone.
    explicit AnnBuilder(const std::filesystem::path& file);
    ~AnnBuilder();
    AnnBuilder(const AnnBuilder&) = delete;
    AnnBuilder& operator=(const AnnBuilder&) = delete;

    // How many of the rows train the index: its k-means learn nothing more from others.
    std::uint64_t sample_size() const { return sample_size_; }
    // `sample` holds rows of the dimension, as many as sample_size().
    void train(std::span<const float> sample);
    // `vectors` holds labels.size() rows; each label is the row's fragment id in the high 32
    // bits and its row in the low 32.
    void add(std::span<const float> vectors, std::span<const faiss::Index::idx_t> labels);
    // Removes the rows whose labels `rows` selects; how many there were.
    std::uint64_t remove(const faiss::IDSelector& rows);
    std::uint64_t rows() const { return static_cast<std::uint64_t>(index_->ntotal); }
    std::string serialise() const;

  private:
    std::size_t dim_;
    AnnShape shape_;
    std::uint64_t sample_size_;
    std::unique_ptr<faiss::IndexIVFPQ> index_;
};

// The parsed index of an index file, ready for searches; throws VanishedFile when the file is
// gone. Its search tables are not precomputed: a search computes those of the few partitions
// it probes, which costs less than computing those of every partition once per process.
std::shared_ptr<const faiss::IndexIVF> load_ann_index(const std::filesystem::path& path);

struct RowRef {
    std::uint32_t fragment = 0;
    std::uint32_t row = 0;
};

// The `count` best candidates of the index among the rows of `snapshot` that are still
// live, as the index ranks them (by its approximate distance).
std::vector<RowRef> ann_candidates(const Snapshot& snapshot, std::span<const float> query,
                                   std::size_t count);

}  // namespace lorvane::storage::vectors
