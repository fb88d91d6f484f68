/*
 * Exercises the path from a note's text to a file in the vault: joining the write folder, checking
 * and rendering the text, picking a free name, creating the file and appending a line to the audit
 * log. The fixture tests work in a temporary vault and pass one fixed instant, so stamps and file
 * names are predictable and two notes in the same test compete for the same name. They read the
 * files back from disk as well as checking the returned result. A failure partway through a write
 * is provoked in a child process whose entry point is registered at namespace scope.
 */
#include "mcp/agent_notes.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "write_fixture.hpp"

namespace lorvane::mcp {
namespace {

using lorvane::test::read_file;
using lorvane::test::write_file;
namespace fs = std::filesystem;
using test::kInstant;

class AgentNotes : public test::WriteTest {
  protected:
    // Every call passes kInstant, so a second note in the same test meets a taken name. The
    // default limit is 256 KiB (262144 bytes), far above the short texts used here.
    NoteWrite write(std::string_view text, std::vector<std::string> tags = {},
                    std::uint64_t limit = 262144, std::string_view write_dir = "_inbox_mcp") {
        return write_agent_note(vault_, write_dir, text, tags, limit, kInstant);
    }
    // Reads the log in the default folder, so notes written to another write_dir do not show up
    // here.
    std::vector<std::string> audit_lines() {
        std::vector<std::string> lines;
        const std::string text = read_file(vault_ / "_inbox_mcp" / "_mcp_audit.jsonl");
        std::size_t start = 0;
        // The condition assigns end before anything reads it. Text after the last line feed is
        // dropped, so a record written without its line break would make the count one short.
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos;
             start = end + 1) {
            lines.push_back(text.substr(start, end - start));
        }
        return lines;
    }
};

TEST(JoinWritePath, TrimsTrailingSeparatorsAndRefusesEmptySegments) {
    struct Case {
        const char* text;
        const char* joined;  // null: refused with `message`
        const char* message;
    };
    const Case cases[] = {
        {"_inbox_mcp/", "/v/_inbox_mcp", ""},
        {"  a\\b\\ ", "/v/a/b", ""},
        {"a/./b", "/v/a/./b", ""},
        {"a//b", nullptr, "the write path must not contain an empty segment (e.g. a//b)"},
        {"a/\\b", nullptr, "the write path must not contain an empty segment (e.g. a//b)"},
        {"/", nullptr, "must not be empty"},
        {"/abs", nullptr, "must be a relative path (cannot start with / or \\)"},
        {"a/../b", nullptr, "must not contain `..`"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.text);
        const JoinedWritePath joined = join_write_path("/v", tc.text);
        if (tc.joined) {
            // ASSERT stops here on a refusal, because the next line dereferences the optional.
            ASSERT_TRUE(joined.path);
            EXPECT_EQ(joined.path->string(), tc.joined);
        } else {
            EXPECT_FALSE(joined.path);
            EXPECT_EQ(joined.message, tc.message);
        }
    }
}

TEST_F(AgentNotes, RendersTheFrontMatterTagsAndBody) {
    const std::string head =
        "---\nknowledge_stage: raw\nsource: agent-mcp\ncreated_at: 2025-03-07 09:05:41\n";
    // Blanks around the body are trimmed and exactly one line feed ends the file. With no tags
    // given, the tags line is left out altogether.
    EXPECT_EQ(render_agent_note("  body  \n\n\n", {}, kInstant), head + "---\n\nbody\n");
    struct Case {
        std::vector<std::string> tags;
        const char* line;
    };
    // Colons, quotes and line breaks turn into spaces, then the ends are trimmed: `x: y` keeps its
    // own space and gains another. A tag with nothing left is dropped, and if that empties the
    // list the line still appears as `tags: []`. Duplicates stay, in the order given.
    const Case cases[] = {
        {{"a", "b"}, "tags: [a, b]\n"},
        {{"x: y"}, "tags: [x  y]\n"},
        {{"a:b", "::", "x"}, "tags: [a b, x]\n"},
        {{"::"}, "tags: []\n"},
        {{"\"'\""}, "tags: []\n"},
        {{"line\nbreak", "b", "b"}, "tags: [line break, b, b]\n"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.line);
        EXPECT_EQ(render_agent_note("body", tc.tags, kInstant), head + tc.line + "---\n\nbody\n");
    }
}

TEST_F(AgentNotes, WritesTheNoteWithItsAuditLine) {
    const NoteWrite written = write("  a conclusion  ", {"rag"});
    ASSERT_TRUE(written.result) << written.failure;
    const std::string note =
        "---\nknowledge_stage: raw\nsource: agent-mcp\ncreated_at: 2025-03-07 09:05:41\n"
        "tags: [rag]\n---\n\na conclusion\n";
    EXPECT_EQ(written.result->path, "_inbox_mcp/2025-03-07-090541.md");
    // Size and digest cover the whole file, front matter included, not just the text passed in.
    EXPECT_EQ(written.result->bytes, note.size());
    EXPECT_EQ(written.result->sha256, sha256_hex(note));
    EXPECT_EQ(read_file(vault_ / "_inbox_mcp" / "2025-03-07-090541.md"), note);
    // The exact listing also proves that no temporary file is left beside the note and the log.
    EXPECT_EQ(tree(vault_ / "_inbox_mcp"),
              (std::vector<std::string>{"2025-03-07-090541.md", "_mcp_audit.jsonl"}));

    const std::vector<std::string> lines = audit_lines();
    ASSERT_EQ(lines.size(), 1u);
    // Compared as raw text, so the alphabetical key order and the lack of spaces are part of the
    // format. The record identifies the note by path, size and digest and does not repeat its
    // text.
    EXPECT_EQ(lines[0], R"({"at":"2025-03-07 09:05:41","bytes":)" + std::to_string(note.size()) +
                            R"(,"path":"_inbox_mcp/2025-03-07-090541.md","sha256":")" +
                            written.result->sha256 + R"(","tool":"remember"})");
}

