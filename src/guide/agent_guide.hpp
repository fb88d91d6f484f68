#pragma once

#include <string_view>

namespace lorvane::guide {

// The agent guide (agent_guide.md beside this file, built into the binary): what `guide`
// prints and what the MCP resource lorvane://guide serves, byte for byte.
std::string_view agent_guide();

}  // namespace lorvane::guide
