/*
 * Checks the watch loop and its helpers on simulated time instead of real waiting. Scenario::run()
 * hands watch_loop a set of fake actions that share one clock and one log: a wait jumps the clock
 * to the next arrival, the deadline or the end, while rounds, inbox runs and the stop record when
 * they happened. Events are read back only after watch_loop has returned, so a test fills in the
 * fields first, calls run() and then compares events and log. The inbox stability, timer and round
 * event rules are tested directly, without the loop.
 */
#include "notify/watch_loop.hpp"

#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/error.hpp"
#include "notify/auto_ingest.hpp"
#include "support/log_capture.hpp"

namespace lorvane::notify {
namespace {

using namespace std::chrono_literals;
using Time = LoopClock::time_point;

// The zero point of every test here. Log entries such as "round@3000" give milliseconds since this
// instant.
const Time kStart = Time{} + 1000h;

// The wait counts from the last change, not from the last tick: 8 at 4 s and 9 at 5 s put the run
// at 7 s, not 6 s. A vanished inbox is a change too, so nullopt at 8 s gives a run at 10 s. After
// a run the same fingerprint gives no second one, as the ticks at 3 s and 11 s show.
TEST(InboxStability, ProcessesOnceAfterTwoQuietSeconds) {
    struct Tick {
        std::chrono::milliseconds at;
        std::optional<std::uint64_t> fingerprint;
        bool process;
    };
    // An existing inbox counts as changed at the first tick; a change restarts the wait.
    const std::vector<Tick> ticks = {
        {0ms, 7, false},
        {1000ms, 7, false},
        {1999ms, 7, false},
        {2000ms, 7, true},
        {3000ms, 7, false},
        {4000ms, 8, false},
        {5000ms, 9, false},
        {6000ms, 9, false},
        {7000ms, 9, true},
        {8000ms, std::nullopt, false},
        {10000ms, std::nullopt, true},
        {11000ms, std::nullopt, false},
    };
    // One object takes all the ticks in order, since each answer depends on the fingerprints and
    // times before it.
    InboxStability stability(kStart);
    for (const Tick& tick : ticks) {
        EXPECT_EQ(stability.on_tick(tick.fingerprint, kStart + tick.at), tick.process)
            << "at " << tick.at.count() << " ms";
    }
    // No inbox at all is no change from the start.
    InboxStability absent(kStart);
    EXPECT_FALSE(absent.on_tick(std::nullopt, kStart));
    EXPECT_FALSE(absent.on_tick(std::nullopt, kStart + 10s));
}

// due() only asks, take() uses up one tick. At 3.5 s the ticks of 1, 2 and 3 s are waiting, so the
// loop runs three times and the next tick is 4 s: ticks stay on the grid set by the start and do
// not shift to the late moment.
TEST(PeriodicTimer, DeliversEveryMissedTick) {
    PeriodicTimer timer(kStart, 1s);
    EXPECT_FALSE(timer.due(kStart));
    EXPECT_FALSE(timer.due(kStart + 999ms));
    int ticks = 0;
    const Time late = kStart + 3500ms;
    while (timer.due(late)) {
        timer.take();
        ++ticks;
    }
    EXPECT_EQ(ticks, 3);
    EXPECT_EQ(timer.next_tick(), kStart + 4s);
}

// The loop on simulated time: batches arrive at set instants, the watcher goes away at
// `end`, and a round or inbox run takes as long as the test says.
struct Scenario {
    // The fake actions compare the vault, the write folder and the convert flag they receive with
    // these values, so a test that changes the first two must change those checks as well.
    LoopSettings settings{.vault = "/vault",
                          .write_dir = "_inbox_mcp",
                          .sweep_secs = 0,
                          .inbox_check_secs = 1,
                          .auto_ingest = true,
                          .inbox = false,
                          .convert = true};
    // Moves forward when a wait ends or when a round spends time; nothing sets it back.
    Time now = kStart;
    // A wait that reaches this instant with nothing left to deliver reports the batch channel as
    // closed, which ends the loop.
    Time end = kStart + 60s;
    // Ordered by time, so begin() is the next arrival; batches with the same instant keep the
    // order they were added in.
    std::multimap<Time, PathBatch> arrivals;
    std::vector<std::string> log;  // what the loop did, in order
    std::chrono::milliseconds round_takes = 0ms;
    // Optional hook that runs inside a round, after its log entry and after round_takes has been
    // added. It can spend more time, queue batches or close the event receiver.
    std::function<void()> during_round;
    std::function<std::optional<std::uint64_t>(Time)> fingerprint = [](Time) {
        return std::nullopt;
    };
    std::function<InboxCounts()> process = [] { return InboxCounts{}; };

