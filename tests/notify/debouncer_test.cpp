/*
 * Tests how the debouncer turns file changes into deliveries: paths once they have been quiet long
 * enough, and error texts when changes were missed or a folder cannot be watched. The handler runs
 * on the debouncer's thread and stores what it gets in a Deliveries object, on which the test
 * thread waits with a predicate. One test moves time forward by hand to check exact delays; the
 * others use real time and real inotify limits. A Deliveries object must be declared before its
 * debouncer, so that it is still alive while the debouncer shuts down.
 */
#include "notify/debouncer.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "manual_clock.hpp"
#include "support/skip.hpp"
#include "support/temp_dir.hpp"

namespace lorvane::notify {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;
using test::write_file;

// Each row pairs milliseconds with its text. Trailing zeros of the fraction are dropped, so 1050
// gives "1.05s" and 1500 gives "1.5s"; there is no unit above seconds, so 90061000 stays "90061s";
// and zero is written as "0ns".
TEST(DurationText, WritesMillisecondsBelowASecondAndTrimmedSecondsAbove) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0ns"},     {50, "50ms"}, {400, "400ms"},   {999, "999ms"},  {1000, "1s"},
        {1500, "1.5s"}, {2000, "2s"}, {1001, "1.001s"}, {1050, "1.05s"}, {90061000, "90061s"},
    };
    for (const auto& [ms, text] : cases) {
        EXPECT_EQ(duration_text(ms), text) << ms;
    }
}

// What a debouncer delivered, with a gate that can hold its thread inside the handler.
class Deliveries {
  public:
    // The returned handler keeps a pointer to this object and must not outlive it. It records
    // first and blocks afterwards, so a test can see a delivery while the debouncer's thread is
    // still held.
    DeliveryHandler handler() {
        return [this](Delivery delivery) {
            std::unique_lock lock(mutex_);
            if (auto* events = std::get_if<std::vector<DebouncedEvent>>(&delivery)) {
                std::vector<fs::path> paths;
                for (DebouncedEvent& event : *events) {
                    paths.push_back(std::move(event.path));
                }
                batches_.push_back(std::move(paths));
            } else {
                auto& errors = std::get<WatchErrors>(delivery).messages;
                // Errors from separate deliveries go into one flat list, in order of arrival,
                // while batches stay apart.
                errors_.insert(errors_.end(), errors.begin(), errors.end());
            }
            changed_.notify_all();
            // Waiting gives up the mutex, so the test can still call wait() and release() while
            // the handler is held. With the gate open, this returns at once.
            changed_.wait(lock, [&] { return !held_; });
        };
    }
    // Takes effect at the next delivery. Each hold() needs a release(), or the debouncer's thread
    // stays inside the handler.
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        std::lock_guard lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }
    // Returns the last answer of `done`, so a timeout of 0 ms simply asks about the present state.
    // The predicate runs with the mutex held and must not call this object's methods.
    template <class Pred>
    bool wait(Pred done, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return done(batches_, errors_); });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    std::vector<std::vector<fs::path>> batches_;
    std::vector<std::string> errors_;
};

using Batches = std::vector<std::vector<fs::path>>;
using Errors = std::vector<std::string>;

// Compares whole paths, so the caller has to build the path from the same root that is being
// watched.
bool holds(const Batches& batches, const fs::path& path) {
    for (const auto& batch : batches) {
        if (std::find(batch.begin(), batch.end(), path) != batch.end()) {
            return true;
        }
    }
    return false;
}

// A filter answers true for a folder to leave out; answering false throughout watches the whole
// tree.
const FolderFilter kWatchAll = [](const fs::path&) { return false; };

