/*
 * Tests the file watcher from real file changes to the batches of note paths it sends, and the
 * step that filters and merges events on its own. A helper gathers batches on a separate thread,
 * and tests wait until those batches meet a condition. As batches may split differently from run
 * to run, most checks compare the set of paths seen so far rather than single batches. Absence is
 * tested by waiting for a later change, or by moving a manual clock, and then looking at what has
 * arrived.
 */
#include "notify/file_watcher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "domain/error.hpp"
#include "manual_clock.hpp"
#include "support/capture_error.hpp"
#include "support/temp_dir.hpp"

namespace lorvane::notify {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;
using test::write_file;

// Shortens the times to keep the tests fast and leaves the other default options, such as those
// that decide which paths count, as they are.
WatchOptions quick_options(std::uint64_t debounce_ms = 200) {
    WatchOptions options = default_watch_options();
    options.debounce_ms = debounce_ms;
    options.tick_ms = 50;
    return options;
}

// Drops the borders between batches, their order and repeated paths, for tests where the timing
// may split changes differently.
std::set<fs::path> paths_of(const std::vector<PathBatch>& batches) {
    std::set<fs::path> paths;
    for (const PathBatch& batch : batches) {
        paths.insert(batch.begin(), batch.end());
    }
    return paths;
}

// A watcher on a vault whose batches are gathered on a thread of their own.
class Watching {
  public:
    Watching(const fs::path& vault, const WatchOptions& options,
             std::shared_ptr<DebounceClock> clock = steady_debounce_clock()) {
        FileWatcher started = start_file_watcher(vault, options, std::move(clock));
        watcher_ = std::move(started.watcher);
        // The receiver moves into the thread, which becomes its sole user. An empty result from
        // recv() means that the channel is closed, and ends the loop.
        reader_ = std::thread([this, batches = std::move(started.batches)]() mutable {
            while (auto batch = batches.recv()) {
                std::lock_guard lock(mutex_);
                batches_.push_back(std::move(*batch));
                arrived_.notify_all();
            }
        });
    }
    // The order matters: dropping the watcher closes the channel, which ends the reader's loop.
    // Joining first would wait forever on a channel that is still open.
    ~Watching() {
        watcher_.reset();
        reader_.join();
    }

    // The batches so far, once `done` holds for them or `timeout` has passed.
    std::vector<PathBatch> wait(const std::function<bool(const std::vector<PathBatch>&)>& done,
                                std::chrono::milliseconds timeout = 5s) {
        // Returns a copy taken under the lock. A timeout is not reported, so callers have to check
        // the result themselves.
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, timeout, [&] { return done(batches_); });
        return batches_;
    }
    // The batches so far, once one of them holds `path`.
    std::vector<PathBatch> wait_for(const fs::path& path) {
        return wait([&](const auto& batches) { return paths_of(batches).contains(path); });
    }
    // The condition never holds, so this waits the full time and returns what came; 0 ms gives the
    // present state at once.
    std::vector<PathBatch> wait_quiet(std::chrono::milliseconds time) {
        return wait([](const auto&) { return false; }, time);
    }

  private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<PathBatch> batches_;
    RunningWatcher watcher_;
    std::thread reader_;
};

// Writes a note into a folder that is already watched: the next batch holds it alone.
void expect_batch_of_write(Watching& watching, const fs::path& note) {
    // Counts the batches first, so that the one caused by this write can be told from earlier
    // ones. Changes still pending from before the call could arrive in its place, so callers wait
    // for those first.
    const std::size_t before = watching.wait_quiet(0ms).size();
    write_file(note, "written");
    const auto batches = watching.wait([&](const auto& got) { return got.size() > before; });
    ASSERT_GT(batches.size(), before);
    EXPECT_EQ(batches.back(), PathBatch{note});
}

// Uses the manual clock: saves at 0, 30 and 60 ms have to end up in one batch after 500 ms without
// a save.
TEST(FileWatcher, SavesWithinTheDebounceTimeComeAsOneBatchOnceTheNoteIsQuiet) {
    TempDir vault;
    const fs::path note = vault / "note.md";
    auto clock = std::make_shared<test::ManualClock>();
    Watching watching(vault.path(), quick_options(500), clock);
    for (int save = 0; save < 3; ++save) {
        write_file(note, "save " + std::to_string(save));
        clock->settle();
        clock->advance(30ms);
    }
    // Saved last at 60 ms; ticks come every 50 ms.
    clock->advance(460ms);
    // Time is 90 + 460 = 550 ms, just 490 ms after the last save. The step that follows reaches
    // the tick at 600 ms, the first one past the 560 ms at which the note counts as quiet.
    EXPECT_TRUE(watching.wait_quiet(0ms).empty());
    clock->advance(50ms);
    const auto batches = watching.wait_for(note);
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0], PathBatch{note});
    clock->advance(800ms);
    // Much more time brings no second batch, so the earlier saves were merged and not merely
    // delayed.
    EXPECT_EQ(watching.wait_quiet(0ms).size(), 1u);
}

