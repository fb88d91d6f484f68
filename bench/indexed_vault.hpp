#pragma once

#include <stdio.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>

#include "bench_dirs.hpp"
#include "config_store/app_config.hpp"
#include "engine/stores.hpp"
#include "ingestion/indexer/indexer.hpp"
#include "ingestion/pipeline/ingest.hpp"
#include "note_generator.hpp"

namespace lorvane::bench {

// A generated vault with its three stores and the models that indexed it, kept under the
// temporary folder between runs: indexing 10,000 notes takes far longer than any benchmark
// of the finished library. The folder is named after the generator's parameters, the
// version and the models folder in LORVANE_BENCH_MODELS (the fixture models otherwise), and
// appears only complete (built beside it, then renamed), so concurrent first runs never
// see half a library. Remove it to rebuild.
//   <root>/vault  <root>/data/{rag.sqlite,lance,tantivy}  <root>/models (fixture models)
class IndexedVault {
  public:
    IndexedVault(int notes, int folders)
        : root_(std::filesystem::temp_directory_path() /
                ("lorvane-bench-indexed-" + std::to_string(notes) + "x" + std::to_string(folders) +
                 "-" LORVANE_VERSION + models_key())) {
        if (std::filesystem::exists(root_ / "complete"))
            return;
        const std::filesystem::path building = make_temp_dir("lorvane-bench-indexing");
        std::error_code ignored;
        try {
            build(building, notes, folders);
        } catch (...) {
            std::filesystem::remove_all(building, ignored);
            throw;
        }
        // Another run may have finished first; its library is as good as this one.
        if (::rename(building.c_str(), root_.c_str()) != 0)
            std::filesystem::remove_all(building, ignored);
    }

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path vault() const { return root_ / "vault"; }
    std::filesystem::path data() const { return root_ / "data"; }
    std::filesystem::path models() const { return models_under(root_); }

    config_store::AppConfig config() const { return config_under(root_); }

  private:
    static const char* chosen_models() {
        const char* chosen = std::getenv("LORVANE_BENCH_MODELS");
        return chosen != nullptr && *chosen ? chosen : nullptr;
    }
    static std::string models_key() {
        const char* chosen = chosen_models();
        return chosen ? "-models" + std::to_string(std::hash<std::string>{}(chosen)) : "";
    }
    static std::filesystem::path models_under(const std::filesystem::path& root) {
        const char* chosen = chosen_models();
        return chosen ? std::filesystem::path(chosen) : root / "models";
    }

    static config_store::AppConfig config_under(const std::filesystem::path& root) {
        config_store::AppConfig config = config_store::default_config();
        config.obsidian_vault = root / "vault";
        config.sqlite_path = root / "data" / "rag.sqlite";
        config.lance_path = root / "data" / "lance";
        config.tantivy_path = root / "data" / "tantivy";
        config.fastembed_cache_dir = models_under(root);
        return config;
    }

    static void build(const std::filesystem::path& root, int notes, int folders) {
        write_generated_vault(root / "vault", notes, folders);
        models_dir(root);
        const config_store::AppConfig config = config_under(root);
        engine::Stores stores = engine::open_stores(config, engine::kCommandStores);
        ingestion::run_ingest(stores.store, config, {});
        ingestion::index_pending_chunks(stores.index_stores(), config, {});
        engine::close_stores(stores, engine::DatabaseClose::Optimize);
        std::ofstream(root / "complete") << "indexed\n";
    }

    std::filesystem::path root_;
};

}  // namespace lorvane::bench
