/*
 * Classifies and lower-cases single code points, decomposes text to NFD and finds grapheme
 * boundaries, with ICU supplying the Unicode data. The class tests settle low code points by plain
 * comparison and consult ICU beyond them, where assigned_by_unicode_8 then narrows the answer. nfd
 * and grapheme_bounds turn an ICU failure into a provider AppError. The one piece of state kept
 * between calls is the per-thread break iterator in grapheme_bounds.
 */
#include "providers/tokenizer/unicode.hpp"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

#include <memory>

#include "domain/error.hpp"
#include "domain/utf8.hpp"

namespace lorvane::providers::tokenizer {

namespace {

// The category tables the reference classifies with know nothing assigned after 8.0.
bool assigned_by_unicode_8(char32_t cp) {
    // ICU fills age with the major version first, then the minor: 8.0 passes and 9.0 does not.
    // Unassigned code points report 0.0 and pass as well, so callers must also test the category,
    // which rules them out.
    UVersionInfo age;
    u_charAge(static_cast<UChar32>(cp), age);
    return age[0] < 8 || (age[0] == 8 && age[1] == 0);
}

// Written as ranges because Unicode files $, +, < and ~ among others as symbols, so a test for the
// P* categories would miss them.
bool is_ascii_punctuation(char32_t cp) {
    return (cp >= 0x21 && cp <= 0x2F) || (cp >= 0x3A && cp <= 0x40) || (cp >= 0x5B && cp <= 0x60) ||
           (cp >= 0x7B && cp <= 0x7E);
}

}  // namespace

bool is_bert_control(char32_t cp) {
    if (cp == '\t' || cp == '\n' || cp == '\r') {
        return false;
    }
    if (cp < 0x80) {
        return cp < 0x20 || cp == 0x7F;
    }
    const auto type = u_charType(static_cast<UChar32>(cp));
    const bool other =
        type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || type == U_PRIVATE_USE_CHAR;
    return other && assigned_by_unicode_8(cp);
}

bool is_bert_punctuation(char32_t cp) {
    if (cp < 0x80) {
        return is_ascii_punctuation(cp);
    }
    const auto mask = U_GET_GC_MASK(static_cast<UChar32>(cp));
    return (mask & U_GC_P_MASK) != 0 && assigned_by_unicode_8(cp);
}

bool is_nonspacing_mark(char32_t cp) {
    // No non-spacing mark lies below U+0300, so plain Latin text skips the table lookup.
    if (cp < 0x300) {
        return false;
    }
    return u_charType(static_cast<UChar32>(cp)) == U_NON_SPACING_MARK && assigned_by_unicode_8(cp);
}

void append_lowercase(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp));
        return;
    }
    // The one unconditional lower-case mapping to more than one character.
    if (cp == 0x130) {
        // u_tolower returns a single code point and would give a bare i here, losing the dot; the
        // bytes CC 87 are U+0307, the combining dot above.
        out += "i\xCC\x87";
        return;
    }
    domain::utf8::append(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp))));
}

std::string nfd(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    // The instance is shared and belongs to ICU, so it must not be deleted.
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status)) {
        throw domain::AppError::provider(std::string("Unicode NFD data unavailable: ") +
                                         u_errorName(status));
    }
    std::string out;
    // Decomposition can lengthen text: é takes two bytes, its NFD form three. The extra quarter is
    // only headroom, and the string still grows when it is not enough.
    out.reserve(text.size() + text.size() / 4);
    icu::StringByteSink<std::string> sink(&out);
    normalizer->normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())),
                              sink, nullptr, status);
    if (U_FAILURE(status)) {
        throw domain::AppError::provider(std::string("Unicode NFD failed: ") + u_errorName(status));
    }
    return out;
}

void grapheme_bounds(std::string_view text, std::vector<std::size_t>& bounds) {
    bounds.clear();
    bool ascii = true;
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    }
    if (ascii) {
        // ASCII has no extending characters: every character stands alone except CR LF.
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (i > 0 && text[i] == '\n' && text[i - 1] == '\r') {
                continue;
            }
            bounds.push_back(i);
        }
        bounds.push_back(text.size());
        return;
    }

    // A break iterator carries its text and position, so threads cannot share one; keeping it per
    // thread avoids building it for each call.
    thread_local std::unique_ptr<icu::BreakIterator> iterator;
    UErrorCode status = U_ZERO_ERROR;
    if (!iterator) {
        iterator.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status) || !iterator) {
            iterator.reset();
            throw domain::AppError::provider(std::string("grapheme break data unavailable: ") +
                                             u_errorName(status));
        }
    }
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_FAILURE(status)) {
        throw domain::AppError::provider(std::string("grapheme breaking failed: ") +
                                         u_errorName(status));
    }
    // A failure here is not thrown at once: the detaching and closing below must run first, and
    // status is examined after them.
    iterator->setText(utext, status);
    if (U_SUCCESS(status)) {
        // UTF-8 UText indexes are byte offsets.
        for (int32_t pos = iterator->first(); pos != icu::BreakIterator::DONE;
             pos = iterator->next()) {
            bounds.push_back(static_cast<std::size_t>(pos));
        }
    }
    // Detach the text before it goes away.
    UErrorCode reset_status = U_ZERO_ERROR;
    // A fresh status is needed because ICU calls do nothing when handed one that already holds a
    // failure, and the iterator would then keep pointing at the caller's bytes.
    UText* empty = utext_openUTF8(nullptr, "", 0, &reset_status);
    iterator->setText(empty, reset_status);
    utext_close(empty);
    utext_close(utext);
    if (U_FAILURE(status)) {
        throw domain::AppError::provider(std::string("grapheme breaking failed: ") +
                                         u_errorName(status));
    }
}

}  // namespace lorvane::providers::tokenizer
