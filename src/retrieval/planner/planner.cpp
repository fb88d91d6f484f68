/*
 * Turns a question into a QueryPlan with fixed phrase lists and short scans, so the same text,
 * view and clock reading give the same plan. plan_query trims the text and decodes it once; phrase
 * tests search the UTF-8 bytes, while scans that look at neighbouring characters use the decoded
 * code points. The readers for terms, tags, stage scope, intent and time range share no state. The
 * last step depends on two of them, as it adjusts the intent when a time range was found.
 */
#include "retrieval/planner/planner.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <unordered_set>

#include "domain/unicode.hpp"
#include "domain/utf8.hpp"
#include "retrieval/words.hpp"

namespace lorvane::retrieval {

namespace {

using Millis = std::chrono::sys_time<std::chrono::milliseconds>;

constexpr std::array<std::string_view, 8> kSelfOpinionPhrases = {
    "我认为", "我觉得", "我的看法", "我的观点", "我的判断", "我的理解", "我怎么想", "我如何理解"};
// Each phrase begins right after the place where the holder of the view would stand, which lets
// mentions_other_view judge the holder from the character before it.
constexpr std::array<std::string_view, 8> kViewPhrases = {"的看法", "的想法", "的观点", "的判断",
                                                          "怎么想", "怎么看", "如何看", "如何理解"};
constexpr std::array<std::string_view, 3> kPastSelfPhrases = {"我以前", "我之前", "我过去"};
constexpr std::array<std::string_view, 5> kTimelineWords = {"变化", "演变", "改变", "怎么变",
                                                            "转变"};
constexpr std::array<std::string_view, 4> kComparisonWords = {"对比", "比较", "区别", "差异"};
constexpr std::array<std::string_view, 4> kSummaryWords = {"总结", "归纳", "梳理", "汇总"};
constexpr std::array<std::string_view, 4> kRecentWords = {"最近", "近期", "这几天", "这几个月"};

constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kRecentDefaultMs = 7'776'000'000;  // 90 days

bool contains(std::string_view text, std::string_view phrase) {
    return text.find(phrase) != std::string_view::npos;
}

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& phrases) {
    return std::any_of(phrases.begin(), phrases.end(),
                       [text](std::string_view p) { return contains(text, p); });
}

// Indexing by code point lets the scans look at a neighbour without landing inside a multi-byte
// character.
std::u32string decode_all(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        out.push_back(domain::utf8::decode(text, pos));
    }
    return out;
}

bool is_ascii_digit(char32_t c) {
    return c >= U'0' && c <= U'9';
}
bool is_ascii_alnum(char32_t c) {
    return is_ascii_digit(c) || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}

// Reads the ASCII digits at `pos`, saturating: a very long run never overflows, it just
// lands outside every accepted range.
std::int64_t read_digits(const std::u32string& chars, std::size_t& pos) {
    // With value at most kCap, value * 10 + 9 stays below the int64 maximum, so clamping after
    // each digit keeps the next step from overflowing.
    constexpr std::int64_t kCap = std::numeric_limits<std::int64_t>::max() / 10 - 9;
    std::int64_t value = 0;
    while (pos < chars.size() && is_ascii_digit(chars[pos])) {
        value = std::min(value * 10 + static_cast<std::int64_t>(chars[pos] - U'0'), kCap);
        ++pos;
    }
    return value;
}

// Rounds towards negative infinity, where C++ division rounds towards zero: for -1 and 12 it gives
// -1, not 0. add_months needs this to keep its month within 1 to 12.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

std::optional<Millis> first_of_month(std::int64_t year, unsigned month) {
    if (year < -32767 || year > 32767) {
        return std::nullopt;
    }
    const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(year)),
                                           std::chrono::month(month), std::chrono::day(1)};
    return Millis(std::chrono::sys_days(date));
}

// Expects start to be the first instant of a month, as it becomes the range's start unchanged. The
// end is one millisecond before the next month because TimeRange includes its end.
std::optional<TimeRange> month_of(Millis start) {
    const auto next = add_months(start, 1);
    if (!next) {
        return std::nullopt;
    }
    return TimeRange{start.time_since_epoch().count(), next->time_since_epoch().count() - 1};
}

std::int64_t utc_year(std::int64_t now_ms) {
    const Millis now{std::chrono::milliseconds(now_ms)};
    // Flooring puts times before 1970 on their own day: -1 ms belongs to 31 December 1969.
    const std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(now)};
    return static_cast<int>(date.year());
}

