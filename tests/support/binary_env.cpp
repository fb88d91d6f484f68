/*
 * Builds the variables for a child process as a plain map, leaving the environment of the test
 * process untouched.
 */
#include "support/binary_env.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace lorvane::test {

std::map<std::string, std::string> binary_env(const std::filesystem::path& root,
                                              const std::filesystem::path& vault,
                                              const std::filesystem::path& data,
                                              const std::filesystem::path& models) {
    std::map<std::string, std::string> env;
    env["LORVANE_HOME"] = (root / "home").string();
    env["OBSIDIAN_VAULT"] = vault.string();
    env["SQLITE_PATH"] = (data / "rag.sqlite").string();
    env["LANCE_PATH"] = (data / "lance").string();
    env["TANTIVY_PATH"] = (data / "tantivy").string();
    env["FASTEMBED_CACHE_DIR"] = models.string();
    env["NO_COLOR"] = "1";
    // Copied only when set, since getenv() returns null otherwise and a string cannot be built
    // from null.
    for (const char* key : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
        if (const char* value = std::getenv(key)) {
            env[key] = value;
        }
    }
    // Checks `root` itself and then each parent, ending at "/", which is its own parent. A
    // relative `root` would end at the empty path and miss the folders above the working
    // directory.
    for (auto p = root; p != p.parent_path(); p = p.parent_path()) {
        EXPECT_FALSE(std::filesystem::exists(p / ".env"))
            << "a stray .env above the test folder: " << p;
    }
    return env;
}

}  // namespace lorvane::test