TEST_F(AgentNotes, RefusesBlankTextBadFoldersAndNotesOverTheLimit) {
    EXPECT_EQ(write(" \n\t ").failure, "refusing to write an empty note");
    EXPECT_EQ(write("x", {}, 100, "a//b").failure,
              "the write path must not contain an empty segment (e.g. a//b)");
    EXPECT_EQ(write("x", {}, 100, "../out").failure, "must not contain `..`");

    // The limit counts the whole file, front matter included; equal is allowed.
    const std::size_t size = render_agent_note("exact", {}, kInstant).size();
    // One byte under the file's size is refused, and the message gives both numbers.
    EXPECT_EQ(write("exact", {}, size - 1).failure,
              "content too large (" + std::to_string(size) + " bytes > " +
                  std::to_string(size - 1) +
                  " bytes). Split the write, or raise max_write_bytes in mcp.json");
    // None of the refusals above may create the folder, so those checks have to run before any
    // directory is made. This line must stay ahead of the next write, which succeeds and creates
    // it.
    EXPECT_FALSE(fs::exists(vault_ / "_inbox_mcp"));
    EXPECT_TRUE(write("exact", {}, size).result);

    // Something that is not a folder stands where the folder should be.
    write_file(vault_ / "blocked", "x");
    // Only the prefix is compared; what follows it is not pinned by this test.
    EXPECT_TRUE(write("x", {}, 1000, "blocked/sub")
                    .failure.starts_with("could not create the write directory: "));
}

// Only line feeds and tabs may reach a note: a NUL, an escape sequence or a carriage return
// would cut, hide or rewrite what the user reads.
TEST_F(AgentNotes, RefusesControlCharactersInTheTextAndTheTags) {
    using namespace std::string_literals;
    // The `s` suffix keeps the bytes after a NUL, which a plain literal would lose when converted
    // to std::string. U+0085 is two bytes in UTF-8 (C2 85), so the check has to work on code
    // points rather than single bytes. U+007F counts as a control character too.
    const struct {
        std::string text;
        std::vector<std::string> tags;
        std::string failure;  // empty: written
    } cases[] = {
        {"a\0b"s,
         {},
         "refusing to write a text holding the control character U+0000: only "
         "line feeds and tabs are allowed"},
        {"look \x1b[2J here",
         {},
         "refusing to write a text holding the control character U+001B: "
         "only line feeds and tabs are allowed"},
        {"one\r\ntwo",
         {},
         "refusing to write a text holding the control character U+000D: only "
         "line feeds and tabs are allowed"},
        {"c1 \u0085 next",
         {},
         "refusing to write a text holding the control character U+0085: "
         "only line feeds and tabs are allowed"},
        {"fine",
         {"ok",
          "b\x07"
          "d"},
         "refusing to write a tag holding the control character U+0007: "
         "only line feeds and tabs are allowed"},
        {"fine",
         {"a\0"s},
         "refusing to write a tag holding the control character U+0000: only "
         "line feeds and tabs are allowed"},
        {"line one\n\tindented\x7f",
         {},
         "refusing to write a text holding the control character "
         "U+007F: only line feeds and tabs are allowed"},
        {"line one\n\tindented", {"t"}, ""},
    };
    for (const auto& c : cases) {
        const NoteWrite written = write(c.text, c.tags);
        // A successful write leaves failure empty, so one comparison serves both outcomes.
        EXPECT_EQ(written.failure, c.failure) << c.text;
        EXPECT_EQ(written.result.has_value(), c.failure.empty()) << c.text;
    }
}

