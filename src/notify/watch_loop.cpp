/*
 * Runs the watch loop as a repeated poll, choose and handle cycle on the calling thread. step()
 * asks look() which branches are ready and passes one of them to handle(); when none is ready it
 * blocks in wait() and polls again. batch_ links these calls: what a receive brings is parked
 * there until the batch branch is chosen. InboxStability decides which inbox ticks lead to a run,
 * and with auto_ingest on, a round follows each batch, each sweep tick and each inbox run that
 * moved or converted something.
 */
#include "notify/watch_loop.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <random>
#include <utility>

#include <spdlog/spdlog.h>

#include "domain/error.hpp"
#include "domain/utf8.hpp"
#include "log/logger.hpp"
#include "runtime/blocking_pool.hpp"

namespace lorvane::notify {

namespace {

constexpr auto kStableFor = std::chrono::seconds(2);
constexpr std::size_t kNamesShown = 3;

spdlog::logger& notify_log() {
    // The static shared_ptr keeps the logger alive for as long as the returned reference may be
    // used.
    static const std::shared_ptr<spdlog::logger> logger = log::logger("lorvane::notify");
    return *logger;
}

// The order must match the array built in look(), because step() casts an index of that array back
// to a Branch. kBranches is the count and is never marked ready.
enum Branch : std::size_t { kBatch, kInboxTick, kSweepTick, kStop, kBranches };

class Loop {
  public:
    Loop(const LoopSettings& settings, const LoopActions& actions,
         const runtime::Sender<WatchEvent>& events, runtime::Receiver<PathBatch> batches)
        : settings_(settings),
          actions_(actions),
          events_(events),
          batches_(std::move(batches)),
          stability_(actions.now()),
          random_(std::random_device{}()) {}

    void run() {
        // This round comes before the timers are created, so the time it takes does not pile up as
        // missed ticks.
        if (settings_.auto_ingest) {
            actions_.round();
        }
        if (settings_.inbox) {
            // A period of zero would leave the timer due again after every take(), hence the
            // minimum of one second.
            const auto period =
                std::chrono::seconds(std::max<std::uint64_t>(settings_.inbox_check_secs, 1));
            inbox_timer_.emplace(actions_.now(), period);
        }
        stability_ = InboxStability(actions_.now());
        if (settings_.sweep_secs > 0) {
            sweep_timer_.emplace(actions_.now(), std::chrono::seconds(settings_.sweep_secs));
        }
        while (step()) {
        }
        actions_.stop();
    }

  private:
    // Waits for a branch and handles it; false once the loop is to stop.
    bool step() {
        for (;;) {
            const std::array<bool, kBranches> ready = look();
            // A random first branch, so that a busy one cannot starve the others.
            const std::size_t first =
                std::uniform_int_distribution<std::size_t>(0, kBranches - 1)(random_);
            // With first = 2 the branches are tried in the order 2, 3, 0, 1, and the first ready
            // one is handled. The others stay ready for the next step.
            for (std::size_t i = 0; i < kBranches; ++i) {
                const std::size_t branch = (first + i) % kBranches;
                if (ready[branch]) {
                    return handle(static_cast<Branch>(branch));
                }
            }
            wait();
        }
    }

    std::array<bool, kBranches> look() {
        // A parked batch must be handled before another is received, since keep() would overwrite
        // it. The earliest possible deadline turns the wait into a mere poll.
        if (!batch_) {
            runtime::Received<PathBatch> got =
                actions_.wait(batches_, LoopClock::time_point::min());
            keep(std::move(got));
        }
        const LoopClock::time_point now = actions_.now();
        return {batch_.has_value(), inbox_timer_ && inbox_timer_->due(now),
                sweep_timer_ && sweep_timer_->due(now), events_.receiver_closed()};
    }

    void wait() {
        // Without timers the deadline stays at the maximum, so a batch, the channel's end or a
        // wake-up has to end the wait.
        LoopClock::time_point deadline = LoopClock::time_point::max();
        for (const auto& timer : {inbox_timer_, sweep_timer_}) {
            if (timer) {
                deadline = std::min(deadline, timer->next_tick());
            }
        }
        keep(actions_.wait(batches_, deadline));
    }

