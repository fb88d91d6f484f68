/*
 * Compiles an Oniguruma pattern once and uses it to replace matches in UTF-8 text. The constructor
 * initialises the library on first use and turns a compile failure into an AppError, and the
 * destructor frees the compiled pattern. replace_all searches on from the end of the last match,
 * copying the text in between. The new content goes in literally, so group references in it are
 * not expanded.
 */
#include "providers/tokenizer/regex.hpp"

#include <oniguruma.h>

#include <memory>
#include <mutex>

#include "domain/error.hpp"

namespace lorvane::providers::tokenizer {

namespace {

const auto* as_bytes(std::string_view text) {
    return reinterpret_cast<const OnigUChar*>(text.data());
}

std::string onig_message(int code, OnigErrorInfo* info) {
    OnigUChar buffer[ONIG_MAX_ERROR_MESSAGE_LEN];
    // Compile errors pass `info` to fill in details of the pattern; search errors have none and
    // pass null.
    const int len = info != nullptr ? onig_error_code_to_str(buffer, code, info)
                                    : onig_error_code_to_str(buffer, code);
    return std::string(reinterpret_cast<const char*>(buffer), len > 0 ? len : 0);
}

struct RegionDeleter {
    // The second argument makes the call free the region itself as well as its arrays.
    void operator()(OnigRegion* region) const { onig_region_free(region, 1); }
};

}  // namespace

Regex::Regex(std::string_view pattern) {
    static std::once_flag initialised;
    // The library's set-up is global, so call_once keeps concurrent constructors from running it
    // twice and makes later ones wait until it is done.
    std::call_once(initialised, [] {
        OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
        onig_initialize(encodings, 1);
    });
    OnigErrorInfo info;
    const int rc = onig_new(&regex_, as_bytes(pattern), as_bytes(pattern) + pattern.size(),
                            ONIG_OPTION_NONE, ONIG_ENCODING_UTF8, ONIG_SYNTAX_DEFAULT, &info);
    if (rc != ONIG_NORMAL) {
        regex_ = nullptr;
        throw domain::AppError::provider("tokenizer pattern /" + std::string(pattern) +
                                         "/ does not compile: " + onig_message(rc, &info));
    }
}

Regex::~Regex() {
    if (regex_ != nullptr) {
        onig_free(regex_);
    }
}

std::string Regex::replace_all(std::string_view text, std::string_view content) const {
    std::unique_ptr<OnigRegion, RegionDeleter> region(onig_region_new());
    const OnigUChar* begin = as_bytes(text);
    const OnigUChar* end = begin + text.size();
    std::string out;
    std::size_t prev = 0;
    std::size_t from = 0;
    // The bound includes the end of the text, where a pattern can still match empty: replacing
    // "x*" by "-" in "ab" gives "-a-b-".
    while (from <= text.size()) {
        // The search keeps the start of the whole text and moves only its own start, so lookbehind
        // and anchors still see what comes before `from`.
        const int at =
            onig_search(regex_, begin, end, begin + from, end, region.get(), ONIG_OPTION_NONE);
        if (at == ONIG_MISMATCH) {
            break;
        }
        if (at < 0) {
            throw domain::AppError::provider("tokenizer pattern search failed: " +
                                             onig_message(at, nullptr));
        }
        const auto match_begin = static_cast<std::size_t>(region->beg[0]);
        const auto match_end = static_cast<std::size_t>(region->end[0]);
        out.append(text, prev, match_begin - prev);
        out.append(content);
        prev = match_end;
        if (match_end == match_begin) {
            // An empty match keeps the character after it and moves past it.
            if (match_end == text.size()) {
                break;
            }
            // The step is a whole character, so the next search does not begin in the middle of a
            // multi-byte one.
            const auto len = static_cast<std::size_t>(
                ONIGENC_MBC_ENC_LEN(ONIG_ENCODING_UTF8, begin + match_end));
            out.append(text, match_end, len);
            prev = match_end + len;
        }
        from = prev;
    }
    out.append(text, prev);
    return out;
}

}  // namespace lorvane::providers::tokenizer
