/*
 * Combines stored settings and command-line arguments into one running stdio server. cmd_mcp goes
 * from the configuration to its folder, then to the settings kept there, and lays the flags over
 * them last. The mode text and the HTTP choice are read from the finished settings before these
 * are moved into EngineTools, so that order must hold. After the banner, control stays in
 * serve_mcp_stdio until input ends, and then the engine is shut down.
 */
#include "mcp/cli.hpp"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "config_store/app_dirs.hpp"
#include "config_store/loader.hpp"
#include "domain/error.hpp"
#include "domain/utf8.hpp"
#include "mcp/engine_tools.hpp"
#include "mcp/stdio.hpp"

namespace lorvane::mcp {

namespace {

constexpr std::string_view kProtocolVersion = "2025-06-18";

}  // namespace

std::optional<std::string> parse_http_flag(std::span<const std::string> args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--http") {
            // A following argument that begins with "--" is another option, not an address:
            // `--http --read-only` gives the default address here and leaves `--read-only` for
            // cmd_mcp's own search.
            if (i + 1 == args.size() || args[i + 1].starts_with("--")) {
                return "127.0.0.1:3939";
            }
            return args[i + 1];
        }
        if (arg.starts_with("--http=")) {
            return arg.substr(7);
        }
    }
    return std::nullopt;
}

std::optional<std::string> check_mcp_http_flag(McpSettings& settings, bool read_only_flag,
                                               const std::optional<std::string>& http_flag) {
    // The flag can only switch read-only on; without it, the loaded setting stands.
    if (read_only_flag) {
        settings.read_only = true;
    }
    if (http_flag) {
        const auto address = is_loopback_addr(*http_flag);
        if (!address) {
            return fmt::format(
                "--http only accepts a loopback address (e.g. 127.0.0.1:3939); got: {}",
                *http_flag);
        }
        // What is stored is the address the check returned, not the text as typed.
        settings.http = *address;
    }
    // The flags may have made a combination that the loaded settings did not have, so validation
    // has to come after both of them.
    validate_mcp_settings(settings);
    return std::nullopt;
}

std::string describe_mcp_mode(const McpSettings& s) {
    std::string database;
    std::string writes;
    std::string maintenance;
    // Read-only outranks the other switches: allow_write and allow_maintenance may still be set,
    // but they are reported as off.
    if (s.read_only) {
        database = "read-only (does not write even the database)";
        writes = "write notes: off (read-only mode)";
        maintenance = "maintenance: off";
    } else {
        database = "database is writable";
        // The size limit is shown in whole kilobytes, rounded down: 1536 bytes reads as 1 KB.
        writes = s.allow_write
                     ? fmt::format(
                           "write notes: on (dir {}/, {}auto-ingest after writes, max {} "
                           "KB per write)",
                           s.write_dir, s.ingest_after_write ? "" : "no ", s.max_write_bytes / 1024)
                     : "write notes: off";
        maintenance = s.allow_maintenance ? "maintenance: on (reindex / archive / delete)"
                                          : "maintenance: off";
    }
    const std::string http = s.http.empty() ? std::string() : fmt::format(" | HTTP {}", s.http);
    return fmt::format("{} | {} | {}{}", database, writes, maintenance, http);
}

std::filesystem::path mcp_log_path(const char* variable, const std::filesystem::path& config_dir,
                                   std::string_view file_name) {
    if (const char* value = std::getenv(variable);
        value != nullptr && domain::utf8::is_valid(value) && !domain::utf8::trim(value).empty()) {
        return value;
    }
    return config_dir / file_name;
}

void cmd_mcp(std::span<const std::string> args) {
    config_store::AppConfig config;
    try {
        config = config_store::load_config();
    } catch (const domain::AppError& e) {
        throw e.context(
            "could not load the configuration (neither the desktop config.json nor environment "
            "variables are available)");
    }
    config_store::AppDirs dirs;
    try {
        dirs = config_store::resolve_config_dir();
    } catch (const domain::AppError& e) {
        throw e.context("could not find the config directory");
    }
    McpSettings settings = load_mcp_settings(dirs.config_dir);
    const bool read_only_flag = std::find(args.begin(), args.end(), "--read-only") != args.end();
    if (const auto refused = check_mcp_http_flag(settings, read_only_flag, parse_http_flag(args))) {
        // A bare message: the report prints it after "Error: " as it is.
        throw std::runtime_error(*refused);
    }
    std::filesystem::path audit_path =
        mcp_log_path("LORVANE_MCP_AUDIT", dirs.config_dir, "mcp-audit.jsonl");
    std::filesystem::path usage_path =
        mcp_log_path("LORVANE_MCP_USAGE", dirs.config_dir, "mcp-usage.jsonl");
    // Both values must be taken here, because `settings` is moved from in the next statement.
    const std::string mode = describe_mcp_mode(settings);
    const bool http = !settings.http.empty();
    auto tools = std::make_shared<EngineTools>(std::move(config), std::move(settings),
                                               std::move(audit_path), std::move(usage_path));

    std::cerr << fmt::format("[lorvane mcp] service ready (protocol {}) | {}\n", kProtocolVersion,
                             mode)
              << std::flush;
    if (http) {
        throw std::runtime_error("not built yet: HTTP transport");
    }
    // A failed read or write ends the command at once; only the end of input closes the
    // engine first.
    serve_mcp_stdio(*tools);
    shutdown_mcp_engine(*tools);
}

}  // namespace lorvane::mcp
