/*
 * Checks the replies of the MCP write, lifecycle and reindex tools, and what those calls leave on
 * disk and in the store. The write tests call the tool functions directly with settings, a vault
 * and a fixed instant, and pass a callback that records its verb, so a test can tell whether the
 * outcome step ran. The lifecycle and reindex tests work on an engine over two ingested notes and
 * read document rows back with SQL. Many expectations are whole strings, so a change of wording in
 * the tools has to be repeated here.
 */
#include "mcp/write_tools.hpp"

#include <gtest/gtest.h>

#include <string>

#include "domain/hash.hpp"
#include "engine/engine_ingest.hpp"
#include "engine/stores_fixture.hpp"
#include "storage/sqlite/query.hpp"
#include "write_fixture.hpp"

namespace lorvane::mcp {
namespace {

namespace fs = std::filesystem;
using lorvane::test::read_file;
using lorvane::test::write_file;
using test::kInstant;

// Compared as a whole with the replies of two different tools, so both must give the same wording.
constexpr const char* kReadOnly =
    "this server is read-only (mcp.json read_only=true) and writes no files. Turn off read-only "
    "mode and restart the server to write";

class WriteTools : public test::WriteTest {
  protected:
    // Tests start with writing enabled; the gate test turns it off again to reach the refusals.
    WriteTools() { settings_.allow_write = true; }

    // Records the verb it was called with and answers with a fixed text.
    WriteOutcomeText outcome() {
        // The callback keeps a pointer to the fixture, so it must not be called after the test has
        // ended.
        return [this](std::string_view verb, const NoteWriteResult& written) {
            verbs_.push_back(std::string(verb));
            return "outcome of " + written.path;
        };
    }

    McpSettings settings_;
    std::vector<std::string> verbs_;
};

TEST_F(WriteTools, WritesReportTheirOutcomeAndStructuredValue) {
    const ToolOutcome remembered =
        tool_remember(settings_, vault_, {"a note", {"t"}}, kInstant, outcome());
    ASSERT_TRUE(remembered.ok) << remembered.text;
    // The name is kInstant in local time, which the fixture pins to UTC: 09:05:41.250 becomes
    // 090541, with the milliseconds dropped.
    EXPECT_EQ(remembered.text, "outcome of _inbox_mcp/2025-03-07-090541.md");
    const std::string note = read_file(vault_ / "_inbox_mcp" / "2025-03-07-090541.md");
    // The size and hash are computed from the file read back, so the reply must describe the exact
    // bytes on disk. Comparing the dump as text works because nlohmann::json keeps object keys
    // sorted: bytes, path, sha256.
    EXPECT_EQ(remembered.structured->dump(),
              R"({"bytes":)" + std::to_string(note.size()) +
                  R"(,"path":"_inbox_mcp/2025-03-07-090541.md","sha256":")" + sha256_hex(note) +
                  R"("})");

    // Appends to the note written above, naming it without its _inbox_mcp folder.
    const ToolOutcome appended =
        tool_append_note(settings_, vault_, {"2025-03-07-090541.md", "more"}, kInstant, outcome());
    ASSERT_TRUE(appended.ok) << appended.text;
    // The mode field tells an append to an existing document apart; a plain note append must not
    // carry it.
    EXPECT_FALSE(appended.structured->contains("mode"));

    // The target lies outside the tool's own inbox folder, so its folder is put on the allow list
    // before the call.
    settings_.write_allow_paths = {"notes"};
    write_file(vault_ / "notes" / "n.md", "old");
    const ToolOutcome to_doc =
        tool_append_to_doc(settings_, vault_, {"notes/n.md", "more", {}}, kInstant, outcome());
    ASSERT_TRUE(to_doc.ok) << to_doc.text;
    EXPECT_EQ((*to_doc.structured)["mode"], "append_to_doc");
    EXPECT_EQ((*to_doc.structured)["path"], "notes/n.md");
    // Three successful writes give three verbs in call order, which also shows that the callback
    // ran once for each.
    EXPECT_EQ(verbs_, (std::vector<std::string>{"remembered", "appended",
                                                "appended to the existing note"}));

    // A failed write runs no outcome and reports the writer's text.
    const ToolOutcome empty = tool_remember(settings_, vault_, {" ", {}}, kInstant, outcome());
    // A text of one space counts as empty, so whitespace alone does not make a note.
    EXPECT_FALSE(empty.ok);
    EXPECT_EQ(empty.text, "refusing to write an empty note");
    // Still the three verbs from before: the refused write never reached the callback.
    EXPECT_EQ(verbs_.size(), 3u);
}

