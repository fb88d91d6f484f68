/*
 * Splits a note into its metadata and its body by reading lines as views into the caller's text.
 * parse_front_matter collects the lines between the fences and, only once the closing fence is
 * found, passes them to read_block. That function sends each known key's value to a small reader,
 * and the readers all fill the same FrontMatter, adding a warning for a stage or importance they
 * cannot use. The body starts at the byte offset that LineReader reports for the line after the
 * closing fence.
 */
#include "ingestion/frontmatter/front_matter.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "domain/utf8.hpp"

namespace lorvane::ingestion {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::int64_t kMinImportance = 1;
constexpr std::int64_t kMaxImportance = 5;

struct Line {
    std::string_view text;  // without its line feed and a carriage return before it
    std::size_t next = 0;   // byte offset where the following line begins
};

// Hands out lines as views, so the text must outlive them. A final line feed opens no extra empty
// line: "a\n" gives "a" with next = 2, then nothing.
class LineReader {
  public:
    explicit LineReader(std::string_view text) : text_(text) {}

    std::optional<Line> next() {
        if (pos_ >= text_.size()) {
            return std::nullopt;
        }
        const std::size_t feed = text_.find('\n', pos_);
        const std::size_t end = feed == std::string_view::npos ? text_.size() : feed;
        std::string_view line = text_.substr(pos_, end - pos_);
        if (feed != std::string_view::npos && !line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        // Without a final line feed the offset is the text's size, which substr still accepts, so
        // a closing fence on the last line gives an empty body.
        pos_ = feed == std::string_view::npos ? text_.size() : feed + 1;
        return Line{line, pos_};
    }

  private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// An optional sign and one or more digits, within the signed 64-bit range.
std::optional<std::int64_t> parse_integer(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        digits.remove_prefix(1);
    }
    // A lone sign leaves no digits and is refused here. Passing this check also means text is not
    // empty, which the front() call below relies on.
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    // from_chars takes a minus sign but not a plus sign.
    const std::string_view number = text.front() == '+' ? digits : text;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    // Only digits and an optional minus reach this point, so what fails here is a number outside
    // the 64-bit range.
    if (ec != std::errc{} || end != number.data() + number.size()) {
        return std::nullopt;
    }
    return value;
}

// Drops tags that are empty after unquoting, so "[]", doubled commas and a trailing comma add
// nothing.
void append_tag(FrontMatter& fm, std::string_view raw) {
    const std::string_view tag = unquote_value(raw);
    if (!tag.empty()) {
        fm.tags.emplace_back(tag);
    }
}

// Brackets are optional: "[a, 'b']" and "a, 'b'" both split at the comma into "a" and " 'b'",
// which append_tag turns into a and b.
void read_inline_tags(FrontMatter& fm, std::string_view value) {
    if (value.size() > 1 && value.front() == '[' && value.back() == ']') {
        value = value.substr(1, value.size() - 2);
    }
    for (std::size_t start = 0;;) {
        const std::size_t comma = value.find(',', start);
        append_tag(
            fm, value.substr(start, comma == std::string_view::npos ? value.npos : comma - start));
        if (comma == std::string_view::npos) {
            break;
        }
        start = comma + 1;
    }
}

// The default named in the warning is not stored here; the field stays as it was.
void read_stage(FrontMatter& fm, std::string_view value) {
    if (auto stage = domain::parse_knowledge_stage(unquote_value(value))) {
        fm.knowledge_stage = *stage;
        return;
    }
    fm.warnings.push_back(fmt::format(
        "invalid knowledge_stage: {} (expected opinion/digest/raw); using the default raw", value));
}

void read_importance(FrontMatter& fm, std::string_view value) {
    const auto number = parse_integer(unquote_value(value));
    if (!number) {
        fm.warnings.push_back(
            fmt::format("importance is not an integer: {}; using the default 3", value));
        return;
    }
    // An out-of-range number is kept at the nearest bound with a warning, so 9 is stored as 5 and
    // 0 as 1, unlike a non-integer, which stores nothing.
    const std::int64_t clamped = std::clamp(*number, kMinImportance, kMaxImportance);
    if (clamped != *number) {
        fm.warnings.push_back(fmt::format("importance={} is outside {}~{}; clamped to {}", *number,
                                          kMinImportance, kMaxImportance, clamped));
    }
    fm.importance = clamped;
}

// An empty value, null and ~ mean no date. The test follows unquoting, so a quoted null counts
// too, and it is case-sensitive.
void read_expire_at(FrontMatter& fm, std::string_view value) {
    const std::string_view date = unquote_value(value);
    if (!date.empty() && date != "null" && date != "~") {
        fm.expire_at = std::string(date);
    }
}

void read_block(FrontMatter& fm, const std::vector<std::string_view>& block) {
    for (std::size_t i = 0; i < block.size(); ++i) {
        const std::string_view line = domain::utf8::trim(block[i]);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        // The first colon ends the key, so later ones stay in the value, as in a time such as
        // 10:30.
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            fm.warnings.push_back(fmt::format("ignored an unparsable front matter line: {}", line));
            continue;
        }
        const std::string key =
            domain::utf8::ascii_lower(domain::utf8::trim(line.substr(0, colon)));
        const std::string_view value = domain::utf8::trim(line.substr(colon + 1));
        if (key == "tags") {
            if (!value.empty()) {
                read_inline_tags(fm, value);
                continue;
            }
            // The list form: "- item" lines up to the first line that is not one.
            while (i + 1 < block.size()) {
                // Looks at the next line without taking it. The index moves only once the line
                // proves to be an item, so the first other line, a blank one included, goes back
                // to the outer loop.
                const std::string_view item = domain::utf8::trim(block[i + 1]);
                if (item.empty() || item.front() != '-') {
                    break;
                }
                append_tag(fm, item.substr(1));
                ++i;
            }
        } else if (key == "stage" || key == "knowledge_stage") {
            read_stage(fm, value);
        } else if (key == "importance") {
            read_importance(fm, value);
        } else if (key == "expire_at") {
            read_expire_at(fm, value);
        }
    }
    // Tags from the inline form, the list form and repeated keys are all gathered by now. The sort
    // must come first, because unique removes only neighbouring duplicates.
    std::sort(fm.tags.begin(), fm.tags.end());
    fm.tags.erase(std::unique(fm.tags.begin(), fm.tags.end()), fm.tags.end());
}

// White space may follow a fence but not precede it, and "..." can close a block but not open one.
bool is_fence(std::string_view line, bool closer) {
    const std::string_view bare = domain::utf8::trim_end(line);
    return bare == "---" || (closer && bare == "...");
}

}  // namespace

