/*
 * Turns response bytes into UTF-8 text. The charset named in the content type decides the route:
 * none, UTF-8 or a name iconv does not know goes through the lossy UTF-8 repair, and another name
 * through an iconv descriptor opened for that one call. Both routes put U+FFFD in place of what
 * cannot be decoded, so bad input gives marked text rather than an error.
 */
#include "providers/llm/charset.hpp"

#include <iconv.h>
#include <cerrno>

#include "domain/utf8.hpp"

namespace lorvane::providers::llm {

namespace {

// The charset parameter of a media type, unquoted and lower-cased; empty when absent.
std::string charset_of(std::string_view content_type) {
    std::size_t pos = content_type.find(';');
    while (pos != std::string_view::npos) {
        std::string_view param = content_type.substr(pos + 1);
        const std::size_t next = param.find(';');
        param = domain::utf8::trim(param.substr(0, next));
        // Moved on before the continue below, from an index within the parameter to one in
        // content_type: for "a/b;x=1;charset=gbk" pos goes from 3 to 3 + 1 + 3 = 7, the second
        // semicolon.
        pos = next == std::string_view::npos ? next : pos + 1 + next;
        const std::size_t eq = param.find('=');
        if (eq == std::string_view::npos ||
            domain::utf8::ascii_lower(domain::utf8::trim(param.substr(0, eq))) != "charset") {
            continue;
        }
        std::string_view value = domain::utf8::trim(param.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        return domain::utf8::ascii_lower(value);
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
            // Kept before rc is looked at, since iconv may have written good text ahead of the
            // byte it stopped at.
            out.append(buffer, dst - buffer);
            if (rc != static_cast<std::size_t>(-1)) {
                if (in_left == 0) {
                    break;
                }
                continue;
            }
            // The 4096-byte buffer was full; in and in_left have advanced, so the next round goes
            // on from there with an empty buffer.
            if (errno == E2BIG) {
                continue;
            }
            // An invalid or truncated sequence: replace one byte and go on.
            domain::utf8::append(out, U'\uFFFD');
            ++in;
            --in_left;
            // Puts the descriptor back in its initial state, so the skipped byte does not affect
            // how the next ones are read.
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

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    return domain::utf8::to_valid(bytes);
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

}  // namespace lorvane::providers::llm