// Goes through the refusals in order of precedence, reusing one settings object, so each block
// depends on the flags set by the one before.
TEST_F(WriteTools, TheWriteGatesRepeatTheHandlers) {
    settings_.allow_write = false;
    settings_.write_dir = "agent";
    settings_.file = "/home/u/.config/lorvane/mcp.json";
    const std::string named =
        "write tools are disabled: set {\"allow_write\": true} in "
        "/home/u/.config/lorvane/mcp.json (current write dir agent) and restart this server";
    EXPECT_EQ(tool_remember(settings_, vault_, {"x", {}}, kInstant, outcome()).text, named);
    EXPECT_EQ(tool_append_note(settings_, vault_, {"a.md", "x"}, kInstant, outcome()).text, named);
    // This refusal leaves out the write folder that the other two name.
    EXPECT_EQ(tool_append_to_doc(settings_, vault_, {"a.md", "x", {}}, kInstant, outcome()).text,
              "write tools are disabled: set {\"allow_write\": true} in "
              "/home/u/.config/lorvane/mcp.json and restart this server");
    // Both flags are now set, and read_only has to win over allow_write.
    settings_.read_only = true;
    settings_.allow_write = true;
    EXPECT_EQ(tool_remember(settings_, vault_, {"x", {}}, kInstant, outcome()).text, kReadOnly);
    EXPECT_EQ(tool_append_to_doc(settings_, vault_, {"a.md", "x", {}}, kInstant, outcome()).text,
              kReadOnly);
    EXPECT_TRUE(verbs_.empty());
    // The fixture creates the vault empty, so this shows that no refused call left a file or even
    // the write folder behind.
    EXPECT_TRUE(fs::is_empty(vault_));

    // Fresh settings carry no file path, and the text then falls back to the bare name mcp.json.
    McpSettings maintenance;
    const std::string off =
        "maintenance tools are disabled: set {\"allow_maintenance\": true} in mcp.json and "
        "restart this server";
    EXPECT_EQ(maintenance_refusal(maintenance), off);
    maintenance.allow_maintenance = true;
    EXPECT_FALSE(maintenance_refusal(maintenance));
    // Read-only mode withdraws the permission just granted. Unlike the write tools, maintenance
    // has no wording of its own for this and repeats the disabled text.
    maintenance.read_only = true;
    EXPECT_EQ(maintenance_refusal(maintenance), off);
}

// An engine over two notes, ingested and indexed.
struct LifecycleEngine : engine::test::StoresFolder {
    // Ingests during construction, so a test starts with both notes, n00.md and n01.md, already
    // stored and indexed. The member may share its name with the namespace, because a name before
    // "::" is looked up among namespaces and types and skips variables.
    LifecycleEngine() : StoresFolder(2) {
        engine = engine::open_engine_writable(config);
        engine::engine_ingest(*engine);
    }
    // Returns "lifecycle|reason|updated_at" for one document. The IFNULL is needed because joining
    // a NULL with || in SQLite makes the whole result NULL. The path must exist in the table, as
    // the optional is dereferenced unchecked.
    std::string row(const std::string& path) const {
        const engine::EngineReader reader(*engine);
        return *storage::sqlite::query_optional(
            *reader->stores.store.acquire(),
            "SELECT lifecycle || '|' || IFNULL(excluded_reason, '-') || '|' || updated_at AS v "
            "FROM documents WHERE source_path = ?",
            [](const storage::sqlite::Row& r) { return r.text("v"); }, path);
    }
    // Changes the tables directly, past the engine's own operations, to set up states that the
    // tools would not produce.
    void exec(const std::string& sql) const {
        const engine::EngineReader reader(*engine);
        reader->stores.store.acquire()->exec(sql);
    }
    std::shared_ptr<engine::Engine> engine;
};

// Takes one note through archive, forget and restore, each step starting from the state the last
// one left.
TEST(NoteLifecycleTool, MovesTheNoteAndReportsIt) {
    LifecycleEngine kb;
    ToolOutcome archived = note_lifecycle_on_engine(*kb.engine, NoteAction::Archive, "n00.md");
    ASSERT_TRUE(archived.ok) << archived.text;
    EXPECT_EQ(archived.text,
              "archived: Note 0 (n00.md); chunks affected: 1; current state: archived");
    EXPECT_EQ(archived.structured->dump(),
              R"({"chunks":1,"doc_id":")" + domain::doc_id_for("n00.md") +
                  R"(","lifecycle":"archived","path":"n00.md","title":"Note 0"})");

    const ToolOutcome forgotten =
        note_lifecycle_on_engine(*kb.engine, NoteAction::Forget, "n00.md");
    EXPECT_TRUE(
        forgotten.text.starts_with("marked deleted (soft delete; recoverable): Note 0 (n00.md)"))
        << forgotten.text;
    // Forgetting keeps the row and records a reason in it, which is what makes the restore below
    // possible.
    EXPECT_TRUE(kb.row("n00.md").starts_with("deleted|forgotten|"));

    const ToolOutcome restored =
        note_lifecycle_on_engine(*kb.engine, NoteAction::Restore, "n00.md");
    EXPECT_EQ(restored.text,
              "restored: Note 0 (n00.md); chunks affected: 1; current state: active");
    // The "-" stands for NULL: a restore clears the reason as well as the state.
    EXPECT_TRUE(kb.row("n00.md").starts_with("active|-|"));

    // A NUL in the path is shown, not the end of the text.
    for (const NoteAction action : {NoteAction::Archive, NoteAction::Restore, NoteAction::Forget}) {
        EXPECT_EQ(
            note_lifecycle_on_engine(*kb.engine, action, std::string("n00.md\0x\x1b", 9)).text,
            "Invalid data: note not found in the knowledge base: n00.md\\u0000x\\u001b "
            "(the path must be relative to the vault root, e.g. notes/xxx.md)");
    }

    // The stored path, exactly: no separator or case folding.
    for (const char* path : {"N00.md", ".\\n00.md", "./n00.md"}) {
        // Each spelling could reach the same file on some system, yet must be reported as not
        // found and echoed exactly as given.
        EXPECT_EQ(note_lifecycle_on_engine(*kb.engine, NoteAction::Archive, path).text,
                  std::string("Invalid data: note not found in the knowledge base: ") + path +
                      " (the path must be relative to the vault root, e.g. notes/xxx.md)");
    }
}

