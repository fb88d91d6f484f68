#pragma once

#include "mcp/tool_backend.hpp"

namespace lorvane::mcp {

// The stdio transport: one JSON-RPC message per line in, one compact reply line out, one
// request at a time in input order (the next line is read only once the reply is
// written). A "\r" before the line break, leading U+FEFF characters and surrounding white
// space are dropped; a blank line is skipped; a line that is not one JSON value gets a
// -32700 reply with id null. Returns at end of input. Throws AppError: "could not read
// stdin" for a read failure or a line that is not UTF-8, the I/O error of a failed write.
// A closed output is a failed write, not a signal.
void serve_mcp_stdio(ToolBackend& backend, int in_fd = 0, int out_fd = 1);

}  // namespace lorvane::mcp
