/*
 * Checks two ways of putting a file in place without overwriting another: moving an existing file,
 * and placing new content that was written to a temporary file first. Both return false when the
 * name is taken and leave the old file alone. The move is also tried across file systems, where a
 * plain rename cannot work.
 */
#include "inbox/safe_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace lorvane::inbox {
namespace {

namespace fs = std::filesystem;

// A folder on another file system than the temporary folder, where renames fail.
std::optional<fs::path> other_device_folder(const fs::path& here) {
    struct stat a {};
    struct stat b {};
    if (::stat(here.c_str(), &a) != 0 || ::stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev ||
        ::access("/dev/shm", W_OK) != 0) {
        return std::nullopt;
    }
    std::string pattern = "/dev/shm/lorvane-move-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the string must be writable and afterwards
    // holds the real path. The caller has to remove the folder.
    if (::mkdtemp(pattern.data()) == nullptr) {
        return std::nullopt;
    }
    return fs::path(pattern);
}

TEST(MoveNoReplace, NeverReplacesAndCopiesAcrossFileSystems) {
    const test::TempDir dir;
    test::write_file(dir / "a", "A");
    test::write_file(dir / "b", "B");
    EXPECT_FALSE(move_no_replace(dir / "a", dir / "b"));
    EXPECT_EQ(test::read_file(dir / "a"), "A");
    EXPECT_EQ(test::read_file(dir / "b"), "B");
    EXPECT_TRUE(move_no_replace(dir / "a", dir / "c"));
    EXPECT_FALSE(fs::exists(dir / "a"));

    const auto other = other_device_folder(dir.path());
    if (!other) {
        // Skipping ends the test here; the checks on one file system have run by then.
        GTEST_SKIP() << "no second file system at /dev/shm";
    }
    test::write_file(*other / "taken", "T");
    EXPECT_FALSE(move_no_replace(dir / "c", *other / "taken"));
    EXPECT_EQ(test::read_file(*other / "taken"), "T");
    EXPECT_TRUE(move_no_replace(dir / "c", *other / "moved"));
    EXPECT_EQ(test::read_file(*other / "moved"), "A");
    EXPECT_FALSE(fs::exists(dir / "c"));
    fs::remove_all(*other);
}

TEST(PendingFile, PlacedWholeOrNotAtAll) {
    const test::TempDir dir;
    test::write_file(dir / "taken.md", "old");
    {
        // A refused name does not use up the pending file: the same object can then be placed
        // under another one.
        PendingFile file(dir.path(), "new", dir / "x");
        EXPECT_FALSE(file.place(dir / "taken.md"));
        EXPECT_TRUE(file.place(dir / "free.md"));
    }
    { PendingFile unplaced(dir.path(), "lost", dir / "x"); }
    EXPECT_EQ(test::read_file(dir / "taken.md"), "old");
    EXPECT_EQ(test::read_file(dir / "free.md"), "new");
    // Both pending files are destroyed by now. Two entries mean that neither left its temporary
    // file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

}  // namespace
}  // namespace lorvane::inbox