TEST(Debouncer, EachPathWaitsForItsOwnQuietTime) {
    TempDir vault;
    Deliveries got;
    auto clock = std::make_shared<test::ManualClock>();
    Debouncer debouncer(600, 50, got.handler(), clock);
    debouncer.watch_recursive(vault.path(), kWatchAll);

    write_file(vault / "quiet.md", "once");
    // Called after a write and before time moves on, so that the change is counted from the moment
    // of the write and not from a later one.
    clock->settle();
    // busy.md is saved every 50 ms: quiet.md comes when its own 600 ms are up, busy.md not
    // while it is being saved.
    const auto has = [&](const char* name) {
        return got.wait([&](const Batches& b, const Errors&) { return holds(b, vault / name); },
                        0ms);
    };
    std::optional<std::chrono::milliseconds> quiet_at;
    // Each round saves at the start of a 50 ms step and checks at its end. With `at` running from
    // 50 to 1800, the saves fall at 0, 50, and so on up to 1750 ms.
    for (auto at = 50ms; at <= 1800ms; at += 50ms) {
        write_file(vault / "busy.md", "again");
        clock->settle();
        clock->advance(50ms);
        // Keeps the first round in which the path was seen, so the check after the loop catches a
        // delivery that is early as well as one that is late.
        if (!quiet_at && has("quiet.md")) {
            quiet_at = at;
        }
        EXPECT_FALSE(has("busy.md")) << at.count();
    }
    EXPECT_EQ(quiet_at, 600ms);
    // Saved last at 1750 ms.
    clock->advance(500ms);
    // Time now stands at 2300 ms, 550 ms after the last save and so short of 600. The next step of
    // 50 ms reaches the limit exactly.
    EXPECT_FALSE(has("busy.md"));
    clock->advance(50ms);
    EXPECT_TRUE(has("busy.md"));
}

TEST(Debouncer, AnOverflowedEventQueueIsDeliveredAsAnError) {
    TempDir vault;
    write_file(vault / "a.md", "");
    write_file(vault / "b.md", "");
    Deliveries got;
    // No clock is passed here, so this test runs in real time.
    Debouncer debouncer(50, 50, got.handler());
    debouncer.watch_recursive(vault.path(), kWatchAll);

    // Keep the debouncer's thread inside the handler, so the kernel's queue fills up.
    got.hold();
    write_file(vault / "first.md", "x");
    // The handler stores the batch before it blocks, so seeing the batch means that the thread is
    // held and has stopped reading events.
    ASSERT_TRUE(got.wait([](const Batches& b, const Errors&) { return !b.empty(); }));
    // The fallback stays in place if the file cannot be opened, because a failed stream then
    // leaves the variable alone.
    std::size_t queue_limit = 16384;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queue_limit;
    const int a = ::open((vault / "a.md").c_str(), O_WRONLY);
    const int b = ::open((vault / "b.md").c_str(), O_WRONLY);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    // Alternating, so the kernel cannot merge an event into the one before it.
    for (std::size_t i = 0; i <= queue_limit; ++i) {
        // Rewriting one byte at offset 0 raises an event without making the file grow.
        ASSERT_EQ(::pwrite(i % 2 ? a : b, "x", 1, 0), 1);
    }
    ::close(a);
    ::close(b);
    // Lets the thread go back to reading, where it meets the overflow mark behind the queued
    // events.
    got.release();
    EXPECT_TRUE(got.wait([](const Batches&, const Errors& errors) {
        return !errors.empty() &&
               errors.front() == "the inotify event queue overflowed: changes were missed";
    }));
}

// The flush comes before the check because a /proc file reports a refused value when it is
// written, and buffered text would hide that failure.
bool write_text(const char* path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    out.flush();
    return static_cast<bool>(out);
}

