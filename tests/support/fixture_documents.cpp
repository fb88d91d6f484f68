/*
 * Generates the documents on the first call and keeps the path in a static; if generation throws,
 * the next call tries again.
 */
#include "support/fixture_documents.hpp"

#include "support/generated_fixture.hpp"

namespace lorvane::test {

const std::filesystem::path& fixture_documents_dir() {
    static const std::filesystem::path path =
        generated_fixture(std::filesystem::path(LORVANE_FIXTURES_DIR) / "documents",
                          "make_documents.py", "lorvane-fixture-documents-");
    return path;
}

}  // namespace lorvane::test