TEST(FileWatcher, ReportsNotesOnlyWhereverTheyAreWritten) {
    TempDir vault;
    fs::create_directories(vault / ".obsidian");
    fs::create_directories(vault / "notes" / "Node_Modules");
    Watching watching(vault.path(), quick_options());
    // The names cover different grounds for leaving a path out: hidden folders, a skipped folder
    // name in other letter case, a backup suffix, a missing extension and a hidden file with a
    // note's extension.
    const char* unwatched[] = {".obsidian/workspace.json",
                               ".inbox/a.md",
                               "notes/Node_Modules/x.md",
                               "notes.md~",
                               "README",
                               ".note.md",
                               ".git/objects/ab.md"};
    for (const char* name : unwatched) {
        write_file(vault / name, "x");
    }
    // These must pass: an extension in capitals, folders that start with an underscore, and the
    // .txt and .markdown extensions.
    const fs::path watched[] = {vault / "Report.MD", vault / "_inbox_mcp/_from_inbox/t.txt",
                                vault / "notes/plan.markdown"};
    for (const fs::path& path : watched) {
        write_file(path, "x");
    }
    const auto batches =
        watching.wait([&](const auto& got) { return paths_of(got).size() >= std::size(watched); });
    // Waiting stopped at three distinct paths, so the exact comparison also fails if one of them
    // was an unwatched name.
    EXPECT_EQ(paths_of(batches), std::set<fs::path>(std::begin(watched), std::end(watched)));
    for (const PathBatch& batch : batches) {
        EXPECT_FALSE(batch.empty());
    }
}

TEST(FileWatcher, AFolderCreatedOrMovedInIsWatchedAndWhatItHoldsIsReported) {
    TempDir vault;
    TempDir outside;
    Watching watching(vault.path(), quick_options());

    // Written at once, likely before the new folder has its watch.
    write_file(vault / "new/a.md", "a");
    write_file(vault / "new/deeper/b.md", "b");
    watching.wait_for(vault / "new/deeper/b.md");
    // By now the nested folder has been reported, so this write tests its watch and not the scan
    // of a new folder.
    write_file(vault / "new/deeper/c.md", "c");
    auto batches = watching.wait_for(vault / "new/deeper/c.md");
    EXPECT_TRUE(paths_of(batches).contains(vault / "new/a.md"));

    // The tree is built outside and moved in with one rename, which raises no event for the files
    // inside. They can be reported only if the watcher goes through the folder itself.
    write_file(outside / "moved/x.md", "x");
    write_file(outside / "moved/inner/y.md", "y");
    write_file(outside / "moved/.obsidian/z.md", "z");
    fs::rename(outside / "moved", vault / "moved");
    batches = watching.wait_for(vault / "moved/inner/y.md");
    EXPECT_TRUE(paths_of(batches).contains(vault / "moved/x.md"));
    // Writing again to a file already reported shows that the moved folder is being watched and
    // was not just scanned once.
    expect_batch_of_write(watching, vault / "moved/inner/y.md");
    EXPECT_FALSE(paths_of(watching.wait_quiet(0ms)).contains(vault / "moved/.obsidian/z.md"));
}

TEST(FileWatcher, ARenameReportsBothNamesAndARemovalItsPath) {
    TempDir vault;
    write_file(vault / "old.md", "x");
    write_file(vault / "folder/inside.md", "x");
    Watching watching(vault.path(), quick_options());

    fs::rename(vault / "old.md", vault / "new.md");
    auto batches = watching.wait([&](const auto& got) {
        return paths_of(got) == std::set<fs::path>{vault / "old.md", vault / "new.md"};
    });
    // Repeats the awaited condition because the wait also returns on a timeout; the failure then
    // shows which paths did arrive.
    EXPECT_EQ(paths_of(batches), (std::set<fs::path>{vault / "old.md", vault / "new.md"}));

    fs::remove(vault / "new.md");
    fs::rename(vault / "folder", vault / "renamed");
    // The file inside was not touched, so its new path has to come from the renamed folder being
    // gone through.
    batches = watching.wait_for(vault / "renamed/inside.md");
    EXPECT_TRUE(paths_of(batches).contains(vault / "new.md"));

    // The renamed folder's watch follows its new name.
    expect_batch_of_write(watching, vault / "renamed/later.md");

    // Moved out of the vault, it is no longer watched under its old name.
    TempDir outside;
    fs::rename(vault / "renamed", outside / "gone");
    // If the old watch were still in use, this write would show up as renamed/after.md in the
    // vault. The marker written next gives the test something to wait for before it checks that
    // this did not happen.
    write_file(outside / "gone/after.md", "x");
    write_file(vault / "marker.md", "x");
    const auto paths = paths_of(watching.wait_for(vault / "marker.md"));
    EXPECT_FALSE(paths.contains(vault / "renamed/after.md"));
}

