/*
 * Removes reasoning blocks in two ways that share the same tag prefixes. strip_think_tags works on
 * a complete text in one pass, while ThinkFilter::push does the same job on deltas, keeping
 * undecided characters in pending_ and its position inside or outside a block in in_think_.
 */
#include "providers/llm/think.hpp"

#include <algorithm>

#include "domain/utf8.hpp"

namespace lorvane::providers::llm {

namespace {

// Without the ">", these prefixes also match longer tags such as "<thinking>" and "</thinking>".
constexpr std::string_view kOpen = "<think";
constexpr std::string_view kClose = "</think";

// Length of the longest end of `text`, shorter than `tag`, that begins `tag`.
std::size_t partial_tag_length(std::string_view text, std::string_view tag) {
    // "Hi <th" against "<think" gives 3. A full tag is excluded because the callers search for
    // that first.
    for (std::size_t n = std::min(text.size(), tag.size() - 1); n > 0; --n) {
        if (text.substr(text.size() - n) == tag.substr(0, n)) {
            return n;
        }
    }
    return 0;
}

}  // namespace

std::string strip_think_tags(std::string_view text) {
    std::string result;
    std::string_view rest = text;
    while (true) {
        const std::size_t open = rest.find(kOpen);
        if (open == std::string_view::npos) {
            result.append(rest);
            break;
        }
        result.append(rest.substr(0, open));
        // Searching from `open` leaves a stray closing tag before it in the text.
        const std::size_t close = rest.find(kClose, open);
        const std::size_t end =
            close == std::string_view::npos ? std::string_view::npos : rest.find('>', close);
        if (end == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(end + 1);
    }
    return std::string(domain::utf8::trim(result));
}

std::string ThinkFilter::push(std::string_view delta) {
    pending_.append(delta);
    std::string out;
    while (true) {
        if (!in_think_) {
            const std::size_t open = pending_.find(kOpen);
            if (open != std::string::npos) {
                out.append(pending_, 0, open);
                pending_.erase(0, open + kOpen.size());
                // The rest of the opening tag; when it has not arrived yet it is dropped
                // later with the reasoning text.
                if (const std::size_t gt = pending_.find('>'); gt != std::string::npos) {
                    pending_.erase(0, gt + 1);
                }
                // The loop goes on, since the same delta may also hold the closing tag and visible
                // text after it.
                in_think_ = true;
                continue;
            }
            // "Hi <th" shows "Hi " and holds "<th"; if "e end" follows, "<the end" is released.
            const std::size_t keep = partial_tag_length(pending_, kOpen);
            out.append(pending_, 0, pending_.size() - keep);
            pending_.erase(0, pending_.size() - keep);
            return out;
        }
        const std::size_t close = pending_.find(kClose);
        if (close != std::string::npos) {
            const std::size_t gt = pending_.find('>', close);
            // The closing tag is kept until its ">" arrives, or the tag's remainder would be shown
            // as text.
            if (gt == std::string::npos) {
                return out;
            }
            pending_.erase(0, gt + 1);
            in_think_ = false;
            continue;
        }
        pending_.erase(0, pending_.size() - partial_tag_length(pending_, kClose));
        return out;
    }
}

}  // namespace lorvane::providers::llm
