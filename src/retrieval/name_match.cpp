/*
 * Turns a question into name terms, finds notes whose path or title holds them, and scores how
 * well each note is named. `query_terms` produces the term list that `find_named_notes` uses for
 * its lookup and `merge_name_matches` uses for scoring. The lookup only proposes rows; a row
 * enters the hits after `NameQuestion::score` gives it more than zero. Since the score divides by
 * the length of the term list, callers should pass the same unshortened list to both steps.
 */
#include "retrieval/name_match.hpp"

#include <algorithm>
#include <span>
#include <unordered_map>
#include <utility>

#include "domain/unicode.hpp"
#include "domain/utf8.hpp"
#include "retrieval/name_index.hpp"
#include "retrieval/words.hpp"
#include "storage/segment/cut.hpp"

namespace lorvane::retrieval {
namespace {

// The characters '-', '.' and '_' are absent on purpose of the term rules below: "gpt-4.1" stays
// in one segment, while "notes/v2" becomes two.
bool separates(char32_t cp) {
    switch (cp) {
        case U'(':
        case U')':
        case U',':
        case U'/':
        case U':':
        case U';':
        case U'\\':
        case U'|':
        case U'\u3001':
        case U'\u3002':
        case U'\uFF08':
        case U'\uFF09':
        case U'\uFF0C':
        case U'\uFF1A':
        case U'\uFF1B':
            return true;
        default:
            return domain::utf8::is_white_space(cp);
    }
}

// The returned views point into `question`, so its text must outlive them. Pieces that are empty
// after trimming are dropped: "a, b" gives "a" and "b", not the empty piece between the comma and
// the space.
std::vector<std::string_view> segments(std::string_view question) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    auto flush = [&](std::size_t end) {
        const std::string_view segment = domain::utf8::trim(question.substr(start, end - start));
        if (!segment.empty())
            out.push_back(segment);
    };
    for (std::size_t pos = 0; pos < question.size();) {
        // `decode` moves `pos` past the whole character, so `at` keeps where the separator begins;
        // a separator of several bytes is left out of both neighbouring segments.
        const std::size_t at = pos;
        if (separates(domain::utf8::decode(question, pos))) {
            flush(at);
            start = pos;
        }
    }
    // The last segment has no separator after it and needs its own flush.
    flush(question.size());
    return out;
}

// Works on single bytes: every byte of a multi-byte UTF-8 character lies outside these ranges, so
// a run ends where Chinese text begins.
bool is_ascii_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

// Collects version-like runs that a word segmenter might split. "GPT-4.1版" gives "gpt-4.1";
// "draft" has no digit and "7" has only one character, so neither is added here.
void add_ascii_terms(std::string_view segment, std::vector<std::string>& terms) {
    std::size_t pos = 0;
    while (pos < segment.size()) {
        if (!is_ascii_word_char(segment[pos])) {
            ++pos;
            continue;
        }
        std::size_t end = pos;
        while (end < segment.size() && is_ascii_word_char(segment[end]))
            ++end;
        std::string_view run = segment.substr(pos, end - pos);
        pos = end;
        // Edge punctuation is cut so that "v2." at the end of a sentence becomes "v2"; a run made
        // only of these marks has nothing left and is skipped.
        const std::size_t first = run.find_first_not_of("-._");
        if (first == std::string_view::npos)
            continue;
        run = run.substr(first, run.find_last_not_of("-._") - first + 1);
        const bool has_digit =
            std::any_of(run.begin(), run.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (run.size() >= 2 && has_digit)
            terms.push_back(domain::utf8::ascii_lower(run));
    }
}

void add_segmented_terms(std::string_view segment, std::vector<std::string>& terms) {
    const std::string cut = storage::segment::cut_chinese_words(segment);
    for (std::string_view piece : split_white_space(cut)) {
        std::string term = domain::unicode::to_lower(trim_to_word(piece));
        // Length is counted in characters, since a single Chinese character already takes three
        // bytes and would pass a byte test.
        if (domain::utf8::length(term) >= 2)
            terms.push_back(std::move(term));
    }
}

// Stops once the result is longer than `max_bytes`: no longer text can be found inside one
// of that length.
std::string compact(std::string_view text, std::size_t max_bytes = std::string::npos) {
    std::string out;
    // The limit is tested before each character, so the result can pass it by one character: with
    // a limit of 4, "abcdefg" stops at "abcde", already too long to occur in a 4-byte name.
    for (std::size_t pos = 0; pos < text.size() && out.size() <= max_bytes;) {
        const char32_t cp = domain::utf8::decode(text, pos);
        if (domain::unicode::is_alphanumeric(cp))
            domain::utf8::append(out, domain::unicode::to_lower(cp));
    }
    return out;
}

}  // namespace

std::vector<std::string> query_terms(std::string_view question) {
    std::vector<std::string> terms;
    for (std::string_view segment : segments(question)) {
        add_ascii_terms(segment, terms);
        add_segmented_terms(segment, terms);
    }
    // Only neighbouring repeats go, such as one term found by both passes. A term that returns
    // later stays and weighs more in the score: [v2, v2, plan, v2] becomes [v2, plan, v2].
    terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
    return terms;
}

namespace {

// What the score needs of the question, worked out once for all the rows of a lookup: its
// compact form, and each distinct term with how often it occurs.
struct NameQuestion {
    std::size_t term_count = 0;
    std::string compact_question;
    // The views refer to the strings of the `terms` argument, which must outlive this object.
    std::vector<std::pair<std::string_view, std::size_t>> distinct_terms;

