/*
 * Exercises the file helpers of lorvane::eval on a real file system: writing a whole text to a
 * path, telling whether two paths name one file, reading UTF-8 text up to a size limit, and
 * printing progress. The file tests build a TempDir, run the helper and then look at contents,
 * file types and error texts. The two write tests also count the folder's entries at the end,
 * because a forgotten temporary file would show there.
 */
#include "eval/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "domain/error.hpp"
#include "eval/eval_run.hpp"
#include "support/temp_dir.hpp"

namespace lorvane::eval {
namespace {

namespace fs = std::filesystem;

// Counts direct children only, so the file inside busy does not add to the total.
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
    // A rename puts a new file in the target's place, so the 0640 set above survives only if the
    // writer carries the old mode over.
    write_file_atomically(target, "second\n");
    EXPECT_EQ(test::read_file(target), "second\n");
    struct stat st {};
    ::stat(target.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // Written through a symlink, the link stays a link.
    fs::create_symlink("out.tsv", dir / "link.tsv");
    // The link holds the relative name out.tsv, which resolves against the link's own folder.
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

// Drains what is already buffered. Both readers are non-blocking, so read() gives -1 while a
// silent writer is still open and 0 once the last writer has closed; either ends the loop.
std::string read_available(int fd) {
    std::string got;
    char buffer[256];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

TEST(AtomicWrite, WritesThroughWhatIsNotARegularFile) {
    test::TempDir dir;
    // A FIFO with its reader already open, and a link to a pipe's write end as
    // /dev/stdout is to the process's output: both take the text and stay what they were.
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The reader must open first: a plain open of a FIFO for writing waits for a reader, whereas
    // this non-blocking read open returns at once.
    const int fifo_reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fifo_reader, 0);
    int pipe_ends[2];
    ASSERT_EQ(::pipe2(pipe_ends, O_NONBLOCK | O_CLOEXEC), 0);
    const fs::path stdout_like = dir / "stdout";
    fs::create_symlink(fmt::format("/proc/self/fd/{}", pipe_ends[1]), stdout_like);

    write_file_atomically(fifo, "rows\n");
    write_file_atomically(stdout_like, "report\n");

    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(stdout_like)));
    EXPECT_EQ(read_available(fifo_reader), "rows\n");
    ::close(pipe_ends[1]);
    EXPECT_EQ(read_available(pipe_ends[0]), "report\n");
    ::close(pipe_ends[0]);
    ::close(fifo_reader);
    EXPECT_EQ(entries(dir.path()), 2u);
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

// Files without an end, or past the bound, are refused by name before they fill memory.
TEST(ReadTextFile, StopsAtTheSizeBound) {
    test::TempDir dir;
    // Extends an empty file to the wanted length. The added bytes read as zeros, which are valid
    // UTF-8, so the file exactly at the bound can be read.
    const auto sized = [&](const char* name, std::uintmax_t size) {
        test::write_file(dir / name, "");
        std::filesystem::resize_file(dir / name, size);
        return dir / name;
    };
    // /dev/zero has no end and no file size to check beforehand, so the limit has to hold during
    // reading; the two sized files lie one byte apart across it.
    const struct {
        std::filesystem::path path;
        bool refused;
    } cases[] = {
        {"/dev/zero", true},
        {sized("over.tsv", kMaxTextFileBytes + 1), true},
        {sized("at.tsv", kMaxTextFileBytes), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            EXPECT_EQ(read_text_file(c.path).size(), kMaxTextFileBytes);
            EXPECT_FALSE(c.refused);
        } catch (const domain::AppError& e) {
            EXPECT_TRUE(c.refused);
            EXPECT_EQ(e.kind(), domain::ErrorKind::Io);
            EXPECT_EQ(e.path(), c.path);
            EXPECT_EQ(e.detail(), "the file is larger than 64 MiB");
        }
    }
}

TEST(Progress, EveryFifthRowAndTheLast) {
    std::ostringstream err;
    // 5 is a multiple of five and 7 is the total, so only those two print; the leading carriage
    // return rewrites the same terminal line.
    for (std::size_t done = 1; done <= 7; ++done) {
        print_progress(done, 7, err);
    }
    EXPECT_EQ(err.str(), "\r  进度 5/7\r  进度 7/7");
}

}  // namespace
}  // namespace lorvane::eval
