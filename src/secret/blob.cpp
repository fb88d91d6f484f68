/*
 * Decodes a credential's raw bytes in stages: pick the encoding, convert to UTF-8, strip trailing
 * NULs, reject inner ones, trim, then reject control characters. Both encodings end in one string,
 * so the later checks treat them alike. The order matters, since a terminator has to go before the
 * remaining NULs count as errors.
 */
#include "secret/blob.hpp"

#include "domain/error.hpp"
#include "domain/utf8.hpp"

namespace lorvane::secret {

namespace {

constexpr const char* kOddLength =
    "could not read the API key from the Secret Service: the stored value is not a valid "
    "UTF-16LE string";
constexpr const char* kBadSurrogate =
    "could not read the API key from the Secret Service: the stored value is not valid "
    "UTF-16LE text";
constexpr const char* kInnerNul =
    "could not read the API key from the Secret Service: the stored value contains NUL bytes. "
    "Re-save the key in Settings -> Model, or delete \"lorvane:llm_api_key\" from the Secret "
    "Service and enter it again";
constexpr const char* kControl =
    "could not read the API key from the Secret Service: the stored value contains control "
    "characters (it may have been written as UTF-16 by another tool). Re-save the key in "
    "Settings -> Model, or delete \"lorvane:llm_api_key\" from the Secret Service and enter "
    "it again";

// Goes through unsigned char because plain char may be signed: 0xFF would then widen to a negative
// value and spoil the comparisons and shifts.
unsigned char byte_at(std::string_view bytes, std::size_t i) {
    return static_cast<unsigned char>(bytes[i]);
}

std::string decode_utf16le(std::string_view bytes) {
    if (bytes.size() % 2 != 0) {
        throw domain::AppError::config(kOddLength);
    }
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        const char32_t unit = byte_at(bytes, i) | (char32_t{byte_at(bytes, i + 1)} << 8);
        // The branch below consumes the low half of each valid pair, so a low surrogate met here
        // has no partner.
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
            throw domain::AppError::config(kBadSurrogate);
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 3 >= bytes.size()) {
                throw domain::AppError::config(kBadSurrogate);
            }
            const char32_t low = byte_at(bytes, i + 2) | (char32_t{byte_at(bytes, i + 3)} << 8);
            if (low < 0xDC00 || low > 0xDFFF) {
                throw domain::AppError::config(kBadSurrogate);
            }
            // Bytes 3D D8 00 DE give 0xD83D and 0xDE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            // The extra step of 2 then skips the low half.
            domain::utf8::append(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
            i += 2;
            continue;
        }
        domain::utf8::append(out, unit);
    }
    return out;
}

// Every second byte zero while some other byte is not: UTF-16LE of mostly ASCII text.
bool looks_like_utf16le(std::string_view bytes) {
    if (bytes.size() % 2 != 0) {
        return false;
    }
    bool any_low = false;
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        if (byte_at(bytes, i + 1) != 0) {
            return false;
        }
        any_low = any_low || byte_at(bytes, i) != 0;
    }
    return any_low;
}

bool is_control(char32_t cp) {
    return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
}

}  // namespace

std::string decode_credential_blob(std::string_view blob) {
    if (blob.empty()) {
        return {};
    }
    std::string text;
    if (blob.size() >= 2 && byte_at(blob, 0) == 0xFF && byte_at(blob, 1) == 0xFE) {
        text = decode_utf16le(blob.substr(2));
    } else if (looks_like_utf16le(blob) || !domain::utf8::is_valid(blob)) {
        // ASCII text in UTF-16LE, such as 61 00 62 00, is also valid UTF-8 with NULs in it, so a
        // validity test alone would not lead here.
        text = decode_utf16le(blob);
    } else {
        text = std::string(blob);
    }

    while (!text.empty() && text.back() == '\0') {
        text.pop_back();
    }
    if (text.find('\0') != std::string::npos) {
        throw domain::AppError::config(kInnerNul);
    }
    const std::string_view trimmed = domain::utf8::trim(text);
    // The decode call advances pos, so the loop has no increment of its own. A tab or line break
    // inside the text is rejected; what trim took off the ends is not seen here.
    for (std::size_t pos = 0; pos < trimmed.size();) {
        if (is_control(domain::utf8::decode(trimmed, pos))) {
            throw domain::AppError::config(kControl);
        }
    }
    return std::string(trimmed);
}

}  // namespace lorvane::secret
