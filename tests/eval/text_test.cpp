/*
 * Pins the exact text that floats, row ids and cleaned table fields are turned into, one expected
 * string per input.
 */
#include "eval/text.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace lorvane::eval {
namespace {

TEST(F32Debug, ShortestDigitsInDebugForm) {
    // Fixed notation covers 0.0001 up to just below 1e16; smaller nonzero or larger magnitudes
    // switch to an exponent, and zero keeps its sign.
    const struct {
        float value;
        const char* text;
    } cases[] = {
        {25.0f, "25.0"},
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {0.1f, "0.1"},
        {0.71f, "0.71"},
        {12.345f, "12.345"},
        {0.0001f, "0.0001"},
        {5e-5f, "5e-5"},
        {-5e-5f, "-5e-5"},
        {1.25e-7f, "1.25e-7"},
        {1e16f, "1e16"},
        {1.5e16f, "1.5e16"},
        {9.999999e15f, "9999999000000000.0"},
        {123456790.0f, "123456790.0"},
        {std::numeric_limits<float>::infinity(), "inf"},
        {-std::numeric_limits<float>::infinity(), "-inf"},
        {std::numeric_limits<float>::quiet_NaN(), "NaN"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(f32_debug(c.value), c.text) << c.text;
    }
    EXPECT_EQ(optional_f32_debug(25.0f), "Some(25.0)");
    EXPECT_EQ(optional_f32_debug(std::nullopt), "None");
}

TEST(TsvText, CleansFieldsAndNumbersRows) {
    // Each tab or line-end character becomes one space, so the closing CR LF leaves two. Row
    // numbers are padded to three digits and simply grow wider from 1000 on.
    EXPECT_EQ(clean_tsv_field("a\tb\nc\rd\r\n"), "a b c d  ");
    EXPECT_EQ(row_id('Q', 1), "Q001");
    EXPECT_EQ(row_id('L', 999), "L999");
    EXPECT_EQ(row_id('Q', 1000), "Q1000");
    EXPECT_EQ(drop_byte_order_mark("\xEF\xBB\xBFid"), "id");
    EXPECT_EQ(drop_byte_order_mark("id"), "id");
}

}  // namespace
}  // namespace lorvane::eval
