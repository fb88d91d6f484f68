#pragma once

#include "config_store/app_config.hpp"
#include "config_store/app_dirs.hpp"
#include "config_store/user_settings.hpp"

namespace lorvane::config_store {

// `dirs` with the data paths moved under the settings' data_dir_override when that is
// not blank.
AppDirs settings_data_paths(const UserSettings& settings, const AppDirs& dirs);

// The record built from finished desktop settings and the stored credentials, validated
// on its own. Throws the first AppError.
AppConfig config_from_settings(const UserSettings& settings, const AppDirs& dirs);

// The process's configuration: built-in defaults, then config.json when the desktop app
// finished its setup, then the environment; validated. Reads config.json, the stored
// credentials and the environment anew on every call and writes nothing. Throws the
// first AppError.
AppConfig load_config();

}  // namespace lorvane::config_store
