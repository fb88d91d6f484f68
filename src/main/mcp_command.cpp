/*
 * Runs the MCP server and returns 0 unless an exception leaves it.
 */
#include "main/mcp_command.hpp"

#include "mcp/cli.hpp"

namespace lorvane::main {

int run_mcp(Args args) {
    mcp::cmd_mcp(args);
    return 0;
}

}  // namespace lorvane::main
