#pragma once

#include <ostream>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config_store/app_config.hpp"
#include "config_store/app_dirs.hpp"

// What `paths` prints: where the vault, its inbox folders, the agent write folder, the
// stores and the settings live.
namespace lorvane::report {

// The eleven paths as texts, keys in byte order. Paths are joined, never resolved or
// checked; a text that is not UTF-8 gets U+FFFD in its place.
nlohmann::json paths_object(const config_store::AppConfig& config,
                            const config_store::AppDirs& dirs, std::string_view write_dir);

// The five value lines, an empty line and the pointer to the JSON form.
void print_paths_text(std::ostream& out, const nlohmann::json& paths);

}  // namespace lorvane::report
