#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/engine.hpp"
#include "mcp/agent_notes.hpp"
#include "mcp/settings.hpp"
#include "mcp/tool_backend.hpp"

// The bodies of the tools that write notes or change the knowledge base: remember, the two
// appends, the note lifecycle tools and reindex. Each repeats the handler's gate itself,
// for callers that reach it directly.
namespace lorvane::mcp {

// The success text of a write: its first line and the automatic ingest's outcome, which
// the caller runs (the engine is the server's). Never fails: the write has happened.
using WriteOutcomeText =
    std::function<std::string(std::string_view verb, const NoteWriteResult& written)>;

// remember: a new note in the write folder; the text "remembered ..." and {bytes, path,
// sha256}. `instant` is the call's one moment.
ToolOutcome tool_remember(const McpSettings& settings, const std::filesystem::path& vault,
                          const RememberArgs& args, Instant instant,
                          const WriteOutcomeText& outcome_text);

// append_note: "appended ..." and {bytes, path, sha256}.
ToolOutcome tool_append_note(const McpSettings& settings, const std::filesystem::path& vault,
                             const AppendNoteArgs& args, Instant instant,
                             const WriteOutcomeText& outcome_text);

// append_to_doc: "appended to the existing note ..." and {bytes, mode, path, sha256}.
ToolOutcome tool_append_to_doc(const McpSettings& settings, const std::filesystem::path& vault,
                               const DocAppendArgs& args, Instant instant,
                               const WriteOutcomeText& outcome_text);

// The maintenance tools' own refusal when maintenance is off or the server is read-only;
// none when they may run.
std::optional<std::string> maintenance_refusal(const McpSettings& settings);

// archive_doc, restore_doc and forget_doc on an engine the caller obtained: a read-only
// engine refuses before any lock; then, under the read lock, the document at exactly
// `path` (as stored) gets the action's statements in one transaction. Failures are the
// errors' display texts ("Invalid data: ...", "Storage error: ...").
ToolOutcome note_lifecycle_on_engine(engine::Engine& engine, NoteAction action,
                                     std::string_view path);

// reindex on an engine the caller just obtained: the rebuild timed from here, its text and
// {bm25_docs, elapsed_ms, embedded, indexed, reset_chunks, vector_rows}, or "reindex
// failed: " and the error's display.
ToolOutcome reindex_on_engine(engine::Engine& engine);

}  // namespace lorvane::mcp