    void keep(runtime::Received<PathBatch> got) {
        // The channel's end is parked like a batch, so handle() sees it as a branch of its own
        // turn. Any other status carries nothing to keep, and step() simply looks again.
        if (got.status == runtime::RecvStatus::value || got.status == runtime::RecvStatus::closed) {
            batch_ = std::move(got);
        }
    }

    bool handle(Branch branch) {
        switch (branch) {
            case kBatch: {
                runtime::Received<PathBatch> got = std::move(*batch_);
                // Emptying the slot lets the next look() receive again; a moved-from optional
                // would still count as holding a value.
                batch_.reset();
                if (got.status == runtime::RecvStatus::closed) {
                    return false;  // the watcher is gone
                }
                events_.send(detected(*got.value));
                if (settings_.auto_ingest) {
                    actions_.round();
                }
                return true;
            }
            case kInboxTick:
                inbox_timer_->take();
                check_inbox();
                return true;
            case kSweepTick:
                sweep_timer_->take();
                // Without auto_ingest the tick is still taken, otherwise the timer would stay due
                // and step() would never wait.
                if (settings_.auto_ingest) {
                    actions_.round();
                }
                return true;
            case kStop:
            case kBranches:
                break;
        }
        return false;
    }

    void check_inbox() {
        if (!stability_.on_tick(actions_.inbox.fingerprint(settings_.vault), actions_.now())) {
            return;
        }
        InboxCounts counts;
        try {
            // get() blocks the loop's thread until the pool task is done, which keeps rounds and
            // inbox runs apart and keeps the captured this valid. A failure is logged and not
            // retried by itself: on_tick() has already cleared the pending mark, so the
            // fingerprint must change first.
            counts = runtime::blocking_pool()
                         .submit([this] {
                             return actions_.inbox.process(settings_.vault, settings_.write_dir,
                                                           settings_.convert);
                         })
                         .get();
        } catch (const domain::AppError& e) {
            notify_log().warn("failed to process .inbox: {}", e.what());
            return;
        } catch (const std::exception& e) {
            notify_log().warn("inbox task failed: {}", e.what());
            return;
        } catch (...) {
            notify_log().warn("inbox task failed: {}", "unknown failure");
            return;
        }
        if (counts.moved != 0 || counts.converted != 0 || counts.still_to_convert != 0) {
            events_.send(InboxDone{counts.moved, counts.converted, counts.still_to_convert});
        }
        // Files still to be converted are reported but give a round nothing new: counts of 0, 0
        // and 3 send a message and start no round.
        if ((counts.moved != 0 || counts.converted != 0) && settings_.auto_ingest) {
            actions_.round();
        }
    }

    const LoopSettings& settings_;
    const LoopActions& actions_;
    const runtime::Sender<WatchEvent>& events_;
    runtime::Receiver<PathBatch> batches_;
    std::optional<PeriodicTimer> inbox_timer_;
    std::optional<PeriodicTimer> sweep_timer_;
    InboxStability stability_;
    // A batch (or the channel's end) taken while another branch was chosen.
    std::optional<runtime::Received<PathBatch>> batch_;
    std::mt19937 random_;
};

}  // namespace

bool InboxStability::on_tick(std::optional<std::uint64_t> fingerprint, LoopClock::time_point now) {
    // An absent inbox at the start equals the empty last_ and marks nothing pending, while one
    // that vanishes later counts as a change.
    if (fingerprint != last_) {
        last_ = fingerprint;
        pending_ = true;
        last_change_ = now;
        return false;
    }
    // With ticks each second, a change seen at 10 s and unchanged at 11 s and 12 s returns true at
    // 12 s, then false until the next change.
    if (pending_ && now - last_change_ >= kStableFor) {
        pending_ = false;
        return true;
    }
    return false;
}

void watch_loop(const LoopSettings& settings, const LoopActions& actions,
                const runtime::Sender<WatchEvent>& events, runtime::Receiver<PathBatch> batches) {
    Loop(settings, actions, events, std::move(batches)).run();
}

Detected detected(const PathBatch& batch) {
    Detected message{batch.size(), {}};
    // A batch of five paths reports a count of 5 but carries three names.
    for (std::size_t i = 0; i < batch.size() && i < kNamesShown; ++i) {
        message.names.push_back(domain::utf8::to_valid(batch[i].filename().native()));
    }
    return message;
}

}  // namespace lorvane::notify
