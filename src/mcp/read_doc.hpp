#pragma once

#include <filesystem>

#include "mcp/tool_backend.hpp"

namespace lorvane::mcp {

// read_doc: one window of a note's characters (never bytes), read afresh from the vault
// with no store involved. The text starts "file: {path}\nchars: {start}-{end} / {total}",
// with "(truncated; pass offset={end} to continue)" right after it when more follows,
// then a blank line and the window; the structured object carries the same numbers.
ToolOutcome tool_read_doc(const std::filesystem::path& vault, const ReadDocArgs& args);

}  // namespace lorvane::mcp
