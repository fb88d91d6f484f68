/*
 * Applies the yes-or-no rules of a query plan to hits and holds the text normalisation and date
 * parsing those rules need. The plan's tags and scope entries are normalised once; each hit then
 * runs through the rules in a fixed order, and the first one it fails decides which counter goes
 * up. Expiry texts are read by a small cursor that several date formats share, and each format
 * must consume the whole text to succeed.
 */
#include "retrieval/filters.hpp"

#include <algorithm>
#include <chrono>

#include "domain/unicode.hpp"
#include "domain/utf8.hpp"

namespace lorvane::retrieval {
namespace {

constexpr std::int64_t kDayMs = 86'400'000;
// Gives 86399000, which is 23:59:59.000, the last whole second of the day.
constexpr std::int64_t kEndOfDayMs = kDayMs - 1'000;

// The archive view looks at the document's lifecycle alone; the other views also need the chunk
// itself to be active.
bool lifecycle_passes(const RetrievalHit& hit, domain::RetrievalView view) {
    if (view == domain::RetrievalView::ArchiveLib)
        return hit.doc_lifecycle == domain::Lifecycle::Archived;
    // A replaced chunk of a living note stays in the derived indexes until reindex; it
    // must never come back as evidence.
    return hit.doc_lifecycle == domain::Lifecycle::Active &&
           hit.chunk_lifecycle == domain::Lifecycle::Active;
}

bool view_stage_passes(const RetrievalHit& hit, const QueryPlan& plan) {
    if (plan.view == domain::RetrievalView::MyOpinionLib &&
        hit.knowledge_stage == domain::KnowledgeStage::Raw) {
        return false;
    }
    if (plan.view == domain::RetrievalView::MaterialLib &&
        hit.knowledge_stage != domain::KnowledgeStage::Raw) {
        return false;
    }
    // The stage scope applies on top of the view rule, so MaterialLib combined with OpinionOnly
    // admits no hit.
    return plan.stage_scope != StageScope::OpinionOnly ||
           hit.knowledge_stage == domain::KnowledgeStage::Opinion;
}

// The tag and scope rules on normalised texts; the filter normalises the plan's side once
// per call and each hit's side once per hit.
bool normalized_tag_matches(std::string_view want, std::string_view have) {
    // Requiring '/' right after the prefix lets "book" match "book/x" but not "bookshop". An empty
    // wanted tag matches everything.
    return want.empty() || have == want ||
           (have.size() > want.size() && have.starts_with(want) && have[want.size()] == '/');
}

// The scope entry normalised and without trailing slashes; none admits every path.
std::optional<std::string> scope_base(std::string_view scope) {
    std::string base = normalize_vault_path(scope);
    if (base.empty())
        return std::nullopt;
    // "Notes/" has to become "notes": the scope check looks for a '/' just after the base, and
    // with the slash kept "notes/a.md" would fail.
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    return base;
}

bool normalized_in_scope(std::string_view path, const std::optional<std::string>& base) {
    if (!base)
        return true;
    // As with tags, the match ends at a path separator: "notes" admits "notes/a.md" but not
    // "notes2/a.md".
    return path == *base ||
           (path.size() > base->size() && path.starts_with(*base) && path[base->size()] == '/');
}

// Holds the plan's side of the tag and scope rules in normalised form. A hit must satisfy each
// wanted tag but only one of the scope entries.
struct PreparedPlan {
    std::vector<std::string> tags;
    std::vector<std::optional<std::string>> scope;

    explicit PreparedPlan(const QueryPlan& plan) {
        for (const std::string& tag : plan.tags)
            tags.push_back(normalize_tag(tag));
        for (const std::string& entry : plan.scope)
            scope.push_back(scope_base(entry));
    }

    bool tags_pass(const RetrievalHit& hit) const {
        // Returning early spares normalising the hit's tags when the plan asks for none.
        if (tags.empty())
            return true;
        std::vector<std::string> have;
        have.reserve(hit.tags.size());
        for (const std::string& tag : hit.tags)
            have.push_back(normalize_tag(tag));
        return std::all_of(tags.begin(), tags.end(), [&](const std::string& want) {
            return std::any_of(have.begin(), have.end(), [&](const std::string& tag) {
                return normalized_tag_matches(want, tag);
            });
        });
    }

    bool scope_passes(const RetrievalHit& hit) const {
        // No entries at all means no restriction, and a single entry that normalises to nothing
        // also admits every path, even beside narrower ones.
        if (scope.empty())
            return true;
        const std::string path = normalize_vault_path(hit.source_path);
        return std::any_of(scope.begin(), scope.end(), [&](const std::optional<std::string>& base) {
            return normalized_in_scope(path, base);
        });
    }
};

// Reads fixed-width decimal fields off the front of a text.
class Cursor {
  public:
    explicit Cursor(std::string_view text) : text_(text) {}

