#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/agent_notes.hpp"

// Appending an agent's text to a note that exists, as one marked block at its end. No
// append ever creates, replaces or truncates a note, and none is left half done: the block
// is written under an flock on the note, and a failed or short write cuts the note back to
// the size it had. The target is resolved through its links first and must lie where the
// tool may write.
namespace lorvane::mcp {

// A path's comparison form: trimmed, "\" as "/", leading "./" and trailing "/" removed.
// Letter case stays: Linux paths are case-sensitive, so Notes/ and notes/ differ.
std::string allow_path_key(std::string_view text);

// append_note: `path` is relative to the write folder and must name an existing .md note
// inside it. Appends "\n\n<!-- mcp append {at} -->\n{text}\n" and audits it.
NoteWrite append_inbox_note(const std::filesystem::path& vault, std::string_view write_dir,
                            std::string_view path, std::string_view text,
                            std::uint64_t max_write_bytes, Instant instant);

// append_to_doc: `path` is vault-relative and must name an existing .md note (any letter
// case) inside the write folder or an entry of `allow_paths`, judged on the path as given
// and again on the note's real place. With `expected_mtime_ms`, a note whose modification
// time differs by more than 2 ms is refused. Appends "\n\n<!-- mcp append_to_doc {at}
// -->\n{text}\n"; the audit line goes to the write folder.
NoteWrite append_vault_note(const std::filesystem::path& vault, std::string_view write_dir,
                            const std::vector<std::string>& allow_paths, std::string_view path,
                            std::string_view text, std::optional<std::int64_t> expected_mtime_ms,
                            std::uint64_t max_write_bytes, Instant instant);

}  // namespace lorvane::mcp
