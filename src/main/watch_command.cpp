#include "main/watch_command.hpp"

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "domain/error.hpp"
#include "domain/utf8.hpp"
#include "engine/engine.hpp"
#include "inbox/fingerprint.hpp"
#include "inbox/process.hpp"
#include "main/write_dir.hpp"
#include "notify/watch_options.hpp"
#include "notify/watch_vault.hpp"
#include "report/shown_text.hpp"
#include "runtime/interrupt.hpp"

namespace lorvane::main {

namespace {

notify::WatchOptions watch_options(Args args) {
    notify::WatchOptions options = notify::default_watch_options();
    options.write_dir = resolve_write_dir();
    if (auto ms = arg_usize(args, "--debounce-ms")) {
        options.debounce_ms = *ms;
    }
    if (auto secs = arg_usize(args, "--sweep-secs")) {
        options.sweep_secs = *secs;
    }
    options.auto_ingest = !has_flag(args, "--no-ingest");
    options.inbox = has_flag(args, "--inbox");
    options.convert = !has_flag(args, "--no-convert");
    return options;
}

notify::InboxOperations inbox_operations() {
    return {
        .fingerprint = inbox::inbox_fingerprint,
        .process =
            [](const std::filesystem::path& vault, const std::string& write_dir, bool convert) {
                const inbox::InboxReport report = inbox::process_inbox(vault, write_dir, convert);
                return notify::InboxCounts{report.moved.size(), report.converted,
                                           report.still_to_convert.size()};
            },
    };
}

// One write per line, so the watcher thread's error lines never cut into it.
void say(const std::string& line) {
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

std::string event_line(const notify::WatchEvent& event, bool auto_ingest) {
    if (const auto* e = std::get_if<notify::Detected>(&event)) {
        // A file name may hold a line break or an escape sequence; it is shown, not obeyed.
        std::vector<std::string> names;
        for (const std::string& name : e->names)
            names.push_back(report::shown_name(name));
        return fmt::format("[watch] detected {} change(s){}: {}\n", e->count,
                           auto_ingest ? "" : " (not ingested; --no-ingest)",
                           fmt::join(names, ", "));
    }
    if (const auto* e = std::get_if<notify::IngestDone>(&event)) {
        return fmt::format(
            "[watch] auto-ingest complete: {} changed; indexed {} chunks, embedded "
            "{} ({} ms)\n",
            e->changed, e->indexed_chunks, e->embedded, e->elapsed_ms);
    }
    if (const auto* e = std::get_if<notify::IngestFailed>(&event)) {
        return fmt::format("[watch] auto-ingest failed (still watching): {}\n",
                           report::shown_name(e->message));
    }
    const auto& e = std::get<notify::InboxDone>(event);
    std::string parts;
    if (e.converted != 0) {
        parts += fmt::format(", converted {}", e.converted);
    }
    if (e.still_to_convert != 0) {
        parts += fmt::format("; {} still need conversion", e.still_to_convert);
    }
    return fmt::format("[watch] inbox: moved {} text file(s){}\n", e.moved, parts);
}

}  // namespace

int run_watch(const Invocation& invocation) {
    const config_store::AppConfig& config = invocation.config;
    const notify::WatchOptions options = watch_options(invocation.args);
    // The vault first: an inbox run on a missing vault would work in the current folder.
    inbox::check_vault(config.obsidian_vault);

    std::shared_ptr<engine::Engine> engine;
    try {
        engine = engine::open_engine_writable(config);
    } catch (const domain::AppError& e) {
        throw e.context(
            "could not open the engine (is the desktop app holding the index? quit "
            "it and retry)");
    }

    // Ctrl+C is relayed to the event wait below, whichever thread the signal lands on.
    std::atomic<bool> interrupted{false};
    std::function<void()> wake;
    std::atomic<bool> wake_ready{false};
    std::optional<runtime::InterruptListener> listener;
    try {
        listener.emplace([&] {
            interrupted = true;
            if (wake_ready) {
                wake();
            }
        });
    } catch (const std::system_error&) {
        interrupted = true;  // no listener: as good as the signal
    }

    if (options.inbox) {
        say(
            fmt::format("[watch] inbox auto-processing: on (checks every {}s, processes after 2s "
                        "stable; converter {})\n",
                        options.inbox_check_secs, options.convert ? "available" : "unavailable"));
    }
    say(fmt::format(
        "[watch] watching {} (debounce {} ms, auto-ingest {}, sweep {})\n",
        domain::utf8::to_valid(engine->config->obsidian_vault.native()), options.debounce_ms,
        options.auto_ingest ? "on" : "off",
        options.sweep_secs == 0 ? std::string("off") : fmt::format("{} s", options.sweep_secs)));

    notify::WatchHandle handle = notify::watch_vault(engine, options, inbox_operations());
    engine.reset();
    wake = handle.events.waker();
    wake_ready = true;

    for (;;) {
        if (interrupted) {
            say("[watch] exit signal received; shutting down…\n");
            // A round can take many seconds; say why nothing seems to happen meanwhile.
            say("[watch] the round under way finishes first; press Ctrl+C again to stop at "
                "once\n");
            break;
        }
        runtime::Received<notify::WatchEvent> got = handle.events.recv_until(
            runtime::Receiver<notify::WatchEvent>::Clock::time_point::max());
        if (got.status == runtime::RecvStatus::closed) {
            break;  // the loop ended by itself
        }
        if (got.value) {
            say(event_line(*got.value, options.auto_ingest));
        }
    }
    // The loop finishes the step under way, closes the engine and ends; a second Ctrl+C
    // meanwhile takes the default action.
    handle.events.close();
    handle.watcher.reset();
    handle.task.join();
    return 0;
}

}  // namespace lorvane::main