// Takes the first standalone four-digit number from 1900 to 2999 and ignores later ones.
// "2024-03-15" gives March 2024, the day being ignored; "2024年" or "2024-13" gives the whole year.
std::optional<TimeRange> explicit_year_range(const std::u32string& chars) {
    for (std::size_t i = 0; i + 4 <= chars.size(); ++i) {
        if (!std::all_of(chars.begin() + i, chars.begin() + i + 4, is_ascii_digit)) {
            continue;
        }
        // A year stands alone: four digits inside a longer number ("12345", "ISO 27001")
        // are not one.
        if ((i > 0 && is_ascii_digit(chars[i - 1])) ||
            (i + 4 < chars.size() && is_ascii_digit(chars[i + 4]))) {
            continue;
        }
        std::size_t pos = i;
        const std::int64_t year = read_digits(chars, pos);
        if (year < 1900 || year > 2999) {
            continue;
        }
        while (pos < chars.size() && (chars[pos] == U'-' || chars[pos] == U'/' ||
                                      chars[pos] == U'.' || chars[pos] == U'年')) {
            ++pos;
        }
        const std::int64_t month = read_digits(chars, pos);
        if (month >= 1 && month <= 12) {
            const auto start = first_of_month(year, static_cast<unsigned>(month));
            return start ? month_of(*start) : std::nullopt;
        }
        return year_range(year);
    }
    return std::nullopt;
}

// The first match wins, so the order ranks the hints: an explicit year beats relative words, and
// years beat months. "去年3月" therefore gives the whole of last year.
std::optional<TimeRange> plan_time_range(std::string_view text, const std::u32string& chars,
                                         std::int64_t now_ms) {
    if (auto range = explicit_year_range(chars)) {
        return range;
    }
    if (contains(text, "前年")) {
        return year_range(utc_year(now_ms) - 2);
    }
    if (contains(text, "去年") || contains(text, "上一年")) {
        return year_range(utc_year(now_ms) - 1);
    }
    // Ends at now, unlike the range for "这个月", which runs to the end of the month.
    if (contains(text, "今年") || contains(text, "本年")) {
        const auto start = first_of_month(utc_year(now_ms), 1);
        if (!start) {
            return std::nullopt;
        }
        return TimeRange{start->time_since_epoch().count(), now_ms};
    }
    if (contains(text, "上个月") || contains(text, "上月")) {
        return month_range(now_ms, -1);
    }
    if (contains(text, "这个月") || contains(text, "本月")) {
        return month_range(now_ms, 0);
    }
    // Must come before kRecentWords, as "最近3天" also contains "最近" and would otherwise get the
    // 90-day default.
    if (const auto days = parse_recent_span(text)) {
        return TimeRange{now_ms - *days * kDayMs, now_ms};
    }
    if (contains_any(text, kRecentWords)) {
        return TimeRange{now_ms - kRecentDefaultMs, now_ms};
    }
    return std::nullopt;
}

// A phrase from kSelfOpinionPhrases settles OpinionOnly at once. Otherwise a view phrase must come
// with "我" or "自己" and no other holder: "我们的看法" contains "我", but the "们" before the phrase marks
// another view, so it stays PreferOpinion.
StageScope plan_stage_scope(std::string_view text) {
    if (contains_any(text, kSelfOpinionPhrases)) {
        return StageScope::OpinionOnly;
    }
    if (!contains_any(text, kViewPhrases)) {
        return StageScope::PreferOpinion;
    }
    const bool other = mentions_other_view(text);
    if (contains(text, "我")) {
        return other ? StageScope::PreferOpinion : StageScope::OpinionOnly;
    }
    return (contains(text, "自己") && !other) ? StageScope::OpinionOnly : StageScope::PreferOpinion;
}

// Later checks overwrite earlier ones, so priority rises from Opinion through Timeline and
// Comparison to Summary. "总结我的看法的变化" matches Opinion, Timeline and Summary and ends as Summary.
domain::Intent plan_intent(std::string_view text) {
    domain::Intent intent =
        (contains_any(text, kSelfOpinionPhrases) || contains_any(text, kViewPhrases) ||
         contains_any(text, kPastSelfPhrases))
            ? domain::Intent::Opinion
            : domain::Intent::Factual;
    if (contains_any(text, kTimelineWords)) {
        intent = domain::Intent::Timeline;
    }
    if (contains_any(text, kComparisonWords)) {
        intent = domain::Intent::Comparison;
    }
    if (contains_any(text, kSummaryWords)) {
        intent = domain::Intent::Summary;
    }
    return intent;
}

// The straight quote both opens and closes, so plan_require has to track whether it is inside a
// quotation.
bool is_open_quote(char32_t c) {
    return c == U'"' || c == U'“' || c == U'「' || c == U'『';
}
bool is_close_quote(char32_t c) {
    return c == U'"' || c == U'”' || c == U'」' || c == U'』';
}
bool is_identifier_char(char32_t c) {
    return is_ascii_alnum(c) || c == U'-' || c == U'.' || c == U'_';
}

