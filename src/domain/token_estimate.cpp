/*
 * Sizes text by feeding decoded characters one at a time to a TokenTally, either to the end or
 * until a budget is reached.
 */
#include "domain/token_estimate.hpp"

namespace lorvane::domain {

std::size_t estimate_tokens(std::string_view text) {
    TokenTally tally;
    for (std::size_t pos = 0; pos < text.size();) {
        tally.add(utf8::decode(text, pos));
    }
    return tally.tokens();
}

std::string_view prefix_within_tokens(std::string_view text, std::size_t budget) {
    TokenTally tally;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t next = pos;
        const char32_t cp = utf8::decode(text, next);
        // With a budget of 1, four letters fit, (4 + 3) / 4 = 1, and a fifth would make 2. White
        // space adds nothing, so it is still taken when the budget is full.
        if (tally.with(cp) > budget) {
            break;
        }
        tally.add(cp);
        pos = next;
    }
    return text.substr(0, pos);
}

}  // namespace lorvane::domain
