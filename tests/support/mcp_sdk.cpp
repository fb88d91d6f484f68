/*
 * Drives a Node client script from a test through files in a working folder: the scenario goes in
 * as JSON, and the script's standard output comes back as JSON. A failure is reported to gtest and
 * gives an empty result, so callers need no check of their own.
 */
#include "support/mcp_sdk.hpp"

#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace lorvane::test {

std::optional<nlohmann::json> run_mcp_sdk_script(const std::filesystem::path& dir,
                                                 std::string_view script,
                                                 const nlohmann::json& scenario) {
    namespace fs = std::filesystem;
    const fs::path modules = fs::path(LORVANE_SOURCE_DIR) / "third_party/node/node_modules";
    if (!fs::exists(modules / "@modelcontextprotocol/sdk/package.json")) {
        ADD_FAILURE() << "the MCP SDK is missing; run scripts/setup.sh";
        return std::nullopt;
    }
    write_file(dir / "scenario.json", scenario.dump());
    // NODE_PATH lets the script find the SDK outside its own folder. Paths are single-quoted for
    // the shell, so they must not contain a single quote.
    const std::string command = fmt::format(
        "NODE_PATH='{}' node '{}' '{}' > '{}' 2> '{}'", modules.string(),
        (fs::path(LORVANE_FIXTURES_DIR) / script).string(), (dir / "scenario.json").string(),
        (dir / "out.json").string(), (dir / "client.err").string());
    const int status = std::system(command.c_str());
    // The script's own error output becomes the failure message.
    EXPECT_EQ(status, 0) << read_file(dir / "client.err");
    if (status != 0) {
        return std::nullopt;
    }
    return nlohmann::json::parse(read_file(dir / "out.json"));
}

void write_sdk_read_notes(const std::filesystem::path& dir, const std::filesystem::path& vault) {
    std::string long_text;
    for (int i = 0; i < 9000; ++i) {
        // The alphabet repeats, so a slice shows its offset: the letter at 8,999 is "d".
        long_text += static_cast<char>('a' + i % 26);
    }
    write_file(vault / "long.md", long_text);
    write_file(vault / "新建/my note#1.md", "中文笔记");
    write_file(dir / "outside.md", "secret");
}

std::string run_mcp_sdk_scenario(const std::filesystem::path& dir, const nlohmann::json& scenario) {
    const std::optional<nlohmann::json> out =
        run_mcp_sdk_script(dir, "mcp_stdio_client.js", scenario);
    // A result without a "stderr" field throws here.
    return out ? out->at("stderr").get<std::string>() : std::string();
}

}  // namespace lorvane::test
