/*
 * Cuts text into words without copying: the results are views into the caller's text, which must
 * outlive them. Both functions decode UTF-8 character by character, so a cut falls where a decoded
 * character starts or ends.
 */
#include "retrieval/words.hpp"

#include "domain/unicode.hpp"
#include "domain/utf8.hpp"

namespace lorvane::retrieval {
namespace {

bool is_word_char(char32_t cp) {
    return cp == U'_' || cp == U'-' || domain::unicode::is_alphanumeric(cp);
}

}  // namespace

std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = std::string_view::npos;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // `decode` advances `pos`, so the start of the character has to be kept first.
        const std::size_t at = pos;
        const char32_t cp = domain::utf8::decode(text, pos);
        if (domain::utf8::is_white_space(cp)) {
            if (start != std::string_view::npos)
                pieces.push_back(text.substr(start, at - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = at;
        }
    }
    // A word that runs to the end of the text has no white space after it to close it.
    if (start != std::string_view::npos)
        pieces.push_back(text.substr(start));
    return pieces;
}

std::string_view trim_to_word(std::string_view piece) {
    std::size_t begin = 0;
    std::size_t end = piece.size();
    // First word character from the front.
    for (std::size_t pos = 0; pos < piece.size();) {
        const std::size_t at = pos;
        if (is_word_char(domain::utf8::decode(piece, pos))) {
            begin = at;
            break;
        }
        // Without a word character this reaches the end of the piece and the result is empty.
        // "(foo-1)," gives begin 1 and end 6, hence "foo-1".
        begin = pos;
    }
    // Last word character: walk forward, remembering where the last one ended.
    end = begin;
    for (std::size_t pos = begin; pos < piece.size();) {
        if (is_word_char(domain::utf8::decode(piece, pos)))
            end = pos;
    }
    return piece.substr(begin, end - begin);
}

}  // namespace lorvane::retrieval
