/*
 * Turns a path given as text into a canonical path inside the vault, or into a refusal, and reads
 * the file found there. The text is judged first, without touching the disk; then the file system
 * resolves links, and the outcome is compared with the resolved vault, which catches what the text
 * cannot show. The read step takes the canonical path from that check and accepts the bytes only
 * as valid UTF-8.
 */
#include "mcp/vault_path.hpp"

#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "domain/utf8.hpp"
#include "ingestion/vault/note_file.hpp"

namespace lorvane::mcp {

namespace {

namespace fs = std::filesystem;

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Empty runs between separators are dropped: `a//b\c/` gives a, b, c. The views point into `path`,
// so its text must outlive them.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = start;
        while (end < path.size() && !is_separator(path[end])) {
            ++end;
        }
        if (end > start) {
            parts.push_back(path.substr(start, end - start));
        }
        start = end + 1;
    }
    return parts;
}

// A lone "." names the folder itself and passes. ".." counts as hidden here, but the caller looks
// for it first to give it its own message.
bool is_hidden(std::string_view component) {
    return component.starts_with('.') && component != ".";
}

VaultPathCheck refused(std::string message) {
    return {std::nullopt, std::move(message)};
}

}  // namespace

VaultPathCheck resolve_vault_path(const fs::path& vault, std::string_view text) {
    const std::string_view path = domain::utf8::trim(text);
    if (path.empty()) {
        return refused("path must not be empty");
    }
    const bool drive = path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':';
    const bool unc_or_device = path.size() >= 2 && is_separator(path[0]) && is_separator(path[1]);
    // `C:\a` and `\\host\a` are refused here as absolute; `C:a` and `/a` fall to the next check.
    if ((drive && path.size() > 2 && is_separator(path[2])) || unc_or_device) {
        return refused(
            "only relative paths inside the vault are accepted (absolute paths are "
            "rejected)");
    }
    if (drive || is_separator(path[0])) {
        return refused("only relative paths inside the vault are accepted");
    }
    const std::vector<std::string_view> parts = components(path);
    for (std::string_view part : parts) {
        if (part == "..") {
            return refused("paths must not contain `..` (escaping the vault is not allowed)");
        }
    }
    const auto hidden = [&] {
        return refused(fmt::format("hidden files and folders are not readable: {}", path));
    };
    for (std::string_view part : parts) {
        if (is_hidden(part)) {
            return hidden();
        }
    }

    // Rebuilding from components makes "\" separate on POSIX too, where it is an ordinary
    // character in a file name.
    fs::path joined = vault;
    for (std::string_view part : parts) {
        joined /= fs::path(std::string(part));
    }
    std::error_code ec;
    // The vault path may itself run through links, so both sides of the comparison below must be
    // resolved.
    const fs::path root = fs::canonical(vault, ec);
    if (ec) {
        return refused(fmt::format("vault root is not accessible: {}", ec.message()));
    }
    // The system reads a name only up to its first NUL, so such a path would reach another
    // file than the one it names.
    if (path.find('\0') != std::string_view::npos) {
        return refused(fmt::format("file does not exist or is not readable: {}",
                                   std::make_error_code(std::errc::invalid_argument).message()));
    }
    // canonical() fails when the target does not exist, so this is also the existence check.
    const fs::path canonical = fs::canonical(joined, ec);
    if (ec) {
        return refused(fmt::format("file does not exist or is not readable: {}", ec.message()));
    }
    auto it = canonical.begin();
    // Compared by component, since a plain text prefix would let `/vault2/a` pass for the vault
    // `/vault`.
    for (const fs::path& part : root) {
        if (it == canonical.end() || *it != part) {
            return refused("path escapes the vault and was rejected");
        }
        ++it;
    }
    // `it` now stands at the first component below the vault, so a hidden folder above the vault
    // does no harm. A link `notes` that leads to `.private` is caught here.
    for (; it != canonical.end(); ++it) {
        if (is_hidden(it->native())) {
            return hidden();
        }
    }
    return {canonical, {}};
}

VaultFileRead read_vault_file(const fs::path& canonical) {
    ingestion::FileBytes read = ingestion::read_note_bytes(canonical, ingestion::LastLink::Refuse);
    if (!read.error.empty()) {
        return {std::nullopt, std::move(read.error)};
    }
    if (!domain::utf8::is_valid(read.bytes)) {
        return {std::nullopt, "stream did not contain valid UTF-8"};
    }
    return {VaultFile{std::move(read.bytes), read.mtime_ms}, {}};
}

}  // namespace lorvane::mcp
