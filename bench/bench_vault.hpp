/*
 * Writes a large set of generated notes to a temporary folder and hands out a config that points
 * at it. bench_vault() builds the set on first use and returns the same read-only object
 * afterwards, so callers share one vault. The texts also stay in memory, in file order, with their
 * total size. The destructor removes the folder, which is why copying is forbidden.
 */
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config_store/app_config.hpp"
#include "note_generator.hpp"

namespace lorvane::bench {

inline constexpr int kVaultNotes = 10'000;

// A generated vault of 10,000 notes in 100 folders, written once per process and removed
// at exit.
struct BenchVault {
    std::filesystem::path root;
    std::vector<std::string> notes;
    std::int64_t bytes = 0;

    BenchVault() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "lorvane-bench-vault-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        NoteGenerator generator;
        for (int i = 0; i < kVaultNotes; ++i) {
            notes.push_back(generator.note());
            bytes += static_cast<std::int64_t>(notes.back().size());
            // Notes are dealt round the folders: note 1234 goes to folder34/note-1234.md, giving
            // 100 notes in each.
            const std::filesystem::path path = vault() / ("folder" + std::to_string(i % 100)) /
                                               ("note-" + std::to_string(i) + ".md");
            std::filesystem::create_directories(path.parent_path());
            // The temporary stream closes at the end of the statement, so each file is flushed
            // before the next begins.
            std::ofstream(path, std::ios::binary) << notes.back();
        }
    }
    ~BenchVault() { std::filesystem::remove_all(root); }
    BenchVault(const BenchVault&) = delete;
    BenchVault& operator=(const BenchVault&) = delete;

    std::filesystem::path vault() const { return root / "vault"; }

    // Starts from the defaults and sets only the vault and database paths; the caller chooses and
    // owns the database file.
    config_store::AppConfig config(const std::filesystem::path& sqlite) const {
        config_store::AppConfig config = config_store::default_config();
        config.obsidian_vault = vault();
        config.sqlite_path = sqlite;
        return config;
    }
};

inline const BenchVault& bench_vault() {
    static const BenchVault vault;
    return vault;
}

}  // namespace lorvane::bench
