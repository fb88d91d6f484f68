/*
 * Rewrites an answer's source markers into consecutive numbers and reports which were known,
 * unknown or never used. find_markers() collects the markers in text order with marker_at(), then
 * validate_citations() copies the text between them and puts a number, or nothing, in each
 * marker's place.
 */
#include "prompt/citation.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "domain/unicode.hpp"
#include "domain/utf8.hpp"

namespace lorvane::prompt {

namespace {

struct Marker {
    std::size_t begin = 0;  // at its "["
    std::size_t end = 0;    // after its "]"
    std::string id;
};

// The marker whose "[" is at `open`, or none. The scan stops at the first character that
// cannot belong to a marker, so scans from different "[" never overlap: a "[" ends any
// scan that reaches it.
std::optional<Marker> marker_at(std::string_view text, std::size_t open) {
    // The scan works on bytes but decodes white space as whole characters. "[S1, S2]" gives no
    // marker, because the comma is neither a digit, white space nor the closing bracket.
    std::size_t pos = open + 1;
    const auto skip_space = [&] {
        while (pos < text.size()) {
            std::size_t next = pos;
            if (!domain::utf8::is_white_space(domain::utf8::decode(text, next)))
                break;
            pos = next;
        }
    };
    skip_space();
    if (pos >= text.size() || (text[pos] != 's' && text[pos] != 'S'))
        return std::nullopt;
    // The digits stay text, so a long run cannot overflow and leading zeros survive: "[s01]"
    // becomes S01, which does not match S1.
    std::string id = "S";
    ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9')
        id += text[pos++];
    if (id.size() == 1)
        return std::nullopt;
    skip_space();
    if (pos >= text.size() || text[pos] != ']')
        return std::nullopt;
    return Marker{open, pos + 1, std::move(id)};
}

std::vector<Marker> find_markers(std::string_view text) {
    std::vector<Marker> markers;
    // No marker can end after the last "]", so a "[" beyond it needs no scan.
    const std::size_t last_close = text.rfind(']');
    if (last_close == std::string_view::npos)
        return markers;
    std::size_t pos = 0;
    while (pos < last_close) {
        const std::size_t open = text.find('[', pos);
        if (open == std::string_view::npos || open > last_close)
            break;
        if (std::optional<Marker> marker = marker_at(text, open)) {
            pos = marker->end;
            markers.push_back(std::move(*marker));
        } else {
            // Moving on by one byte lets "[[S1]" still yield the marker at the second bracket.
            pos = open + 1;
        }
    }
    return markers;
}

// False at the end of the text, so a dropped marker in last place also takes its space along.
bool alphanumeric_at(std::string_view text, std::size_t pos) {
    return pos < text.size() && domain::unicode::is_alphanumeric(domain::utf8::decode(text, pos));
}

// The ideographic space takes three bytes in UTF-8, and all of them must go together to keep the
// text valid.
void drop_one_trailing_space(std::string& text) {
    constexpr std::string_view kIdeographicSpace = "\u3000";
    if (text.ends_with(' '))
        text.pop_back();
    else if (text.ends_with(kIdeographicSpace))
        text.resize(text.size() - kIdeographicSpace.size());
}

}  // namespace

CitationCheck validate_citations(std::string_view answer,
                                 std::span<const retrieval::ContextSource> sources) {
    // The keys and values are views into sources, which must outlive this map. try_emplace keeps
    // the first chunk when an id repeats.
    std::unordered_map<std::string_view, std::string_view> first_chunk;  // id -> chunk id
    for (const retrieval::ContextSource& source : sources)
        first_chunk.try_emplace(source.source_id, source.chunk_id);

    CitationCheck check;
    std::unordered_map<std::string, std::size_t> numbers;
    std::string text;
    text.reserve(answer.size());
    std::size_t copied = 0;
    for (const Marker& marker : find_markers(answer)) {
        text.append(answer.substr(copied, marker.begin - copied));
        copied = marker.end;
        const auto known = first_chunk.find(marker.id);
        if (known != first_chunk.end()) {
            // The size is read before the insertion, so numbers start at 1. A repeated id keeps
            // its number: S3, S1, S3 become [1], [2], [1].
            const auto [slot, added] = numbers.try_emplace(marker.id, numbers.size() + 1);
            if (added)
                check.citations.push_back({marker.id, std::string(known->second), slot->second});
            text += '[';
            text += std::to_string(slot->second);
            text += ']';
        } else {
            check.invalid_citations.push_back(marker.id);
            // "foo [S9]." becomes "foo." and "foo [S9] bar" becomes "foo bar"; in "foo [S9]bar"
            // the space stays, or the two words would merge.
            if (!alphanumeric_at(answer, marker.end))
                drop_one_trailing_space(text);
        }
    }
    text.append(answer.substr(copied));
    check.answer = std::string(domain::utf8::trim(text));

    // unique() removes neighbours only, so the sort must come first. Byte order puts S10 before
    // S2.
    std::sort(check.invalid_citations.begin(), check.invalid_citations.end());
    check.invalid_citations.erase(
        std::unique(check.invalid_citations.begin(), check.invalid_citations.end()),
        check.invalid_citations.end());
    for (const retrieval::ContextSource& source : sources) {
        if (!numbers.contains(source.source_id))
            check.uncited_sources.push_back(source.source_id);
    }
    return check;
}

}  // namespace lorvane::prompt
