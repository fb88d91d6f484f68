#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The MCP server's own switches and limits, kept apart from the main configuration:
// mcp.json in the configuration folder, then the LORVANE_MCP_ environment overrides, then
// validation. Loading never fails; whatever is wrong falls back to a safe value.
//
// After a validation pass that accepts `write_dir`: it is a clean relative path (trimmed,
// no trailing separator, no empty segment); max_write_bytes is at least 1; every
// write_allow_paths entry passes the write path rules and no two are equal; http is empty
// or the canonical text of a loopback socket address. A pass that refuses `write_dir`
// leaves "_inbox_mcp" with writes off and checks nothing else.
namespace lorvane::mcp {

inline constexpr std::string_view kDefaultWriteDir = "_inbox_mcp";
inline constexpr std::uint64_t kDefaultMaxWriteBytes = 262144;

struct McpSettings {
    bool allow_write = false;
    std::string write_dir = std::string(kDefaultWriteDir);
    bool ingest_after_write = true;
    std::uint64_t max_write_bytes = kDefaultMaxWriteBytes;
    std::vector<std::string> write_allow_paths;
    std::uint64_t ask_timeout_secs = 120;        // 0: no limit
    std::uint64_t daily_token_budget = 100000;   // 0: no daily limit
    std::uint64_t weekly_token_budget = 500000;  // 0: no weekly limit
    bool read_only = false;
    bool allow_maintenance = false;
    std::string http;  // empty: stdio only
    // Where these settings live, for the texts that tell the user what to edit; set by
    // load_mcp_settings, a bare file name when built in code.
    std::filesystem::path file = "mcp.json";

    bool operator==(const McpSettings&) const = default;
};

// The settings of the configuration folder `config_dir`: defaults, then its mcp.json
// (ignored silently when missing, unreadable, not UTF-8 or not valid settings), then the
// environment overrides, then `validate_mcp_settings`.
McpSettings load_mcp_settings(const std::filesystem::path& config_dir);

// Cleans the record in place; each change it makes is logged as a warning under
// lorvane::mcp::settings.
void validate_mcp_settings(McpSettings& settings);

// The canonical "ip:port" text when `text` names a loopback socket address ("localhost"
// reads as 127.0.0.1, a missing port as 3939); no name is ever looked up.
std::optional<std::string> is_loopback_addr(std::string_view text);

// The pieces of `text` between any of the `separators` (UTF-8 characters), trimmed,
// empty pieces dropped, in order.
std::vector<std::string> split_list_value(std::string_view text,
                                          const std::vector<std::string_view>& separators);

}  // namespace lorvane::mcp
