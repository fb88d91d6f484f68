/*
 * Keeps token use in a log of JSON lines and judges it against a daily and a weekly limit.
 * Recording appends one line under an exclusive file lock and then shortens the log if it has
 * grown too long; the totals are added up afresh from the whole file on each call, with no counter
 * kept in memory. Day and week are matched by text keys, so writer and reader must build them with
 * the same function. The JSON view and the refusal are computed from those totals alone.
 */
#include "mcp/token_budget.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "domain/utf8.hpp"
#include "runtime/unique_fd.hpp"

namespace lorvane::mcp {

namespace {

using nlohmann::json;

std::tm local_now() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local;
}

// strftime gives 0 when the result does not fit, which would make an empty string; the formats
// used here need at most 19 characters.
std::string format_tm(const std::tm& value, const char* format) {
    char buffer[64];
    const std::size_t n = std::strftime(buffer, sizeof buffer, format, &value);
    return std::string(buffer, n);
}

// Compares against max - b so that the test itself cannot overflow. A wrapped sum would turn a
// huge total into a small one and open the budget again.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

// Reads by explicit offset from 0, leaving the descriptor's own position alone: after an append
// that position is at the end of the file, where a plain read would find nothing. Gives none on a
// read error, never a partial text.
std::optional<std::string> read_all(int fd) {
    std::string out;
    char buffer[65536];
    off_t at = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        if (n == 0) {
            return out;
        }
        out.append(buffer, static_cast<std::size_t>(n));
        at += n;
    }
}

// Opens the log for appending with the lock held, on the file the path names now: a
// compaction elsewhere may have renamed a new file over the one first opened.
std::optional<runtime::UniqueFd> open_locked(const std::filesystem::path& path) {
    // The lock belongs to the opened file, not to its name. If the name points to another file
    // once the lock is granted, or to none, this descriptor is dropped and the path opened again;
    // after 16 tries it gives up.
    for (int attempt = 0; attempt < 16; ++attempt) {
        runtime::UniqueFd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
        if (!fd) {
            return std::nullopt;
        }
        int locked;
        do {
            locked = ::flock(fd.get(), LOCK_EX);
        } while (locked != 0 && errno == EINTR);
        if (locked != 0) {
            return std::nullopt;
        }
        struct stat opened {};
        struct stat named {};
        if (::fstat(fd.get(), &opened) != 0) {
            return std::nullopt;
        }
        if (::stat(path.c_str(), &named) == 0 && named.st_dev == opened.st_dev &&
            named.st_ino == opened.st_ino) {
            return fd;
        }
    }
    return std::nullopt;
}

// The results are views into `text`, which must outlive them. Blankness is judged on the trimmed
// line, but the line is kept untrimmed except for one trailing "\r".
std::vector<std::string_view> non_blank_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // The bound includes size() itself so that the last line needs no line break: "a\n\nb" yields
    // "a" and "b", and start then becomes 5, past the size of 4.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (!domain::utf8::trim(line).empty()) {
            lines.push_back(line);
        }
        start = end + 1;
    }
    return lines;
}

// Rewrites the log with its last lines once it has grown too long. Called with the lock
// held on the file the path names, so no writer appends between the read and the rename.
void compact_locked(const std::filesystem::path& path, int fd) {
    const auto text = read_all(fd);
    // A log that cannot be read, or is not UTF-8, is left as it is rather than rewritten.
    if (!text || !domain::utf8::is_valid(*text)) {
        return;
    }
    const auto lines = non_blank_lines(*text);
    if (lines.size() <= kUsageLinesMax) {
        return;
    }
    std::string kept;
    // The subtraction is unsigned and could wrap if kUsageLinesKept were set larger than
    // kUsageLinesMax.
    for (std::size_t i = lines.size() - kUsageLinesKept; i < lines.size(); ++i) {
        kept.append(lines[i]);
        kept.push_back('\n');
    }
    // The temporary file sits in the same folder, so the rename replaces the log in one step and a
    // reader finds either the old file or the new one. Its name is fixed, which works because only
    // the lock holder gets here.
    std::filesystem::path temp = path;
    temp.replace_extension("tmp");
    {
        runtime::UniqueFd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!out || runtime::write_all(out.get(), kept) != 0) {
            // Leaving before the rename keeps the full log; the next attempt truncates the
            // unfinished temporary file.
            return;
        }
    }
    std::error_code ignored;
    std::filesystem::rename(temp, path, ignored);
}

}  // namespace

UsagePeriodKeys usage_period_keys(const std::tm& local) {
    // Normalise the date so the weekday and the day of the year are right for %G and %V.
    std::tm date{};
    date.tm_year = local.tm_year;
    date.tm_mon = local.tm_mon;
    date.tm_mday = local.tm_mday;
    // Noon, converted in UTC both ways, so no daylight-saving change can move the date.
    date.tm_hour = 12;
    const std::time_t t = timegm(&date);
    std::tm normal{};
    gmtime_r(&t, &normal);
    // %G is the year the ISO week belongs to, not the calendar year: 1 January 2027 gives the day
    // "2027-01-01" but the week "2026-W53".
    return {format_tm(normal, "%Y-%m-%d"), format_tm(normal, "%G-W%V")};
}

