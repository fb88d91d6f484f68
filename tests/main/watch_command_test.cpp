/*
 * Runs the watch command as a real background process over a temporary vault and follows it
 * through its stderr. A reader thread collects that output and wakes the test, which changes
 * files, waits for the matching line and only then goes on. Waits count matches from the start of
 * the output, so a later round is awaited by asking for a higher count. Signals stop the process,
 * and the round history is read from its SQLite database.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/sqlite/connection.hpp"
#include "storage/writer_lock.hpp"
#include "support/binary_env.hpp"
#include "support/fixture_documents.hpp"
#include "support/fixture_models.hpp"
#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"

namespace lorvane::main {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Generous: the machine is shared and the binary runs under the sanitizers.
constexpr auto kPatience = 120s;

// `lorvane watch` running in the background, its stderr collected as it comes.
class WatchProcess {
  public:
    WatchProcess(const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, const fs::path& cwd) {
        int pipe_fds[2];
        // With O_CLOEXEC both pipe ends vanish from the child at exec. The copy that dup2 makes as
        // descriptor 2 does not inherit the flag and stays open.
        EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
        std::vector<std::string> argv_text{LORVANE_BINARY};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<std::string> env_text;
        for (const auto& [key, value] : env) {
            env_text.push_back(key + "=" + value);
        }
        // The pointers refer into argv_text and env_text, which must not change from here on.
        // Everything is prepared before the fork, because the child of a process with several
        // threads should not allocate memory.
        std::vector<char*> argv, envp;
        for (std::string& a : argv_text)
            argv.push_back(a.data());
        for (std::string& e : env_text)
            envp.push_back(e.data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(pipe_fds[1], 2);
            // Stdin is empty and stdout is thrown away, so tests can look at stderr only.
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            if (::chdir(cwd.c_str()) != 0)
                _exit(127);
            ::execve(argv[0], argv.data(), envp.data());
            // Reached only when execve fails. _exit skips the exit handlers and buffers copied
            // from the test process, which must not run twice.
            _exit(127);
        }
        ::close(pipe_fds[1]);
        // The parent's write end has to be closed before this, or read would never report the end
        // of the output. The thread uses this, so the object must stay where it is until the
        // thread is joined.
        reader_ = std::thread([this, fd = pipe_fds[0]] {
            char buffer[4096];
            for (;;) {
                const ssize_t got = ::read(fd, buffer, sizeof buffer);
                if (got <= 0)
                    break;
                std::lock_guard lock(mutex_);
                err_.append(buffer, static_cast<std::size_t>(got));
                changed_.notify_all();
            }
            ::close(fd);
            std::lock_guard lock(mutex_);
            // Set once the process has closed its stderr, so that a waiter gives up at once
            // instead of using up its whole patience.
            closed_ = true;
            changed_.notify_all();
        });
    }

    // A test that stops early still leaves no process behind. wait_exit also joins the reader;
    // destroying a thread that is still joinable would end the test program.
    ~WatchProcess() {
        if (!exit_code_) {
            ::kill(pid_, SIGKILL);
            wait_exit();
        }
    }

    // Waits until stderr holds `text` `times` times; false when it never did.
    bool wait_for(const std::string& text, int times = 1,
                  std::chrono::steady_clock::duration patience = kPatience) {
        std::unique_lock lock(mutex_);
        // The wait also ends when the output closes, so the count is checked once more to tell a
        // match from an early exit.
        return changed_.wait_for(lock, patience, [&] { return count(text) >= times || closed_; }) &&
               count(text) >= times;
    }

    std::string err() {
        std::lock_guard lock(mutex_);
        return err_;
    }

    void interrupt() { ::kill(pid_, SIGINT); }

    // Blocks without a time limit. The result is kept because a process can be waited for only
    // once. A death by signal is reported as in a shell, so SIGINT, which is 2, gives 130.
    int wait_exit() {
        if (!exit_code_) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            // After the join the reader has taken in everything up to the end, so err() is
            // complete once this method returns.
            reader_.join();
        }
        return *exit_code_;
    }

  private:
    // The caller must hold mutex_.
    int count(const std::string& text) const {
        int n = 0;
        for (std::size_t at = err_.find(text); at != std::string::npos;
             at = err_.find(text, at + 1)) {
            ++n;
        }
        return n;
    }

    pid_t pid_ = -1;
    // Started in the constructor's body, when the members declared after it, which it uses,
    // already exist.
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string err_;
    bool closed_ = false;
    // Empty until the process has been waited for, which the destructor takes to mean that it may
    // still be running.
    std::optional<int> exit_code_;
};

struct Vault {
    test::TempDir dir;
    fs::path vault = dir / "vault";
    std::map<std::string, std::string> env =
        test::binary_env(dir.path(), vault, dir / "data", test::fixture_models_dir());

    Vault() { fs::create_directories(vault); }

    // The process works inside dir, so the result should be declared after the Vault: it is then
    // destroyed first, before the folder goes.
    std::unique_ptr<WatchProcess> watch(std::vector<std::string> args) const {
        args.insert(args.begin(), "watch");
        return std::make_unique<WatchProcess>(args, env, dir.path());
    }

    // Oldest round first, so back() is the latest. It is empty when there is no database yet, and
    // may throw while the watcher is still creating it. The connection is read-only and can be
    // used beside the running watcher.
    std::vector<std::string> run_statuses() const {
        std::vector<std::string> statuses;
        if (!fs::exists(dir / "data" / "rag.sqlite")) {
            return statuses;
        }
        storage::sqlite::Connection db(dir / "data" / "rag.sqlite",
                                       storage::sqlite::OpenMode::ReadOnly);
        storage::sqlite::Statement query =
            db.prepare("SELECT status FROM ingest_runs ORDER BY started_at");
        while (query.step()) {
            statuses.push_back(query.row().text("status"));
        }
        return statuses;
    }
};

TEST(WatchCommand, SavedNotesAreDetectedAndIngestedAndCtrlCStopsCleanly) {
    Vault v;
    test::write_file(v.vault / "old.md", "# Old\n\napple banana\n");
    // "abc" is not a number, so the sweep falls back to the 900 s shown in the first line.
    auto w = v.watch({"--debounce-ms", "400", "--sweep-secs", "abc"});
    ASSERT_TRUE(w->wait_for("auto-ingest complete: 1 changed")) << w->err();
    EXPECT_THAT(w->err(),
                HasSubstr(fmt::format(
                    "[watch] watching {} (debounce 400 ms, auto-ingest on, sweep 900 s)\n",
                    v.vault.string())));

    // Three saves within the debounce time and files the filter turns away: one batch.
    for (int i = 0; i < 3; ++i) {
        test::write_file(v.vault / "notes" / "new.md", fmt::format("# New\n\ncherry {}\n", i));
    }
    // None of these four may be named in the output: two lie in dot folders, one in a folder
    // matched whatever its case, and one is an editor's backup. The checks for that come after the
    // exit, when stderr is complete.
    test::write_file(v.vault / ".obsidian" / "workspace.json", "{}");
    test::write_file(v.vault / ".inbox" / "dropped.md", "# Dropped\n");
    test::write_file(v.vault / "notes" / "Node_Modules" / "x.md", "# X\n");
    test::write_file(v.vault / "notes.md~", "backup");
    ASSERT_TRUE(w->wait_for("[watch] detected 1 change(s): new.md\n")) << w->err();
    // The round takes in every changed note of the vault, the one the watcher ignores too.
    ASSERT_TRUE(w->wait_for("[watch] auto-ingest complete: ", 2)) << w->err();

    // A folder of notes moved in is reported with what it holds.
    test::write_file(v.dir / "outside" / "a.md", "# A\n\nalpha\n");
    test::write_file(v.dir / "outside" / "b.md", "# B\n\nbeta\n");
    // The folder is filled beside the vault and then renamed, so it arrives in one step with both
    // notes already in it.
    fs::rename(v.dir / "outside", v.vault / "moved");
    ASSERT_TRUE(w->wait_for("[watch] detected 2 change(s): ")) << w->err();
    ASSERT_TRUE(w->wait_for("[watch] auto-ingest complete: ", 3)) << w->err();

    // A name with an escape sequence is shown, never sent to the terminal as it is.
    test::write_file(v.vault / "notes" / "odd\x1b[2J.md", "# Odd\n\ndurian\n");
    ASSERT_TRUE(w->wait_for("[watch] detected 1 change(s): odd\\x1b[2J.md\n")) << w->err();
    ASSERT_TRUE(w->wait_for("[watch] auto-ingest complete: ", 4)) << w->err();

    w->interrupt();
    EXPECT_EQ(w->wait_exit(), 0) << w->err();
    const std::string err = w->err();
    EXPECT_THAT(err, Not(HasSubstr("\x1b")));
    EXPECT_THAT(err, HasSubstr("[watch] exit signal received; shutting down…\n"));
    EXPECT_THAT(err, Not(HasSubstr("workspace")));
    EXPECT_THAT(err, Not(HasSubstr("dropped")));
    EXPECT_THAT(err, Not(HasSubstr("x.md")));
    EXPECT_THAT(err, Not(HasSubstr("notes.md~")));
    // By now four rounds have been awaited, and none may have been left failed or running.
    for (const std::string& status : v.run_statuses()) {
        EXPECT_EQ(status, "success");
    }
}

// A vault whose first round takes a while, and a watch caught in the middle of it.
std::unique_ptr<WatchProcess> watch_during_a_long_round(const Vault& v) {
    for (int i = 0; i < 600; ++i) {
        test::write_file(v.vault / fmt::format("n{:03}.md", i),
                         fmt::format("# Note {}\n\napple banana cherry {}\n", i, i));
    }
    auto w = v.watch({});
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
        try {
            const std::vector<std::string> statuses = v.run_statuses();
            // The newest round is under way, so the caller can act in the middle of it.
            if (!statuses.empty() && statuses.back() == "running") {
                break;
            }
        } catch (const std::exception&) {
            // the database is still being created
        }
        // On a timeout the failure is recorded and the watcher is returned all the same, so
        // callers need no null check.
        if (std::chrono::steady_clock::now() > give_up) {
            ADD_FAILURE() << "no round started: " << w->err();
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    return w;
}

TEST(WatchCommand, CtrlCDuringARoundLetsItFinishAndASecondOneEndsAtOnce) {
    {
        Vault v;
        auto w = watch_during_a_long_round(v);
        w->interrupt();
        EXPECT_EQ(w->wait_exit(), 0) << w->err();
        EXPECT_THAT(w->err(), HasSubstr("[watch] exit signal received; shutting down…\n[watch] "
                                        "the round under way finishes first; press Ctrl+C "
                                        "again to stop at once\n"));
        // The one round of this vault was allowed to complete, although the signal came while it
        // was running.
        EXPECT_EQ(v.run_statuses(), std::vector<std::string>{"success"});
    }
    {
        Vault v;
        auto w = watch_during_a_long_round(v);
        // Holding the store's write lock keeps the round from finishing (for as long as its
        // busy wait lasts), so the second Ctrl+C is sure to find it under way.
        storage::sqlite::Connection lock(v.dir / "data" / "rag.sqlite",
                                         storage::sqlite::OpenMode::Writable);
        lock.set_busy_timeout(static_cast<int>(std::chrono::milliseconds(kPatience).count()));
        // IMMEDIATE takes the write lock at once and not at the first write. The busy timeout set
        // above makes it wait up to 120,000 ms for the round to let go of the lock.
        lock.exec("BEGIN IMMEDIATE");
        // Makes sure that the round did not finish before the lock was taken.
        ASSERT_EQ(v.run_statuses(), std::vector<std::string>{"running"});
        w->interrupt();
        // Two signals of the same kind sent close together can merge into one, so the first must
        // be seen to have been handled before the second is sent.
        ASSERT_TRUE(w->wait_for("press Ctrl+C again to stop at once\n")) << w->err();
        w->interrupt();
        EXPECT_EQ(w->wait_exit(), 128 + SIGINT) << w->err();
    }
}

TEST(WatchCommand, ATickLongerThanTheDebounceFailsToStart) {
    Vault v;
    // 300 ms is below the watcher's tick of 400 ms. The first test uses exactly 400, which is
    // accepted. The process ends by itself, so no signal is sent.
    auto w = v.watch({"--debounce-ms", "300"});
    EXPECT_EQ(w->wait_exit(), 1);
    EXPECT_THAT(w->err(), HasSubstr("could not start the file watcher: Invalid tick_rate, tick "
                                    "rate 400ms > 300ms timeout!"));
}

TEST(WatchCommand, WithoutIngestAndSweepChangesAreOnlyReported) {
    Vault v;
    auto w = v.watch({"--no-ingest", "--sweep-secs", "0"});
    ASSERT_TRUE(w->wait_for("(debounce 1500 ms, auto-ingest off, sweep off)\n")) << w->err();
    // The watching line comes before the watch is set up: save again until it is seen.
    const std::string line = "[watch] detected 1 change(s) (not ingested; --no-ingest): n.md\n";
    // Each save writes a different text and gets 3 s, twice the debounce of 1500 ms, to show up.
    // Forty tries make at most 120 s.
    for (int save = 0; save < 40; ++save) {
        test::write_file(v.vault / "n.md", fmt::format("# N\n\n{}\n", save));
        if (w->wait_for(line, 1, 3s)) {
            break;
        }
    }
    ASSERT_TRUE(w->wait_for(line)) << w->err();
    w->interrupt();
    EXPECT_EQ(w->wait_exit(), 0);
    EXPECT_THAT(w->err(), Not(HasSubstr("auto-ingest complete")));
    // Also holds when the database was never created.
    EXPECT_TRUE(v.run_statuses().empty());
}

TEST(WatchCommand, ASettledInboxIsFiledAndWhatCannotBeConvertedIsReported) {
    Vault v;
    auto w = v.watch({"--inbox", "--no-convert"});
    ASSERT_TRUE(
        w->wait_for("[watch] inbox auto-processing: on (checks every 1s, processes after "
                    "2s stable; converter unavailable)\n"))
        << w->err();
    test::write_file(v.vault / ".inbox" / "idea.md", "# Idea\n\napple\n");
    // With --no-convert a PDF cannot be handled, so it stays in the inbox and is counted as still
    // needing conversion in each pass.
    test::write_file(v.vault / ".inbox" / "scan.pdf", "%PDF-1.4");
    ASSERT_TRUE(w->wait_for("[watch] inbox: moved 1 text file(s); 1 still need conversion\n"))
        << w->err();
    // The inbox changed, so it is looked at once more: nothing moves, nothing is ingested.
    ASSERT_TRUE(w->wait_for("[watch] inbox: moved 0 text file(s); 1 still need conversion\n"))
        << w->err();
    // The inbox itself is not watched for notes, so this line comes from the note arriving in its
    // new folder.
    ASSERT_TRUE(w->wait_for("[watch] detected 1 change(s): idea.md\n")) << w->err();
    w->interrupt();
    EXPECT_EQ(w->wait_exit(), 0);
    EXPECT_TRUE(fs::exists(v.vault / "_inbox_mcp" / "_from_inbox" / "idea.md"));
}

TEST(WatchCommand, ADocumentTheConverterRefusesStaysAndTheWatchGoesOn) {
    Vault v;
    auto w = v.watch({"--inbox", "--no-ingest"});
    ASSERT_TRUE(w->wait_for("[watch] inbox auto-processing: on")) << w->err();
    test::write_file(v.vault / ".inbox" / "repeated-rows.xlsx",
                     test::read_file(test::fixture_documents_dir() / "repeated-rows.xlsx"));
    test::write_file(v.vault / ".inbox" / "page.html", "<h1>Page</h1><p>cherry</p>");
    ASSERT_TRUE(
        w->wait_for("[watch] inbox: moved 0 text file(s), converted 1; 1 still need "
                    "conversion\n"))
        << w->err();
    // Dropped in after the refusal to show that the inbox is still being processed. The workbook
    // is counted again, as it has not moved.
    test::write_file(v.vault / ".inbox" / "idea.md", "# Idea\n");
    ASSERT_TRUE(w->wait_for("[watch] inbox: moved 1 text file(s); 1 still need conversion\n"))
        << w->err();
    w->interrupt();
    EXPECT_EQ(w->wait_exit(), 0);
    EXPECT_TRUE(fs::exists(v.vault / ".inbox" / "repeated-rows.xlsx"));
    EXPECT_TRUE(fs::exists(v.vault / "资料/网页/Page.md"));
    EXPECT_FALSE(fs::exists(v.vault / "资料/表格"));
}

TEST(WatchCommand, AHeldIndexLockFailsTheRoundAndTheNextOneSucceeds) {
    Vault v;
    fs::create_directories(v.dir / "data" / "tantivy");
    storage::WriterLock::Failure failure;
    // The test process itself takes the lock that the watcher needs for its index, so the folder
    // has to exist beforehand.
    std::optional<storage::WriterLock> held =
        storage::WriterLock::try_acquire(v.dir / "data" / "tantivy" / "writer.lock", failure);
    ASSERT_TRUE(held) << failure.text;
    test::write_file(v.vault / "a.md", "# A\n\napple\n");
    auto w = v.watch({});
    ASSERT_TRUE(
        w->wait_for("[watch] auto-ingest failed (still watching): Index error: ingest "
                    "needs a writable BM25 index but the directory lock is held"))
        << w->err();
    // The line names its kind once, not again in front of the cause.
    const std::string failed = w->err();
    // The search starts one character after the first match, so any position it finds would be a
    // second one.
    EXPECT_EQ(failed.find("Index error: ", failed.find("Index error: ") + 1), std::string::npos)
        << failed;
    // Destroying the lock object releases the lock.
    held.reset();
    // The new note sets off the next round; the sweep would come only after 900 s, longer than the
    // test waits. That round reports 2 changed, because a.md from the failed one is taken in
    // again.
    test::write_file(v.vault / "b.md", "# B\n\nbanana\n");
    ASSERT_TRUE(w->wait_for("auto-ingest complete: 2 changed")) << w->err();
    w->interrupt();
    EXPECT_EQ(w->wait_exit(), 0);
}

}  // namespace
}  // namespace lorvane::main
