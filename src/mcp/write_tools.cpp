/*
 * Carries out the tool calls that change something: three kinds of note write, a note's change of
 * state in the store, and a reindex. The write tools ask `write_refusal` first, pass the settings'
 * folder and size limit to the function that writes, and turn its result into an outcome through
 * `finish_write`. The two engine operations do not look at the settings, so the maintenance switch
 * holds only if the caller has asked `maintenance_refusal` beforehand. They turn a
 * domain::AppError into a failure text; an exception of another type passes through to the caller.
 */
#include "mcp/write_tools.hpp"

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "domain/utf8.hpp"
#include "engine/engine_reindex.hpp"
#include "mcp/ingest_summary.hpp"
#include "mcp/note_append.hpp"
#include "storage/sqlite/chunks.hpp"
#include "storage/sqlite/documents.hpp"
#include "storage/sqlite/note_writes.hpp"

namespace lorvane::mcp {

namespace {

// Whether the refusal also tells the current write folder. Remember and append_note ask for it;
// append_to_doc does not.
enum class DirInRefusal { Named, Unnamed };

// Gives the reason a write may not run, or none when it may. `read_only` is tested first because
// it outranks `allow_write`: with both set to true, the user must be told to turn off read-only
// mode, as the other switch is already on.
std::optional<std::string> write_refusal(const McpSettings& settings, DirInRefusal dir) {
    if (settings.read_only) {
        return "this server is read-only (mcp.json read_only=true) and writes no files. Turn off "
               "read-only mode and restart the server to write";
    }
    if (!settings.allow_write) {
        if (dir == DirInRefusal::Named) {
            return fmt::format(
                "write tools are disabled: set {{\"allow_write\": true}} in {} (current write "
                "dir {}) and restart this server",
                domain::utf8::to_valid(settings.file.string()), settings.write_dir);
        }
        return fmt::format(
            "write tools are disabled: set {{\"allow_write\": true}} in {} and restart this "
            "server",
            domain::utf8::to_valid(settings.file.string()));
    }
    return std::nullopt;
}

// An agent's path inside a failure text: a control character shown as a \u escape, since the
// text travels as a C string on its way out and a NUL would end it there.
std::string shown_arg(std::string_view text) {
    std::string out;
    for (const char c : text) {
        // Plain char may be signed, and a UTF-8 byte such as 0xE4 would then be negative and count
        // as below 0x20. As unsigned, bytes from 0x80 up pass unchanged and multi-byte characters
        // stay whole.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            out += fmt::format("\\u{:04x}", byte);
        } else {
            out += c;
        }
    }
    return out;
}

// nlohmann makes an object of this list because each element is a pair that begins with a string.
nlohmann::json written_json(const NoteWriteResult& written) {
    return {{"bytes", written.bytes}, {"path", written.path}, {"sha256", written.sha256}};
}

// Shared last step of the three write tools. A write without a result passes its failure text on
// as it is, and `outcome_text` is called only for a success, since it needs the result to word its
// text. Without a `mode` the structured value has no such key.
ToolOutcome finish_write(const NoteWrite& write, std::string_view verb,
                         const WriteOutcomeText& outcome_text,
                         std::optional<std::string_view> mode = std::nullopt) {
    if (!write.result) {
        return ToolOutcome::failure(write.failure);
    }
    nlohmann::json structured = written_json(*write.result);
    if (mode) {
        structured["mode"] = *mode;
    }
    return ToolOutcome::success(outcome_text(verb, *write.result), std::move(structured));
}

// Both pointers refer to string literals, which last for the whole program, so the struct can be
// copied freely and owns nothing.
struct ActionWords {
    const char* done;       // the text's first word
    const char* lifecycle;  // the state it leaves
};

// Forget breaks out to the last return, so the function returns a value on every path without a
// default case. An action added to the enum would also get the "deleted" words until it has a case
// of its own.
ActionWords words_of(NoteAction action) {
    switch (action) {
        case NoteAction::Archive:
            return {"archived", "archived"};
        case NoteAction::Restore:
            return {"restored", "active"};
        case NoteAction::Forget:
            break;
    }
    return {"marked deleted (soft delete; recoverable)", "deleted"};
}

}  // namespace

ToolOutcome tool_remember(const McpSettings& settings, const std::filesystem::path& vault,
                          const RememberArgs& args, Instant instant,
                          const WriteOutcomeText& outcome_text) {
    if (std::optional<std::string> refusal = write_refusal(settings, DirInRefusal::Named)) {
        return ToolOutcome::failure(std::move(*refusal));
    }
    // The refusal is settled before this call, so nothing is written while the switch is off. The
    // text and tags go on as given, and a failure of the write comes back inside the NoteWrite.
    return finish_write(write_agent_note(vault, settings.write_dir, args.text, args.tags,
                                         settings.max_write_bytes, instant),
                        "remembered", outcome_text);
}

ToolOutcome tool_append_note(const McpSettings& settings, const std::filesystem::path& vault,
                             const AppendNoteArgs& args, Instant instant,
                             const WriteOutcomeText& outcome_text) {
    if (std::optional<std::string> refusal = write_refusal(settings, DirInRefusal::Named)) {
        return ToolOutcome::failure(std::move(*refusal));
    }
    return finish_write(append_inbox_note(vault, settings.write_dir, args.path, args.text,
                                          settings.max_write_bytes, instant),
                        "appended", outcome_text);
}