    // Runs the loop once to its end and returns the events it sent, in order. The clock, log and
    // arrivals are used up on the way, so each run needs a fresh Scenario.
    std::vector<WatchEvent> run() {
        auto [events_in, events_out] = runtime::channel<WatchEvent>();
        auto [batches_in, batches_out] = runtime::channel<PathBatch>();
        LoopActions actions;
        actions.round = [&] {
            // Logged before the clock moves, so the entry holds the start of the round, not its
            // end.
            log.push_back("round@" + at());
            now += round_takes;
            if (during_round) {
                during_round();
            }
        };
        actions.inbox.fingerprint = [&](const std::filesystem::path& vault) {
            EXPECT_EQ(vault, "/vault");
            return fingerprint(now);
        };
        actions.inbox.process = [&](const std::filesystem::path&, const std::string& write_dir,
                                    bool convert) {
            EXPECT_EQ(write_dir, "_inbox_mcp");
            EXPECT_EQ(convert, settings.convert);
            log.push_back("inbox@" + at());
            return process();
        };
        actions.stop = [&] { log.push_back("stop@" + at()); };
        actions.now = [&] { return now; };
        // Stands in for the blocking wait. The order of the checks decides what wins when several
        // things are ready: queued batches, then a closed event receiver, then a scheduled
        // arrival, then the end, then the deadline.
        actions.wait = [&](runtime::Receiver<PathBatch>& batches, Time deadline) {
            // A deadline in the distant past makes this a look without waiting. It finds the
            // batches a during_round hook has sent, which must come out before the clock moves.
            runtime::Received<PathBatch> queued = batches.recv_until(Time::min());
            if (queued.status == runtime::RecvStatus::value) {
                return queued;
            }
            // Without this check a closed receiver would go unnoticed here, and the clock would
            // run on to the deadline or the end.
            if (events_in.receiver_closed()) {
                return runtime::Received<PathBatch>{runtime::RecvStatus::woken, std::nullopt};
            }
            // An arrival at the very instant of the deadline goes first; the tick is still due at
            // the next wait.
            if (!arrivals.empty() && arrivals.begin()->first <= std::min(deadline, end)) {
                // The arrival may lie in the past if a round ran over it; max keeps the clock from
                // going back.
                now = std::max(now, arrivals.begin()->first);
                PathBatch batch = std::move(arrivals.begin()->second);
                arrivals.erase(arrivals.begin());
                return runtime::Received<PathBatch>{runtime::RecvStatus::value, std::move(batch)};
            }
            // A deadline equal to the end is not delivered. With one-second ticks and an end at 12
            // s, the last tick is at 11 s and the stop is logged at 12000.
            if (deadline >= end) {
                now = std::max(now, end);
                return runtime::Received<PathBatch>{runtime::RecvStatus::closed, std::nullopt};
            }
            // For a missed tick the deadline is already past and the time stays: at 11 s, the
            // ticks of 7 and 9 s are both delivered at 11 s.
            now = std::max(now, deadline);
            return runtime::Received<PathBatch>{runtime::RecvStatus::timed_out, std::nullopt};
        };
        // This and stop_events refer to local channel ends of run(), so only hooks called by the
        // loop may use them.
        queue = &batches_in;
        stop_events = [&] { events_out.close(); };
        watch_loop(settings, actions, events_in, std::move(batches_out));
        std::vector<WatchEvent> got;
        // The loop has returned, so no more events can come; the first empty result means all have
        // been read.
        while (auto event = events_out.recv_until(Time::min()).value) {
            got.push_back(std::move(*event));
        }
        return got;
    }

    std::string at() const {
        return std::to_string(
            std::chrono::duration_cast<std::chrono::milliseconds>(now - kStart).count());
    }