TEST(FileWatcher, DroppingTheWatcherClosesTheBatchChannel) {
    TempDir vault;
    FileWatcher started = start_file_watcher(vault.path(), quick_options());
    started.watcher.reset();
    // An empty result, not a blocked call, is what lets a reading loop end.
    EXPECT_FALSE(started.batches.recv().has_value());
}

TEST(FileWatcher, StartFailsWithTheTickTextOrTheWatchCause) {
    TempDir vault;
    write_file(vault / "file.md", "x");
    struct StartCase {
        std::uint64_t debounce_ms;
        std::uint64_t tick_ms;
        fs::path folder;
        std::string message;
    };
    // In the first row, the debounce time of 10 ms is raised to 50 before the comparison, which is
    // why the text speaks of a 50 ms timeout. The last two rows have valid times and fail on the
    // folder itself.
    const StartCase cases[] = {
        {10, 400, vault.path(),
         "could not start the file watcher: Invalid tick_rate, tick rate 400ms > 50ms timeout!"},
        {300, 400, vault.path(),
         "could not start the file watcher: Invalid tick_rate, tick rate 400ms > 300ms timeout!"},
        {1500, 2000, vault.path(),
         "could not start the file watcher: Invalid tick_rate, tick rate 2s > 1.5s timeout!"},
        {1500, 400, vault / "missing",
         "could not watch directory " + (vault / "missing").string() +
             ": No such file or directory"},
        {1500, 400, vault / "file.md",
         "could not watch directory " + (vault / "file.md").string() + ": Not a directory"},
    };
    for (const StartCase& c : cases) {
        WatchOptions options = default_watch_options();
        options.debounce_ms = c.debounce_ms;
        options.tick_ms = c.tick_ms;
        const domain::AppError e =
            test::capture_error([&] { start_file_watcher(c.folder, options); });
        EXPECT_EQ(e.kind(), domain::ErrorKind::Config);
        // The expected text includes the prefix for the error kind, so the rows hold just the part
        // after it.
        EXPECT_EQ(e.text(), "Config error: " + c.message);
    }
    // Both are raised to 50 ms before they are compared.
    WatchOptions options = default_watch_options();
    options.debounce_ms = 10;
    options.tick_ms = 0;
    // The comparison is then 50 against 50, which passes: a tick is refused when it is longer than
    // the debounce time, not when it equals it.
    EXPECT_NO_THROW(start_file_watcher(vault.path(), options));
}

std::vector<DebouncedEvent> events_of(std::initializer_list<const char*> paths) {
    std::vector<DebouncedEvent> events;
    for (const char* path : paths) {
        events.push_back({path});
    }
    return events;
}

TEST(HandleWatchEvent, SendsTheWatchedPathsOnceInTheOrderFirstSeen) {
    const WatchOptions options = default_watch_options();
    auto [sender, receiver] = runtime::channel<PathBatch>();
    // Of the eight paths, three remain. "/v//b.md" and "/v/./c.txt" are other spellings of paths
    // already listed, the second a.md is a repeat, .obsidian is skipped and /w/d.md lies outside
    // the root.
    handle_watch_event("/v", options, sender,
                       events_of({"/v/b.md", "/v/.obsidian/x.md", "/v/a.md", "/v//b.md", "/v/c.txt",
                                  "/v/a.md", "/v/./c.txt", "/w/d.md"}));
    // Neither of these paths is a watched note, so there is nothing to send, and no empty batch
    // may go out in its place.
    handle_watch_event("/v", options, sender, events_of({"/v/README", "/v/.inbox/a.md"}));
    handle_watch_event("/v", options, sender, std::vector<DebouncedEvent>{});
    handle_watch_event("/v", options, sender, events_of({"/v/e.md"}));
    EXPECT_EQ(receiver.recv(), (PathBatch{"/v/b.md", "/v/a.md", "/v/c.txt"}));
    // The second batch received is already the one with e.md, which shows that the two calls in
    // between sent nothing.
    EXPECT_EQ(receiver.recv(), (PathBatch{"/v/e.md"}));
}

TEST(HandleWatchEvent, WritesErrorsAsOneLineAndSendsNothing) {
    const WatchOptions options = default_watch_options();
    auto [sender, receiver] = runtime::channel<PathBatch>();
    ::testing::internal::CaptureStderr();
    // The two messages are joined with "; " so that one delivery makes one line in the log.
    handle_watch_event("/v", options, sender,
                       WatchErrors{{"the inotify event queue overflowed", "could not watch /v/x"}});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[watch] watcher event error (ignored): the inotify event queue overflowed; could "
              "not watch /v/x\n");
    handle_watch_event("/v", options, sender, events_of({"/v/a.md"}));
    // This is the first batch to come out of the channel, so the errors before it put nothing in.
    EXPECT_EQ(receiver.recv(), PathBatch{"/v/a.md"});

    // Nobody receives any more: the batch is dropped.
    { auto gone = std::move(receiver); }
    handle_watch_event("/v", options, sender, events_of({"/v/a.md"}));
}

}  // namespace
}  // namespace lorvane::notify
