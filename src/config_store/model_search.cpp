/*
 * Finds a model already on disk by matching entry names, without opening what lies inside them.
 * find_models_dir walks the list from model_dir_candidates and returns the first folder that
 * passes has_local_model_cache, so the list's order sets the priority. Candidates are listed
 * without checking that they exist; the lookup treats a missing folder as one without the model.
 */
#include "config_store/model_search.hpp"

#include <string>
#include <system_error>

#include "config_store/env.hpp"
#include "domain/utf8.hpp"

namespace lorvane::config_store {

namespace fs = std::filesystem;

bool has_local_model_cache(const fs::path& models_dir, std::string_view model) {
    // The leading "--" makes the whole model name count: for "small", "models--org--small" matches
    // and "models--org--very-small" does not.
    const std::string suffix = "--" + std::string(model);
    std::error_code ec;
    fs::directory_iterator it(models_dir, ec);
    if (ec) {
        return false;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            return false;
        }
        const std::string name = it->path().filename().string();
        if (name.size() >= 8 && name.starts_with("models--") && name.ends_with(suffix)) {
            return true;
        }
    }
    return false;
}

std::vector<fs::path> model_dir_candidates() {
    std::vector<fs::path> out;
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && exe.has_parent_path()) {
        out.push_back(exe.parent_path() / "models");
        out.push_back(exe.parent_path() / "resources" / "models");
    }
    // An empty XDG_DATA_HOME counts as unset and falls through to HOME.
    if (auto data = env::raw("XDG_DATA_HOME"); data && !data->empty()) {
        out.push_back(fs::path(*data) / "lorvane" / "models");
    } else if (auto home = env::raw("HOME"); home && !home->empty()) {
        out.push_back(fs::path(*home) / ".local" / "share" / "lorvane" / "models");
    }
    out.emplace_back("/usr/local/share/lorvane/models");
    out.emplace_back("/usr/share/lorvane/models");
    for (const char* key : {"LOCALAPPDATA", "PROGRAMFILES", "PROGRAMFILES(X86)"}) {
        auto base = env::raw(key);
        // A blank value is skipped, since joining onto an empty one would give a path relative to
        // the working directory.
        if (!base || domain::utf8::trim(*base).empty()) {
            continue;
        }
        const fs::path v(*base);
        out.push_back(v / "Programs" / "Lorvane" / "resources" / "models");
        out.push_back(v / "Programs" / "Lorvane" / "models");
        out.push_back(v / "Lorvane" / "resources" / "models");
        out.push_back(v / "Lorvane" / "models");
    }
    return out;
}

std::optional<fs::path> find_models_dir(std::string_view model) {
    for (fs::path& candidate : model_dir_candidates()) {
        if (has_local_model_cache(candidate, model)) {
            return std::move(candidate);
        }
    }
    return std::nullopt;
}

}  // namespace lorvane::config_store