// Makes a restore fail inside the store and checks that no part of it stays behind.
TEST(NoteLifecycleTool, AFailedRestoreLeavesTheRowAsItWas) {
    LifecycleEngine kb;
    const std::string id = domain::doc_id_for("n01.md");
    // A second archived chunk at the same position as the first.
    kb.exec(
        "INSERT INTO chunks (chunk_id, doc_id, chunk_index, heading_path, chunk_text, "
        "token_count, content_hash, lifecycle, index_status, created_at, updated_at) "
        "SELECT chunk_id || 'x', doc_id, chunk_index, heading_path, chunk_text, token_count, "
        "content_hash, 'archived', index_status, created_at, updated_at FROM chunks WHERE "
        "doc_id = '" +
        id + "'");
    // With the first chunk archived too, a restore has to bring back two chunks with the same
    // document and index. The store is expected to refuse that pair, although it accepts them
    // while they are archived.
    kb.exec("UPDATE chunks SET lifecycle = 'archived' WHERE doc_id = '" + id + "'");
    ASSERT_TRUE(note_lifecycle_on_engine(*kb.engine, NoteAction::Archive, "n01.md").ok);
    const std::string before = kb.row("n01.md");

    const ToolOutcome restored =
        note_lifecycle_on_engine(*kb.engine, NoteAction::Restore, "n01.md");
    EXPECT_FALSE(restored.ok);
    EXPECT_TRUE(restored.text.starts_with("Storage error: ")) << restored.text;
    // The row text includes updated_at, so equality shows that not even the timestamp of the
    // failed attempt was kept.
    EXPECT_EQ(kb.row("n01.md"), before);
}

TEST(MaintenanceTools, ReadOnlyEnginesRefuseAndAReindexReportsItsCounts) {
    LifecycleEngine kb;
    const ToolOutcome rebuilt = reindex_on_engine(*kb.engine);
    ASSERT_TRUE(rebuilt.ok) << rebuilt.text;
    EXPECT_TRUE(rebuilt.text.starts_with("reindex complete (")) << rebuilt.text;
    // The text is checked in pieces because the elapsed time before this part and the index
    // description after it are not fixed. Two notes of one chunk each explain the twos.
    EXPECT_NE(rebuilt.text.find(" ms): reset 2 chunks, index: chunks written 2, embedded 2, "
                                "vector rows 2, BM25 docs 2, vector index "),
              std::string::npos)
        << rebuilt.text;
    EXPECT_TRUE(rebuilt.text.ends_with(
        "\nnote: retrieval was briefly unavailable during the rebuild; verify again with "
        "search_kb."));
    const nlohmann::json& s = *rebuilt.structured;
    EXPECT_EQ(s["reset_chunks"], 2);
    EXPECT_EQ(s["indexed"], 2);
    EXPECT_EQ(s["bm25_docs"], 2);
    EXPECT_TRUE(s["elapsed_ms"].is_number_unsigned());
    // Pins the number of fields, so adding one to the structured reply fails here until the test
    // is updated.
    EXPECT_EQ(s.size(), 6u);

    // Opened on the same folder while the writable engine is still open.
    const std::shared_ptr<engine::Engine> read_only = engine::open_engine_read_only(kb.config);
    // A refused reindex puts "reindex failed: " before the error text, while the lifecycle tool
    // below returns the error without such a prefix.
    EXPECT_EQ(reindex_on_engine(*read_only).text,
              "reindex failed: Invalid data: this is a read-only engine: it cannot rebuild the "
              "index. Do it from the desktop app or the CLI");
    EXPECT_EQ(note_lifecycle_on_engine(*read_only, NoteAction::Archive, "n00.md").text,
              "Invalid data: this is a read-only engine: it cannot archive or delete notes. Use "
              "the desktop app or the CLI");
    // A closed engine gives the same answer as one that is rebuilding, so the caller is told to
    // try again.
    engine::close_engine(*kb.engine);
    EXPECT_EQ(note_lifecycle_on_engine(*kb.engine, NoteAction::Archive, "n00.md").text,
              "Invalid data: the engine is rebuilding its index; please try again in a moment");
}

}  // namespace
}  // namespace lorvane::mcp
