#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <faiss/IndexIVF.h>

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

// Trains an index over every row of `fragment` and returns it serialised. Throws
// TableError with FAISS's message when training fails.
std::string build_ann_index(const FragmentReader& fragment, std::size_t dim);

// The parsed index of an index file; throws VanishedFile when the file is gone.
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
