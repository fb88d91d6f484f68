// The write and maintenance tools as an agent's client sees them: the official MCP
// TypeScript SDK starts the built binary over stdio on a small vault with the fixture model.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/binary_env.hpp"
#include "support/fixture_models.hpp"
#include "support/mcp_sdk.hpp"
#include "support/temp_dir.hpp"

namespace lorvane::mcp {
namespace {

namespace fs = std::filesystem;

void run_writes(bool ingest_after_write) {
    test::TempDir dir;
    const fs::path vault = dir / "vault";
    auto env = test::binary_env(dir.path(), vault, dir / "data", test::fixture_models_dir());
    env["EVIDENCE_VECTOR_STRONG_MAX"] = "4.0";
    env["EVIDENCE_VECTOR_WEAK_MAX"] = "4.0";
    test::write_file(vault / "notes" / "a.md", "# A\n\nplain words about nothing\n");
    test::write_file(vault / "other.md", "# Other\n\nanother plain note\n");
    // Settings are read when the server starts, so the file has to exist before the scenario runs.
    // The allow list names notes alone, which leaves other.md outside it.
    test::write_file(dir / "home" / "mcp.json",
                     nlohmann::json{{"allow_write", true},
                                    {"allow_maintenance", true},
                                    {"ingest_after_write", ingest_after_write},
                                    {"write_allow_paths", {"notes"}}}
                         .dump());
    test::run_mcp_sdk_scenario(dir.path(), {{"binary", LORVANE_BINARY},
                                            {"args", {"mcp"}},
                                            {"env", env},
                                            {"cwd", dir.path().string()},
                                            {"checks", "writes"},
                                            {"ingest_after_write", ingest_after_write}});
    // Looks at the disk once the scenario has returned. The note was created without any " -->",
    // so this ending can come only from an append: a line that closes an HTML comment, then the
    // added text as the last line.
    EXPECT_TRUE(test::read_file(vault / "notes" / "a.md").ends_with(" -->\nocelot line\n"));
}

TEST(McpWriteToolsSdk, WritesAppendsLifecycleAndReindexWithTheAutomaticIngest) {
    run_writes(true);
}

TEST(McpWriteToolsSdk, WritesAppendsLifecycleAndReindexWithIngestNow) {
    run_writes(false);
}

}  // namespace
}  // namespace lorvane::mcp
