/*
 * Checks character classes and lower-casing beyond ASCII.
 */
#include "domain/unicode.hpp"

#include <gtest/gtest.h>

namespace lorvane {
namespace {

TEST(Unicode, ClassesAndLowerCase) {
    EXPECT_TRUE(domain::unicode::is_alphabetic(U'读'));
    EXPECT_TRUE(domain::unicode::is_alphabetic(U'Ä'));
    EXPECT_FALSE(domain::unicode::is_alphabetic(U'7'));
    EXPECT_TRUE(domain::unicode::is_alphanumeric(U'7'));
    EXPECT_FALSE(domain::unicode::is_alphanumeric(U'。'));
    EXPECT_FALSE(domain::unicode::is_alphanumeric(U'-'));
    EXPECT_FALSE(domain::unicode::is_alphanumeric(U'\U0001F642'));
    // The sigma ends its word yet becomes σ, not the final form ς, so the mapping works per
    // character without looking at context.
    EXPECT_EQ(domain::unicode::to_lower("RAG/进阶 ÄΣ"), "rag/进阶 äσ");
}

}  // namespace
}  // namespace lorvane
