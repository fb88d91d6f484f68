#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lorvane::test {

// Runs the MCP TypeScript SDK client script `script` of tests/fixtures on `scenario`
// (written to `dir`) and returns what it printed, parsed; fails the test (and returns
// nothing) when the SDK is missing or a check of the script fails.
std::optional<nlohmann::json> run_mcp_sdk_script(const std::filesystem::path& dir,
                                                 std::string_view script,
                                                 const nlohmann::json& scenario);

// Runs tests/fixtures/mcp_stdio_client.js on `scenario` as above and returns the server's
// stderr; nothing when a check failed.
std::string run_mcp_sdk_scenario(const std::filesystem::path& dir, const nlohmann::json& scenario);

// The notes both client scripts read in `vault`: long.md of 9,000 letters and a Chinese note
// whose name holds a space and "#"; and outside.md in `dir`, beside the vault, which no
// path may reach.
void write_sdk_read_notes(const std::filesystem::path& dir, const std::filesystem::path& vault);

}  // namespace lorvane::test
