/*
 * Computes squared L2 distances from one query to consecutive rows with a single kernel body
 * templated on the vector type. Three thin wrappers instantiate it for 16, 8 and 4 float lanes,
 * the wider two with their own target attribute. The first distance call detects what the CPU
 * supports; the list and the chosen kernel then stay in function-local statics, whose
 * initialisation is thread-safe. Both public distance functions go through that choice.
 */
#include "storage/vectors/distance.hpp"

#include <cstring>
#include <vector>

namespace lorvane::storage::vectors {

namespace {

// GCC vector types: one body serves every width, and the compiler lowers it to the
// registers of the instruction set of the function it is inlined into.
typedef float Lanes4 __attribute__((vector_size(16)));
typedef float Lanes8 __attribute__((vector_size(32)));
typedef float Lanes16 __attribute__((vector_size(64)));

// Takes the vectors by reference: a wide vector passed by value would change the ABI.
template <class V>
[[gnu::always_inline]] inline void add_squared_difference(V& sum, const float* a, const float* b) {
    V x;
    V y;
    std::memcpy(&x, a, sizeof x);  // an unaligned load
    std::memcpy(&y, b, sizeof y);
    V d = x - y;
    sum += d * d;
}

// Forced inlining is what gives each wrapper its own code: the body has to be compiled inside the
// wrapper to use that wrapper's instruction set.
template <class V>
[[gnu::always_inline]] inline void rows_kernel(const float* query, const float* rows,
                                               std::size_t dim, std::size_t count, float* out) {
    constexpr std::size_t kLanes = sizeof(V) / sizeof(float);
    for (std::size_t r = 0; r < count; ++r, rows += dim) {
        // Four sums, so that consecutive additions do not wait for each other.
        V s0{};
        V s1{};
        V s2{};
        V s3{};
        std::size_t i = 0;
        // With 16 lanes and a dimension of 100, this loop covers 64 floats, the next one 32 and
        // the scalar loop the last 4.
        for (; i + 4 * kLanes <= dim; i += 4 * kLanes) {
            add_squared_difference(s0, query + i, rows + i);
            add_squared_difference(s1, query + i + kLanes, rows + i + kLanes);
            add_squared_difference(s2, query + i + 2 * kLanes, rows + i + 2 * kLanes);
            add_squared_difference(s3, query + i + 3 * kLanes, rows + i + 3 * kLanes);
        }
        for (; i + kLanes <= dim; i += kLanes) {
            add_squared_difference(s0, query + i, rows + i);
        }
        // Float addition is not associative, so kernels of different widths may differ in the last
        // bits for the same row.
        s0 = (s0 + s1) + (s2 + s3);
        float sum = 0;
        for (std::size_t lane = 0; lane < kLanes; ++lane) {
            sum += s0[lane];
        }
        for (; i < dim; ++i) {
            float d = query[i] - rows[i];
            sum += d * d;
        }
        out[r] = sum;
    }
}

__attribute__((target("avx512f"))) void rows_avx512(const float* query, const float* rows,
                                                    std::size_t dim, std::size_t count,
                                                    float* out) {
    rows_kernel<Lanes16>(query, rows, dim, count, out);
}

__attribute__((target("avx2,fma"))) void rows_avx2(const float* query, const float* rows,
                                                   std::size_t dim, std::size_t count, float* out) {
    rows_kernel<Lanes8>(query, rows, dim, count, out);
}

// SSE2 is part of the x86-64 baseline.
void rows_sse2(const float* query, const float* rows, std::size_t dim, std::size_t count,
               float* out) {
    rows_kernel<Lanes4>(query, rows, dim, count, out);
}

// The order is the ranking, since chosen() takes the front. The SSE2 entry is added
// unconditionally, so the list is never empty.
std::vector<DistanceKernel> detect_kernels() {
    std::vector<DistanceKernel> kernels;
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) {
        kernels.push_back({"avx512f", rows_avx512});
    }
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
        kernels.push_back({"avx2+fma", rows_avx2});
    }
    kernels.push_back({"sse2", rows_sse2});
    return kernels;
}

const std::vector<DistanceKernel>& kernels() {
    static const std::vector<DistanceKernel> detected = detect_kernels();
    return detected;
}

RowDistances chosen() {
    static const RowDistances first = kernels().front().rows;
    return first;
}

}  // namespace

std::span<const DistanceKernel> supported_distance_kernels() {
    return kernels();
}

void squared_l2_rows(const float* query, const float* rows, std::size_t dim, std::size_t count,
                     float* out) {
    chosen()(query, rows, dim, count, out);
}

// A single row makes the same kernel serve here, so the result matches what squared_l2_rows writes
// for that row.
float squared_l2(const float* a, const float* b, std::size_t dim) {
    float out = 0;
    chosen()(a, b, dim, 1, &out);
    return out;
}

}  // namespace lorvane::storage::vectors
