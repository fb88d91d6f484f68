/*
 * Measures two sides of the change notifier: the cost of turning one large burst of events into a
 * batch, and the delay from a real write to the batch that names it. The first calls the handler
 * directly on prepared events, without touching the disk. The second runs a whole watcher on a
 * temporary folder beside a raw inotify reader; two threads fill maps keyed by file name, under
 * one mutex, and the maps are compared once both threads are joined.
 */
#include <benchmark/benchmark.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "notify/file_watcher.hpp"

namespace {

using namespace lorvane;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// A checkout of 10,000 new notes in 100 folders, as the debouncer hands it over: every
// note, every folder, and a few editor files that the filter turns away.
std::vector<notify::DebouncedEvent> checkout_burst(const fs::path& vault, int copies) {
    std::vector<notify::DebouncedEvent> events;
    for (int copy = 0; copy < copies; ++copy) {
        for (int folder = 0; folder < 100; ++folder) {
            const fs::path dir = vault / "projects" / ("folder-" + std::to_string(folder));
            events.push_back({dir});
            for (int note = 0; note < 100; ++note) {
                // Numbers run on across folders, so names stay unique: folder 3, note 7 gives
                // note-307.md.
                events.push_back({dir / ("note-" + std::to_string(folder * 100 + note) + ".md")});
            }
            events.push_back({vault / ".obsidian" / "workspace.json"});
            events.push_back({dir / ".note.md.swp"});
        }
    }
    // Each copy adds 100 * (1 + 100 + 2) = 10,300 events, 10,000 of them notes.
    return events;
}

// Filtering and deduplicating one burst on the debouncer's thread; `copies` 2 gives
// every path twice.
void BM_FilterCheckoutBurst(benchmark::State& state) {
    const fs::path vault = "/home/user/Documents/Obsidian Vault";
    const notify::WatchOptions options = notify::default_watch_options();
    const auto burst = checkout_burst(vault, static_cast<int>(state.range(0)));
    auto [sender, receiver] = runtime::channel<notify::PathBatch>();
    std::size_t sent = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The handler is given its delivery by move, so each iteration needs a fresh copy, made
        // off the clock.
        notify::Delivery delivery = burst;
        state.ResumeTiming();
        notify::handle_watch_event(vault, options, sender, std::move(delivery));
        state.PauseTiming();
        sent = receiver.recv()->size();
        state.ResumeTiming();
    }
    state.counters["events"] = static_cast<double>(burst.size());
    state.counters["notes_sent"] = static_cast<double>(sent);
}
BENCHMARK(BM_FilterCheckoutBurst)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

struct TempVault {
    fs::path root;
    TempVault() {
        // mkdtemp writes the final name over the X's, so it needs a mutable buffer.
        std::string pattern = (fs::temp_directory_path() / "lorvane-notify-bench-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
    }
    ~TempVault() { fs::remove_all(root); }
};

// Nearest rank on a sorted copy; needs at least one value. For 300 values, p 0.99 gives 0.99 * 299
// + 0.5 = 296.51, so index 296.
double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[at];
}

// From a note's last write, as a raw inotify watch of the same folder sees it, to the
// batch that carries the note, with the default debounce and tick. Notes are written at
// random intervals so that writes fall anywhere between two ticks.
void BM_BatchLatency(benchmark::State& state) {
    const int notes = static_cast<int>(state.range(0));
    for (auto _ : state) {
        // Declared first so that it is destroyed last, after everything that uses the folder.
        TempVault vault;
        std::mutex mutex;
        std::map<std::string, Clock::time_point> last_write;
        std::map<std::string, Clock::time_point> batched;

        const int raw = ::inotify_init1(IN_CLOEXEC);
        ::inotify_add_watch(raw, vault.root.c_str(), IN_MODIFY | IN_CLOSE_WRITE);
        std::thread raw_reader([&] {
            alignas(inotify_event) char buffer[64 * 1024];
            for (;;) {
                const ssize_t got = ::read(raw, buffer, sizeof buffer);
                // Taken before the lock, so waiting for the other thread adds nothing to the time.
                const Clock::time_point now = Clock::now();
                std::lock_guard lock(mutex);
                for (const char* at = buffer; at < buffer + got;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(at);
                    const std::string name = event->name;
                    if (name == "stop") {
                        return;
                    }
                    // A later event overwrites an earlier one, which leaves the time of the note's
                    // last write or close.
                    last_write[name] = now;
                    // Records vary in length: a fixed header, then `len` bytes of padded name.
                    at += sizeof(inotify_event) + event->len;
                }
            }
        });

        notify::FileWatcher watcher =
            notify::start_file_watcher(vault.root, notify::default_watch_options());
        std::thread batch_reader([&, batches = std::move(watcher.batches)]() mutable {
            // Ends when recv() yields nothing, which the join below relies on the watcher's reset
            // to bring about.
            while (auto batch = batches.recv()) {
                const Clock::time_point now = Clock::now();
                std::lock_guard lock(mutex);
                for (const fs::path& path : *batch) {
                    batched[path.filename().string()] = now;
                }
            }
        });

        std::mt19937 random(27);
        std::uniform_int_distribution<int> pause_ms(5, 120);
        for (int note = 0; note < notes; ++note) {
            // The temporary stream closes within this statement, so the close event comes before
            // the pause.
            std::ofstream(vault.root / ("note-" + std::to_string(note) + ".md")) << "note " << note;
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
        }
        // Longer than the 1950 ms goal, leaving the last note's batch 550 ms to spare.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        // Writes no bytes, but closing the file still raises IN_CLOSE_WRITE, which wakes the
        // blocked raw reader and ends it.
        std::ofstream(vault.root / "stop") << "";
        raw_reader.join();
        ::close(raw);
        watcher.watcher.reset();
        batch_reader.join();

        std::vector<double> delays;
        // Notes missing from the batches add no delay; they show as `batched` falling below
        // `notes`.
        for (const auto& [name, written] : last_write) {
            const auto found = batched.find(name);
            if (found != batched.end()) {
                delays.push_back(
                    std::chrono::duration<double, std::milli>(found->second - written).count());
            }
        }
        state.counters["notes"] = static_cast<double>(notes);
        state.counters["batched"] = static_cast<double>(delays.size());
        state.counters["p50_ms"] = percentile(delays, 0.50);
        state.counters["p99_ms"] = percentile(delays, 0.99);
        state.counters["max_ms"] = percentile(delays, 1.0);
        // debounce 1500 + tick 400 + 50
        state.counters["goal_ms"] = 1950;
    }
}
// One iteration takes about 21 s: 300 pauses averaging 62.5 ms, plus the final wait. The latencies
// are in the counters, not in the iteration time.
BENCHMARK(BM_BatchLatency)->Arg(300)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
