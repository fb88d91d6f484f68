#pragma once

#include <optional>
#include <string>
#include <string_view>

// The path rules every agent write path and every configured write folder must pass. They
// follow Windows path rules on every platform ("/" and "\" both separate, a drive letter
// is a prefix), so a mcp.json moved between machines means the same everywhere.
namespace lorvane::mcp {

// The checked path, or the message that refuses it; exactly one is set.
struct WritePathCheck {
    std::optional<std::string> path;
    std::string message;
};

// Trims the text, then refuses in order: an empty text, a leading separator, an absolute
// path, a drive or device prefix (or root) among the components, a ".." component.
WritePathCheck check_relative_write_path(std::string_view text);

}  // namespace lorvane::mcp