// Collects quoted phrases first, then ASCII identifier runs of three or more characters, including
// those inside quotes. A quoted "foo bar" yields "bar", "foo" and "foo bar" after sorting. A
// quotation that never closes adds no phrase.
std::vector<std::string> plan_require(const std::u32string& chars) {
    std::vector<std::string> terms;
    std::optional<std::string> quoted;
    for (const char32_t c : chars) {
        if (!quoted) {
            if (is_open_quote(c)) {
                quoted.emplace();
            }
        } else if (is_close_quote(c)) {
            const std::string_view phrase = domain::utf8::trim(*quoted);
            if (!phrase.empty()) {
                terms.emplace_back(phrase);
            }
            quoted.reset();
        } else {
            domain::utf8::append(*quoted, c);
        }
    }
    std::string run;
    auto flush = [&] {
        if (run.size() >= 3) {
            terms.push_back(run);
        }
        run.clear();
    };
    for (const char32_t c : chars) {
        if (is_identifier_char(c)) {
            run.push_back(static_cast<char>(c));
        } else {
            flush();
        }
    }
    // A run that reaches the end of the text has no following character to flush it.
    flush();
    std::sort(terms.begin(), terms.end());
    terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
    return terms;
}

bool is_tag_char(char32_t c) {
    return domain::unicode::is_alphanumeric(c) || c == U'-' || c == U'/' || c == U'_';
}

std::vector<std::string> plan_tags(std::string_view text) {
    std::vector<std::string> tags;
    std::unordered_set<std::string> seen;
    for (const std::string_view piece : split_white_space(text)) {
        if (piece.front() != '#') {
            continue;
        }
        std::u32string rest = decode_all(piece.substr(1));
        // Trims characters that cannot belong to a tag from both ends but keeps those in the
        // middle: "#(Rust,C)" becomes "rust,c".
        const auto first = std::find_if(rest.begin(), rest.end(), is_tag_char);
        const auto last = std::find_if(rest.rbegin(), rest.rend(), is_tag_char).base();
        std::string tag;
        bool has_letter = false;
        std::size_t length = 0;
        // When nothing qualifies, first is end() and last is begin(), so the test has to be <
        // rather than !=, which would run past the end.
        for (auto it = first; it < last; ++it) {
            has_letter = has_letter || domain::unicode::is_alphabetic(*it);
            domain::utf8::append(tag, domain::unicode::to_lower(*it));
            ++length;
        }
        // The length counts code points, not bytes, and the letter test drops pure numbers such as
        // "#2024". insert comes last so that rejected tags never enter seen.
        if (length >= 2 && length <= 40 && has_letter && seen.insert(tag).second) {
            tags.push_back(std::move(tag));
        }
    }
    return tags;
}

// The value of a Chinese numeral digit, or none.
std::optional<std::int64_t> chinese_digit(char32_t c) {
    switch (c) {
        case U'一':
            return 1;
        case U'二':
        case U'两':
            return 2;
        case U'三':
            return 3;
        case U'四':
            return 4;
        case U'五':
            return 5;
        case U'六':
            return 6;
        case U'七':
            return 7;
        case U'八':
            return 8;
        case U'九':
            return 9;
        default:
            return std::nullopt;
    }
}

// Splits the run at the first "十": "十" is 10, "十二" 12, "三十" 30 and "三十五" 35. Without "十" the first
// digit alone counts.
std::optional<std::int64_t> chinese_number(std::u32string_view run) {
    if (run.empty()) {
        return std::nullopt;
    }
    const std::size_t ten = run.find(U'十');
    if (ten == std::u32string_view::npos) {
        return chinese_digit(run.front());
    }
    std::int64_t value = 10;
    if (ten != 0) {
        const auto tens = chinese_digit(run.front());
        if (!tens) {
            return std::nullopt;
        }
        value = 10 * *tens;
    }
    if (ten + 1 < run.size()) {
        const auto ones = chinese_digit(run[ten + 1]);
        if (!ones) {
            return std::nullopt;
        }
        value += *ones;
    }
    return value;
}

}  // namespace

// Looks at the nearest non-blank character before the first occurrence of each phrase. "Tom 的看法"
// skips the space, finds "m" and returns true; "我的看法" finds "我", which marks nobody else.
bool mentions_other_view(std::string_view text) {
    for (const std::string_view phrase : kViewPhrases) {
        const std::size_t at = text.find(phrase);
        if (at == std::string_view::npos || at == 0) {
            continue;
        }
        // The last character before the phrase that is not white space, read backwards.
        std::optional<char32_t> last;
        for (std::size_t end = at; end > 0;) {
            std::size_t start = end - 1;
            // UTF-8 continuation bytes have the form 10xxxxxx, so stepping back over them reaches
            // the first byte of the character, where decoding must start.
            while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
                --start;
            }
            std::size_t pos = start;
            const char32_t cp = domain::utf8::decode(text, pos);
            if (!domain::utf8::is_white_space(cp)) {
                last = cp;
                break;
            }
            end = start;
        }
        if (!last) {
            continue;
        }
        const char32_t c = *last;
        if (is_ascii_alnum(c) || c == U'也' || c == U'他' || c == U'们' || c == U'她' ||
            c == U'它' || c == U'都') {
            return true;
        }
    }
    return false;
}