    runtime::Sender<PathBatch>* queue = nullptr;  // while running
    std::function<void()> stop_events;            // while running
};

// Builds full paths below the vault, while the tests expect bare file names in Detected.
PathBatch batch_of(std::initializer_list<const char*> names) {
    PathBatch batch;
    for (const char* name : names) {
        batch.push_back(std::filesystem::path("/vault/notes") / name);
    }
    return batch;
}

// Detected carries the full count of 5 but only the first three names. The sweep is set to 5 s to
// show that its ticks cause no round when auto ingest is off.
TEST(WatchLoop, WithoutAutoIngestBatchesAreOnlyReported) {
    Scenario s;
    s.settings.auto_ingest = false;
    s.settings.sweep_secs = 5;
    s.end = kStart + 20s;
    s.arrivals.emplace(kStart + 3s, batch_of({"a.md", "b.md", "c.md", "d.md", "e.md"}));
    const std::vector<WatchEvent> events = s.run();
    ASSERT_EQ(events.size(), 1u);
    const auto& d = std::get<Detected>(events[0]);
    EXPECT_EQ(d.count, 5u);
    EXPECT_EQ(d.names, (std::vector<std::string>{"a.md", "b.md", "c.md"}));
    // No round at the start, none on sweeps; the stop when the watcher went away.
    EXPECT_EQ(s.log, (std::vector<std::string>{"stop@20000"}));
}

// The batch at 3 s gets its own round and does not shift the sweeps, which stay at 10 and 20 s.
// The next one, at 30 s, lies beyond the end.
TEST(WatchLoop, RoundsAtTheStartForEveryBatchAndOnEverySweep) {
    Scenario s;
    s.settings.sweep_secs = 10;
    s.end = kStart + 25s;
    s.arrivals.emplace(kStart + 3s, batch_of({"a.md"}));
    const std::vector<WatchEvent> events = s.run();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<Detected>(events[0]).names, std::vector<std::string>{"a.md"});
    // The first sweep comes one full period after the start.
    EXPECT_EQ(s.log, (std::vector<std::string>{"round@0", "round@3000", "round@10000",
                                               "round@20000", "stop@25000"}));
}

TEST(WatchLoop, BatchesQueuedDuringARoundAreEachOneRoundAndMissedTicksAllCome) {
    Scenario s;
    s.settings.sweep_secs = 2;
    s.end = kStart + 12s;
    s.arrivals.emplace(kStart + 6s, batch_of({"late.md"}));
    int rounds = 0;
    // Only chosen rounds take time here, so the hook moves the clock itself instead of using
    // round_takes. Rounds two and three belong to the queued batches, which makes the fourth the
    // one for late.md.
    s.during_round = [&] {
        ++rounds;
        if (rounds == 1) {
            s.now += 5s;
            s.queue->send(batch_of({"one.md"}));
            s.queue->send(batch_of({"two.md"}));
        } else if (rounds == 4) {
            s.now += 5s;
        }
    };
    const std::vector<WatchEvent> events = s.run();
    // Not merged: one Detected per batch, in order.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(std::get<Detected>(events[0]).names, std::vector<std::string>{"one.md"});
    EXPECT_EQ(std::get<Detected>(events[1]).names, std::vector<std::string>{"two.md"});
    EXPECT_EQ(std::get<Detected>(events[2]).names, std::vector<std::string>{"late.md"});
    // The sweep timer starts after the first round (5 s): ticks at 7, 9 and 11 s, all
    // missed by the round from 6 to 11 s and then delivered one after the other.
    EXPECT_EQ(s.log, (std::vector<std::string>{"round@0", "round@5000", "round@5000", "round@6000",
                                               "round@11000", "round@11000", "round@11000",
                                               "stop@12000"}));
}

// The end stays at its default of 60 s, so a loop that missed the closed receiver would log dozens
// of one-second sweeps and break the limit of three entries.
TEST(WatchLoop, ClosingTheEventReceiverDuringARoundStopsAfterIt) {
    Scenario s;
    s.round_takes = 1s;
    s.during_round = [&] { s.stop_events(); };
    s.settings.sweep_secs = 1;
    const std::vector<WatchEvent> events = s.run();
    EXPECT_TRUE(events.empty());
    // The round at the start finished; the stop then came before any sweep... or after
    // one sweep ready at the same wait, whose round sends nothing.
    ASSERT_GE(s.log.size(), 2u);
    EXPECT_EQ(s.log.front(), "round@0");
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the time of the stop open.
    EXPECT_EQ(s.log.back().rfind("stop@", 0), 0u);
    EXPECT_LE(s.log.size(), 3u);
}

TEST(WatchLoop, ASettledInboxIsProcessedAndARoundFollowsWhatMoved) {
    Scenario s;
    s.settings.inbox = true;
    s.settings.inbox_check_secs = 0;  // counts as 1
    s.end = kStart + 12s;
    // A text file and an unsupported file dropped together before the start; the text
    // file leaves at the first run.
    bool first_run_done = false;
    // Depends on whether a run has happened, not on the time: moving the text file out changes the
    // inbox, and that change alone brings about the second run.
    s.fingerprint = [&](Time) -> std::optional<std::uint64_t> { return first_run_done ? 2 : 1; };
    s.process = [&] {
        const bool first = !first_run_done;
        first_run_done = true;
        // The second run moves nothing but still finds the unsupported file, so it is reported as
        // an event even though no round follows.
        return first ? InboxCounts{1, 0, 1} : InboxCounts{0, 0, 1};
    };
    const std::vector<WatchEvent> events = s.run();
    ASSERT_EQ(events.size(), 2u);
    const auto& first = std::get<InboxDone>(events[0]);
    EXPECT_EQ(first.moved, 1u);
    EXPECT_EQ(first.still_to_convert, 1u);
    const auto& second = std::get<InboxDone>(events[1]);
    EXPECT_EQ(second.moved, 0u);
    EXPECT_EQ(second.still_to_convert, 1u);
    // Ticks at 1 s (changed), 2 s, 3 s (two quiet seconds: run, then a round for the
    // moved file), 4 s (changed), 5 s, 6 s (run: nothing moved, no round); then quiet.
    EXPECT_EQ(s.log, (std::vector<std::string>{"round@0", "inbox@3000", "round@3000", "inbox@6000",
                                               "stop@12000"}));
}

// The inbox run fails at 3 s, and the batch at 3.5 s proves the loop is still alive. With auto
// ingest off, its Detected is the only event, so a failed run sends none. An AppError and any
// other exception get different warning texts.
TEST(WatchLoop, AFailedInboxRunIsAWarningAndTheLoopGoesOn) {
    struct Case {
        std::function<InboxCounts()> process;
        std::string warning;
    };
    const std::vector<Case> cases = {
        {[]() -> InboxCounts {
             throw domain::AppError::io("/vault/_inbox_mcp/_from_inbox", "Permission denied");
         },
         "failed to process .inbox: I/O error (/vault/_inbox_mcp/_from_inbox): Permission denied"},
        {[]() -> InboxCounts { throw std::runtime_error("worker died"); },
         "inbox task failed: worker died"},
    };
    for (const Case& c : cases) {
        // Made anew for each case, so the text searched below cannot come from the case before.
        test::LogCapture capture("lorvane::notify");
        Scenario s;
        s.settings.inbox = true;
        s.settings.auto_ingest = false;
        s.end = kStart + 4s;
        s.fingerprint = [](Time) -> std::optional<std::uint64_t> { return 5; };
        s.process = c.process;
        s.arrivals.emplace(kStart + 3500ms, batch_of({"after.md"}));
        const std::vector<WatchEvent> events = s.run();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_TRUE(std::holds_alternative<Detected>(events[0]));
        EXPECT_NE(capture.text().find("warning " + c.warning), std::string::npos) << capture.text();
    }
}

TEST(RoundEvents, WhatARoundReports) {
    // Builds a round's result from the numbers that matter here. The embedded count is one above
    // the indexed count, so a mix-up of the two fields would show.
    const auto result = [](std::uint64_t created, std::uint64_t replaced, std::uint64_t archived,
                           std::uint64_t skipped, std::uint64_t indexed,
                           std::vector<std::string> ingest_errors,
                           std::vector<std::string> index_errors) {
        engine::EngineIngestResult r;
        r.ingest.documents_created = created;
        r.ingest.documents_replaced = replaced;
        r.ingest.documents_archived = archived;
        r.ingest.documents_skipped = skipped;
        r.ingest.errors = std::move(ingest_errors);
        r.index.indexed = indexed;
        r.index.embedded = indexed + 1;
        r.index.elapsed_ms = 42;
        r.index.errors = std::move(index_errors);
        return r;
    };
    // Nothing changed or indexed: silence, file errors and skipped notes included.
    EXPECT_TRUE(round_events(result(0, 0, 0, 9, 0, {"a.md: unreadable"}, {})).empty());

    // Skipped notes do not count as changed: one created and three skipped give 1.
    std::vector<WatchEvent> one = round_events(result(1, 0, 0, 3, 4, {}, {}));
    ASSERT_EQ(one.size(), 1u);
    const auto& done = std::get<IngestDone>(one[0]);
    EXPECT_EQ(done.changed, 1u);
    EXPECT_EQ(done.indexed_chunks, 4u);
    EXPECT_EQ(done.embedded, 5u);
    EXPECT_EQ(done.elapsed_ms, 42u);

    // Changed is the sum of created, replaced and archived, 1 + 2 + 3 = 6. Errors do not suppress
    // the success event; they follow it as one message, ingest errors before index errors, joined
    // with "; ".
    std::vector<WatchEvent> mixed =
        round_events(result(1, 2, 3, 0, 0, {"a.md: bad", "b.md: worse"}, {"batch 0: failed"}));
    ASSERT_EQ(mixed.size(), 2u);
    EXPECT_EQ(std::get<IngestDone>(mixed[0]).changed, 6u);
    EXPECT_EQ(std::get<IngestFailed>(mixed[1]).message, "a.md: bad; b.md: worse; batch 0: failed");
}

}  // namespace
}  // namespace lorvane::notify
