#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

// The answer of tools/list: one descriptor per tool the server offers in its mode. The
// descriptors are the whole contract an agent sees before it calls a tool; calls are not
// checked against them (the argument readers decide what a value means).
namespace lorvane::mcp {

// The six base tools (without ingest_now when read-only), then the four maintenance tools
// when maintenance is enabled, then the three write tools when writes are enabled. The
// write tools' descriptions name `write_dir` exactly as given. A pure function.
nlohmann::json build_tool_list(bool write_enabled, bool maintenance_enabled, bool read_only,
                               std::string_view write_dir);

}  // namespace lorvane::mcp