// The number must directly follow "最近", or "近" if the longer word is absent. "最近3个月" gives 3 * 30
// = 90 and "近两周" gives 2 * 7 = 14. Months and years have fixed lengths of 30 and 365 days.
std::optional<std::int64_t> parse_recent_span(std::string_view text) {
    std::size_t at = text.find("最近");
    std::size_t skip = std::string_view("最近").size();
    if (at == std::string_view::npos) {
        at = text.find("近");
        skip = std::string_view("近").size();
    }
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    const std::u32string rest = decode_all(text.substr(at + skip));
    std::size_t pos = 0;
    std::optional<std::int64_t> number;
    if (!rest.empty() && is_ascii_digit(rest.front())) {
        number = read_digits(rest, pos);
    } else {
        constexpr std::u32string_view kNumeralChars = U"一二两三四五六七八九十";
        while (pos < rest.size() && kNumeralChars.find(rest[pos]) != std::u32string_view::npos) {
            ++pos;
        }
        number = chinese_number(std::u32string_view(rest).substr(0, pos));
    }
    // Limits the number before the unit is multiplied in, which also rejects the capped value of
    // an overlong digit run.
    if (!number || *number < 1 || *number > 3650) {
        return std::nullopt;
    }
    // Three characters are enough to reach the unit past a "个", as in "个星期".
    const std::u32string_view unit = std::u32string_view(rest).substr(pos, 3);
    if (unit.find(U'月') != std::u32string_view::npos) {
        return *number * 30;
    }
    if (unit.find(U'周') != std::u32string_view::npos ||
        unit.find(U"星期") != std::u32string_view::npos) {
        return *number * 7;
    }
    if (unit.find(U'年') != std::u32string_view::npos) {
        return *number * 365;
    }
    if (unit.find(U'天') != std::u32string_view::npos ||
        unit.find(U'日') != std::u32string_view::npos) {
        return *number;
    }
    return std::nullopt;
}

// Counts months from year 0, so an offset can cross years without special cases. January 2024
// minus one is 2024 * 12 + 0 - 1 = 24287, which gives year 2023 and month 24287 - 24276 + 1 = 12.
std::optional<Millis> add_months(Millis time, std::int64_t months) {
    const std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(time)};
    const std::int64_t total = static_cast<std::int64_t>(static_cast<int>(date.year())) * 12 +
                               (static_cast<unsigned>(date.month()) - 1) + months;
    const std::int64_t year = floor_div(total, 12);
    const auto month = static_cast<unsigned>(total - year * 12 + 1);
    return first_of_month(year, month);
}

std::optional<TimeRange> year_range(std::int64_t year) {
    const auto start = first_of_month(year, 1);
    const auto next = first_of_month(year + 1, 1);
    if (!start || !next) {
        return std::nullopt;
    }
    return TimeRange{start->time_since_epoch().count(), next->time_since_epoch().count() - 1};
}

std::optional<TimeRange> month_range(std::int64_t now_ms, std::int64_t offset) {
    const auto start = add_months(Millis(std::chrono::milliseconds(now_ms)), offset);
    return start ? month_of(*start) : std::nullopt;
}

std::string_view intent_name(domain::Intent intent) {
    return word(intent);
}

std::string_view stage_scope_label(StageScope scope) {
    switch (scope) {
        case StageScope::NoBoost:
            return "stage=no boost";
        case StageScope::PreferOpinion:
            return "stage=prefer opinion";
        case StageScope::OpinionOnly:
            return "stage=opinion only";
    }
    return "stage=no boost";
}

// scope stays empty here; merge_request_into_plan brings in the request's values.
QueryPlan plan_query(std::string_view question, domain::RetrievalView view, std::int64_t now_ms) {
    const std::string_view text = domain::utf8::trim(question);
    const std::u32string chars = decode_all(text);
    QueryPlan plan;
    plan.query = std::string(text);
    plan.require = plan_require(chars);
    plan.tags = plan_tags(text);
    plan.stage_scope = plan_stage_scope(text);
    plan.view = view;
    plan.intent = plan_intent(text);
    plan.time_range = plan_time_range(text, chars, now_ms);
    // Needs both the intent and the time range to be set. "去年我的看法" keeps Opinion, since Factual
    // alone is replaced.
    if (plan.intent == domain::Intent::Factual && plan.time_range) {
        plan.intent = domain::Intent::Timeline;
    }
    return plan;
}

}  // namespace lorvane::retrieval
