/*
 * Reads date text by trying a few fixed forms in turn, each with a fresh Scanner over the whole
 * text, so a form that fails halfway leaves nothing behind for the next. The fields that were read
 * become UTC milliseconds through days_of and to_ms. check_date_args applies this to both
 * arguments, `since` first, and returns a range only when each text that is present was
 * understood.
 */
#include "mcp/date_args.hpp"

#include <chrono>

#include <fmt/format.h>

#include "domain/utf8.hpp"

namespace lorvane::mcp {

namespace {

// Reads the fields of one date or time form, one at a time, from the front of the text.
class Scanner {
  public:
    // Only a view is held, so the text must outlive the scanner.
    explicit Scanner(std::string_view text) : text_(text) {}

    bool done() const { return at_ == text_.size(); }

    // Between `min` and `max` decimal digits.
    std::optional<std::int64_t> digits(std::size_t min, std::size_t max) {
        // Takes as many digits as it can up to `max` and leaves the rest: digits(1, 2) on "123"
        // returns 12 and stops before the "3". Callers ask for at most four digits, so the value
        // cannot overflow.
        std::size_t n = 0;
        std::int64_t value = 0;
        while (n < max && at_ + n < text_.size() && text_[at_ + n] >= '0' &&
               text_[at_ + n] <= '9') {
            value = value * 10 + (text_[at_ + n] - '0');
            ++n;
        }
        if (n < min) {
            return std::nullopt;
        }
        // The position moves only on success; too few digits leave the scanner where it was.
        at_ += n;
        return value;
    }

    bool take(char c) {
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }

    bool take_any(std::string_view chars) {
        if (at_ < text_.size() && chars.find(text_[at_]) != std::string_view::npos) {
            ++at_;
            return true;
        }
        return false;
    }

    // At the end of the text this gives a zero character, which matches none of the signs callers
    // compare it with.
    char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }

  private:
    std::string_view text_;
    std::size_t at_ = 0;
};

// Days since 1970-01-01 of a proleptic Gregorian date, or none when the date does not exist.
std::optional<std::int64_t> days_of(std::int64_t year, std::int64_t month, std::int64_t day) {
    if (month < 1 || month > 12 || day < 1) {
        return std::nullopt;
    }
    const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(year)),
                                           std::chrono::month(static_cast<unsigned>(month)),
                                           std::chrono::day(static_cast<unsigned>(day))};
    // The check above leaves the length of the month open; ok() settles it, leap years included:
    // 2024-02-29 passes and 2023-02-29 is refused.
    if (!date.ok()) {
        return std::nullopt;
    }
    return std::chrono::sys_days(date).time_since_epoch().count();
}

struct Clock {
    std::int64_t hour = 0;
    std::int64_t minute = 0;
    std::int64_t second = 0;
};

// The year needs exactly four digits, but month and day may have one, so 2026-1-5 equals
// 2026-01-05. The scanner is left just after the day, where the caller expects either the end or a
// time.
std::optional<std::int64_t> date_part(Scanner& in, char separator) {
    const auto year = in.digits(4, 4);
    if (!year || !in.take(separator)) {
        return std::nullopt;
    }
    const auto month = in.digits(1, 2);
    if (!month || !in.take(separator)) {
        return std::nullopt;
    }
    const auto day = in.digits(1, 2);
    if (!day) {
        return std::nullopt;
    }
    return days_of(*year, *month, *day);
}

// Unlike the date, each field needs two digits, so 9:30:00 is refused. A second of 60 is refused
// too, which rules out leap seconds.
std::optional<Clock> clock_part(Scanner& in) {
    const auto hour = in.digits(2, 2);
    if (!hour || !in.take(':')) {
        return std::nullopt;
    }
    const auto minute = in.digits(2, 2);
    if (!minute || !in.take(':')) {
        return std::nullopt;
    }
    const auto second = in.digits(2, 2);
    if (!second || *hour > 23 || *minute > 59 || *second > 59) {
        return std::nullopt;
    }
    return Clock{*hour, *minute, *second};
}

std::int64_t to_ms(std::int64_t days, const Clock& clock) {
    // Day 1 at 01:02:03 is 25 hours, then 1502 minutes, then 90,120,000 + 3,000 = 90,123,000 ms.
    // Days before 1970 are negative, and the clock still counts forward from their midnight.
    return ((days * 24 + clock.hour) * 60 + clock.minute) * 60'000 + clock.second * 1000;
}

std::optional<std::int64_t> calendar_date(std::string_view text, char separator) {
    Scanner in(text);
    const auto days = date_part(in, separator);
    // Text left over after the day means another form: "2026-01-31 10:00:00" must not pass as
    // plain midnight here.
    if (!days || !in.done()) {
        return std::nullopt;
    }
    return to_ms(*days, {});
}

