#pragma once

#include <filesystem>

namespace lorvane::test {

// The converter's fixture documents written by tests/fixtures/documents/make_documents.py
// (its docstring lists them), generated on first use. Treat the folder as read-only.
const std::filesystem::path& fixture_documents_dir();

}  // namespace lorvane::test
