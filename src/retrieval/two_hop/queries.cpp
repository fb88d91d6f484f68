/*
 * Prepares a second round of searching and joins its hits with those of the first. New queries
 * come from the parts of a compound question, from the question without its filler words, and from
 * the heading or title of the best first hit. They are collected in that order up to a limit, with
 * repeats and the question itself left out. Merging matches hits by chunk id and keeps the better
 * value of each measure. The merged list is not sorted again.
 */
#include "retrieval/two_hop/queries.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "domain/utf8.hpp"
#include "retrieval/rephrase.hpp"
#include "retrieval/words.hpp"

namespace lorvane::retrieval {

namespace {

// Tested in this order at every position, so the words come before the punctuation.
constexpr std::array<std::string_view, 20> kCompoundSeparators = {
    "以及", "还有", "并且", "而且", "同时", "分别", " vs ", " VS ", "对比", "\n",
    "!",    ",",    ";",    "?",    "！",   "，",   "；",   "？",   "、",   "。"};

// The order of the entries does not matter, because the longest match wins.
constexpr std::array<std::string_view, 60> kQuestionFillerWords = {
    "吗",       "呢",     "吧",     "啊",       "么",   "的",   "了",   "过",     "着",   "是",
    "有",       "在",     "和",     "跟",       "与",   "都",   "也",   "还",     "就",   "而",
    "及",       "以及",   "我",     "你",       "他",   "她",   "它",   "我们",   "你们", "什么",
    "怎么",     "怎样",   "如何",   "为什么",   "为何", "哪些", "哪个", "哪一个", "多少", "多久",
    "是不是",   "有没有", "能不能", "可不可以", "请问", "帮我", "一下", "时候",   "地方", "东西",
    "这个事情", "那",     "这",     "那个",     "这个", "然后", "所以", "但是",   "而且", "另外"};

constexpr std::array<std::string_view, 10> kQuestionPunctuation = {",",  ";",  "?",  "!",  "，",
                                                                   "；", "？", "！", "、", "。"};

// Returns the separator's length in bytes, 0 for no match. The text must not be empty, since its
// first byte is read.
std::size_t separator_at(std::string_view rest) {
    for (std::string_view sep : kCompoundSeparators) {
        // The first byte alone rules out nearly every separator at nearly every position.
        if (rest.front() == sep.front() && rest.starts_with(sep))
            return sep.size();
    }
    return 0;
}

// Every filler word is Chinese, so none starts with an ASCII byte.
static_assert(std::all_of(kQuestionFillerWords.begin(), kQuestionFillerWords.end(),
                          [](std::string_view word) {
                              return static_cast<unsigned char>(word.front()) >= 0x80;
                          }));
std::size_t longest_filler_at(std::string_view rest) {
    // The assertion above makes this early exit correct: an ASCII byte cannot begin a filler word.
    if (static_cast<unsigned char>(rest.front()) < 0x80)
        return 0;
    std::size_t longest = 0;
    for (std::string_view word : kQuestionFillerWords) {
        // For text starting with "有没有" the entry "有" matches with 3 bytes, then "有没有" with 9, and
        // 9 is returned. Stopping at the first match would leave "没有" behind.
        if (word.size() > longest && rest.front() == word.front() && rest.starts_with(word))
            longest = word.size();
    }
    return longest;
}

bool is_question_punctuation(std::string_view character) {
    for (std::string_view p : kQuestionPunctuation) {
        if (character == p)
            return true;
    }
    return false;
}

// Reduces each run of white space to one blank and removes it at both ends.
std::string join_words(std::string_view text) {
    std::string out;
    for (std::string_view word : split_white_space(text)) {
        if (!out.empty())
            out += ' ';
        out += word;
    }
    return out;
}

bool is_number(const std::optional<float>& v) {
    return v && !std::isnan(*v);
}

// A smaller rank is better; a missing one neither replaces a present rank nor blocks the other.
void take_smaller_rank(std::optional<std::size_t>& present, const std::optional<std::size_t>& b) {
    if (b && (!present || *b < *present))
        present = b;
}

// A NaN does not replace a number, but a number replaces a NaN.
void take_larger(double& present, double b) {
    if (!std::isnan(b) && (std::isnan(present) || b > present))
        present = b;
}

// Fields are merged one by one, so the result may combine the distance of one hit with the BM25
// score of the other. Text, document fields and name_score stay those of the present hit.
void merge_into(RetrievalHit& present, const RetrievalHit& b) {
    if (!present.vector_distance) {
        // Smaller distances are better, while BM25 score, rrf and score below keep the larger
        // value.
        present.vector_distance = b.vector_distance;
    } else if (is_number(b.vector_distance) && (std::isnan(*present.vector_distance) ||
                                                *b.vector_distance < *present.vector_distance)) {
        present.vector_distance = b.vector_distance;
    }
    take_smaller_rank(present.vector_rank, b.vector_rank);
    take_smaller_rank(present.bm25_rank, b.bm25_rank);
    if (is_number(b.bm25_score) &&
        (!is_number(present.bm25_score) || *b.bm25_score > *present.bm25_score))
        present.bm25_score = b.bm25_score;
    take_larger(present.rrf, b.rrf);
    take_larger(present.score, b.score);
}

}  // namespace

std::vector<std::string> split_compound_question(std::string_view text) {
    std::vector<std::string> raw;
    std::string piece;
    for (std::size_t pos = 0; pos < text.size();) {
        if (const std::size_t sep = separator_at(text.substr(pos)); sep != 0) {
            // Two separators in a row push an empty piece here, which the length test below
            // removes. The moved-from string has no specified content, hence the clear.
            raw.push_back(std::move(piece));
            piece.clear();
            pos += sep;
            continue;
        }
        const std::size_t start = pos;
        // Moves pos past one whole character, so separators are tested at character starts and
        // multi-byte characters are copied unbroken.
        domain::utf8::decode(text, pos);
        piece.append(text.substr(start, pos - start));
    }
    // The text after the last separator, or the whole text when there was none.
    raw.push_back(std::move(piece));

    std::vector<std::string> pieces;
    std::unordered_set<std::string_view> seen;  // views into `raw`, which outlives it
    for (const std::string& p : raw) {
        const std::string_view trimmed = domain::utf8::trim(p);
        // Drops fragments under four characters. "索引怎么建，缓存怎么清？" gives two pieces of five
        // characters, and the empty rest after the question mark goes.
        if (domain::utf8::length(trimmed) < 4)
            continue;
        if (seen.insert(trimmed).second)
            pieces.emplace_back(trimmed);
    }
    return pieces;
}

std::optional<std::string> strip_question_words(std::string_view text) {
    std::string out;
    for (std::size_t pos = 0; pos < text.size();) {
        if (const std::size_t filler = longest_filler_at(text.substr(pos)); filler != 0) {
            // A blank takes the filler's place so that the words around it do not run together:
            // "缓存的大小" becomes "缓存 大小".
            out += ' ';
            pos += filler;
            continue;
        }
        const std::size_t start = pos;
        const char32_t cp = domain::utf8::decode(text, pos);
        const std::string_view character = text.substr(start, pos - start);
        if (domain::utf8::is_white_space(cp) || is_question_punctuation(character))
            out += ' ';
        else
            out.append(character);
    }
    // "什么是向量索引？" has become two blanks, "向量索引" and another blank; joining leaves "向量索引".
    std::string core = join_words(out);
    // A single character is too little to search for, and an unchanged text would repeat the
    // question.
    if (domain::utf8::length(core) < 2 || core == domain::utf8::trim(text))
        return std::nullopt;
    return core;
}

std::vector<std::string> build_two_hop_queries(std::string_view question,
                                               const RetrievalResult& first, std::size_t max) {
    std::vector<std::string> queries;
    // Only the first `max` distinct queries are kept, so the pieces stop there.
    for (std::string& piece : split_compound_question(question)) {
        // Checked before each piece, so a max of 0 gives no queries at all.
        if (queries.size() >= max)
            break;
        // A question without separators comes back as one piece equal to itself and is refused
        // here.
        push_unique_suggestion(question, std::move(piece), queries);
    }
    const std::optional<std::string> core = strip_question_words(question);
    // Passes a copy, because the core is needed again for the heading query.
    if (core && queries.size() < max)
        push_unique_suggestion(question, *core, queries);
    if (queries.size() < max && !first.hits.empty()) {
        const RetrievalHit& top = first.hits.front();
        const bool has_heading = top.heading_path && !domain::utf8::trim(*top.heading_path).empty();
        // A missing or blank heading falls back to the source title. With the heading "安装" and the
        // core "向量索引" the query is "安装 向量索引"; without a core the question follows the label. If
        // the label is empty, the trimmed text repeats the core or the question and is refused.
        const std::string_view label =
            domain::utf8::trim(has_heading ? *top.heading_path : top.source_title);
        push_unique_suggestion(
            question, fmt::format("{} {}", label, core ? std::string_view(*core) : question),
            queries);
    }
    if (queries.size() > max)
        queries.resize(max);
    return queries;
}

std::vector<RetrievalHit> merge_hits(std::vector<RetrievalHit> a, std::vector<RetrievalHit> b) {
    std::unordered_map<std::string, std::size_t> position;
    position.reserve(a.size() + b.size());
    for (std::size_t i = 0; i < a.size(); ++i)
        position.emplace(a[i].chunk_id, i);
    for (RetrievalHit& hit : b) {
        // Offers the index the hit would get if appended, so new hits are registered as they
        // arrive and a repeat within b is merged as well. The map holds its own copy of the id, so
        // the hit can be moved afterwards.
        const auto [it, inserted] = position.emplace(hit.chunk_id, a.size());
        if (inserted)
            a.push_back(std::move(hit));
        else
            merge_into(a[it->second], hit);
    }
    // Hits of a keep their places and new ones follow in the order of b, so a caller that needs
    // score order must sort.
    return a;
}

}  // namespace lorvane::retrieval
