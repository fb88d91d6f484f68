#include "storage/vectors/distance.hpp"

#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace lorvane::storage::vectors {
namespace {

double reference(const float* a, const float* b, std::size_t dim) {
    double sum = 0;
    for (std::size_t i = 0; i < dim; ++i) {
        double d = double(a[i]) - double(b[i]);
        sum += d * d;
    }
    return sum;
}

constexpr std::size_t kRows = 3;

// Every kernel the CPU runs, on each dimension around its lane widths, with the query and
// the rows starting off alignment. The buffers end where the data ends, so a read past the
// last float is a sanitizer error. Small integers sum exactly in any order, so those
// distances must be equal; random floats must agree within rounding.
TEST(Distance, EveryKernelAgreesWithTheReference) {
    const std::size_t dims[] = {1, 3, 4, 7, 8, 15, 16, 17, 31, 32, 33, 63, 64, 65, 384, 512, 1000};
    const std::size_t offsets[] = {0, 1, 3};
    std::mt19937 rng(7);
    std::normal_distribution<float> normal;
    std::uniform_int_distribution<int> small(-8, 8);
    ASSERT_FALSE(supported_distance_kernels().empty());
    for (const auto& kernel : supported_distance_kernels()) {
        for (bool integral : {true, false}) {
            for (auto dim : dims) {
                for (auto offset : offsets) {
                    auto draw = [&] { return integral ? float(small(rng)) : normal(rng); };
                    std::vector<float> query(offset + dim);
                    std::vector<float> rows(offset + kRows * dim);
                    for (auto& x : query) {
                        x = draw();
                    }
                    for (auto& x : rows) {
                        x = draw();
                    }
                    std::vector<float> out(kRows, -1.0f);
                    kernel.rows(query.data() + offset, rows.data() + offset, dim, kRows,
                                out.data());
                    for (std::size_t r = 0; r < kRows; ++r) {
                        double want =
                            reference(query.data() + offset, rows.data() + offset + r * dim, dim);
                        if (integral) {
                            EXPECT_EQ(out[r], float(want)) << kernel.name << " dim " << dim
                                                           << " offset " << offset << " row " << r;
                        } else {
                            EXPECT_NEAR(out[r], want, 1e-5 * want + 1e-6)
                                << kernel.name << " dim " << dim << " offset " << offset << " row "
                                << r;
                        }
                    }
                }
            }
        }
    }
}

TEST(Distance, DispatchedFunctionsUseTheWidestKernel) {
    std::vector<float> a = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
    std::vector<float> b(a.rbegin(), a.rend());
    float expected = 0;
    supported_distance_kernels().front().rows(a.data(), b.data(), a.size(), 1, &expected);
    EXPECT_EQ(squared_l2(a.data(), b.data(), a.size()), expected);
    EXPECT_EQ(expected, float(reference(a.data(), b.data(), a.size())));

    // Zero rows write nothing; a dimension of zero is a distance of zero.
    float untouched = -1;
    squared_l2_rows(a.data(), b.data(), a.size(), 0, &untouched);
    EXPECT_EQ(untouched, -1);
    EXPECT_EQ(squared_l2(a.data(), b.data(), 0), 0);
}

}  // namespace
}  // namespace lorvane::storage::vectors