UsagePeriodKeys usage_period_keys() {
    return usage_period_keys(local_now());
}

// Recording is best effort: when the log cannot be opened, locked or written, the use is dropped
// without a word to the caller. The clock is read once, so the time, day and week of a line agree
// even around midnight. Bytes in `tool` that are not UTF-8 are replaced when the line is dumped,
// where the default would throw.
void record_token_usage(const UsageBudget& budget, std::uint64_t tokens, std::string_view tool) {
    const std::tm now = local_now();
    const UsagePeriodKeys keys = usage_period_keys(now);
    const json line = {{"at", format_tm(now, "%Y-%m-%d %H:%M:%S")},
                       {"day", keys.day},
                       {"tokens", tokens},
                       {"tool", tool},
                       {"week", keys.week}};
    std::error_code ignored;
    if (budget.path.has_parent_path()) {
        std::filesystem::create_directories(budget.path.parent_path(), ignored);
    }
    const auto fd = open_locked(budget.path);
    if (!fd) {
        return;
    }
    // One write per line, so the lines of writers without the lock never interleave.
    if (runtime::write_all(fd->get(),
                           line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n") != 0) {
        return;
    }
    // Runs while `fd` still holds the lock, which compact_locked relies on.
    compact_locked(budget.path, fd->get());
}

// Takes no lock. A missing or unreadable log counts as nothing used, and a line that is not a JSON
// object is passed over without spoiling the rest.
TokenBudgetStatus token_usage_totals(const UsageBudget& budget) {
    TokenBudgetStatus status{budget.daily_limit, budget.weekly_limit, 0, 0};
    runtime::UniqueFd fd(::open(budget.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return status;
    }
    const auto text = read_all(fd.get());
    if (!text) {
        return status;
    }
    const UsagePeriodKeys keys = usage_period_keys();
    for (std::string_view line : non_blank_lines(*text)) {
        const json value = json::parse(line, nullptr, false);
        if (!value.is_object()) {
            continue;
        }
        // A count that is missing, negative or fractional adds nothing.
        std::uint64_t count = 0;
        if (const auto it = value.find("tokens"); it != value.end() && it->is_number_unsigned()) {
            count = it->get<std::uint64_t>();
        }
        // Day and week are tested separately. With 300 tokens on Tuesday and 200 on Wednesday, a
        // call on Wednesday finds 200 for today and 500 for the week.
        if (const auto it = value.find("day");
            it != value.end() && it->is_string() && it->get_ref<const std::string&>() == keys.day) {
            status.used_today = saturating_add(status.used_today, count);
        }
        if (const auto it = value.find("week"); it != value.end() && it->is_string() &&
                                                it->get_ref<const std::string&>() == keys.week) {
            status.used_week = saturating_add(status.used_week, count);
        }
    }
    return status;
}

json token_budget_json(const TokenBudgetStatus& status) {
    // Null means no limit, which keeps it apart from 0, nothing left. The comparison also guards
    // the unsigned subtraction: a limit of 1000 with 1200 used gives 0 instead of wrapping.
    const auto left = [](std::uint64_t limit, std::uint64_t used) -> json {
        if (limit == 0) {
            return nullptr;
        }
        return used >= limit ? 0 : limit - used;
    };
    return {{"daily_left", left(status.daily_limit, status.used_today)},
            {"daily_limit", status.daily_limit},
            {"used_today", status.used_today},
            {"used_week", status.used_week},
            {"weekly_left", left(status.weekly_limit, status.used_week)},
            {"weekly_limit", status.weekly_limit}};
}

// None means the call may go ahead. Reaching the limit exactly already refuses: at 100000, a use
// of 99999 passes and 100000 does not. When both budgets are spent, only the daily one is
// reported.
std::optional<std::string> token_budget_refusal(const TokenBudgetStatus& status) {
    if (status.daily_limit != 0 && status.used_today >= status.daily_limit) {
        return fmt::format(
            "daily token budget exhausted ({} / {}). The breaker is active; it resets "
            "tomorrow. Raise daily_token_budget in mcp.json if you really need more",
            status.used_today, status.daily_limit);
    }
    if (status.weekly_limit != 0 && status.used_week >= status.weekly_limit) {
        return fmt::format(
            "weekly token budget exhausted ({} / {}). The breaker is active; it resets next "
            "Monday. Raise weekly_token_budget in mcp.json if you really need more",
            status.used_week, status.weekly_limit);
    }
    return std::nullopt;
}

}  // namespace lorvane::mcp
