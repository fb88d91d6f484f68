#include "storage/bm25/query.hpp"

#include "domain/utf8.hpp"
#include "storage/bm25/analyzer.hpp"
#include "storage/segment/cut.hpp"

namespace lorvane::storage::bm25 {

namespace {

// The tokens of `text` as one FTS5 phrase ("a b c"), or empty when it has none. Tokens
// hold only letters and digits, so they need no escaping inside the quotes.
std::string phrase_of(std::string_view text) {
    std::string phrase;
    for_each_token(text, [&](std::string_view token, std::size_t, std::size_t) {
        phrase += phrase.empty() ? "\"" : " ";
        phrase += token;
        return true;
    });
    if (!phrase.empty()) {
        phrase += '"';
    }
    return phrase;
}

void add_alternative(std::string& expression, std::string phrase) {
    if (phrase.empty()) {
        return;
    }
    if (!expression.empty()) {
        expression += " OR ";
    }
    expression += phrase;
}

}  // namespace

std::string base_match_expression(std::string_view segmented) {
    std::string expression;
    std::size_t pos = 0;
    while (pos < segmented.size()) {
        if (segmented[pos] == '"') {
            const std::size_t close = segmented.find('"', pos + 1);
            if (close != std::string_view::npos) {
                add_alternative(expression, phrase_of(segmented.substr(pos + 1, close - pos - 1)));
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
        add_alternative(expression, phrase_of(segmented.substr(pos, end - pos)));
        pos = end < segmented.size() && segmented[end] == ' ' ? end + 1 : end;
    }
    return expression;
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
    return phrase_of(segment::cut_chinese_words(trimmed));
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
