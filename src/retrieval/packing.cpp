/*
 * Builds the text context and its matching source records from a list of hits, and formats UTC
 * millisecond times for both. `pack_context` renders each hit as a labelled block, checks it
 * against the token budget, and then adds the block and its source record together. The label in
 * the text equals the record's `source_id`, which ties a citation back to its chunk. Dates go
 * through `civil_time`, which gives no value outside the supported years, and the formatters turn
 * that into an empty string.
 */
#include "retrieval/packing.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <optional>
#include <string_view>

#include "domain/token_estimate.hpp"
#include "domain/utf8.hpp"

namespace lorvane::retrieval {

namespace {

struct CivilTime {
    std::int64_t year;
    unsigned month;
    unsigned day;
    unsigned hour;
    unsigned minute;
    unsigned second;
};

// The calendar the rest of the ecosystem shares (dates from -262144 to +262143); a time
// beyond it has no date.
constexpr std::int64_t kMinYear = -262144;
constexpr std::int64_t kMaxYear = 262143;

// Rounds towards negative infinity, where C++ division rounds towards zero: -1 ms divided by a
// day's length must give day -1, not day 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Days since 1970-01-01 to a proleptic Gregorian date.
CivilTime civil_from_days(std::int64_t days) {
    // Counts from 0000-03-01 in 400-year eras of 146097 days. Years start in March here, so a leap
    // day falls at the end of its year. Day 0 gives z = 719468, era 4, doe 135080, yoe 369, doy
    // 306 and mp 10, hence 1 January.
    const std::int64_t z = days + 719468;
    const std::int64_t era = floor_div(z, 146097);
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    // January and February close the March-based year, so they belong to the next calendar year:
    // 369 + 1600 + 1 = 1970.
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day, 0, 0, 0};
}

std::optional<CivilTime> civil_time(std::int64_t ms) {
    const std::int64_t days = floor_div(ms, 86'400'000);
    std::int64_t in_day_ms = ms % 86'400'000;
    // The remainder takes the sign of `ms`. For -1 it becomes 86399999, which together with day -1
    // reads 1969-12-31 23:59:59.
    if (in_day_ms < 0)
        in_day_ms += 86'400'000;
    const std::int64_t in_day = in_day_ms / 1000;
    CivilTime t = civil_from_days(days);
    if (t.year < kMinYear || t.year > kMaxYear)
        return std::nullopt;
    t.hour = static_cast<unsigned>(in_day / 3600);
    t.minute = static_cast<unsigned>(in_day / 60 % 60);
    t.second = static_cast<unsigned>(in_day % 60);
    return t;
}

// Four digits within 0..=9999, otherwise signed.
std::string year_text(std::int64_t year) {
    if (year >= 0 && year <= 9999)
        return fmt::format("{:04}", year);
    // The sign is written apart from the digits so that padding applies to the digits alone: -5
    // becomes "-0005" and 12345 becomes "+12345".
    return fmt::format("{}{:04}", year < 0 ? '-' : '+', std::llabs(year));
}

std::string title_text(std::string_view title, std::size_t title_chars) {
    if (title_chars == 0)
        return {};
    // The length is taken before trimming, and the ellipsis comes on top of the limit: with 4,
    // "abcdef" becomes "abcd…".
    if (domain::utf8::length(title) > title_chars)
        return std::string(domain::utf8::prefix(title, title_chars)) + "…";
    return std::string(domain::utf8::trim(title));
}

ContextSource source_of(const RetrievalHit& hit, std::string source_id) {
    return {.source_id = std::move(source_id),
            .chunk_id = hit.chunk_id,
            .doc_id = hit.doc_id,
            .source_title = hit.source_title,
            .source_path = hit.source_path,
            .source_uri = hit.source_uri,
            .source_type = hit.source_type,
            .knowledge_stage = std::string(word(hit.knowledge_stage)),
            .importance = hit.importance,
            .tags = hit.tags,
            .heading_path = hit.heading_path,
            .date = format_utc_date(hit.doc_mtime_ms),
            .modified_at = format_utc_seconds(hit.doc_mtime_ms),
            .chunk_text = hit.chunk_text,
            .vector_distance = hit.vector_distance,
            .bm25_score = hit.bm25_score,
            .score = hit.score};
}

// The estimate of a text that only ever grows at its end.
class Tally {
  public:
    void add(std::string_view text) {
        for (std::size_t pos = 0; pos < text.size();)
            tally_.add(domain::utf8::decode(text, pos));
    }
    std::size_t tokens() const { return tally_.tokens(); }

  private:
    domain::TokenTally tally_;
};

}  // namespace

std::string format_utc_date(std::int64_t ms) {
    const auto t = civil_time(ms);
    if (!t)
        return {};
    return fmt::format("{}-{:02}-{:02}", year_text(t->year), t->month, t->day);
}

std::string format_utc_seconds(std::int64_t ms) {
    const auto t = civil_time(ms);
    if (!t)
        return {};
    return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year_text(t->year), t->month, t->day,
                       t->hour, t->minute, t->second);
}

PackedContext pack_context(std::span<const RetrievalHit> hits, const PackOptions& options) {
    PackedContext packed;
    // The context's estimate is kept as a running tally of its characters, which is
    // exactly the estimate of the whole text so far.
    Tally context_tally;
    std::size_t n = 0;
    for (const RetrievalHit& hit : hits) {
        // Counted before the budget test, so if the second of three hits is left out, the labels
        // are S1 and S3.
        ++n;
        std::string label = fmt::format("S{}", n);
        std::string block = fmt::format("[{}]\n", label);
        block += fmt::format("标题：{}\n", title_text(hit.source_title, options.title_chars));
        block += fmt::format("阶段：{}\n", word(hit.knowledge_stage));
        block += fmt::format("时间：{}\n", format_utc_date(hit.doc_mtime_ms));
        block += fmt::format("章节：{}\n", hit.heading_path ? *hit.heading_path : "-");
        block += "\n内容：\n";
        block += domain::utf8::trim(hit.chunk_text);
        block += "\n\n";

        // An empty `sources` lets the first block in even when it alone exceeds the budget. A
        // block that does not fit is passed over without ending the loop, so a shorter one further
        // down can still go in.
        if (options.max_tokens != 0 && !packed.sources.empty() &&
            context_tally.tokens() + domain::estimate_tokens(block) > options.max_tokens) {
            ++packed.skipped;
            continue;
        }
        // Tally, text and sources change together and only for accepted blocks; otherwise the
        // budget or the citations would no longer match the text.
        context_tally.add(block);
        packed.text += block;
        packed.sources.push_back(source_of(hit, std::move(label)));
    }
    // Drops the blank line that the last block leaves behind; with no hits the text is empty and
    // stays so.
    packed.text.resize(domain::utf8::trim_end(packed.text).size());
    return packed;
}

}  // namespace lorvane::retrieval
