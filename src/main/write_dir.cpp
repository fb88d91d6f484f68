/*
 * Takes the folder from the MCP settings, and uses the built-in default only when resolving the
 * configuration folder throws an AppError.
 */
#include "main/write_dir.hpp"

#include "config_store/app_dirs.hpp"
#include "domain/error.hpp"
#include "mcp/settings.hpp"

namespace lorvane::main {

std::string resolve_write_dir() {
    config_store::AppDirs dirs;
    try {
        dirs = config_store::resolve_config_dir();
    } catch (const domain::AppError&) {
        return std::string(mcp::kDefaultWriteDir);
    }
    return mcp::load_mcp_settings(dirs.config_dir).write_dir;
}

}  // namespace lorvane::main
