#pragma once

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "config_store/app_config.hpp"
#include "ingestion/pipeline/ingest.hpp"
#include "support/fixture_models.hpp"
#include "support/temp_dir.hpp"

namespace lorvane::engine::test {

// A configuration whose stores all live in a fresh folder, with the fixture embedding
// model, and a vault of `notes` short notes of one chunk each.
struct StoresFolder {
    lorvane::test::TempDir dir;
    config_store::AppConfig config = config_store::default_config();

    explicit StoresFolder(int notes = 0) {
        config.obsidian_vault = dir / "vault";
        config.sqlite_path = dir / "data" / "rag.sqlite";
        config.lance_path = dir / "data" / "lance";
        config.tantivy_path = dir / "data" / "tantivy";
        config.fastembed_cache_dir = lorvane::test::fixture_models_dir();
        std::filesystem::create_directories(config.obsidian_vault);
        for (int i = 0; i < notes; ++i) {
            lorvane::test::write_file(config.obsidian_vault / fmt::format("n{:02}.md", i),
                                      fmt::format("# Note {}\n\napple banana cherry {}\n", i, i));
        }
    }
};

}  // namespace lorvane::engine::test
