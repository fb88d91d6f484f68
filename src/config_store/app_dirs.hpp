#pragma once

#include <filesystem>

namespace lorvane::config_store {

// The configuration directory and the standard paths beneath it.
struct AppDirs {
    std::filesystem::path config_dir;
    std::filesystem::path config_file;
    std::filesystem::path data_dir;
    std::filesystem::path sqlite_path;
    std::filesystem::path vector_table_dir;
    std::filesystem::path bm25_index_dir;
    std::filesystem::path models_dir;
};

AppDirs derive_app_dirs(const std::filesystem::path& config_dir);

// The same paths with the data folder moved to `data_dir`.
AppDirs with_data_dir(AppDirs dirs, const std::filesystem::path& data_dir);

// LORVANE_HOME (trimmed) when set and not blank; else APPDATA/lorvane when APPDATA is set;
// else $XDG_CONFIG_HOME/lorvane, else ~/.config/lorvane. Throws AppError Config when none
// of these is available. Creates nothing.
AppDirs resolve_config_dir();

}  // namespace lorvane::config_store