std::optional<std::int64_t> rfc3339(std::string_view text) {
    Scanner in(text);
    const auto days = date_part(in, '-');
    if (!days || !in.take_any("Tt ")) {
        return std::nullopt;
    }
    const auto clock = clock_part(in);
    if (!clock) {
        return std::nullopt;
    }
    std::int64_t millis = 0;
    if (in.take('.')) {
        // At least one digit; what lies below a millisecond is dropped.
        std::size_t count = 0;
        while (const auto digit = in.digits(1, 1)) {
            // Only three digits count, but the loop reads on so that the offset comes next:
            // ".123456" gives 123.
            if (count < 3) {
                millis = millis * 10 + *digit;
            }
            ++count;
        }
        if (count == 0) {
            return std::nullopt;
        }
        // A short fraction is scaled up to milliseconds: ".5" was read as 5 and becomes 500.
        for (std::size_t n = count; n < 3; ++n) {
            millis *= 10;
        }
    }
    std::int64_t offset_minutes = 0;
    if (!in.take_any("Zz")) {
        // Looked at before take_any consumes it, since take_any tells only that one of the two
        // signs matched.
        const char sign = in.peek();
        if (!in.take_any("+-")) {
            return std::nullopt;
        }
        const auto hours = in.digits(2, 2);
        if (!hours || !in.take(':')) {
            return std::nullopt;
        }
        const auto minutes = in.digits(2, 2);
        if (!minutes || *hours > 23 || *minutes > 59) {
            return std::nullopt;
        }
        offset_minutes = (*hours * 60 + *minutes) * (sign == '-' ? -1 : 1);
    }
    if (!in.done()) {
        return std::nullopt;
    }
    // A positive offset means the local clock is ahead of UTC, so it is subtracted: 10:00:00+02:00
    // is 08:00:00 UTC.
    return to_ms(*days, *clock) + millis - offset_minutes * 60'000;
}

std::optional<std::int64_t> wall_time(std::string_view text) {
    Scanner in(text);
    const auto days = date_part(in, '-');
    if (!days || !in.take(' ')) {
        return std::nullopt;
    }
    const auto clock = clock_part(in);
    if (!clock || !in.done()) {
        return std::nullopt;
    }
    return to_ms(*days, *clock);
}

// The pointer refers into `arguments` and is valid only while that value lives unchanged. A
// missing key and a member that is not text both give null, so callers treat them alike.
const std::string* text_member(const nlohmann::json& arguments, const char* key) {
    if (!arguments.is_object()) {
        return nullptr;
    }
    const auto it = arguments.find(key);
    return it != arguments.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace

std::optional<std::int64_t> parse_date_arg(std::string_view text, bool end_of_day) {
    text = domain::utf8::trim(text);
    if (text.empty()) {
        return std::nullopt;
    }
    // One separator must serve for the whole date; "2026-01/31" fits neither round.
    for (const char separator : {'-', '/'}) {
        if (const auto day = calendar_date(text, separator)) {
            // 86,399,000 ms is 23:59:59. Only a bare date is moved to the end of its day; a text
            // with a time keeps its exact instant.
            return *day + (end_of_day ? 86'399'000 : 0);
        }
    }
    if (const auto instant = rfc3339(text)) {
        return instant;
    }
    // Reached by a time without an offset, which rfc3339 refuses: "2026-01-31 10:00:00" is read
    // here.
    return wall_time(text);
}

DateArgs check_date_args(const nlohmann::json& arguments) {
    const std::string* since_text = text_member(arguments, "since");
    const std::string* until_text = text_member(arguments, "until");
    if (since_text == nullptr && until_text == nullptr) {
        return {};
    }
    DateRange range;
    if (since_text != nullptr) {
        const std::string_view trimmed = domain::utf8::trim(*since_text);
        // `since` takes the start of its day and `until` the end, so the same date in both covers
        // that day from 00:00:00 to 23:59:59. A blank text counts as present and is refused.
        const auto since = parse_date_arg(trimmed, false);
        if (!since) {
            return {
                std::nullopt,
                fmt::format("since is not a recognizable date: {} (example 2026-01-31)", trimmed)};
        }
        range.since = *since;
    }
    if (until_text != nullptr) {
        const std::string_view trimmed = domain::utf8::trim(*until_text);
        const auto until = parse_date_arg(trimmed, true);
        if (!until) {
            return {
                std::nullopt,
                fmt::format("until is not a recognizable date: {} (example 2026-12-31)", trimmed)};
        }
        range.until = *until;
    } else {
        // The field's default of 0 would end the range in 1970, so an open end needs a real value.
        range.until = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    }
    return {range, std::nullopt};
}

}  // namespace lorvane::mcp
