/*
 * Checks the lifetime of the engine behind EngineTools: building the object takes over settings
 * and log paths but opens no store, and shutdown_mcp_engine closes whatever engine its slot holds.
 * The second test puts an engine into the slot by hand and keeps its own pointer, so it can look
 * at the engine after the shutdown.
 */
#include "mcp/engine_tools.hpp"

#include <gtest/gtest.h>

#include "domain/error.hpp"
#include "engine/engine.hpp"
#include "support/capture_error.hpp"
#include "support/fixture_models.hpp"
#include "support/temp_dir.hpp"

namespace lorvane::mcp {
namespace {

// Creates the vault but not the data folder, so a data folder that appears later shows that some
// store was opened.
config_store::AppConfig library_config(const test::TempDir& dir) {
    config_store::AppConfig config = config_store::default_config();
    config.obsidian_vault = dir / "vault";
    config.sqlite_path = dir / "data" / "rag.sqlite";
    config.lance_path = dir / "data" / "lance";
    config.tantivy_path = dir / "data" / "tantivy";
    config.fastembed_cache_dir = test::fixture_models_dir();
    std::filesystem::create_directories(config.obsidian_vault);
    return config;
}

TEST(McpEngineTools, BuildingOpensNothingAndKeepsItsCopies) {
    test::TempDir dir;
    McpSettings settings;
    settings.allow_write = true;
    settings.allow_maintenance = true;
    settings.read_only = true;
    settings.write_dir = "notes/agent";
    settings.daily_token_budget = 7;
    EngineTools tools(library_config(dir), settings, dir / "audit.jsonl", dir / "usage.jsonl");
    // Both permissions were granted above; read_only overrides them.
    EXPECT_FALSE(tools.write_enabled());
    EXPECT_FALSE(tools.maintenance_enabled());
    EXPECT_TRUE(tools.read_only());
    EXPECT_EQ(tools.write_dir(), "notes/agent");
    EXPECT_EQ(tools.vault_path(), dir / "vault");
    ASSERT_TRUE(tools.usage());
    EXPECT_EQ(tools.usage()->path, dir / "usage.jsonl");
    EXPECT_EQ(tools.usage()->daily_limit, 7U);
    // The test sets just the daily budget, so this is the default weekly one.
    EXPECT_EQ(tools.usage()->weekly_limit, 500000U);
    EXPECT_FALSE(tools.engine_slot().engine.load());
    EXPECT_FALSE(std::filesystem::exists(dir / "data"));

    EngineTools without_logs(library_config(dir), McpSettings{}, std::nullopt, std::nullopt);
    EXPECT_FALSE(without_logs.usage());
    // With no audit path the record is dropped, and the vault must not receive a file in its
    // place.
    without_logs.append_audit_line({"read_doc", "", 1, true});
    EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "vault"));
}

TEST(McpEngineTools, ShutdownClosesTheEngineInTheSlot) {
    test::TempDir dir;
    EngineTools tools(library_config(dir), McpSettings{}, std::nullopt, std::nullopt);
    // An empty slot: nothing to close.
    shutdown_mcp_engine(tools);
    EXPECT_FALSE(tools.engine_slot().engine.load());

    const auto engine = engine::open_engine_writable(tools.config());
    tools.engine_slot().engine.store(engine);
    { const engine::EngineReader reader(*engine); }
    shutdown_mcp_engine(tools);
    // A reader could be built before the shutdown and is refused after it. The test's own pointer
    // keeps the engine alive, so the error comes from its closed state.
    const domain::AppError error =
        test::capture_error([&] { engine::EngineReader reader(*engine); });
    EXPECT_EQ(error.detail(), engine::kEngineRebuilding);
    shutdown_mcp_engine(tools);  // a second close does nothing
}

}  // namespace
}  // namespace lorvane::mcp
