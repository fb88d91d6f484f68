#include "providers/llm/charset.hpp"

#include <iconv.h>
#include <cerrno>

#include "domain/utf8.hpp"

namespace lorvane::llm {

namespace {

// The charset parameter of a media type, unquoted and lower-cased; empty when absent.
std::string charset_of(std::string_view content_type) {
    std::size_t pos = content_type.find(';');
    while (pos != std::string_view::npos) {
        std::string_view param = content_type.substr(pos + 1);
        const std::size_t next = param.find(';');
        param = utf8::trim(param.substr(0, next));
        pos = next == std::string_view::npos ? next : pos + 1 + next;
        const std::size_t eq = param.find('=');
        if (eq == std::string_view::npos ||
            utf8::ascii_lower(utf8::trim(param.substr(0, eq))) != "charset") {
            continue;
        }
        std::string_view value = utf8::trim(param.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        return utf8::ascii_lower(value);
    }
    return {};
}

class Iconv {
  public:
    explicit Iconv(const std::string& from) : cd_(iconv_open("UTF-8", from.c_str())) {}
    ~Iconv() {
        if (valid()) {
            iconv_close(cd_);
        }
    }
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;

    bool valid() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

    std::string convert(std::string_view bytes) {
        std::string out;
        char buffer[4096];
        char* in = const_cast<char*>(bytes.data());
        std::size_t in_left = bytes.size();
        while (true) {
            char* dst = buffer;
            std::size_t dst_left = sizeof buffer;
            const std::size_t rc = iconv(cd_, in_left ? &in : nullptr, &in_left, &dst, &dst_left);
            out.append(buffer, dst - buffer);
            if (rc != static_cast<std::size_t>(-1)) {
                if (in_left == 0) {
                    break;
                }
                continue;
            }
            if (errno == E2BIG) {
                continue;
            }
            // An invalid or truncated sequence: replace one byte and go on.
            utf8::append(out, U'\uFFFD');
            ++in;
            --in_left;
            iconv(cd_, nullptr, nullptr, nullptr, nullptr);
            if (in_left == 0) {
                break;
            }
        }
        return out;
    }

  private:
    iconv_t cd_;
};

// The bytes a sequence led by `lead` takes, and the range its second byte must lie in
// (which excludes overlong forms, surrogates and values past U+10FFFF); 0 for a byte that
// cannot lead.
struct Lead {
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
};

Lead lead_of(unsigned char byte) {
    if (byte < 0x80) {
        return {1};
    }
    if (byte >= 0xC2 && byte <= 0xDF) {
        return {2};
    }
    if (byte >= 0xE0 && byte <= 0xEF) {
        return {3, static_cast<unsigned char>(byte == 0xE0 ? 0xA0 : 0x80),
                static_cast<unsigned char>(byte == 0xED ? 0x9F : 0xBF)};
    }
    if (byte >= 0xF0 && byte <= 0xF4) {
        return {4, static_cast<unsigned char>(byte == 0xF0 ? 0x90 : 0x80),
                static_cast<unsigned char>(byte == 0xF4 ? 0x8F : 0xBF)};
    }
    return {};
}

// How many leading bytes of `text` a sequence could use before it turns out invalid
// (at least 1), given that it is not a whole valid sequence.
std::size_t ill_formed_length(std::string_view text) {
    const Lead lead = lead_of(static_cast<unsigned char>(text[0]));
    std::size_t n = 1;
    while (n < lead.length && n < text.size()) {
        const auto byte = static_cast<unsigned char>(text[n]);
        const bool fits = n == 1 ? byte >= lead.low && byte <= lead.high : (byte & 0xC0) == 0x80;
        if (!fits) {
            break;
        }
        ++n;
    }
    return n;
}

// The length of the valid sequence that starts `text`, or 0.
std::size_t well_formed_length(std::string_view text) {
    const Lead lead = lead_of(static_cast<unsigned char>(text[0]));
    if (lead.length == 0 || lead.length > text.size()) {
        return 0;
    }
    return lead.length == 1 || ill_formed_length(text) == lead.length ? lead.length : 0;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    if (utf8::is_valid(bytes)) {
        return std::string(bytes);
    }
    std::string out;
    out.reserve(bytes.size() + 8);
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const std::size_t n = well_formed_length(bytes.substr(pos));
        if (n > 0) {
            out.append(bytes.substr(pos, n));
            pos += n;
        } else {
            // One replacement for the longest start of a sequence that could still have
            // been valid, as the lossy decoders of the endpoints' own languages do.
            pos += ill_formed_length(bytes.substr(pos));
            utf8::append(out, U'\uFFFD');
        }
    }
    return out;
}

std::string decode_body(std::string_view bytes, std::string_view content_type) {
    const std::string charset = charset_of(content_type);
    if (charset.empty() || charset == "utf-8" || charset == "utf8") {
        return utf8_lossy(bytes);
    }
    Iconv converter(charset);
    if (!converter.valid()) {
        return utf8_lossy(bytes);
    }
    return converter.convert(bytes);
}

}  // namespace lorvane::llm