TEST_F(AgentNotes, NamesMoveOnPastEveryTakenName) {
    EXPECT_EQ(write("one").result->path, "_inbox_mcp/2025-03-07-090541.md");
    // The plain stamp counts as the first name, so numbering starts at -2.
    EXPECT_EQ(write("two").result->path, "_inbox_mcp/2025-03-07-090541-2.md");
    // Whatever holds a name, a folder or a dangling link, keeps it.
    fs::create_directory(vault_ / "_inbox_mcp" / "2025-03-07-090541-3.md");
    // The link's target does not exist, so an existence test that follows links would call this
    // name free. The name must still count as taken.
    fs::create_symlink(dir_ / "nowhere", vault_ / "_inbox_mcp" / "2025-03-07-090541-4.md");
    EXPECT_EQ(write("five").result->path, "_inbox_mcp/2025-03-07-090541-5.md");
    EXPECT_TRUE(read_file(vault_ / "_inbox_mcp" / "2025-03-07-090541.md").ends_with("\n\none\n"));
    // Had the writer opened the dangling link for creation, the note would have appeared at its
    // target.
    EXPECT_FALSE(fs::exists(dir_ / "nowhere"));

    // All 999 stamp names taken: the Unix milliseconds.
    for (int i = 6; i <= 999; ++i) {
        // Fills -6 to -999. With the plain stamp and -2 to -5 from above, that makes 999 taken
        // names.
        write_file(vault_ / "_inbox_mcp" / ("2025-03-07-090541-" + std::to_string(i) + ".md"), "");
    }
    // 1741338341 is 09:05:41 UTC on that day in Unix seconds, and the last three digits are the
    // instant's 250 milliseconds.
    EXPECT_EQ(write("last").result->path, "_inbox_mcp/2025-03-07-090541-1741338341250.md");
    // The same instant gives the same millisecond name, and there is no further fallback, so the
    // write fails instead of replacing the earlier note.
    const NoteWrite again = write("again");
    EXPECT_EQ(again.failure, "write failed: File exists");
    EXPECT_TRUE(read_file(vault_ / "_inbox_mcp" / "2025-03-07-090541-1741338341250.md")
                    .ends_with("\n\nlast\n"));
}

TEST_F(AgentNotes, ThreeWritersInOneSecondEachGetTheirOwnName) {
    // Sized before the threads start, so each thread assigns its own element and the vector never
    // reallocates under them.
    std::vector<NoteWrite> results(3);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&, i] {
            // The writer's number and the long run of x let the check below notice a note that was
            // cut short or mixed with another.
            results[i] = write("writer " + std::to_string(i) + " " + std::string(20000, 'x'));
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    std::vector<std::string> paths;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(results[i].result) << results[i].failure;
        paths.push_back(results[i].result->path);
        EXPECT_TRUE(
            read_file(vault_ / paths.back())
                .ends_with("writer " + std::to_string(i) + " " + std::string(20000, 'x') + "\n"));
    }
    // Which writer gets which name depends on scheduling, so only the sorted set is fixed. `-`
    // sorts before `.`, which puts the unnumbered name last.
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"_inbox_mcp/2025-03-07-090541-2.md",
                                               "_inbox_mcp/2025-03-07-090541-3.md",
                                               "_inbox_mcp/2025-03-07-090541.md"}));
    // Records lost or run together by concurrent appends would lower this count.
    EXPECT_EQ(audit_lines().size(), 3u);
}