    // Only notes whose compact path and title have at most `longest_name` bytes are scored.
    NameQuestion(const std::vector<std::string>& terms, std::string_view question,
                 std::size_t longest_name = std::string::npos)
        : term_count(terms.size()), compact_question(compact(question, longest_name)) {
        std::unordered_map<std::string_view, std::size_t> place;
        for (const std::string& term : terms) {
            // `place` maps a term to its index in `distinct_terms`, so [v2, plan, v2] yields v2
            // with 2 and plan with 1.
            const auto [it, added] = place.emplace(term, distinct_terms.size());
            if (added)
                distinct_terms.emplace_back(term, 0);
            ++distinct_terms[it->second].second;
        }
    }

    double score(std::string_view source_path, std::string_view source_title) const {
        if (term_count == 0)
            return 0.0;
        const std::string path = domain::unicode::to_lower(source_path);
        const std::string title = domain::unicode::to_lower(source_title);
        // The minimum of five characters also keeps out an empty compact question, which `find`
        // would report inside every name.
        if (domain::utf8::length(compact_question) >= 5 &&
            (compact(path).find(compact_question) != std::string::npos ||
             compact(title).find(compact_question) != std::string::npos)) {
            return 1.0;
        }
        // Repeats count on both sides of the ratio, and a term in both path and title counts once.
        // With four terms, three matches give 0.9 × 3 / 4 = 0.675, while two give a ratio of 0.5
        // and score 0. A single term can only score through the whole-question match above.
        std::size_t m = 0;
        for (const auto& [term, repeats] : distinct_terms) {
            if (path.find(term) != std::string::npos || title.find(term) != std::string::npos)
                m += repeats;
        }
        const auto matched = static_cast<double>(m);
        const auto n = static_cast<double>(term_count);
        // 0.9 × m / n, read left to right: (0.9 × m) / n rounds differently from 0.9 × (m / n).
        return m >= 2 && matched / n >= 0.75 ? 0.9 * matched / n : 0.0;
    }
};

}  // namespace

double name_match_score(const std::vector<std::string>& terms, std::string_view question,
                        std::string_view source_path, std::string_view source_title) {
    return NameQuestion(terms, question).score(source_path, source_title);
}

std::vector<storage::ChunkHit> find_named_notes(const storage::SqliteStore& store,
                                                const std::vector<std::string>& terms) {
    const std::span<const std::string> bound(terms.data(),
                                             std::min(terms.size(), kMaxNameLookupTerms));
    return find_first_chunks_by_name_cached(store.path(), store.read_only(), bound,
                                            kNameLookupLimit);
}

void merge_name_matches(std::vector<RetrievalHit>& hits, const std::vector<std::string>& terms,
                        std::string_view question, const std::vector<storage::ChunkHit>& rows) {
    if (rows.empty())
        return;
    std::size_t longest_name = 0;
    for (const storage::ChunkHit& row : rows) {
        // Names are lowered and then compacted exactly as `score` does it, so this length bounds
        // the strings that `score` searches.
        longest_name =
            std::max({longest_name, compact(domain::unicode::to_lower(row.source_path)).size(),
                      compact(domain::unicode::to_lower(row.source_title)).size()});
    }
    const NameQuestion named(terms, question, longest_name);
    for (const storage::ChunkHit& row : rows) {
        const double s = named.score(row.source_path, row.source_title);
        if (s == 0.0)
            continue;
        // The search also covers hits appended earlier in this loop, so a chunk is not added
        // twice.
        const auto listed = std::find_if(hits.begin(), hits.end(), [&](const RetrievalHit& hit) {
            return hit.chunk_id == row.chunk.chunk_id;
        });
        if (listed != hits.end()) {
            listed->name_score = std::max(listed->name_score, s);
        } else {
            // New hits go to the end whatever their score, so the list must be sorted again
            // afterwards.
            RetrievalHit& added = hits.emplace_back(build_hit(row));
            added.name_score = s;
        }
    }
}

}  // namespace lorvane::retrieval
