/*
 * Maps a hub repository to its folder in the local model cache and finds the snapshot to load from
 * it. require_snapshot builds the repository folder, reads the revision from refs/main, and checks
 * that the files asked for exist under that revision. Nothing here uses the network.
 */
#include "providers/hub/cache.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "domain/error.hpp"
#include "domain/utf8.hpp"

namespace lorvane::providers::hub {

void create_models_dir(const std::filesystem::path& models_dir) {
    std::error_code ec;
    std::filesystem::create_directories(models_dir, ec);
    // A folder that already exists sets no error, so repeated calls are harmless.
    if (ec) {
        throw domain::AppError::io(models_dir, ec);
    }
}

// "Xenova/bge-m3" becomes "models--Xenova--bge-m3"; other characters are copied as they are.
std::filesystem::path repo_folder(const std::filesystem::path& models_dir, std::string_view repo) {
    std::string name = "models--";
    for (char ch : repo) {
        if (ch == '/') {
            name += "--";
        } else {
            name += ch;
        }
    }
    return models_dir / name;
}

bool is_safe_cache_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") {
        return false;
    }
    // Refusing '/' keeps the name to a single path component. Dots inside a longer name pass, so
    // "v1.5" is accepted.
    for (char ch : name) {
        const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                        (ch >= '0' && ch <= '9') || ch == '-' || ch == '_' || ch == '.';
        if (!ok) {
            return false;
        }
    }
    return true;
}

std::optional<std::string> read_main_revision(const std::filesystem::path& repo_dir) {
    const auto ref = repo_dir / "refs" / "main";
    std::ifstream in(ref, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream content;
    content << in.rdbuf();
    // Trimming drops the line feed a ref file may end with. An empty file gives an empty name,
    // which is refused below: it throws, unlike a missing file, which gives none.
    std::string revision(domain::utf8::trim(content.str()));
    // The revision becomes a folder name; anything else could point outside the cache.
    if (!is_safe_cache_name(revision)) {
        throw domain::AppError::provider(fmt::format("{} does not name a revision", ref.string()));
    }
    return revision;
}

std::filesystem::path require_snapshot(const std::filesystem::path& models_dir,
                                       std::string_view repo, std::span<const std::string> files) {
    const auto repo_dir = repo_folder(models_dir, repo);
    auto revision = read_main_revision(repo_dir);
    if (!revision) {
        throw domain::AppError::provider(
            fmt::format("{} has no refs/main naming a snapshot", repo_dir.string()));
    }
    auto snapshot = repo_dir / "snapshots" / *revision;
    for (const auto& file : files) {
        // With an error code passed in, a path that cannot be examined gives false and is reported
        // as missing instead of throwing a filesystem error.
        std::error_code ec;
        // is_regular_file follows the snapshot's symlink to its blob, so a dangling link counts
        // as missing.
        if (!std::filesystem::is_regular_file(snapshot / file, ec)) {
            throw domain::AppError::provider(
                fmt::format("{} is missing from {}", file, snapshot.string()));
        }
    }
    return snapshot;
}

}  // namespace lorvane::providers::hub