std::string_view unquote_value(std::string_view value) {
    const std::string_view trimmed = domain::utf8::trim(value);
    // With a single character, the same quote would match as both opener and closer, and size - 2
    // would wrap around.
    if (trimmed.size() >= 2) {
        const char first = trimmed.front();
        if ((first == '\'' || first == '"') && trimmed.back() == first) {
            return domain::utf8::trim(trimmed.substr(1, trimmed.size() - 2));
        }
    }
    return trimmed;
}

FrontMatter parse_front_matter(std::string_view text) {
    FrontMatter fm;
    std::string_view rest = text;
    std::size_t mark = 0;
    if (text.size() > 2 && text.starts_with(kByteOrderMark)) {
        rest.remove_prefix(kByteOrderMark.size());
        mark = 1;
    }
    LineReader lines(rest);
    const auto opener = lines.next();
    if (!opener) {
        return fm;
    }
    // Moves fm out, so each caller must return its result at once. Warnings added before the call
    // travel with it.
    auto without_block = [&]() -> FrontMatter {
        fm.body = std::string(rest);
        fm.body_char_offset = mark;
        return std::move(fm);
    };
    if (!is_fence(opener->text, false)) {
        return without_block();
    }
    // Lines are held back until the closing fence is seen, so an unclosed block sets no metadata
    // and stays part of the body.
    std::vector<std::string_view> block;
    std::optional<std::size_t> body_start;
    while (const auto line = lines.next()) {
        if (is_fence(line->text, true)) {
            body_start = line->next;
            break;
        }
        block.push_back(line->text);
    }
    if (!body_start) {
        fm.warnings.emplace_back("front matter was not closed; treated as no metadata");
        return without_block();
    }
    read_block(fm, block);
    fm.body = std::string(rest.substr(*body_start));
    // Counts characters, not bytes, as chunk offsets do. A byte-order mark, "---\n", "importance:
    // 3\n" and "---\n" give 4 + 14 + 4 + 1 = 23.
    fm.body_char_offset = domain::utf8::length(rest.substr(0, *body_start)) + mark;
    return fm;
}

}  // namespace lorvane::ingestion
