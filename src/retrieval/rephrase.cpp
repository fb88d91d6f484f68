/*
 * Builds new queries out of the words of a question. Text is first cut into Chinese words and
 * split at white space; one path then filters the whole question into a single retry query, the
 * other takes leading words for a few short suggestions. Both discard a result that merely repeats
 * the original. A separate helper adds one candidate to a caller's list under the same rule, and
 * the functions share nothing but constants.
 */
#include "retrieval/rephrase.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "domain/unicode.hpp"
#include "domain/utf8.hpp"
#include "retrieval/words.hpp"
#include "storage/segment/cut.hpp"

namespace lorvane::retrieval {
namespace {

// Compared with whole lower-cased words. One-character words need no entry, because the length
// test in retry_query drops them earlier.
constexpr std::array<std::string_view, 33> kRetryStopWords = {
    "什么", "怎么",   "为什么", "如何", "哪些", "哪个",   "请问", "一下", "我的", "我们", "这个",
    "那个", "是不是", "有没有", "可以", "应该", "关于",   "以及", "还有", "还是", "一个", "这些",
    "那些", "知道",   "告诉",   "帮我", "看看", "怎么样", "比较", "不错", "一点", "有点", "一般"};

constexpr std::size_t kSuggestionWords = 6;
constexpr std::size_t kMaxSuggestions = 3;

std::string join(std::span<const std::string_view> words) {
    std::string out;
    for (std::string_view word : words) {
        if (!out.empty())
            out += ' ';
        out += word;
    }
    return out;
}

// Removes equal neighbours only: "a a b a" becomes "a b a", and the order is kept.
template <class T>
void drop_consecutive_repeats(std::vector<T>& items) {
    items.erase(std::unique(items.begin(), items.end()), items.end());
}

}  // namespace

std::optional<std::string> retry_query(std::string_view question) {
    const std::string cut = storage::segment::cut_chinese_words(question);
    std::vector<std::string> words;
    for (std::string_view piece : split_white_space(cut)) {
        std::string word = domain::unicode::to_lower(trim_to_word(piece));
        // Measured after trimming, so a piece of which nothing is left is dropped here too.
        if (domain::utf8::length(word) < 2)
            continue;
        if (std::find(kRetryStopWords.begin(), kRetryStopWords.end(), word) !=
            kRetryStopWords.end()) {
            continue;
        }
        words.push_back(std::move(word));
    }
    drop_consecutive_repeats(words);
    if (words.empty())
        return std::nullopt;
    // These views point into words, which must stay unchanged until the joined string is built.
    const std::vector<std::string_view> views(words.begin(), words.end());
    std::string joined = join(views);
    // Compared with the question as written: "RAG" still gives "rag", "rag" gives nothing.
    if (joined == domain::utf8::trim(question))
        return std::nullopt;
    return joined;
}

std::vector<std::string> suggest_queries(const RetrievalResult& result, std::size_t tag_count) {
    const std::string_view query = result.plan.query;
    const std::string cut = storage::segment::cut_chinese_words(query);
    std::vector<std::string_view> words;
    for (std::string_view piece : split_white_space(cut)) {
        if (words.size() == kSuggestionWords)
            break;
        // Unlike retry_query, this keeps stop words and the original case.
        if (domain::utf8::length(piece) >= 2)
            words.push_back(piece);
    }
    std::vector<std::string> candidates;
    if (words.size() >= 2) {
        // Five words a b c d e give "a b c d" and "a b". With exactly two words both candidates
        // are equal and adjacent, so the repeat removal below leaves one.
        candidates.push_back(join(std::span(words).first(std::min<std::size_t>(words.size(), 4))));
        candidates.push_back(join(std::span(words).first(2)));
    } else if (words.size() == 1) {
        candidates.emplace_back(words.front());
    }
    if (tag_count != 0) {
        std::vector<std::string_view> untagged;
        // Splits the query itself rather than its cut form, so a tag is still one piece with its #
        // in front: "#cpp memory model" gives "memory model".
        for (std::string_view piece : split_white_space(query)) {
            if (!piece.starts_with('#'))
                untagged.push_back(piece);
        }
        std::string without_tags = join(untagged);
        if (!domain::utf8::trim(without_tags).empty())
            candidates.push_back(std::move(without_tags));
    }
    const std::string_view trimmed_query = domain::utf8::trim(query);
    // Runs before the repeat removal, so equal candidates that become neighbours through an
    // erasure are also reduced to one.
    std::erase_if(candidates, [&](const std::string& candidate) {
        const std::string_view trimmed = domain::utf8::trim(candidate);
        return trimmed.empty() || trimmed == trimmed_query;
    });
    drop_consecutive_repeats(candidates);
    if (candidates.size() > kMaxSuggestions)
        candidates.resize(kMaxSuggestions);
    return candidates;
}

void push_unique_suggestion(std::string_view question, std::string candidate,
                            std::vector<std::string>& queries) {
    // A view into the by-value parameter, valid until the function returns; the list receives its
    // own copy.
    const std::string_view trimmed = domain::utf8::trim(candidate);
    if (trimmed.empty() || trimmed == domain::utf8::trim(question))
        return;
    // An exact comparison: "RAG" and "rag" can both be listed. Entries are stored trimmed, so the
    // trimmed candidate is what must be compared.
    if (std::find(queries.begin(), queries.end(), trimmed) != queries.end())
        return;
    queries.emplace_back(trimmed);
}

}  // namespace lorvane::retrieval
