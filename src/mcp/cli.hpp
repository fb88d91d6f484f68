#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mcp/settings.hpp"

// The `mcp` command: the process becomes an MCP server for one agent. It loads its own
// configuration and settings, applies --read-only and --http, builds the server state,
// announces itself on stderr and serves until its transport ends. Only replies reach
// stdout.
namespace lorvane::mcp {

// The text of the --http option in `args` (argument 0 included), first occurrence: after
// "--http", the next argument unchanged, or "127.0.0.1:3939" when there is none or it
// begins with "--"; after "--http=", the rest (possibly empty). None without the option.
std::optional<std::string> parse_http_flag(std::span<const std::string> args);

// --read-only sets read_only; an --http text must be a loopback address and becomes
// `http`; then the settings are validated again. Returns the refusal, or none.
std::optional<std::string> check_mcp_http_flag(McpSettings& settings, bool read_only_flag,
                                               const std::optional<std::string>& http_flag);

// The banner's mode summary: database, note writes, maintenance and the HTTP address.
std::string describe_mcp_mode(const McpSettings& settings);

// The value of `variable` when it is set, valid UTF-8 and not blank (used as it is), else
// `file_name` in the configuration folder.
std::filesystem::path mcp_log_path(const char* variable, const std::filesystem::path& config_dir,
                                   std::string_view file_name);

// Runs the server; returns when stdin ends. Throws the error that ends the command.
void cmd_mcp(std::span<const std::string> args);

}  // namespace lorvane::mcp
