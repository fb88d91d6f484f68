#pragma once

#include <cstddef>
#include <span>
#include <string_view>

// The squared L2 distance of the vector table's scans. The build targets the x86-64
// baseline, so the kernel is compiled once per instruction set and the widest one the CPU
// runs is picked on first use; every kernel reads unaligned rows of any dimension.
namespace lorvane::storage::vectors {

// out[i] is the squared L2 distance of `query` to the i-th of `count` rows of `dim` floats
// stored one after another from `rows`.
using RowDistances = void (*)(const float* query, const float* rows, std::size_t dim,
                              std::size_t count, float* out);

struct DistanceKernel {
    std::string_view name;
    RowDistances rows;
};

// The kernels this CPU runs, widest first; the scans use the first.
std::span<const DistanceKernel> supported_distance_kernels();

void squared_l2_rows(const float* query, const float* rows, std::size_t dim, std::size_t count,
                     float* out);

float squared_l2(const float* a, const float* b, std::size_t dim);

}  // namespace lorvane::storage::vectors
