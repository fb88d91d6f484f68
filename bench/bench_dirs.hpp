#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "note_generator.hpp"

namespace lorvane::bench {

// A fresh folder under the temporary folder, named after `name`.
inline std::filesystem::path make_temp_dir(const char* name) {
    std::string pattern = (std::filesystem::temp_directory_path() / name).string() + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// The models folder in LORVANE_BENCH_MODELS, or the fixture models generated under `root`.
inline std::filesystem::path models_dir(const std::filesystem::path& root) {
    if (const char* chosen = std::getenv("LORVANE_BENCH_MODELS"); chosen != nullptr && *chosen)
        return chosen;
    const std::string command = "/usr/bin/python3 '" LORVANE_SOURCE_DIR
                                "/tests/fixtures/make_models.py' '" +
                                root.string() + "'";
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("the fixture model generator failed");
    return root / "models";
}

// `count` generated notes spread over `folders` folders of `vault`, the same on every run.
inline void write_generated_vault(const std::filesystem::path& vault, int count, int folders) {
    NoteGenerator generator;
    for (int i = 0; i < count; ++i) {
        const std::filesystem::path path = vault / ("folder" + std::to_string(i % folders)) /
                                           ("note-" + std::to_string(i) + ".md");
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << generator.note();
    }
}

}  // namespace lorvane::bench
