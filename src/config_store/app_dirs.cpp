/*
 * Finds the configuration directory from the environment and lays out the standard paths beneath
 * it by joining names, without touching the disk. resolve_config_dir picks the directory,
 * derive_app_dirs starts the record, and with_data_dir fills in the data paths, so the layout of
 * the data folder is defined in one place.
 */
#include "config_store/app_dirs.hpp"

#include "config_store/env.hpp"
#include "domain/error.hpp"
#include "domain/utf8.hpp"

namespace lorvane::config_store {

namespace fs = std::filesystem;

AppDirs derive_app_dirs(const fs::path& config_dir) {
    AppDirs dirs;
    dirs.config_dir = config_dir;
    dirs.config_file = config_dir / "config.json";
    return with_data_dir(std::move(dirs), config_dir / "data");
}

// Rewrites the data paths together and leaves config_dir and config_file alone, so moving the data
// does not move config.json.
AppDirs with_data_dir(AppDirs dirs, const fs::path& data_dir) {
    dirs.data_dir = data_dir;
    dirs.sqlite_path = data_dir / "rag.sqlite";
    dirs.vector_table_dir = data_dir / "lance";
    dirs.bm25_index_dir = data_dir / "tantivy";
    dirs.models_dir = data_dir / "models";
    return dirs;
}

AppDirs resolve_config_dir() {
    if (auto home = env::raw("LORVANE_HOME")) {
        const std::string_view trimmed = domain::utf8::trim(*home);
        if (!trimmed.empty()) {
            // Taken as the directory itself, with no lorvane folder appended: /srv/x puts the
            // database at /srv/x/data/rag.sqlite.
            return derive_app_dirs(fs::path(std::string(trimmed)));
        }
    }
    if (auto appdata = env::raw("APPDATA")) {
        return derive_app_dirs(fs::path(*appdata) / "lorvane");
    }
    if (auto xdg = env::raw("XDG_CONFIG_HOME"); xdg && !xdg->empty()) {
        return derive_app_dirs(fs::path(*xdg) / "lorvane");
    }
    if (auto home = env::raw("HOME"); home && !home->empty()) {
        return derive_app_dirs(fs::path(*home) / ".config" / "lorvane");
    }
    throw domain::AppError::config(
        "could not read HOME or XDG_CONFIG_HOME, so the config directory is unknown (set "
        "LORVANE_HOME to override)");
}

}  // namespace lorvane::config_store
