/*
 * Finds literal added tokens in text and cuts the text into token segments and the stretches
 * between them. The constructor sorts each token into the raw or the normalised matcher, and split
 * scans with the one its caller asks for. A first-byte table lets the scan pass over most
 * positions cheaply, and the longest-first order makes the first hit the right one. cuts() looks
 * through the same tokens to tell where a long input may still be divided.
 */
#include "providers/tokenizer/added_tokens.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "domain/error.hpp"
#include "domain/utf8.hpp"

namespace lorvane::providers::tokenizer {

namespace {

// Byte length of the white space that ends `text`.
std::size_t trailing_space(std::string_view text) {
    return text.size() - domain::utf8::trim_end(text).size();
}

std::size_t leading_space(std::string_view text) {
    return text.size() - domain::utf8::trim_start(text).size();
}

}  // namespace

AddedTokens::AddedTokens(const nlohmann::json& list) {
    if (list.is_null()) {
        return;
    }
    for (const auto& entry : list) {
        Token token;
        token.content = entry.at("content").get<std::string>();
        token.id = entry.at("id").get<std::int64_t>();
        token.lstrip = entry.value("lstrip", false);
        token.rstrip = entry.value("rstrip", false);
        if (entry.value("single_word", false)) {
            throw domain::AppError::provider(
                "unsupported added token option single_word (token \"" + token.content + "\")");
        }
        // An empty token would match everywhere without moving the scan forward, and it has no
        // first byte to register below.
        if (token.content.empty()) {
            continue;
        }
        // Special tokens are never normalised.
        const bool special = entry.value("special", false);
        // An explicit "normalized" wins over the default, which is raw for special tokens and
        // normalised for the others.
        Matcher& matcher = entry.value("normalized", !special) ? normalized_ : raw_;
        matcher.first_byte[static_cast<unsigned char>(token.content[0])] = true;
        matcher.tokens.push_back(std::move(token));
    }
    // Longest first, so the first token that matches at a position is the longest.
    for (Matcher* matcher : {&raw_, &normalized_}) {
        // The sort is stable, so of two entries with the same content in one matcher the earlier
        // listed one gives the id.
        std::stable_sort(
            matcher->tokens.begin(), matcher->tokens.end(),
            [](const Token& a, const Token& b) { return a.content.size() > b.content.size(); });
    }
}

void AddedTokens::split(std::string_view text, bool normalized, std::vector<Segment>& out) const {
    split_with(normalized ? normalized_ : raw_, text, out);
}

void AddedTokens::split_with(const Matcher& matcher, std::string_view text,
                             std::vector<Segment>& out) {
    out.clear();
    std::size_t done = 0;
    std::size_t pos = 0;
    while (pos < text.size() && !matcher.tokens.empty()) {
        if (!matcher.first_byte[static_cast<unsigned char>(text[pos])]) {
            ++pos;
            continue;
        }
        const Token* hit = nullptr;
        for (const Token& token : matcher.tokens) {
            // compare clamps the length at the end of the text, so a token longer than what is
            // left simply does not match.
            if (text.compare(pos, token.content.size(), token.content) == 0) {
                hit = &token;
                break;
            }
        }
        if (hit == nullptr) {
            ++pos;
            continue;
        }
        std::size_t begin = pos;
        std::size_t end = pos + hit->content.size();
        // In "a  <m>" the token is found at 3 and trailing_space is 2, so its segment begins at 1.
        if (hit->lstrip) {
            // Spaces already taken by the previous token stay with it.
            begin = std::max(done, begin - trailing_space(text.substr(0, begin)));
        }
        if (hit->rstrip) {
            end += leading_space(text.substr(end));
        }
        if (done < begin) {
            out.push_back({done, begin, std::nullopt});
        }
        out.push_back({begin, end, hit->id});
        done = end;
        pos = end;
    }
    // Empty text, or a matcher without tokens, still gives one segment over the whole text, so the
    // result is never empty.
    if (done < text.size() || out.empty()) {
        out.push_back({done, text.size(), std::nullopt});
    }
}

Cuts AddedTokens::cuts() const {
    Cuts cuts = kSpaceCut | kIdeographCut | kRawIdeographCut;
    for (const Matcher* matcher : {&raw_, &normalized_}) {
        for (const Token& token : matcher->tokens) {
            for (const char c : token.content) {
                if (domain::utf8::is_white_space(static_cast<unsigned char>(c))) {
                    // A token with white space in it could match across a space cut, so all cuts
                    // are given up at once.
                    return kNoCuts;
                }
                if (static_cast<unsigned char>(c) >= 0x80) {
                    // Such a byte may belong to an ideograph, and a token holding two of them
                    // could match across the cut between them.
                    cuts &= ~(kIdeographCut | kRawIdeographCut);
                }
            }
            // A token that ends in a visible character would take the space after it.
            if (token.rstrip) {
                cuts &= ~kSpaceCut;
            }
        }
    }
    return cuts;
}

std::optional<std::int64_t> AddedTokens::token_to_id(std::string_view content) const {
    // The raw matcher is searched first, so its id wins when both hold the same content.
    for (const Matcher* matcher : {&raw_, &normalized_}) {
        for (const Token& token : matcher->tokens) {
            if (token.content == content) {
                return token.id;
            }
        }
    }
    return std::nullopt;
}

}  // namespace lorvane::providers::tokenizer
