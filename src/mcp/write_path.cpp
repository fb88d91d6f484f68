#include "mcp/write_path.hpp"

#include "domain/utf8.hpp"

namespace lorvane::mcp {

namespace {

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool has_drive_prefix(std::string_view path) {
    return path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':';
}

WritePathCheck refused(std::string message) {
    return {std::nullopt, std::move(message)};
}

}  // namespace

WritePathCheck check_relative_write_path(std::string_view text) {
    const std::string_view path = domain::utf8::trim(text);
    if (path.empty()) {
        return refused("must not be empty");
    }
    if (is_separator(path.front())) {
        return refused("must be a relative path (cannot start with / or \\)");
    }
    if (has_drive_prefix(path)) {
        // A drive with a root is absolute; a drive alone ("C:notes") is relative to that
        // drive's current folder, which is no better.
        if (path.size() > 2 && is_separator(path[2])) {
            return refused("must be a relative path (absolute paths are rejected)");
        }
        return refused("must not contain a root or drive prefix");
    }
    // The system reads a name only up to its first NUL, so the rest would not be the path
    // that passed these checks.
    if (path.find('\0') != std::string_view::npos) {
        return refused("must not contain a NUL character");
    }
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = start;
        while (end < path.size() && !is_separator(path[end])) {
            ++end;
        }
        if (path.substr(start, end - start) == "..") {
            return refused("must not contain `..`");
        }
        start = end + 1;
    }
    return {std::string(path), {}};
}

}  // namespace lorvane::mcp