ToolOutcome tool_append_to_doc(const McpSettings& settings, const std::filesystem::path& vault,
                               const DocAppendArgs& args, Instant instant,
                               const WriteOutcomeText& outcome_text) {
    if (std::optional<std::string> refusal = write_refusal(settings, DirInRefusal::Unnamed)) {
        return ToolOutcome::failure(std::move(*refusal));
    }
    // Unlike the other two, this write also takes the configured allow paths and the caller's
    // expected modification time. It is the one that sets "mode", which tells it apart in the
    // structured result.
    return finish_write(
        append_vault_note(vault, settings.write_dir, settings.write_allow_paths, args.path,
                          args.text, args.expected_mtime_ms, settings.max_write_bytes, instant),
        "appended to the existing note", outcome_text, "append_to_doc");
}

std::optional<std::string> maintenance_refusal(const McpSettings& settings) {
    // Read-only outranks this switch too: `allow_maintenance` set to true is still refused when
    // `read_only` is true.
    if (!settings.allow_maintenance || settings.read_only) {
        // A plain literal, not a format string, so its braces stand single.
        return "maintenance tools are disabled: set {\"allow_maintenance\": true} in mcp.json and "
               "restart this server";
    }
    return std::nullopt;
}

// Finds the note by its path in the store, applies the action by document id, then reports the
// outcome. The read-only and not-found cases are thrown inside the try, so they leave through the
// same catch as an AppError from the storage calls.
ToolOutcome note_lifecycle_on_engine(engine::Engine& engine, NoteAction action,
                                     std::string_view path) {
    try {
        if (engine.read_only) {
            throw domain::AppError::invalid(
                "this is a read-only engine: it cannot archive or delete notes. Use the desktop "
                "app or the CLI");
        }
        const engine::EngineReader reader(engine);
        // `store` is a reference reached through `reader`, so the reader must stay in scope until
        // the last storage call.
        const storage::SqliteStore& store = reader->stores.store;
        // The path is matched as given, with no trimming or separator changes in this function.
        const std::optional<storage::DocumentRow> doc = storage::find_document_by_path(store, path);
        if (!doc) {
            throw domain::AppError::invalid(
                fmt::format("note not found in the knowledge base: {} (the path must be relative "
                            "to the vault root, e.g. notes/xxx.md)",
                            shown_arg(path)));
        }
        switch (action) {
            case NoteAction::Archive:
                storage::archive_note(store, doc->doc_id);
                break;
            case NoteAction::Restore:
                storage::restore_note(store, doc->doc_id);
                break;
            case NoteAction::Forget:
                storage::forget_note(store, doc->doc_id);
                break;
        }
        // Counted after the action, so the number describes the store as the action left it. `doc`
        // was read before it, and the reported state comes from `words_of`, not from a second
        // read.
        const std::int64_t chunks = storage::count_active_chunks(store, doc->doc_id);
        const ActionWords words = words_of(action);
        return ToolOutcome::success(
            fmt::format("{}: {} ({}); chunks affected: {}; current state: {}", words.done,
                        doc->source_title, doc->source_path, chunks, words.lifecycle),
            nlohmann::json{{"chunks", chunks},
                           {"doc_id", doc->doc_id},
                           {"lifecycle", words.lifecycle},
                           {"path", doc->source_path},
                           {"title", doc->source_title}});
    } catch (const domain::AppError& e) {
        return ToolOutcome::failure(e.what());
    }
}

ToolOutcome reindex_on_engine(engine::Engine& engine) {
    // A steady clock cannot run backwards. With the wall clock, a correction during a long rebuild
    // could give a negative time, which the cast to unsigned below would turn into a huge number.
    const auto started = std::chrono::steady_clock::now();
    try {
        const engine::ReindexResult result = engine::engine_reindex(engine);
        const ingestion::IndexStats& stats = result.stats;
        const auto elapsed =
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - started)
                                           .count());
        const std::string text = fmt::format(
            "reindex complete ({} ms): reset {} chunks, index: {}\nnote: retrieval was briefly "
            "unavailable during the rebuild; verify again with search_kb.",
            elapsed, result.reset_chunks, index_counts_text(stats));
        // The structured value repeats the text's elapsed time and reset count as numbers, so a
        // client need not parse the sentence.
        return ToolOutcome::success(text, nlohmann::json{{"bm25_docs", stats.bm25_docs},
                                                         {"elapsed_ms", elapsed},
                                                         {"embedded", stats.embedded},
                                                         {"indexed", stats.indexed},
                                                         {"reset_chunks", result.reset_chunks},
                                                         {"vector_rows", stats.vector_rows}});
    } catch (const domain::AppError& e) {
        // The prefix names the step that failed, since the exception's own text need not mention
        // the reindex.
        return ToolOutcome::failure(fmt::format("reindex failed: {}", e.what()));
    }
}

}  // namespace lorvane::mcp
