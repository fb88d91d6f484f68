/*
 * Decodes, checks, counts, cuts and trims UTF-8 text by scalar value. Forward walks rest on one
 * decoder, which moves a byte position past each character or ill-formed stretch, so counts,
 * offsets and cuts agree even on damaged input. Cuts and trims return views into the caller's
 * bytes, which must outlive them; the repairing, encoding and lower-casing functions build new
 * strings. Nothing here keeps state between calls.
 */
#include "domain/utf8.hpp"

#include <cstring>

namespace lorvane::domain::utf8 {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one scalar value at `pos`. An ill-formed sequence is replaced by one U+FFFD
// covering its maximal subpart (the longest start that could still have been valid), as
// lossy UTF-8 decoders do; `ok` tells the two apart.
char32_t decode_one(std::string_view text, std::size_t& pos, bool& ok) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    ok = true;
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    unsigned char low = 0x80;  // the range of the second byte
    unsigned char high = 0xBF;
    // 0xC0 and 0xC1 could only start overlong forms of ASCII, so two-byte leads begin at 0xC2.
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3;
        cp = lead & 0x0F;
        // The narrowed second byte bars overlong forms after 0xE0 and surrogates after 0xED: ED A0
        // would begin U+D800.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4;
        cp = lead & 0x07;
        // Likewise 0xF0 needs at least 0x90 to reach U+10000, and 0xF4 at most 0x8F to stay within
        // U+10FFFF.
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        ++pos;
        ok = false;
        return kReplacement;
    }
    std::size_t n = 1;
    for (; n < len && pos + n < text.size(); ++n) {
        const auto byte = static_cast<unsigned char>(text[pos + n]);
        const bool fits = n == 1 ? byte >= low && byte <= high : (byte & 0xC0) == 0x80;
        if (!fits) {
            break;
        }
        // Each continuation byte adds six bits: for E2 82 AC, `cp` goes 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (byte & 0x3F);
    }
    // Only the bytes that fitted are skipped. For E2 82 41 that is two, so the letter 41 is
    // decoded next and not lost; for E0 80 it is one, and the 80 gets its own U+FFFD.
    pos += n;
    if (n < len) {
        ok = false;
        return kReplacement;
    }
    return cp;
}

}  // namespace

char32_t decode(std::string_view text, std::size_t& pos) {
    bool ok = true;
    return decode_one(text, pos, ok);
}

// Picks the shortest form by size and checks nothing else, so `cp` has to be a scalar value, as
// the results of `decode` are.
void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string encode(char32_t cp) {
    std::string out;
    append(out, cp);
    return out;
}

bool is_valid(std::string_view text) {
    bool ok = true;
    for (std::size_t pos = 0; pos < text.size() && ok;) {
        // Runs of ASCII, eight bytes at a time: whole documents pass through here.
        while (pos + 8 <= text.size()) {
            std::uint64_t word;
            std::memcpy(&word, text.data() + pos, 8);
            // A set top bit in one of the eight bytes marks non-ASCII, and the mask reads the same
            // in either byte order. The decoder then takes one character before the word loop is
            // tried again.
            if ((word & 0x8080808080808080ULL) != 0) {
                break;
            }
            pos += 8;
        }
        if (pos < text.size()) {
            decode_one(text, pos, ok);
        }
    }
    return ok;
}

std::string to_valid(std::string_view text) {
    if (is_valid(text)) {
        return std::string(text);
    }
    std::string out;
    // A one-byte error grows to the three bytes of U+FFFD, so the result can be longer than the
    // input; eight spare bytes cover four of those.
    out.reserve(text.size() + 8);
    for (std::size_t pos = 0; pos < text.size();) {
        append(out, decode(text, pos));
    }
    return out;
}

std::size_t length(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); ++count) {
        decode(text, pos);
    }
    return count;
}

std::size_t byte_offset(std::string_view text, std::size_t chars) {
    std::size_t pos = 0;
    for (std::size_t i = 0; i < chars && pos < text.size(); ++i) {
        decode(text, pos);
    }
    return pos;
}

std::string_view prefix(std::string_view text, std::size_t chars) {
    return text.substr(0, byte_offset(text, chars));
}

std::string_view suffix(std::string_view text, std::size_t chars) {
    const std::size_t total = length(text);
    if (chars >= total) {
        return text;
    }
    return text.substr(byte_offset(text, total - chars));
}

std::string_view slice(std::string_view text, std::size_t begin, std::size_t end) {
    const std::size_t from = byte_offset(text, begin);
    // An empty or reversed range stops here, before the unsigned `end - begin` could wrap round.
    if (end <= begin) {
        return text.substr(from, 0);
    }
    const std::size_t to = from + byte_offset(text.substr(from), end - begin);
    return text.substr(from, to - from);
}

bool is_white_space(char32_t cp) {
    switch (cp) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

std::string_view trim_start_if(std::string_view text, bool (*drop)(char32_t)) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t next = pos;
        // Here an ill-formed sequence reaches `drop` as U+FFFD, whereas `trim_end_if` stops at one
        // without asking.
        if (!drop(decode(text, next))) {
            break;
        }
        pos = next;
    }
    return text.substr(pos);
}

std::string_view trim_end_if(std::string_view text, bool (*drop)(char32_t)) {
    // Walks back from the end; a character that is not one whole well-formed sequence
    // ending there is kept, which stops the trim.
    std::size_t end = text.size();
    while (end > 0) {
        std::size_t start = end - 1;
        // Steps back over at most three continuation bytes, the most a character can have. For C2
        // A0 it lands on C2, decodes U+00A0 and finds `next` equal to `end`.
        while (start > 0 && end - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
            --start;
        }
        std::size_t next = start;
        bool ok = true;
        const char32_t cp = decode_one(text, next, ok);
        if (!ok || next != end || !drop(cp)) {
            break;
        }
        end = start;
    }
    return text.substr(0, end);
}

std::string_view trim_start(std::string_view text) {
    return trim_start_if(text, is_white_space);
}

std::string_view trim_end(std::string_view text) {
    return trim_end_if(text, is_white_space);
}

std::string_view trim(std::string_view text) {
    return trim_end(trim_start(text));
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    // Bytes of multi-byte characters are 0x80 or above and never match, so valid UTF-8 stays valid
    // and keeps its length.
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

}  // namespace lorvane::domain::utf8
