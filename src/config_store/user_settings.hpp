#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "config_store/app_config.hpp"
#include "config_store/app_dirs.hpp"

namespace lorvane::config_store {

// The desktop app's settings file, config.json. Fields missing from the file keep these
// defaults; the evidence and embedding defaults are the configuration record's own.
struct UserSettings {
    std::string vault_path;
    std::string llm_base_url;
    std::string llm_model;
    std::string llm_api_style = "openai";
    float llm_temperature = 0.2f;
    std::string llm_fast_model;
    bool prefer_opinion = true;
    bool time_decay_enabled = true;
    bool local_api_enabled = false;
    std::uint16_t local_api_port = 8000;
    bool onboarding_done = false;
    bool auto_ingest = true;
    bool auto_handle_inbox = true;
    std::string global_shortcut = "Ctrl+Shift+Space";
    float evidence_vector_strong_max = AppConfig{}.evidence_vector_strong_max;
    float evidence_vector_weak_max = AppConfig{}.evidence_vector_weak_max;
    float evidence_bm25_strong_min = AppConfig{}.evidence_bm25_strong_min;
    float evidence_bm25_weak_min = AppConfig{}.evidence_bm25_weak_min;
    std::string data_dir_override;
    std::string embedding_model = AppConfig{}.embedding_model;
    std::uint64_t embedding_dim = AppConfig{}.embedding_dim;
};

// Parses the text of the settings file `file` (a leading byte-order mark is dropped).
// Unknown keys are ignored; a duplicate key, a null, a wrong type or an out-of-range value
// throws AppError Config "could not parse FILE: REASON (...)", the reason naming the
// problem with its line and column.
UserSettings parse_user_settings(std::string_view json, const std::filesystem::path& file);

// Reads `dirs.config_file`: the defaults when it does not exist, AppError Io when it
// cannot be read, AppError Config "could not parse ..." when it is not valid settings.
UserSettings load_user_settings(const AppDirs& dirs);

}  // namespace lorvane::config_store
