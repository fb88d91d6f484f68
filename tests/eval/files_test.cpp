#include "eval/files.hpp"

#include <sys/stat.h>

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "domain/error.hpp"
#include "eval/eval_run.hpp"
#include "support/temp_dir.hpp"

namespace lorvane::eval {
namespace {

namespace fs = std::filesystem;

std::size_t entries(const fs::path& folder) {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(AtomicWrite, ReplacesWholeKeepsModeAndCleansUpOnFailure) {
    test::TempDir dir;
    const fs::path target = dir / "out.tsv";
    write_file_atomically(target, "first\n");
    EXPECT_EQ(test::read_file(target), "first\n");
    ::chmod(target.c_str(), 0640);
    write_file_atomically(target, "second\n");
    EXPECT_EQ(test::read_file(target), "second\n");
    struct stat st {};
    ::stat(target.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // Written through a symlink, the link stays a link.
    fs::create_symlink("out.tsv", dir / "link.tsv");
    write_file_atomically(dir / "link.tsv", "third\n");
    EXPECT_TRUE(fs::is_symlink(dir / "link.tsv"));
    EXPECT_EQ(test::read_file(target), "third\n");

    // A folder in the way: the rename fails and the temporary goes.
    test::write_file(dir / "busy/keep.txt", "kept");
    EXPECT_THROW(write_file_atomically(dir / "busy", "x"), domain::AppError);
    EXPECT_EQ(entries(dir.path()), 3u);  // out.tsv, link.tsv, busy
    EXPECT_EQ(test::read_file(dir / "busy/keep.txt"), "kept");

    try {
        write_file_atomically(dir / "missing/out.tsv", "x");
        FAIL();
    } catch (const domain::AppError& e) {
        EXPECT_EQ(std::string(e.what()), "I/O error (" + (dir / "missing/out.tsv").string() +
                                             "): No such file or directory");
    }
}

TEST(SameFile, LinksCountAsTheInput) {
    test::TempDir dir;
    test::write_file(dir / "in.tsv", "x");
    fs::create_symlink(dir / "in.tsv", dir / "soft.tsv");
    fs::create_hard_link(dir / "in.tsv", dir / "hard.tsv");
    test::write_file(dir / "other.tsv", "x");
    EXPECT_TRUE(same_file(dir / "in.tsv", dir / "soft.tsv"));
    EXPECT_TRUE(same_file(dir / "in.tsv", dir / "hard.tsv"));
    EXPECT_FALSE(same_file(dir / "in.tsv", dir / "other.tsv"));
    EXPECT_FALSE(same_file(dir / "in.tsv", dir / "absent.tsv"));
}

TEST(ReadTextFile, RejectsTextThatIsNotUtf8) {
    test::TempDir dir;
    test::write_file(dir / "bad.tsv", "ok\xff\n");
    try {
        read_text_file(dir / "bad.tsv");
        FAIL();
    } catch (const domain::AppError& e) {
        EXPECT_EQ(e.kind(), domain::ErrorKind::Io);
        EXPECT_EQ(e.detail(), "stream did not contain valid UTF-8");
    }
}

TEST(Progress, EveryFifthRowAndTheLast) {
    std::ostringstream err;
    for (std::size_t done = 1; done <= 7; ++done) {
        print_progress(done, 7, err);
    }
    EXPECT_EQ(err.str(), "\r  进度 5/7\r  进度 7/7");
}

}  // namespace
}  // namespace lorvane::eval
