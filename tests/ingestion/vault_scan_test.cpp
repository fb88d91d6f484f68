/*
 * Runs the vault scan on real folders built in a temporary directory and compares the list of
 * notes it returns. The tests cover which names are taken, the order of the result, sizes and
 * times, how paths are reported, and the errors that end a scan. Each test builds its own tree, so
 * none depends on another. The last one changes permissions and user, and therefore scans in a
 * forked child whose exit status carries the result back.
 */
#include "ingestion/vault/vault_scan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domain/error.hpp"
#include "support/skip.hpp"
#include "support/temp_dir.hpp"

namespace lorvane::ingestion {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// Keeps the order of the scan, so comparing the returned list checks the sorting as well as the
// selection.
std::vector<std::string> rel_paths(const std::vector<NoteFile>& notes) {
    std::vector<std::string> out;
    for (const NoteFile& n : notes) {
        out.push_back(n.rel_path);
    }
    return out;
}

// The two entries are the access and the modification time, both set to the same value. A failed
// ASSERT leaves only this helper, not the calling test, which then goes on with the old time.
void set_mtime(const fs::path& path, std::int64_t sec, long nsec) {
    const timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(VaultScan, SelectsNotesAndSortsByBytes) {
    TempDir tmp;
    const fs::path vault = tmp / "vault";
    // Extensions match in any letter case. A lone tilde as the stem is accepted, unlike the "~$"
    // prefix in the skipped list.
    const std::vector<std::string> accepted = {
        "Report.MD",    "a.Markdown",       "b.TXT",
        "~.md",         "Zeta.md",          "alpha.md",
        "notes/x.md",   "notes2.md",        "Projects/2024/plan.md",
        "项目/计划.md", "deep/er/still.txt"};
    // These fail for different reasons: a wrong or absent extension, a leading dot on the file or
    // on a folder at any depth, or the "~$" prefix. The name "md" has no dot, so it has no
    // extension to match.
    const std::vector<std::string> skipped = {"c.mdx",
                                              "d.md.bak",
                                              "README",
                                              ".hidden.md",
                                              "~$report.md",
                                              ".obsidian/app.md",
                                              ".inbox/new.md",
                                              "deep/.git/x.md",
                                              "deep/er/.trash/y.md",
                                              "notes/.z.txt",
                                              "md"};
    for (const auto& name : accepted) {
        write_file(vault / name, "note " + name);
    }
    for (const auto& name : skipped) {
        write_file(vault / name, "skipped");
    }
    // Links are listed as files, never walked as folders.
    fs::create_directory_symlink(vault / "Projects", vault / "link_dir");
    // The target is a folder, but the link's own name ends in .md, so the link is listed as a
    // note. The other link has no note extension and does not appear; neither yields a second
    // plan.md.
    fs::create_directory_symlink(vault / "Projects", vault / "linked_dir.md");

    const auto notes = scan_vault(vault);
    // Byte order puts capitals before small letters, "~" (0x7E) after them and UTF-8 Chinese names
    // last. The slash (0x2F) sorts before "2" (0x32), so notes/x.md comes before notes2.md.
    EXPECT_EQ(rel_paths(notes), (std::vector<std::string>{
                                    "Projects/2024/plan.md", "Report.MD", "Zeta.md", "a.Markdown",
                                    "alpha.md", "b.TXT", "deep/er/still.txt", "linked_dir.md",
                                    "notes/x.md", "notes2.md", "~.md", "项目/计划.md"}));
    for (const NoteFile& note : notes) {
        EXPECT_EQ(note.abs_path, vault / note.rel_path);
        // lstat describes the link itself, so for linked_dir.md the expected size is that of the
        // link and not of the folder it points to.
        struct stat st {};
        ASSERT_EQ(::lstat(note.abs_path.c_str(), &st), 0);
        EXPECT_EQ(note.size, static_cast<std::uint64_t>(st.st_size)) << note.rel_path;
    }
    // The indexes follow the sorted list above: 1 is Report.MD, 3 is a.Markdown and 5 is b.TXT.
    // Extensions come back in lower case while rel_path keeps the original spelling.
    EXPECT_EQ(notes[1].extension, "md");
    EXPECT_EQ(notes[3].extension, "markdown");
    EXPECT_EQ(notes[5].extension, "txt");
    EXPECT_EQ(notes[1].size, std::string("note Report.MD").size());
}

TEST(VaultScan, ModificationTimes) {
    TempDir tmp;
    struct Case {
        std::string name;
        std::int64_t sec;
        long nsec;
        std::int64_t mtime_ms;
    };
    // Nanoseconds are cut down to whole milliseconds, not rounded: 123,999,999 ns gives 123 ms and
    // 999,999 ns gives 0. The last case lies at -86,399,500 ms and is reported as 0 instead of a
    // negative number.
    const std::vector<Case> cases = {
        {"a.md", 1'700'000'000, 123'999'999, 1'700'000'000'123},
        {"b.md", 0, 0, 0},
        {"c.md", 0, 999'999, 0},
        {"d.md", -86'400, 500'000'000, 0},  // before 1970
    };
    for (const Case& c : cases) {
        write_file(tmp / c.name, "x");
        set_mtime(tmp / c.name, c.sec, c.nsec);
    }
    const auto notes = scan_vault(tmp.path());
    ASSERT_EQ(notes.size(), cases.size());
    // The file names sort in the order of the cases, so one index serves both lists.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(notes[i].mtime_ms, cases[i].mtime_ms) << cases[i].name;
    }
}

TEST(VaultScan, PathsAsConfiguredAndNamesAsText) {
    TempDir tmp;
    write_file(tmp / "real/sub/n.md", "x");
    // The first name holds a byte that UTF-8 never uses, the next one the first two bytes of a
    // three-byte character.
    write_file(tmp / "real/bad\xFF.md", "x");
    write_file(tmp / "real/cut\xE4\xB8.md", "x");
    fs::create_directory_symlink(tmp / "real", tmp / "via_link");
    // A vault reached through a link is scanned, and paths keep the configured form.
    const fs::path configured = tmp / "via_link/./";
    const auto notes = scan_vault(configured);
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ(notes[0].rel_path, "bad\uFFFD.md");
    // The absolute path keeps the raw byte, since the replaced text would not name the file on
    // disk. Only rel_path is made valid text.
    EXPECT_EQ(notes[0].abs_path, configured / "bad\xFF.md");
    EXPECT_EQ(notes[1].rel_path, "cut\uFFFD.md");  // one replacement for a cut sequence
    EXPECT_EQ(notes[2].rel_path, "sub/n.md");
    EXPECT_EQ(notes[2].abs_path, configured / "sub" / "n.md");
}

TEST(VaultScan, EmptyVaultAndRootErrors) {
    TempDir tmp;
    // The single note sits in a dot folder, so the vault is valid but has nothing to list. That
    // gives an empty result, not an error.
    fs::create_directories(tmp / "empty/.obsidian");
    write_file(tmp / "empty/.obsidian/x.md", "hidden");
    EXPECT_TRUE(scan_vault(tmp / "empty").empty());

    write_file(tmp / "file.md", "x");
    fs::create_symlink(tmp / "missing", tmp / "dangling");
    // The four roots are a path that does not exist, a regular file, a link whose target is
    // missing, and the empty path. They share one error kind and one message form, which quotes
    // the root as it was given.
    for (const fs::path& root : {tmp / "missing", tmp / "file.md", tmp / "dangling", fs::path()}) {
        try {
            scan_vault(root);
            // Reached when the scan does not throw. It records a failure without leaving the loop,
            // so the remaining roots are still tried.
            ADD_FAILURE() << "scanned " << root;
        } catch (const domain::AppError& e) {
            EXPECT_EQ(e.kind(), domain::ErrorKind::Config);
            EXPECT_EQ(e.detail(), "vault is not a directory: " + root.string());
        }
    }
}

TEST(VaultScan, UnlistableFolderFailsTheWholeScan) {
    TempDir tmp;
    const fs::path vault = tmp / "vault";
    write_file(vault / "a.md", "x");
    write_file(vault / "b/c/locked/secret.md", "x");
    const fs::path locked = vault / "b/c/locked";
    // The child may run as another user, who must be able to pass through the temporary folder.
    // Otherwise the scan would fail there and report a path other than the locked folder.
    fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_exec |
                                    fs::perms::group_read | fs::perms::others_exec |
                                    fs::perms::others_read);
    fs::permissions(locked, fs::perms::none);

    // Permissions do not bind the superuser, so the scan runs in a child as nobody.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group has to go first, because after setuid the process no longer has the right to
        // change it. Status 77 tells the parent that the switch failed and nothing was tested.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            ::_exit(77);
        }
        // The child reports through its status alone: 0 for an Io error that names the locked
        // folder, 2 for another AppError, 3 for a scan that returned. It leaves by _exit so that
        // the exit handlers and the test runner copied by fork do not run twice.
        try {
            scan_vault(vault);
        } catch (const domain::AppError& e) {
            ::_exit(e.kind() == domain::ErrorKind::Io && e.path() == locked ? 0 : 2);
        }
        ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Access is given back before the assertions that can end the test, so the folder can be
    // cleaned up even when they fail.
    fs::permissions(locked, fs::perms::owner_all);
    ASSERT_TRUE(WIFEXITED(status));
    // This is tested before the comparison with 0, because 77 means that the scan never ran.
    if (WEXITSTATUS(status) == 77) {
        LORVANE_SKIP_UNLESS_CI("cannot drop privileges here");
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: another error, 3: no error";
}

}  // namespace
}  // namespace lorvane::ingestion
