/*
 * Fixes the exact ids derived from paths and content, so that a change in the derivation shows up
 * as a failure. A chunk id is built from a document id, a position and a content hash, and must
 * differ when the position or the hash does.
 */
#include "domain/hash.hpp"

#include <gtest/gtest.h>

namespace lorvane {
namespace {

// The content hash of "abc" is the first 32 hex digits of its SHA-256 digest.
TEST(Identifiers, WorkedValues) {
    EXPECT_EQ(domain::content_hash_for("abc"), "ba7816bf8f01cfea414140de5dae2223");
    const std::string doc = domain::doc_id_for("abc");
    EXPECT_EQ(doc, "d_eef5836975cfbc25bfea2b889f817b24");
    const std::string hash = domain::content_hash_for("abc");
    EXPECT_EQ(domain::chunk_id_for(doc, 0, hash), "c_ad44d9c3a9bff223eaf5bab900eb0bbc");
    EXPECT_EQ(domain::chunk_id_for(doc, 1, hash), "c_f90459e1f104d9ac187d19c830e1a9eb");
}

TEST(Identifiers, EdgeCases) {
    EXPECT_EQ(domain::content_hash_for(""), "e3b0c44298fc1c149afbf4c8996fb924");
    EXPECT_NE(domain::doc_id_for("Notes/a.md"), domain::doc_id_for("notes/a.md"));
    EXPECT_NE(domain::doc_id_for("项目/a.md"), domain::doc_id_for("xiangmu/a.md"));
    const std::string doc = domain::doc_id_for("a.md");
    EXPECT_NE(domain::chunk_id_for(doc, 3, domain::content_hash_for("x")),
              domain::chunk_id_for(doc, 4, domain::content_hash_for("x")));
    EXPECT_NE(domain::chunk_id_for(doc, 3, domain::content_hash_for("x")),
              domain::chunk_id_for(doc, 3, domain::content_hash_for("y")));
    for (const std::string& id : {domain::doc_id_for(""), doc,
                                  domain::chunk_id_for(doc, 7, domain::content_hash_for(""))}) {
        // Two prefix characters and 32 hex digits make 34; the search below starts at index 2 to
        // skip the prefix.
        ASSERT_EQ(id.size(), 34u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 2), std::string::npos) << id;
    }
}

}  // namespace
}  // namespace lorvane
