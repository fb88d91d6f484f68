#include "domain/unicode.hpp"

#include <locale.h>
#include <wctype.h>

#include <unicode/ustring.h>

#include <vector>

#include "domain/utf8.hpp"

namespace lorvane::domain::unicode {

namespace {

// C.UTF-8 carries the full Unicode classification in glibc; it is built once and never
// freed, like the C library's own locales.
locale_t utf8_locale() {
    static const locale_t locale = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        return l != nullptr ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
    }();
    return locale;
}

bool is_ascii_alpha(char32_t cp) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
}

}  // namespace

bool is_alphabetic(char32_t cp) {
    if (cp < 0x80) {
        return is_ascii_alpha(cp);
    }
    return iswalpha_l(static_cast<wint_t>(cp), utf8_locale()) != 0;
}

bool is_alphanumeric(char32_t cp) {
    if (cp < 0x80) {
        return is_ascii_alpha(cp) || (cp >= '0' && cp <= '9');
    }
    return iswalnum_l(static_cast<wint_t>(cp), utf8_locale()) != 0;
}

char32_t to_lower(char32_t cp) {
    if (cp < 0x80) {
        return (cp >= 'A' && cp <= 'Z') ? cp - 'A' + 'a' : cp;
    }
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8_locale()));
}

std::string to_lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        utf8::append(out, to_lower(utf8::decode(text, pos)));
    }
    return out;
}

std::string to_lower_full(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    const std::string valid = utf8::to_valid(text);
    UErrorCode status = U_ZERO_ERROR;
    int32_t wide_length = 0;
    std::vector<UChar> wide(valid.size() + 1);
    u_strFromUTF8(wide.data(), static_cast<int32_t>(wide.size()), &wide_length, valid.data(),
                  static_cast<int32_t>(valid.size()), &status);
    // Lower-casing can lengthen a text, at most threefold per UTF-16 unit.
    std::vector<UChar> lower(static_cast<std::size_t>(wide_length) * 3 + 1);
    const int32_t lower_length = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()),
                                              wide.data(), wide_length, "", &status);
    std::string out(static_cast<std::size_t>(lower_length) * 3 + 1, '\0');
    int32_t out_length = 0;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_length, lower.data(),
                lower_length, &status);
    if (U_FAILURE(status)) {
        return to_lower(valid);
    }
    out.resize(static_cast<std::size_t>(out_length));
    return out;
}

}  // namespace lorvane::domain::unicode
