#include "report/envelope.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>

#include "domain/error.hpp"
#include "domain/utf8.hpp"
#include "report/json_text.hpp"

namespace lorvane::report {

namespace {

// Drops trailing separators and "." components, as a path's components see them; a lone
// root and a leading "." stay.
std::string_view trim_right(std::string_view path) {
    while (true) {
        if (path.size() > 1 && path.back() == '/') {
            path.remove_suffix(1);
        } else if (path.size() >= 2 && path.ends_with("/.")) {
            path.remove_suffix(1);
        } else {
            return path;
        }
    }
}

}  // namespace

CliEnvelope make_envelope(std::string_view kind) {
    CliEnvelope envelope = nlohmann::json::object();
    envelope["schema"] = kEnvelopeSchema;
    envelope["kind"] = kind;
    return envelope;
}

nlohmann::json json_f32(float value) {
    return json_f64(static_cast<double>(value));
}

nlohmann::json json_f64(double value) {
    if (!std::isfinite(value)) {
        return nullptr;
    }
    return value;
}

nlohmann::json json_f32(const std::optional<float>& value) {
    return value ? json_f32(*value) : nlohmann::json(nullptr);
}

nlohmann::json json_text(const std::optional<std::string>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

std::string normalize_slashes(std::string_view path) {
    std::string out(path);
    for (char& c : out) {
        if (c == '\\') {
            c = '/';
        }
    }
    return out;
}

std::uint64_t json_chars(std::string_view text) {
    return domain::utf8::length(text);
}

nlohmann::json similarity_json(const std::optional<float>& distance) {
    if (!distance) {
        return nullptr;
    }
    float s = 1.0f - *distance;
    if (s < 0.0f) {
        s = 0.0f;
    }
    if (s > 1.0f) {
        s = 1.0f;
    }
    return json_f32(s);
}

std::optional<std::string> data_dir_of(const std::filesystem::path& sqlite_path) {
    const std::string& text = sqlite_path.native();
    const std::string_view path = trim_right(text);
    if (path.empty() || path == "/") {
        return std::nullopt;
    }
    const std::size_t slash = path.rfind('/');
    const std::string_view parent = slash == std::string_view::npos
                                        ? std::string_view()
                                        : trim_right(path.substr(0, slash + 1));
    // Path bytes that are not UTF-8 become U+FFFD, so the document stays valid JSON.
    return normalize_slashes(domain::utf8::to_valid(parent));
}

void print_envelope(std::ostream& out, const CliEnvelope& envelope) {
    const std::string text = to_pretty_json(envelope) + '\n';
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    finish_output(out);
}

void finish_output(std::ostream& out) {
    // A failed write leaves the stream failed, so this check covers every write before it.
    // The stream keeps no error number: only a failure of this very flush names its cause.
    errno = 0;
    out.flush();
    if (!out) {
        throw domain::AppError::io("stdout", std::strerror(errno != 0 ? errno : EIO));
    }
}

}  // namespace lorvane::report
