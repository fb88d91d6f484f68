#include "storage/bm25/query.hpp"

#include <unordered_set>

#include "domain/utf8.hpp"
#include "storage/bm25/analyzer.hpp"
#include "storage/segment/cut.hpp"

namespace lorvane::storage::bm25 {

namespace {

// The first `max_tokens` tokens of `text` as one FTS5 phrase ("a b c"), or empty when it
// has none; `used` counts the tokens taken. Tokens hold only letters and digits, so they
// need no escaping inside the quotes.
std::string phrase_of(std::string_view text, std::size_t max_tokens, std::size_t& used) {
    std::string phrase;
    used = 0;
    if (max_tokens == 0) {
        return phrase;
    }
    for_each_token(text, [&](std::string_view token, std::size_t, std::size_t) {
        phrase += phrase.empty() ? "\"" : " ";
        phrase += token;
        return ++used < max_tokens;
    });
    if (!phrase.empty()) {
        phrase += '"';
    }
    return phrase;
}

// The alternatives of the base query. A repeated word counts in the score each time, so
// repeats of kept words stay.
class Alternatives {
  public:
    bool full() const { return tokens_ == kMaxQueryTokens; }

    void add(std::string_view text) {
        std::size_t used = 0;
        std::string phrase = phrase_of(text, kMaxQueryTokens - tokens_, used);
        if (phrase.empty()) {
            return;
        }
        if (!distinct_.contains(phrase)) {
            if (distinct_.size() == kMaxDistinctAlternatives) {
                return;
            }
            distinct_.insert(phrase);
        }
        if (!expression_.empty()) {
            expression_ += " OR ";
        }
        expression_ += phrase;
        tokens_ += used;
    }

    std::string take() { return std::move(expression_); }

  private:
    std::string expression_;
    std::unordered_set<std::string> distinct_;
    std::size_t tokens_ = 0;
};

}  // namespace

std::string base_match_expression(std::string_view segmented) {
    Alternatives alternatives;
    std::size_t pos = 0;
    while (pos < segmented.size() && !alternatives.full()) {
        if (segmented[pos] == '"') {
            const std::size_t close = segmented.find('"', pos + 1);
            if (close != std::string_view::npos) {
                alternatives.add(segmented.substr(pos + 1, close - pos - 1));
                pos = close + 1;
                continue;
            }
            ++pos;  // an unclosed quote is only punctuation
            continue;
        }
        std::size_t end = pos;
        while (end < segmented.size() && segmented[end] != ' ' && segmented[end] != '"') {
            ++end;
        }
        // A word that analyses into several tokens must match them in sequence.
        alternatives.add(segmented.substr(pos, end - pos));
        pos = end < segmented.size() && segmented[end] == ' ' ? end + 1 : end;
    }
    return alternatives.take();
}

std::string required_phrase_expression(std::string_view term) {
    std::string cleaned;
    for (char c : term) {
        if (c != '"' && c != '\\') {
            cleaned += c;
        }
    }
    const std::string_view trimmed = domain::utf8::trim(cleaned);
    if (trimmed.empty()) {
        return {};
    }
    std::size_t used = 0;
    return phrase_of(segment::cut_chinese_words(trimmed), kMaxQueryTokens, used);
}

std::string combine_match_expression(const std::string& base,
                                     const std::vector<std::string>& required) {
    if (required.empty()) {
        return base;
    }
    std::string expression = "(" + base + ")";
    for (const std::string& phrase : required) {
        expression += " AND ";
        expression += phrase;
    }
    return expression;
}

}  // namespace lorvane::storage::bm25
