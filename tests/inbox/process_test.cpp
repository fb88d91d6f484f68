/*
 * Tests a whole pass over the inbox, from sorting files into a plan to moving, converting and
 * reporting. plan_inbox lists text files and other files separately; process_inbox then moves the
 * text files into the write folder and, if its last argument is true, converts the documents.
 * Problems with single files end up in the report, while an unusable write folder throws. The
 * tests compare the report with what is on disk afterwards, since both have to agree.
 */
#include "inbox/process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/error.hpp"
#include "inbox/walk.hpp"
#include "support/fixture_documents.hpp"
#include "support/temp_dir.hpp"

namespace lorvane::inbox {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Strings = std::vector<std::string>;

// The vault is a folder inside the temporary one and is not created here. Tests can thus start
// without a vault, and can put files beside it to prove that nothing outside is touched.
class Inbox : public ::testing::Test {
  protected:
    void drop(const std::string& rel, const std::string& content = "x") {
        test::write_file(inbox() / rel, content);
    }
    fs::path inbox() const { return inbox_dir(vault_); }
    fs::path from_inbox() const { return vault_ / "_inbox_mcp/_from_inbox"; }

    test::TempDir dir_;
    fs::path vault_ = dir_ / "vault";
};

TEST_F(Inbox, PlanSortsByBytesAndSkipsTransientFiles) {
    for (const char* name :
         {"a.md", "B.txt", "sub/c.pdf", "notes.MD", "photo.jpg", "README", "x.", ".git/notes.md",
          "~$report.docx", ".hidden.md", "video.mp4.crdownload", "scan.TMP", "film.mp4.PART"}) {
        drop(name);
    }
    const InboxPlan plan = plan_inbox(vault_);
    // Byte order puts the full stop first, then capitals, then small letters. The hidden-name rule
    // looks at the file's own name, so notes.md inside .git still counts.
    EXPECT_THAT(plan.text_files, ElementsAre(".git/notes.md", "B.txt", "a.md", "notes.MD"));
    // This list takes what is neither text nor skipped, even files with no converter such as
    // photo.jpg, and names with an empty extension such as "x.".
    EXPECT_THAT(plan.to_convert, ElementsAre("README", "photo.jpg", "sub/c.pdf", "x."));
    EXPECT_THAT(plan_inbox(dir_ / "elsewhere").text_files, IsEmpty());
}

// Extensions are passed without their dot and compared without regard to case. Just the part after
// the last dot counts, so archive.tar.gz gives gz.
TEST_F(Inbox, SkipRulesAndExtensions) {
    EXPECT_FALSE(is_skipped_inbox_file(""));
    EXPECT_FALSE(is_skipped_inbox_file("report.pdf"));
    EXPECT_TRUE(is_skipped_inbox_file(".~lock.x#"));
    EXPECT_TRUE(is_skipped_inbox_file("a.FilePart"));
    EXPECT_TRUE(is_skipped_inbox_file("a.partial"));
    EXPECT_TRUE(is_skipped_inbox_file("a.download"));
    EXPECT_FALSE(is_text_extension(""));
    EXPECT_TRUE(is_text_extension("Markdown"));
    EXPECT_TRUE(is_convertible_extension("HTM"));
    EXPECT_FALSE(is_convertible_extension("xls"));
    EXPECT_EQ(extension_of("archive.tar.gz"), "gz");
    EXPECT_EQ(extension_of("README"), "");
}

TEST_F(Inbox, MovesTextFilesUnderFreeNamesInPathOrder) {
    // Two of the target names are taken beforehand, so the files that arrive must step aside to a
    // -2 name.
    test::write_file(from_inbox() / "idea.md", "old idea");
    test::write_file(from_inbox() / "archive.tar.md", "old archive");
    drop("idea.md", "new idea");
    drop("archive.tar.md");
    drop("b/note.md", "from b");
    drop("a/note.md", "from a");
    drop("a.md", "plain");
    drop("x/y/z/.keep-me.tmp");
    fs::create_directories(inbox() / "empty/deeper");
    drop("keep/desktop.ini.tmp");

    // Paths compare folder by folder: "a" is shorter than "a.md" and goes first. Comparing whole
    // strings would reverse them, as the full stop sorts before the slash. The order also decides
    // names: a/note.md gets note.md, and b/note.md becomes note-2.md.
    const InboxReport report = process_inbox(vault_, "_inbox_mcp", true);
    // Path order: the folder a comes before a.md beside it.
    EXPECT_THAT(
        report.moved,
        ElementsAre("_inbox_mcp/_from_inbox/note.md", "_inbox_mcp/_from_inbox/a.md",
                    "_inbox_mcp/_from_inbox/archive.tar-2.md", "_inbox_mcp/_from_inbox/note-2.md",
                    "_inbox_mcp/_from_inbox/idea-2.md"));
    EXPECT_EQ(test::read_file(from_inbox() / "note.md"), "from a");
    EXPECT_EQ(test::read_file(from_inbox() / "note-2.md"), "from b");
    EXPECT_EQ(test::read_file(from_inbox() / "idea.md"), "old idea");
    EXPECT_EQ(test::read_file(from_inbox() / "idea-2.md"), "new idea");
    EXPECT_THAT(report.errors, IsEmpty());
    EXPECT_EQ(report.converted, 0u);
    // Emptied and empty folders go; one holding a skipped file stays, and so does .inbox.
    EXPECT_FALSE(fs::exists(inbox() / "a"));
    EXPECT_FALSE(fs::exists(inbox() / "empty"));
    EXPECT_TRUE(fs::exists(inbox() / "keep/desktop.ini.tmp"));
    EXPECT_TRUE(fs::exists(inbox() / "x/y/z/.keep-me.tmp"));
    EXPECT_TRUE(fs::is_directory(inbox()));
    // A second run on the unchanged vault moves nothing.
    EXPECT_THAT(process_inbox(vault_, "_inbox_mcp", true).moved, IsEmpty());
}

TEST_F(Inbox, EmptyAbsentAndCrowdedInboxes) {
    EXPECT_THAT(process_inbox(vault_, "_inbox_mcp", true).moved, IsEmpty());
    EXPECT_FALSE(fs::exists(vault_));  // nothing is created without an inbox

    fs::create_directories(inbox());
    const InboxReport empty = process_inbox(vault_, "notes/agent", true);
    EXPECT_THAT(empty.moved, IsEmpty());
    // Once an inbox exists, the target folder is created even if there is nothing to move.
    EXPECT_TRUE(fs::is_directory(vault_ / "notes/agent/_from_inbox"));

    test::write_file(from_inbox() / "same.md", "0");
    // Together with same.md this takes the 999 names up to same-999.md.
    for (int n = 2; n <= 999; ++n) {
        test::write_file(from_inbox() / ("same-" + std::to_string(n) + ".md"), "0");
    }
    drop("same.md", "new");
    // A full folder is a problem of one file: it is reported under that file's name, the call
    // returns normally, and the file stays in the inbox.
    const InboxReport crowded = process_inbox(vault_, "_inbox_mcp", true);
    EXPECT_THAT(crowded.errors, ElementsAre("same.md: too many files with the same name"));
    EXPECT_EQ(test::read_file(inbox() / "same.md"), "new");
    EXPECT_EQ(test::read_file(from_inbox() / "same.md"), "0");

    // The write folder comes from a settings file; it may not lead out of the vault.
    for (const char* escape : {"../outside", "/tmp/outside", "a/../../b"}) {
        // The third path looks harmless at its start, but it enters a, goes up twice and ends
        // beside the vault.
        EXPECT_THROW(process_inbox(vault_, escape, true), domain::AppError) << escape;
    }
    EXPECT_FALSE(fs::exists(dir_ / "outside"));
}

TEST_F(Inbox, ConvertsDocumentsAndListsWhatIsLeft) {
    drop("page.HTML", "<h1>Page</h1><p>text</p>");
    drop("again/page.HTML", "<h1>Page</h1><p>text</p>");  // a duplicate once the first is in
    drop("scan.pdf", test::read_file(test::fixture_documents_dir() / "scan.pdf"));
    drop("photo.jpg");
    drop("README");

    // With conversion off, the report lists the five documents in byte order and leaves them in
    // place for the next call.
    InboxReport off = process_inbox(vault_, "_inbox_mcp", false);
    EXPECT_EQ(off.converted, 0u);
    EXPECT_THAT(off.still_to_convert,
                ElementsAre("README", "again/page.HTML", "page.HTML", "photo.jpg", "scan.pdf"));

    const InboxReport on = process_inbox(vault_, "_inbox_mcp", true);
    // The two pages have the same name and bytes, so one becomes a note and the other is just
    // archived; the archived duplicate is not counted as converted.
    EXPECT_EQ(on.converted, 1u);
    EXPECT_THAT(on.errors,
                ElementsAre("scan.pdf: Config error: no text extracted (possibly a scanned PDF; "
                            "OCR it first)"));
    // A failed document appears both here and among the errors. README and photo.jpg are listed
    // without an error, because no conversion was tried on them.
    EXPECT_THAT(on.still_to_convert, ElementsAre("README", "photo.jpg", "scan.pdf"));
    EXPECT_TRUE(fs::exists(vault_ / "资料/网页/Page.md"));
    EXPECT_FALSE(fs::exists(vault_ / "资料/网页/Page-2.md"));
    EXPECT_FALSE(fs::exists(inbox() / "page.HTML"));
    EXPECT_FALSE(fs::exists(inbox() / "again/page.HTML"));
}

TEST_F(Inbox, LinksAreNeverFollowed) {
    // Outside the vault: a sentinel file and a folder holding a note and an empty folder.
    const fs::path outside = dir_ / "outside";
    test::write_file(outside / "sentinel.md", "keep");
    test::write_file(outside / "folder/note.md", "keep too");
    fs::create_directories(outside / "folder/empty");
    fs::create_directories(inbox());
    fs::create_symlink(outside / "sentinel.md", inbox() / "link.md");
    fs::create_symlink(outside / "folder", inbox() / "linked-folder");
    // A walk that followed this link would come back to the inbox again and again.
    fs::create_symlink(inbox(), inbox() / "loop");
    drop("real.md");

    const InboxPlan plan = plan_inbox(vault_);
    EXPECT_THAT(plan.text_files, ElementsAre("real.md"));
    EXPECT_THAT(plan.to_convert, IsEmpty());
    const InboxReport report = process_inbox(vault_, "_inbox_mcp", true);
    EXPECT_THAT(report.moved, ElementsAre("_inbox_mcp/_from_inbox/real.md"));
    EXPECT_EQ(test::read_file(outside / "sentinel.md"), "keep");
    EXPECT_EQ(test::read_file(outside / "folder/note.md"), "keep too");
    // Removing emptied folders is part of a run, so a clean-up that followed the linked folder
    // would delete this one.
    EXPECT_TRUE(fs::is_directory(outside / "folder/empty"));
    EXPECT_TRUE(fs::is_symlink(inbox() / "link.md"));
    EXPECT_TRUE(fs::is_symlink(inbox() / "linked-folder"));
}

}  // namespace
}  // namespace lorvane::inbox
