/*
 * Builds the process configuration in layers. load_config starts from the defaults, replaces them
 * with the result of config_from_settings once the saved settings are complete, and hands that to
 * the environment step. config_from_settings trims and copies the settings, takes its paths from
 * settings_data_paths, adds secrets from the credential store and then validates. An AppError
 * while reading a credential does not stop the build by itself: it becomes a recorded detail, a
 * warning or an empty password.
 */
#include "config_store/loader.hpp"

#include <optional>
#include <string>
#include <system_error>

#include "config_store/model_search.hpp"
#include "config_store/validate.hpp"
#include "domain/error.hpp"
#include "domain/utf8.hpp"
#include "log/logger.hpp"
#include "secret/credential.hpp"

namespace lorvane::config_store {

namespace fs = std::filesystem;

namespace {

std::string trimmed(std::string_view text) {
    return std::string(domain::utf8::trim(text));
}

// Turns blank text into nullopt, so later code can test whether a setting is present without
// trimming again: "  " gives none and " m1 " gives "m1".
std::optional<std::string> non_empty_trimmed(std::string_view text) {
    std::string t = trimmed(text);
    if (t.empty()) {
        return std::nullopt;
    }
    return t;
}

// Must run after llm_base_url and llm_model are filled in, because the failure path reads both. A
// missing or empty key leaves llm_api_key as it was.
void apply_stored_llm_key(AppConfig& config) {
    try {
        std::optional<std::string> key = secret::read_credential(secret::kLlmApiKeyTarget);
        if (key && !key->empty()) {
            config.llm_api_key = std::move(*key);
        }
    } catch (const domain::AppError& e) {
        if (config.llm_base_url && config.llm_model) {
            // The LLM client refuses to build with this message later.
            config.llm_credential_error = e.detail();
        } else {
            log::logger("lorvane::config_store")
                ->warn("ignoring unreadable LLM credential (LLM is not configured): {}", e.text());
        }
    }
}

// A missing and an unreadable password both come back empty; validate_config then refuses the
// record if the local API is on.
std::string stored_password() {
    try {
        return secret::read_credential(secret::kLocalApiPasswordTarget).value_or("");
    } catch (const domain::AppError&) {
        return {};
    }
}

}  // namespace

AppDirs settings_data_paths(const UserSettings& settings, const AppDirs& dirs) {
    const std::string override_dir = trimmed(settings.data_dir_override);
    if (override_dir.empty()) {
        return with_data_dir(dirs, dirs.data_dir);
    }
    return with_data_dir(dirs, fs::path(override_dir));
}

AppConfig config_from_settings(const UserSettings& settings, const AppDirs& dirs) {
    const AppDirs paths = settings_data_paths(settings, dirs);
    AppConfig config = default_config();
    config.obsidian_vault = fs::path(trimmed(settings.vault_path));
    config.sqlite_path = paths.sqlite_path;
    config.lance_path = paths.vector_table_dir;
    config.tantivy_path = paths.bm25_index_dir;
    config.fastembed_cache_dir = paths.models_dir;
    config.llm_base_url = non_empty_trimmed(settings.llm_base_url);
    config.llm_model = non_empty_trimmed(settings.llm_model);
    config.llm_api_style = domain::utf8::ascii_lower(domain::utf8::trim(settings.llm_api_style));
    config.llm_temperature = settings.llm_temperature;
    config.llm_fast_model = non_empty_trimmed(settings.llm_fast_model);
    apply_stored_llm_key(config);
    if (std::string model = trimmed(settings.embedding_model); !model.empty()) {
        config.embedding_model = std::move(model);
    }
    // Zero keeps the default dimension, just as a blank model name above keeps the default model.
    if (settings.embedding_dim != 0) {
        config.embedding_dim = settings.embedding_dim;
    }
    config.prefer_opinion = settings.prefer_opinion;
    config.time_decay_enabled = settings.time_decay_enabled;
    config.evidence_vector_strong_max = settings.evidence_vector_strong_max;
    config.evidence_vector_weak_max = settings.evidence_vector_weak_max;
    config.evidence_bm25_strong_min = settings.evidence_bm25_strong_min;
    config.evidence_bm25_weak_min = settings.evidence_bm25_weak_min;
    config.local_api_enabled = settings.local_api_enabled;
    config.app_port = settings.local_api_port;
    // The password is read only when the local API is on, so a disabled API never touches that
    // credential.
    if (settings.local_api_enabled) {
        config.rag_password = stored_password();
    }
    validate_config(config);
    return config;
}

AppConfig load_config() {
    const AppDirs dirs = resolve_config_dir();
    AppConfig base = default_config();
    std::error_code ec;
    // A settings file whose metadata cannot be read counts as absent.
    if (fs::exists(fs::status(dirs.config_file, ec)) && !ec) {
        const UserSettings settings = load_user_settings(dirs);
        // The file is parsed before this test, so malformed settings throw even if setup was never
        // finished. Unfinished setup or a blank vault path leaves the defaults in place.
        if (settings.onboarding_done && !domain::utf8::trim(settings.vault_path).empty()) {
            base = config_from_settings(settings, dirs);
            // The search runs only if the configured cache lacks the model; when it finds nothing,
            // the configured folder stays.
            if (!has_local_model_cache(base.fastembed_cache_dir, base.embedding_model)) {
                if (auto found = find_models_dir(base.embedding_model)) {
                    base.fastembed_cache_dir = std::move(*found);
                }
            }
        }
    }
    return env_config_from_env(std::move(base));
}

}  // namespace lorvane::config_store