// The size of the watch table is a user namespace's own: a child in a namespace of its
// own makes it small without touching anybody else's watches.
TEST(Debouncer, FoldersTheFullWatchTableRefusesAreDeliveredAsErrors) {
    TempDir vault;
    for (const char* folder : {"a", "b", "c"}) {
        fs::create_directories(vault / folder);
    }
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    // The child is also needed because a process with several threads cannot enter a new user
    // namespace; after fork, the child has just the calling thread.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(out[0]);
        // The user id is read before unshare, since inside the new namespace it is not mapped yet.
        // The line maps id 0 inside to this user outside, for a range of one id.
        const std::string uid_map = fmt::format("0 {} 1", ::geteuid());
        // The steps run in order and stop at the first failure. Status 77 tells the parent that
        // the system does not allow this setup, as opposed to a failed test.
        if (::unshare(CLONE_NEWUSER) != 0 || !write_text("/proc/self/setgroups", "deny") ||
            !write_text("/proc/self/uid_map", uid_map) ||
            !write_text("/proc/sys/user/max_inotify_watches", "2")) {
            ::_exit(77);
        }
        Deliveries got;
        std::vector<std::string> errors;
        {
            // The inner scope ends the debouncer before the process exits, because _exit runs no
            // destructors.
            Debouncer debouncer(50, 50, got.handler());
            debouncer.watch_recursive(vault.path(), kWatchAll);
            fs::create_directories(vault / "later");
            got.wait([&](const Batches&, const Errors& seen) {
                // Copies the errors at each check, so a timeout still hands the parent whatever
                // has arrived.
                errors = seen;
                return seen.size() >= 2;
            });
        }
        const std::string text = fmt::format("{}", fmt::join(errors, "\n"));
        ::_exit(::write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0
                                                                                               : 2);
    }
    ::close(out[1]);
    std::string text;
    char buffer[4096];
    // Reads until the child's end of the pipe is closed, before waiting for the child. The other
    // way round, a child blocked on a full pipe would never finish.
    for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) {
        LORVANE_SKIP_UNLESS_CI("cannot make a user namespace with a watch limit of its own here");
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Of a, b and c, one fits beside the vault's own watch.
    EXPECT_THAT(text, ::testing::StartsWith("the inotify watch table is full "
                                            "(fs.inotify.max_user_watches): 2 folder(s) not "
                                            "watched, the first " +
                                            vault.path().string() + "/"));
    // The folder made after the watch began gets an error line of its own, following the summary
    // for the folders found at the start.
    EXPECT_THAT(text, ::testing::EndsWith("\nthe inotify watch table is full "
                                          "(fs.inotify.max_user_watches): " +
                                          (vault / "later").string() + " is not watched"));
}

TEST(Debouncer, TheWatchedFolderGoingAwayIsDeliveredAsAnError) {
    TempDir base;
    fs::create_directories(base / "removed");
    fs::create_directories(base / "moved");
    Deliveries got;
    Debouncer debouncer(50, 50, got.handler());
    debouncer.watch_recursive(base / "removed", kWatchAll);
    debouncer.watch_recursive(base / "moved", kWatchAll);
    fs::remove(base / "removed");
    fs::rename(base / "moved", base / "elsewhere");
    const std::string removed =
        (base / "removed").string() + " is no longer watched: it was removed";
    const std::string moved = (base / "moved").string() + " is no longer watched: it was moved";
    // Searches the whole list for both texts, as the order in which the two folders are reported
    // does not matter.
    EXPECT_TRUE(got.wait([&](const Batches&, const Errors& errors) {
        return std::find(errors.begin(), errors.end(), removed) != errors.end() &&
               std::find(errors.begin(), errors.end(), moved) != errors.end();
    }));
}

TEST(Debouncer, SkippedFoldersGetNoWatch) {
    TempDir vault;
    fs::create_directories(vault / "skipped");
    Deliveries got;
    Debouncer debouncer(50, 50, got.handler());
    debouncer.watch_recursive(
        vault.path(), [&](const fs::path& folder) { return folder.filename() == "skipped"; });
    // Written before seen.md, so that an event for it, if there were one, would be queued first.
    write_file(vault / "skipped/a.md", "x");
    write_file(vault / "seen.md", "x");
    ASSERT_TRUE(
        got.wait([&](const Batches& b, const Errors&) { return holds(b, vault / "seen.md"); }));
    // Gives a wrong delivery four times the 50 ms quiet time to show up before its absence is
    // checked.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(got.wait(
        [&](const Batches& b, const Errors&) { return holds(b, vault / "skipped/a.md"); }, 0ms));
}

}  // namespace
}  // namespace lorvane::notify
