/*
 * Classifies and lower-cases characters. ASCII is answered by plain comparisons; other characters
 * go to the C library's wide-character calls with one shared locale passed explicitly, so the
 * process's current locale has no effect. Full lower-casing of a text takes a separate route
 * through ICU, because the C call maps one character to exactly one.
 */
#include "domain/unicode.hpp"

#include <locale.h>
#include <wctype.h>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "domain/utf8.hpp"

namespace lorvane::domain::unicode {

namespace {

// C.UTF-8 carries the full Unicode classification in glibc; it is built once and never
// freed, like the C library's own locales.
locale_t utf8_locale() {
    // The initialiser runs once even when threads race. Should C.UTF-8 not be installed, the plain
    // C locale takes over, under which non-ASCII characters count as no letters and keep their
    // case.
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
    icu::UnicodeString wide = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    std::string out;
    // The root locale keeps language-specific rules out, such as the Turkish dotless i.
    wide.toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

}  // namespace lorvane::domain::unicode