    // Takes as many digits as it can, up to max, and fails if it found fewer than min. Digits
    // found are consumed even on failure, so callers give up or rely on a minimum of one, where
    // failure consumes nothing. The callers' limit of four digits keeps value far from overflow.
    bool digits(std::size_t min, std::size_t max, int& value) {
        std::size_t n = 0;
        value = 0;
        while (n < max && pos_ + n < text_.size() && text_[pos_ + n] >= '0' &&
               text_[pos_ + n] <= '9') {
            value = value * 10 + (text_[pos_ + n] - '0');
            ++n;
        }
        pos_ += n;
        return n >= min;
    }
    // Leaves the position alone on a mismatch, which lets a caller probe for an optional part such
    // as a fraction.
    bool literal(char c) {
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    bool one_of(std::string_view set, char& got) {
        if (pos_ < text_.size() && set.find(text_[pos_]) != std::string_view::npos) {
            got = text_[pos_++];
            return true;
        }
        return false;
    }
    bool at_end() const { return pos_ == text_.size(); }

  private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

std::optional<std::int64_t> day_start_ms(int year, int month, int day) {
    const std::chrono::year_month_day date{std::chrono::year{year},
                                           std::chrono::month{static_cast<unsigned>(month)},
                                           std::chrono::day{static_cast<unsigned>(day)}};
    // The field widths admit dates such as 2023-02-30 or month 13; the calendar check rejects them
    // here.
    if (!date.ok())
        return std::nullopt;
    // Days are counted from 1970-01-01, so 1970-01-02 gives 86400000 and earlier dates are
    // negative.
    return std::chrono::sys_days{date}.time_since_epoch().count() * kDayMs;
}

// Month, day and time fields: one or two digits, as strftime fields are read; RFC 3339
// wants exactly two.
enum class Width : std::size_t { Loose = 1, Exact = 2 };

std::optional<std::int64_t> read_date(Cursor& in, char separator, Width width) {
    const auto min = static_cast<std::size_t>(width);
    int year = 0, month = 0, day = 0;
    if (!in.digits(4, 4, year) || !in.literal(separator) || !in.digits(min, 2, month) ||
        !in.literal(separator) || !in.digits(min, 2, day)) {
        return std::nullopt;
    }
    return day_start_ms(year, month, day);
}

// Fails if anything follows the date, so a date-time is left to the other parsers.
std::optional<std::int64_t> end_of_day(std::string_view text, char separator) {
    Cursor in(text);
    const auto day = read_date(in, separator, Width::Loose);
    if (!day || !in.at_end())
        return std::nullopt;
    return *day + kEndOfDayMs;
}

// H:M:S; a leap second reads as the first second of the next minute.
std::optional<std::int64_t> read_time_of_day(Cursor& in, Width width) {
    const auto min = static_cast<std::size_t>(width);
    int hour = 0, minute = 0, second = 0;
    if (!in.digits(min, 2, hour) || !in.literal(':') || !in.digits(min, 2, minute) ||
        !in.literal(':') || !in.digits(min, 2, second)) {
        return std::nullopt;
    }
    // Second 60 is let through for any minute: 23:59:60 gives 86400000, which is midnight of the
    // next day.
    if (hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    return ((hour * 60 + minute) * 60 + second) * std::int64_t{1000};
}

std::optional<std::int64_t> rfc3339_instant(std::string_view text) {
    Cursor in(text);
    const auto day = read_date(in, '-', Width::Exact);
    char separator = 0;
    if (!day || !in.one_of("Tt ", separator))
        return std::nullopt;
    auto time = read_time_of_day(in, Width::Exact);
    if (!time)
        return std::nullopt;
    std::int64_t millis = 0;
    // A point must be followed by at least one digit.
    if (in.literal('.')) {
        int digit = 0;
        if (!in.digits(1, 1, digit))
            return std::nullopt;
        millis = digit * 100;
        // The scale falls 10, 1, 0, so digits after the third are consumed but add nothing:
        // ".1239" gives 123 milliseconds, cut off and not rounded.
        for (int scale = 10; in.digits(1, 1, digit); scale /= 10)
            millis += digit * scale;
    }
    char sign = 0;
    std::int64_t offset_ms = 0;
    // Without a Z an offset is required; a text that ends after the time is refused here and left
    // to the plain UTC form.
    if (!in.one_of("Zz", sign)) {
        int hours = 0, minutes = 0;
        if (!in.one_of("+-", sign) || !in.digits(2, 2, hours) || !in.literal(':') ||
            !in.digits(2, 2, minutes) || hours > 23 || minutes > 59) {
            return std::nullopt;
        }
        offset_ms = (hours * 60 + minutes) * std::int64_t{60'000};
        if (sign == '-')
            offset_ms = -offset_ms;
    }
    if (!in.at_end())
        return std::nullopt;
    // The offset is subtracted to reach UTC: 12:00:00+02:00 becomes 10:00:00, and with -02:00 it
    // becomes 14:00:00.
    return *day + *time + millis - offset_ms;
}

// Accepts a single space between date and time and nothing after the seconds, so a fraction or an
// offset makes it fail.
std::optional<std::int64_t> plain_utc_instant(std::string_view text) {
    Cursor in(text);
    const auto day = read_date(in, '-', Width::Loose);
    if (!day || !in.literal(' '))
        return std::nullopt;
    const auto time = read_time_of_day(in, Width::Loose);
    if (!time || !in.at_end())
        return std::nullopt;
    return *day + *time;
}

}  // namespace

HardFilterOutcome apply_hard_filter(std::vector<RetrievalHit> hits, const QueryPlan& plan,
                                    std::int64_t now_ms) {
    const PreparedPlan prepared(plan);
    HardFilterOutcome outcome;
    outcome.kept.reserve(hits.size());
    for (RetrievalHit& hit : hits) {
        // The order of these tests is visible in the result, because each hit is counted under one
        // rule only; moving a test shifts the counts but not which hits are kept.
        if (!lifecycle_passes(hit, plan.view)) {
            ++outcome.dropped.lifecycle;
        } else if (!view_stage_passes(hit, plan)) {
            ++outcome.dropped.view_stage;
        } else if (const auto expiry =
                       hit.expire_at ? parse_doc_date(*hit.expire_at) : std::nullopt;
                   expiry && *expiry < now_ms) {
            // Only an expiry strictly before now_ms removes the hit. One without an expiry, or
            // with a text that does not parse, stays.
            ++outcome.dropped.expiry;
        } else if (plan.time_range && (hit.doc_mtime_ms < plan.time_range->start_ms ||
                                       hit.doc_mtime_ms > plan.time_range->end_ms)) {
            // Both ends of the range are inclusive.
            ++outcome.dropped.time_range;
        } else if (!prepared.tags_pass(hit)) {
            ++outcome.dropped.tags;
        } else if (!prepared.scope_passes(hit)) {
            ++outcome.dropped.scope;
        } else {
            outcome.kept.push_back(std::move(hit));
        }
    }
    return outcome;
}

std::optional<std::int64_t> parse_doc_date(std::string_view text) {
    text = domain::utf8::trim(text);
    if (text.empty())
        return std::nullopt;
    // No text fits two of these forms: they differ in separator, in having a time, or in having an
    // offset. A wrong format simply falls through to the next, each starting again from the
    // beginning of the text.
    if (auto at = end_of_day(text, '-'))
        return at;
    if (auto at = rfc3339_instant(text))
        return at;
    if (auto at = plain_utc_instant(text))
        return at;
    return end_of_day(text, '/');
}

std::string normalize_tag(std::string_view tag) {
    tag = domain::utf8::trim(tag);
    // For a tag of nothing but '#', the search returns npos; the minimum limits the cut to the
    // tag's length, as remove_prefix requires.
    tag.remove_prefix(std::min(tag.find_first_not_of('#'), tag.size()));
    // The second trim removes blanks that stood behind the '#', so "# Book" becomes "book".
    return domain::unicode::to_lower(domain::utf8::trim(tag));
}

bool tag_matches(std::string_view wanted, std::string_view hit_tag) {
    return normalized_tag_matches(normalize_tag(wanted), normalize_tag(hit_tag));
}

std::string normalize_vault_path(std::string_view path) {
    path = domain::utf8::trim(path);
    // The loop also removes repeated prefixes, as in "././a.md".
    while (path.starts_with("./"))
        path.remove_prefix(2);
    std::string slashed(path);
    // Paths written with backslashes then compare equal to those with slashes: "Notes\Work" ends
    // up as "notes/work".
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    return domain::unicode::to_lower(slashed);
}

// Normalises both sides on each call; the filter prepares the scope once instead, but applies the
// same two helpers.
bool path_in_scope(std::string_view path, std::string_view scope) {
    return normalized_in_scope(normalize_vault_path(path), scope_base(scope));
}

}  // namespace lorvane::retrieval
