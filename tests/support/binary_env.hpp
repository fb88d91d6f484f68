#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace lorvane::test {

// The environment for running the built binary on a library under `root`: every path set
// explicitly (configuration folder, vault, stores, models), colours off and the
// sanitizers' options passed on, so neither a stray .env nor the default ./data paths can
// reach the test. Also fails the test when a .env lies above `root`.
std::map<std::string, std::string> binary_env(const std::filesystem::path& root,
                                              const std::filesystem::path& vault,
                                              const std::filesystem::path& data,
                                              const std::filesystem::path& models);

}  // namespace lorvane::test
