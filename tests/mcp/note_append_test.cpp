/*
 * Tests the two ways to append to an existing note: append_inbox_note, confined to the write
 * folder, and append_vault_note, which also reaches the places on an allow list. The fixture wraps
 * both so that a test gives only a path and a text, and then looks at the outcome, the note on
 * disk and the audit file in the write folder. Refusals must leave the note as it was and add no
 * audit line. The last test needs a file size limit on the process, so it runs its appends in
 * child processes.
 */
#include "mcp/note_append.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "write_fixture.hpp"

namespace lorvane::mcp {
namespace {

namespace fs = std::filesystem;
using lorvane::test::read_file;
using lorvane::test::write_file;
using test::kInstant;

// kInstant as it is written in markers and audit lines; the two have to be changed together.
constexpr const char* kMarkerTime = "2025-03-07 09:05:41";

class NoteAppend : public test::WriteTest {
  protected:
    // The path is relative to the write folder, not to the vault. The default limit is 256 * 1024
    // = 262144 bytes.
    NoteWrite inbox(std::string_view path, std::string_view text, std::uint64_t limit = 262144) {
        return append_inbox_note(vault_, "_inbox_mcp", path, text, limit, kInstant);
    }
    // The path is relative to the vault. allow_ is read at each call, so a test can change it in
    // between. Without an mtime the check for a changed file is skipped.
    NoteWrite doc(std::string_view path, std::string_view text,
                  std::optional<std::int64_t> mtime = std::nullopt, std::uint64_t limit = 262144) {
        return append_vault_note(vault_, "_inbox_mcp", allow_, path, text, mtime, limit, kInstant);
    }
    // Splits milliseconds into seconds and nanoseconds: 1'700'000'000'123 becomes 1'700'000'000 s
    // and 123'000'000 ns. The two entries are the access and the modification time. Meant for
    // times from 1970 on, as a negative remainder is no valid nanosecond count.
    static void set_mtime_ms(const fs::path& file, std::int64_t ms) {
        const timespec times[2] = {{ms / 1000, (ms % 1000) * 1'000'000},
                                   {ms / 1000, (ms % 1000) * 1'000'000}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    }

    // Empty unless a test fills it, which leaves only the write folder open to doc().
    std::vector<std::string> allow_;
};

TEST(AllowPathKey, ComparisonForm) {
    // Outer spaces, leading "./" and trailing slashes go, and backslashes become slashes, while
    // letter case stays. So "././a//" ends as "a", and "./" leaves nothing.
    const std::pair<const char*, const char*> cases[] = {
        {"  ./notes\\sub\\ ", "notes/sub"}, {"././a//", "a"}, {".\\b", "b"},
        {"Notes/A.md", "Notes/A.md"},       {"", ""},         {"./", ""},
    };
    for (const auto& [text, key] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(allow_path_key(text), key);
    }
}

TEST_F(NoteAppend, AppendNoteAddsOneMarkedBlockToANoteOfTheWriteFolder) {
    write_file(vault_ / "_inbox_mcp" / "a.md", "old");
    // The spaces around the text are trimmed before it is written, so the block below holds just
    // "more".
    const NoteWrite appended = inbox("a.md", "  more  ");
    ASSERT_TRUE(appended.result) << appended.failure;
    // The block brings its own line feeds, because the old note may end without one, as "old" does
    // here.
    const std::string block = std::string("\n\n<!-- mcp append ") + kMarkerTime + " -->\nmore\n";
    EXPECT_EQ(read_file(vault_ / "_inbox_mcp" / "a.md"), "old" + block);
    EXPECT_EQ(appended.result->path, "_inbox_mcp/a.md");
    // Size and checksum describe the added block, not the whole note.
    EXPECT_EQ(appended.result->bytes, block.size());
    EXPECT_EQ(appended.result->sha256, sha256_hex(block));
    // Comparing the whole file also shows that one append writes exactly one line.
    EXPECT_EQ(read_file(vault_ / "_inbox_mcp" / "_mcp_audit.jsonl"),
              std::string(R"({"at":")") + kMarkerTime + R"(","bytes":)" +
                  std::to_string(block.size()) + R"(,"path":"_inbox_mcp/a.md","sha256":")" +
                  sha256_hex(block) + R"(","tool":"append_note"})" + "\n");
}

TEST_F(NoteAppend, AppendNoteRefusals) {
    write_file(vault_ / "_inbox_mcp" / "a.md", "old");
    // append_note takes the ending in lower case only, whereas append_to_doc accepts Cased/Z.MD in
    // a later test.
    write_file(vault_ / "_inbox_mcp" / "b.MD", "old");
    write_file(vault_ / "_inbox_mcp" / "plain", "old");
    fs::create_directories(vault_ / "_inbox_mcp" / "dir.md");
    const std::string missing =
        " (append_note only appends to existing notes; use remember to "
        "create one)";
    struct Case {
        std::string path;
        std::string text;
        std::string failure;
    };
    // "_inbox_mcp/a.md" is looked up inside the write folder, that is as
    // _inbox_mcp/_inbox_mcp/a.md, and is not found. The last path is given with its length, 4 + 1
    // + 3 = 8, because a string made from a plain literal would end at the NUL.
    const Case cases[] = {
        {"a.md", " \n ", "content must not be empty"},
        {"../a.md", "x", "must not contain `..`"},
        {"/a.md", "x", "must be a relative path (cannot start with / or \\)"},
        {"_inbox_mcp/a.md", "x", "target does not exist: _inbox_mcp/a.md" + missing},
        {"none.md", "x", "target does not exist: none.md" + missing},
        {"b.MD", "x", "only .md notes can be appended to"},
        {"plain", "x", "only .md notes can be appended to"},
        {"dir.md", "x", "open failed: Is a directory"},
        {std::string("a.md\0.md", 8), "x", "must not contain a NUL character"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.path);
        EXPECT_EQ(inbox(tc.path, tc.text).failure, tc.failure);
    }
    // Only the text counts against the limit, not the marker; equal is allowed.
    EXPECT_EQ(inbox("a.md", "12345", 4).failure, "content too large (5 bytes > 4 bytes)");
    // Covers all the refusals above at once.
    EXPECT_EQ(read_file(vault_ / "_inbox_mcp" / "a.md"), "old");
    EXPECT_FALSE(fs::exists(vault_ / "_inbox_mcp" / "_mcp_audit.jsonl"));
    EXPECT_TRUE(inbox("a.md", "12345", 5).result);
}

// A FIFO named like a note is no note: nothing is written into it, and with no reader on
// the other end the open fails instead of waiting for one.
TEST_F(NoteAppend, AppendNoteRefusesAFifo) {
    fs::create_directories(vault_ / "_inbox_mcp");
    const fs::path fifo = vault_ / "_inbox_mcp" / "pipe.md";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Non-blocking, or this open would itself wait for a writer. With a reader in place the server
    // side can open the FIFO, so the refusal has to come from the check of the file type.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(inbox("pipe.md", "x").failure, "open failed: not a regular file");
    char byte = 0;
    // 0 means end of file: nothing was written, and no writer still holds the FIFO open, which
    // would give -1 instead.
    EXPECT_EQ(::read(reader, &byte, 1), 0);
    ::close(reader);
    EXPECT_EQ(inbox("pipe.md", "x").failure, "open failed: No such device or address");
    EXPECT_FALSE(fs::exists(vault_ / "_inbox_mcp" / "_mcp_audit.jsonl"));
}

TEST_F(NoteAppend, AppendToDocReachesTheWriteFolderAndTheAllowList) {
    // A folder in Windows spelling, a single file, and a folder with a capital letter.
    allow_ = {"notes\\sub\\", "single/one.md", "Cased"};
    // The first four are within reach, the last four are not. _inbox_mcp_more begins with the
    // write folder's name, so a comparison of bare text prefixes would wrongly let it in.
    for (const char* path :
         {"_inbox_mcp/x.md", "notes/sub/deep/y.md", "single/one.md", "Cased/Z.MD", "notes/other.md",
          "cased/z.md", "single/two.md", "_inbox_mcp_more/x.md"}) {
        write_file(vault_ / path, "old");
    }
    const std::string block =
        std::string("\n\n<!-- mcp append_to_doc ") + kMarkerTime + " -->\nmore\n";
    for (const char* path :
         {"_inbox_mcp/x.md", "notes/sub/deep/y.md", "./single/one.md", "Cased/Z.MD"}) {
        SCOPED_TRACE(path);
        const NoteWrite appended = doc(path, "more");
        ASSERT_TRUE(appended.result) << appended.failure;
        // The result names the note in its normalised form: "./single/one.md" comes back as
        // "single/one.md".
        EXPECT_EQ(appended.result->path, allow_path_key(path));
        EXPECT_EQ(read_file(vault_ / path), "old" + block);
    }
    // Letter case counts on Linux: cased/ is not Cased/.
    for (const char* path :
         {"notes/other.md", "cased/z.md", "single/two.md", "_inbox_mcp_more/x.md"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(doc(path, "more").failure,
                  std::string("refusing to write ") + path +
                      ": it is neither inside the inbox _inbox_mcp/ nor listed in mcp.json "
                      "write_allow_paths. Add its directory to the allowlist first");
        EXPECT_EQ(read_file(vault_ / path), "old");
    }
    // Every audit line goes to the write folder.
    const std::string audit = read_file(vault_ / "_inbox_mcp" / "_mcp_audit.jsonl");
    // One line for each of the four appends, none for the four refusals.
    EXPECT_EQ(std::count(audit.begin(), audit.end(), '\n'), 4);
    EXPECT_NE(audit.find(R"("path":"notes/sub/deep/y.md","sha256":")" + sha256_hex(block) +
                         R"(","tool":"append_to_doc"})"),
              std::string::npos);
}

TEST_F(NoteAppend, AppendToDocRefusals) {
    allow_ = {"notes"};
    write_file(vault_ / "notes" / "a.txt", "old");
    fs::create_directories(vault_ / "notes" / "dir.md");
    // notes/a.md does not exist yet, so this also shows that the text is checked before the file
    // is looked for.
    EXPECT_EQ(doc("notes/a.md", " ").failure, "content must not be empty");
    EXPECT_EQ(doc("notes/a.txt", "x").failure, "only .md notes can be appended to");
    EXPECT_EQ(doc("C:notes/a.md", "x").failure, "must not contain a root or drive prefix");
    EXPECT_EQ(doc("notes/none.md", "x").failure,
              "target does not exist or is unreadable: notes/none.md (append_to_doc only "
              "appends, never creates): No such file or directory");
    EXPECT_EQ(doc("notes/dir.md", "x").failure, "target is not a file: notes/dir.md");
    write_file(vault_ / "notes" / "a.md", "old");
    // What follows a NUL would be cut off on the way to the file system.
    EXPECT_EQ(doc(std::string("notes/a.md\0x.md", 15), "x").failure,
              "must not contain a NUL character");
    EXPECT_EQ(doc("notes/a.md", "12345", std::nullopt, 4).failure,
              "content too large (5 bytes > 4 bytes)");
    EXPECT_EQ(read_file(vault_ / "notes" / "a.md"), "old");
    // The write folder is not created just because an append was refused.
    EXPECT_FALSE(fs::exists(vault_ / "_inbox_mcp"));
}

// As read_doc reads no hidden file, append_to_doc writes none: not by its name, and not
// through a link whose real place is hidden.
TEST_F(NoteAppend, AppendToDocRefusesHiddenFilesAndFolders) {
    allow_ = {"notes"};
    write_file(vault_ / "notes" / ".hidden.md", "old");
    write_file(vault_ / "notes" / ".obsidian" / "x.md", "old");
    write_file(vault_ / ".trash" / "t.md", "old");
    fs::create_directories(vault_ / "notes" / "sub");
    // The link has a visible name in an allowed folder; only its target is hidden.
    fs::create_symlink(vault_ / "notes" / ".hidden.md", vault_ / "notes" / "sub" / "link.md");
    // The messages quote the path as the caller wrote it, backslashes included.
    const std::pair<const char*, const char*> cases[] = {
        {"notes/.hidden.md", "hidden files and folders are not writable: notes/.hidden.md"},
        {"notes/.obsidian/x.md", "hidden files and folders are not writable: notes/.obsidian/x.md"},
        {"notes\\.obsidian\\x.md",
         "hidden files and folders are not writable: notes\\.obsidian\\x.md"},
        {"notes/sub/link.md", "hidden files and folders are not writable: notes/sub/link.md"},
    };
    for (const auto& [path, failure] : cases) {
        EXPECT_EQ(doc(path, "more").failure, failure) << path;
    }
    // Putting a hidden folder on the allow list does not open it.
    allow_ = {"notes", ".trash"};
    EXPECT_EQ(doc(".trash/t.md", "x").failure,
              "hidden files and folders are not writable: .trash/t.md");
    EXPECT_EQ(read_file(vault_ / "notes" / ".hidden.md"), "old");
    EXPECT_EQ(read_file(vault_ / "notes" / ".obsidian" / "x.md"), "old");
    EXPECT_EQ(read_file(vault_ / ".trash" / "t.md"), "old");
}

TEST_F(NoteAppend, BothAppendsRefuseControlCharactersButLineFeedsAndTabs) {
    using namespace std::string_literals;
    allow_ = {"notes"};
    write_file(vault_ / "notes" / "a.md", "old");
    write_file(vault_ / "_inbox_mcp" / "a.md", "old");
    const std::string nul =
        "refusing to write a text holding the control character U+0000: only line feeds and tabs "
        "are allowed";
    // The s suffix keeps all three characters; a plain literal would be cut at the NUL and pass as
    // "a".
    EXPECT_EQ(doc("notes/a.md", "a\0b"s).failure, nul);
    EXPECT_EQ(inbox("a.md", "a\0b"s).failure, nul);
    // The text holds two forbidden characters, U+001B and U+0007; the first one is reported.
    EXPECT_TRUE(
        doc("notes/a.md", "x\x1b]0;t\x07")
            .failure.starts_with("refusing to write a text holding the control character U+001B"));
    EXPECT_EQ(read_file(vault_ / "notes" / "a.md"), "old");
    EXPECT_EQ(read_file(vault_ / "_inbox_mcp" / "a.md"), "old");
    EXPECT_TRUE(doc("notes/a.md", "one\n\ttwo").result);
    EXPECT_TRUE(inbox("a.md", "one\n\ttwo").result);
}

TEST_F(NoteAppend, TheModificationTimeMayDifferByTwoMilliseconds) {
    allow_ = {"notes"};
    const fs::path note = vault_ / "notes" / "a.md";
    write_file(note, "old");
    const std::int64_t t = 1'700'000'000'123;
    set_mtime_ms(note, t);
    // One millisecond beyond the tolerance on either side.
    for (const std::int64_t expected : {t - 3, t + 3}) {
        EXPECT_EQ(doc("notes/a.md", "x", expected).failure,
                  "the file changed (expected mtime=" + std::to_string(expected) + ", actual " +
                      std::to_string(t) +
                      "). Call read_doc again for the latest content and mtime before appending");
    }
    EXPECT_EQ(read_file(note), "old");
    for (const std::int64_t expected : {t - 2, t + 2, t}) {
        // Each successful append changes the modification time, so it is put back before the next
        // round.
        set_mtime_ms(note, t);
        EXPECT_TRUE(doc("notes/a.md", "x", expected).result) << expected;
    }
    // Far-off values are refused without overflowing.
    set_mtime_ms(note, t);
    // t - INT64_MIN does not fit into 64 bits, so a plain signed difference would be undefined
    // here.
    EXPECT_FALSE(doc("notes/a.md", "x", INT64_MIN).result);
    EXPECT_FALSE(doc("notes/a.md", "x", INT64_MAX).result);
}

TEST_F(NoteAppend, AppendsNeverLeaveTheirArea) {
    const fs::path outside = dir_ / "outside";
    write_file(outside / "secret.md", "outside");
    write_file(vault_ / "private" / "p.md", "private");
    fs::create_directories(vault_ / "_inbox_mcp");
    fs::create_directories(vault_ / "notes");
    // A note in an allowed folder that links out of the vault, or into a folder not allowed.
    fs::create_symlink(outside / "secret.md", vault_ / "_inbox_mcp" / "out.md");
    // Both ends lie in the vault, but the real place is in a folder that is not listed.
    fs::create_symlink(vault_ / "private" / "p.md", vault_ / "notes" / "p.md");
    // An allow-listed folder that is a link out of the vault.
    fs::create_directory_symlink(outside, vault_ / "linked");
    allow_ = {"notes", "linked"};

    EXPECT_EQ(inbox("out.md", "x").failure, kEscapesVault);
    EXPECT_EQ(doc("_inbox_mcp/out.md", "x").failure, kEscapesVault);
    EXPECT_EQ(doc("linked/secret.md", "x").failure, kEscapesVault);
    // The message names private/p.md, not the notes/p.md that was asked for: the allow list is
    // applied to the place a link leads to.
    EXPECT_EQ(doc("notes/p.md", "x").failure,
              "refusing to write private/p.md: it is neither inside the inbox _inbox_mcp/ nor "
              "listed in mcp.json write_allow_paths. Add its directory to the allowlist first");
    EXPECT_EQ(read_file(outside / "secret.md"), "outside");
    EXPECT_EQ(read_file(vault_ / "private" / "p.md"), "private");

    // The write folder itself links out of the vault.
    fs::remove_all(vault_ / "_inbox_mcp");
    // The outside folder now stands where the write folder was, so secret.md would be found by a
    // plain path lookup.
    fs::create_directory_symlink(outside, vault_ / "_inbox_mcp");
    EXPECT_EQ(inbox("secret.md", "x").failure, kEscapesVault);
    write_file(vault_ / "notes" / "ok.md", "ok");
    ASSERT_TRUE(doc("notes/ok.md", "x").result);  // its audit line is left out
    EXPECT_EQ(read_file(outside / "secret.md"), "outside");
    // The audit file must not be written through the link either, and its absence does not fail
    // the append.
    EXPECT_FALSE(fs::exists(outside / "_mcp_audit.jsonl"));
}

// The children of AFailedWriteLeavesTheNoteAsItWas: one append bigger than the file limit.
[[maybe_unused]] const int kInboxChild =
    test::run_as_child("append_note", [](const fs::path& vault) {
        // 3000 bytes are well under the 262144 of the content limit, so the append gets as far as
        // writing and fails there.
        const NoteWrite r = append_inbox_note(vault, "_inbox_mcp", "a.md", std::string(3000, 'z'),
                                              262144, kInstant);
        std::printf("RESULT:%s\n", (r.result ? "appended" : r.failure).c_str());
    });
// The value is not used; the variable is there so that run_as_child is called while the program's
// statics are initialised.
[[maybe_unused]] const int kDocChild =
    test::run_as_child("append_to_doc", [](const fs::path& vault) {
        // The allow list can stay empty, since the note lies in the write folder.
        const NoteWrite r =
            append_vault_note(vault, "_inbox_mcp", {}, "_inbox_mcp/a.md", std::string(3000, 'z'),
                              std::nullopt, 262144, kInstant);
        std::printf("RESULT:%s\n", (r.result ? "appended" : r.failure).c_str());
    });

TEST_F(NoteAppend, AFailedWriteLeavesTheNoteAsItWas) {
    // 1500 bytes leave room for 500 more under the limit of 2000, so part of the block could reach
    // the file before the error. The note must still end up with its old content.
    const std::string old(1500, 'o');
    write_file(vault_ / "_inbox_mcp" / "a.md", old);
    for (const char* child : {"append_note", "append_to_doc"}) {
        SCOPED_TRACE(child);
        int exit_code = -1;
        EXPECT_EQ(test::run_limited_child(child, vault_, 2000, exit_code),
                  "append failed: File too large");
        // Shows that the child ran to its end; by default the signal for exceeding the file size
        // limit would have killed it.
        EXPECT_EQ(exit_code, 0);
        // The second round starts from this same file, so it too depends on the note being whole
        // again.
        EXPECT_EQ(read_file(vault_ / "_inbox_mcp" / "a.md"), old);
        EXPECT_FALSE(fs::exists(vault_ / "_inbox_mcp" / "_mcp_audit.jsonl"));
    }
}

}  // namespace
}  // namespace lorvane::mcp
