#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace lorvane::config_store {

// True when `models_dir` can be listed and holds an entry named "models--" ORG "--" MODEL
// in the model hub's cache layout (the prefix and the suffix may overlap). Never fails.
bool has_local_model_cache(const std::filesystem::path& models_dir, std::string_view model);

// The folders where an installed desktop app keeps its models, in the order they are
// tried: beside the executable and in its resources folder, the user's and the system's
// shared data folders, then the install folders under LOCALAPPDATA, PROGRAMFILES and
// PROGRAMFILES(X86) when those are set.
std::vector<std::filesystem::path> model_dir_candidates();

// The first candidate that holds `model`, or none.
std::optional<std::filesystem::path> find_models_dir(std::string_view model);

}  // namespace lorvane::config_store
