#pragma once

#include <string>

namespace lorvane::main {

// The vault-relative folder that receives agent notes: the MCP settings' write_dir (their
// file, overrides and checks), or "_inbox_mcp" when the configuration folder is unknown.
// Never fails; what the settings loader logs, it logs.
std::string resolve_write_dir();

}  // namespace lorvane::main
