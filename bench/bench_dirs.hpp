#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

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

}  // namespace lorvane::bench