TEST_F(AgentNotes, WritesNeverLeaveTheVault) {
    const fs::path outside = dir_ / "outside";
    fs::create_directories(outside);
    // The write folder itself, or a folder on its way, is a link out of the vault.
    fs::create_directory_symlink(outside, vault_ / "_inbox_mcp");
    fs::create_directory_symlink(outside, vault_ / "via");
    EXPECT_EQ(write("x").failure, kEscapesVault);
    EXPECT_EQ(write("x", {}, 1000, "via/deeper").failure, kEscapesVault);
    // Not even the `deeper` folder may appear, so the escape has to be noticed before directories
    // are created.
    EXPECT_TRUE(fs::is_empty(outside));

    // A link to a folder inside the vault is fine: the note is reported where it really is.
    fs::create_directories(vault_ / "notes" / "inbox");
    fs::create_directory_symlink(vault_ / "notes" / "inbox", vault_ / "inside");
    const NoteWrite written = write("x", {}, 1000, "inside");
    ASSERT_TRUE(written.result) << written.failure;
    // The reported path is the resolved one, not `inside/...` as the caller wrote it.
    EXPECT_EQ(written.result->path, "notes/inbox/2025-03-07-090541.md");
}

TEST_F(AgentNotes, AnUnwritableAuditFileChangesNothing) {
    // A directory under the log's name makes it impossible to open as a file. The note still has
    // to be written and reported as a success.
    fs::create_directories(vault_ / "_inbox_mcp" / "_mcp_audit.jsonl");
    const NoteWrite written = write("x");
    ASSERT_TRUE(written.result) << written.failure;
    EXPECT_TRUE(fs::is_regular_file(vault_ / written.result->path));
}

// The child of WriteThatFailsPartwayLeavesNoFile: one note bigger than its file limit.
[[maybe_unused]] const int kChild = test::run_as_child("write_note", [](const fs::path& vault) {
    // The size limit of 262144 lets 5000 characters through, so the failure has to come from the
    // file limit set on the process.
    const NoteWrite written =
        write_agent_note(vault, "_inbox_mcp", std::string(5000, 'y'), {}, 262144, kInstant);
    // The parent compares the text after `RESULT:`, so this prefix is part of the exchange between
    // the two processes.
    std::printf("RESULT:%s\n",
                (written.result ? "written " + written.result->path : written.failure).c_str());
});

TEST_F(AgentNotes, WriteThatFailsPartwayLeavesNoFile) {
    fs::create_directories(vault_ / "_inbox_mcp");
    int exit_code = -1;
    // The name must match the one registered above. The limit of 1000 bytes is passed partway
    // through the 5000-character body.
    EXPECT_EQ(test::run_limited_child("write_note", vault_, 1000, exit_code),
              "write failed: File too large");
    // Zero means the child came back from the failed write and ended normally.
    EXPECT_EQ(exit_code, 0);
    // Neither a partial note nor an audit line may remain. The folder was made beforehand, so it
    // exists even though the write failed.
    EXPECT_TRUE(fs::is_empty(vault_ / "_inbox_mcp"));
}

TEST(WriteHelpers, DigestAndVaultRelativeText) {
    EXPECT_EQ(sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_hex("").size(), 64u);
    struct Case {
        const char* vault;
        std::string path;
        const char* text;
    };
    // The vault is matched by whole path components, so /vault/a.md is not inside /v and comes
    // back unchanged. A trailing slash on the vault makes no difference, backslashes become
    // slashes, and a byte that is not UTF-8 becomes U+FFFD (EF BF BD).
    const Case cases[] = {
        {"/v", "/v/a/b.md", "a/b.md"},
        {"/v/", "/v/a.md", "a.md"},
        {"/v", "/vault/a.md", "/vault/a.md"},
        {"/v", "/v/a\\b.md", "a/b.md"},
        {"/v", "/v/bad\xff.md", "bad\xEF\xBF\xBD.md"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.path);
        EXPECT_EQ(vault_relative_text(tc.vault, tc.path), tc.text);
    }
}

}  // namespace
}  // namespace lorvane::mcp
