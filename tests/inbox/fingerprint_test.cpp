/*
 * Checks when the fingerprint of a vault's inbox stays equal and when it changes. Each test builds
 * a temporary vault, takes a fingerprint, alters files on disk and compares a new one. The first
 * test sets modification times by hand, so that a difference has one known cause. The second asks
 * walk_inbox for its order, because the limit follows the walk and not the file names.
 */
#include "inbox/fingerprint.hpp"

#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include "inbox/walk.hpp"
#include "support/temp_dir.hpp"

namespace lorvane::inbox {
namespace {

namespace fs = std::filesystem;

// Sets the access time along with the modification time, in whole seconds. A failed ASSERT leaves
// this helper but not the calling test.
void set_mtime(const fs::path& path, std::time_t seconds) {
    const utimbuf times{seconds, seconds};
    ASSERT_EQ(::utime(path.c_str(), &times), 0);
}

TEST(InboxFingerprint, ChangesWithEveryCountedFile) {
    const test::TempDir vault;
    EXPECT_EQ(inbox_fingerprint(vault.path()), std::nullopt);
    const fs::path inbox = inbox_dir(vault.path());
    test::write_file(inbox / "a.md", "aaa");
    set_mtime(inbox / "a.md", 1'000'000);
    const auto first = inbox_fingerprint(vault.path());
    ASSERT_TRUE(first);
    EXPECT_EQ(inbox_fingerprint(vault.path()), first);

    // Skipped names do not count.
    for (const char* name : {"~$report.docx", ".hidden.md", "video.mp4.crdownload", "scan.TMP"}) {
        test::write_file(inbox / name, "x");
    }
    EXPECT_EQ(inbox_fingerprint(vault.path()), first);

    // The same size, a new time; a new size; a new name; a file before 1970.
    test::write_file(inbox / "a.md", "bbb");
    // Three bytes as before, one second later: the time alone must change the result.
    set_mtime(inbox / "a.md", 1'000'001);
    const auto rewritten = inbox_fingerprint(vault.path());
    EXPECT_NE(rewritten, first);
    test::write_file(inbox / "a.md", "bbbb");
    set_mtime(inbox / "a.md", 1'000'001);
    EXPECT_NE(inbox_fingerprint(vault.path()), rewritten);
    fs::rename(inbox / "a.md", inbox / "b.md");
    const auto renamed = inbox_fingerprint(vault.path());
    EXPECT_NE(renamed, rewritten);
    set_mtime(inbox / "b.md", -86'400);
    EXPECT_NE(inbox_fingerprint(vault.path()), renamed);
}

TEST(InboxFingerprint, CoversTheFirst5000FilesOfTheWalk) {
    const test::TempDir vault;
    const fs::path inbox = inbox_dir(vault.path());
    for (int i = 0; i < 6'000; ++i) {
        test::write_file(inbox / ("f" + std::to_string(i) + ".md"), "x");
    }
    std::vector<fs::path> order;
    walk_inbox(inbox, {}, [&](const InboxFile& file) {
        order.push_back(file.path);
        return true;
    });
    ASSERT_EQ(order.size(), 6'000u);
    const auto before = inbox_fingerprint(vault.path());
    // Index 5,499 lies past the limit, index 4,999 is the last file within it. Each write grows a
    // file from 1 byte to 7, so the check does not hang on clock resolution.
    test::write_file(order[5'499], "changed");
    EXPECT_EQ(inbox_fingerprint(vault.path()), before);
    test::write_file(order[4'999], "changed");
    EXPECT_NE(inbox_fingerprint(vault.path()), before);
}

}  // namespace
}  // namespace lorvane::inbox
