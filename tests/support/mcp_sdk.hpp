#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace lorvane::test {

// Runs tests/fixtures/mcp_stdio_client.js, the MCP TypeScript SDK client, on `scenario`
// (written to `dir`), and returns the server's stderr; fails the test (and returns
// nothing) when the SDK is missing or a check of the scenario fails.
std::string run_mcp_sdk_scenario(const std::filesystem::path& dir, const nlohmann::json& scenario);

}  // namespace lorvane::test
