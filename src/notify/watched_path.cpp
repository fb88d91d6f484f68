#include "notify/watched_path.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "domain/utf8.hpp"

namespace lorvane::notify {

namespace {

using Components = std::vector<std::string_view>;

// The components of a native path: the root "/" first when there is one, then the
// names between separators; empty names and "." are dropped, except a leading ".".
Components components(std::string_view path) {
    Components parts;
    std::size_t pos = 0;
    if (path.starts_with('/')) {
        parts.push_back(path.substr(0, 1));
        pos = 1;
    }
    while (pos <= path.size()) {
        std::size_t end = path.find('/', pos);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        const std::string_view part = path.substr(pos, end - pos);
        if (!part.empty() && (part != "." || (parts.empty() && pos == 0))) {
            parts.push_back(part);
        }
        pos = end + 1;
    }
    return parts;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        return lower(x) == lower(y);
    });
}

// The components below the vault, or none when the path is not strictly inside it.
std::optional<Components> relative_components(const std::filesystem::path& vault,
                                              const std::filesystem::path& path) {
    const Components base = components(vault.native());
    Components parts = components(path.native());
    if (parts.size() <= base.size() || !std::equal(base.begin(), base.end(), parts.begin())) {
        return std::nullopt;
    }
    parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(base.size()));
    return parts;
}

// Hidden or ignored: a component starting with "." (".." included), or equal to an
// ignored folder name as text with invalid sequences replaced.
bool has_unwatched_component(std::span<const std::string_view> parts, const WatchOptions& options) {
    for (const std::string_view part : parts) {
        if (part.starts_with('.')) {
            return true;
        }
    }
    for (const std::string_view part : parts) {
        std::string replaced;
        std::string_view text = part;
        if (!domain::utf8::is_valid(part)) {
            replaced = domain::utf8::to_valid(part);
            text = replaced;
        }
        for (const std::string& ignored : options.ignored_dirs) {
            if (ascii_iequals(text, ignored)) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

bool is_watched_path(const std::filesystem::path& vault, const std::filesystem::path& path,
                     const WatchOptions& options) {
    const std::optional<Components> parts = relative_components(vault, path);
    if (!parts || has_unwatched_component(*parts, options)) {
        return false;
    }
    // A name starting with "." has already been turned away, so a dot here has a stem
    // before it.
    const std::string_view name = parts->back();
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) {
        return false;
    }
    const std::string_view extension = name.substr(dot + 1);
    if (!domain::utf8::is_valid(extension)) {
        return false;
    }
    return std::ranges::any_of(options.extensions, [&](const std::string& wanted) {
        return ascii_iequals(extension, wanted);
    });
}

bool is_unwatched_folder(const std::filesystem::path& vault, const std::filesystem::path& folder,
                         const WatchOptions& options) {
    const std::optional<Components> parts = relative_components(vault, folder);
    return parts && has_unwatched_component(*parts, options);
}

std::string path_key(const std::filesystem::path& path) {
    std::string key;
    for (const std::string_view part : components(path.native())) {
        key.append(part);
        key.push_back('\0');
    }
    return key;
}

}  // namespace lorvane::notify
