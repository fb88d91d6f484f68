#include "config_store/user_settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <optional>
#include <set>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "domain/error.hpp"
#include "domain/utf8.hpp"
#include "runtime/unique_fd.hpp"

namespace lorvane::config_store {

namespace fs = std::filesystem;

namespace {

using Member =
    std::variant<std::string UserSettings::*, bool UserSettings::*, std::uint16_t UserSettings::*,
                 std::uint64_t UserSettings::*, float UserSettings::*>;

struct Field {
    std::string_view key;
    Member member;
};

constexpr Field kFields[] = {
    {"vault_path", &UserSettings::vault_path},
    {"llm_base_url", &UserSettings::llm_base_url},
    {"llm_model", &UserSettings::llm_model},
    {"llm_api_style", &UserSettings::llm_api_style},
    {"llm_temperature", &UserSettings::llm_temperature},
    {"llm_fast_model", &UserSettings::llm_fast_model},
    {"prefer_opinion", &UserSettings::prefer_opinion},
    {"time_decay_enabled", &UserSettings::time_decay_enabled},
    {"local_api_enabled", &UserSettings::local_api_enabled},
    {"local_api_port", &UserSettings::local_api_port},
    {"onboarding_done", &UserSettings::onboarding_done},
    {"auto_ingest", &UserSettings::auto_ingest},
    {"auto_handle_inbox", &UserSettings::auto_handle_inbox},
    {"global_shortcut", &UserSettings::global_shortcut},
    {"evidence_vector_strong_max", &UserSettings::evidence_vector_strong_max},
    {"evidence_vector_weak_max", &UserSettings::evidence_vector_weak_max},
    {"evidence_bm25_strong_min", &UserSettings::evidence_bm25_strong_min},
    {"evidence_bm25_weak_min", &UserSettings::evidence_bm25_weak_min},
    {"data_dir_override", &UserSettings::data_dir_override},
    {"embedding_model", &UserSettings::embedding_model},
    {"embedding_dim", &UserSettings::embedding_dim},
};

const char* expected_name(const Member& member) {
    struct Visitor {
        const char* operator()(std::string UserSettings::*) const { return "a string"; }
        const char* operator()(bool UserSettings::*) const { return "a boolean"; }
        const char* operator()(std::uint16_t UserSettings::*) const { return "u16"; }
        const char* operator()(std::uint64_t UserSettings::*) const { return "u64"; }
        const char* operator()(float UserSettings::*) const { return "f32"; }
    };
    return std::visit(Visitor{}, member);
}

// A byte iterator that remembers how far the reader has read, so that events, which
// carry no position, can still be placed at a line and column.
class TrackedIterator {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    TrackedIterator() = default;
    TrackedIterator(const char* at, const char** furthest) : at_(at), furthest_(furthest) {}

    reference operator*() const { return *at_; }
    TrackedIterator& operator++() {
        ++at_;
        if (at_ > *furthest_) {
            *furthest_ = at_;
        }
        return *this;
    }
    TrackedIterator operator++(int) {
        TrackedIterator before = *this;
        ++*this;
        return before;
    }
    bool operator==(const TrackedIterator& other) const { return at_ == other.at_; }

  private:
    const char* at_ = nullptr;
    const char** furthest_ = nullptr;
};

using Json = nlohmann::json;

// Sees every key of the top-level object, so duplicates are caught, and assigns known
// keys by their declared types; values below unknown keys are skipped.
// `message` placed at the byte `offset` of `text` as line and column.
std::string placed(std::string_view message, std::string_view text, std::size_t offset) {
    const std::string_view before = text.substr(0, offset);
    const std::size_t newline = before.rfind('\n');
    const std::size_t line_start = newline == before.npos ? 0 : newline + 1;
    const auto line = 1 + std::count(before.begin(), before.end(), '\n');
    const std::size_t column = domain::utf8::length(before.substr(line_start)) + 1;
    return fmt::format("{} at line {} column {}", message, line, column);
}

class SettingsReader : public nlohmann::json_sax<Json> {
  public:
    SettingsReader(std::string_view text, const char** furthest)
        : text_(text), furthest_(furthest) {}

    UserSettings settings;
    std::optional<std::string> error;

    bool null() override {
        return value("null", last_read(), [](const Member&) { return false; });
    }

    bool boolean(bool v) override {
        return value(fmt::format("boolean `{}`", v), last_read(),
                     [&](const Member& m) { return set<bool>(m, v); });
    }

    // Only negative integers arrive here.
    bool number_integer(number_integer_t v) override {
        return value(fmt::format("integer `{}`", v), number_end(), [&](const Member& m) {
            if (set<float>(m, static_cast<float>(v))) {
                return true;
            }
            // Below zero is out of range for the unsigned fields; for the others it is
            // simply the wrong type.
            if (std::holds_alternative<std::uint16_t UserSettings::*>(m) ||
                std::holds_alternative<std::uint64_t UserSettings::*>(m)) {
                return out_of_range(fmt::format("integer `{}`", v), m);
            }
            return false;
        });
    }

    bool number_unsigned(number_unsigned_t v) override {
        return value(fmt::format("integer `{}`", v), number_end(), [&](const Member& m) {
            if (std::holds_alternative<std::uint16_t UserSettings::*>(m) && v > 0xFFFF) {
                return out_of_range(fmt::format("integer `{}`", v), m);
            }
            return set<std::uint64_t>(m, v) ||
                   set<std::uint16_t>(m, static_cast<std::uint16_t>(v)) ||
                   set<float>(m, static_cast<float>(v));
        });
    }

    bool number_float(number_float_t v, const string_t& token) override {
        return value(fmt::format("floating point `{}`", token), number_end(),
                     [&](const Member& m) { return set<float>(m, static_cast<float>(v)); });
    }

    bool string(string_t& v) override {
        return value(fmt::format("string \"{}\"", v), last_read(),
                     [&](const Member& m) { return set<std::string>(m, v); });
    }

    bool binary(binary_t&) override { return true; }

    bool start_object(std::size_t) override {
        if (depth_ == 0) {
            depth_ = 1;
            return true;
        }
        return nested("map");
    }
    bool start_array(std::size_t) override { return nested("sequence"); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& key) override {
        if (depth_ != 1) {
            return true;
        }
        pending_.reset();
        for (const Field& field : kFields) {
            if (field.key == key) {
                pending_ = field.member;
            }
        }
        // Unknown keys are ignored altogether, repeated or not.
        if (pending_ && !seen_.insert(key).second) {
            return fail(fmt::format("duplicate field `{}`", key), last_read());
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& ex) override {
        // The reader's own text, without its "[json.exception...] " tag.
        std::string_view message = ex.what();
        if (auto tag_end = message.find("] ");
            message.starts_with("[") && tag_end != message.npos) {
            message.remove_prefix(tag_end + 2);
        }
        error = std::string(message);
        return false;
    }

  private:
    template <class T, class V>
    bool set(const Member& member, V&& v) {
        if (auto* field = std::get_if<T UserSettings::*>(&member)) {
            settings.** field = std::forward<V>(v);
            return true;
        }
        return false;
    }

    bool out_of_range(const std::string& shown, const Member& member) {
        problem_ = fmt::format("invalid value: {}, expected {}", shown, expected_name(member));
        return false;
    }

    // A value at `at`. At the top level it belongs to the key before it; `assign` stores
    // it into a known field, or refuses it for a wrong type (or sets `problem_`).
    template <class Assign>
    bool value(const std::string& shown, const char* at, Assign assign) {
        if (depth_ == 0) {
            return fail(fmt::format("invalid type: {}, expected struct UserSettings", shown), at);
        }
        if (depth_ != 1 || !pending_) {
            return true;
        }
        const Member member = *std::exchange(pending_, std::nullopt);
        problem_.clear();
        if (assign(member)) {
            return true;
        }
        if (problem_.empty()) {
            problem_ = fmt::format("invalid type: {}, expected {}", shown, expected_name(member));
        }
        return fail(problem_, at);
    }

    // An object or array: refused for a known field, skipped below an unknown key.
    bool nested(const char* shown) {
        if (depth_ == 0 || (depth_ == 1 && pending_)) {
            return value(shown, last_read(), [](const Member&) { return false; });
        }
        ++depth_;
        return true;
    }

    bool close() {
        --depth_;
        return true;
    }

    const char* last_read() const {
        return *furthest_ == text_.data() ? text_.data() : *furthest_ - 1;
    }

    // The reader looks one byte past a number before it reports it, unless the number
    // ends the input.
    const char* number_end() const {
        const char* end = text_.data() + text_.size();
        const bool at_end = *furthest_ == end && end[-1] >= '0' && end[-1] <= '9';
        return at_end ? end - 1 : *furthest_ - 2;
    }

    // Records `message` placed at the byte `at` as line and column.
    bool fail(const std::string& message, const char* at) {
        error = placed(message, text_, static_cast<std::size_t>(at - text_.data()));
        return false;
    }

    std::string_view text_;
    const char** furthest_;
    int depth_ = 0;
    std::optional<Member> pending_;
    std::string problem_;
    std::set<std::string> seen_;
};

// The whole file, or none when it does not exist. Only a regular file is read: a FIFO or
// a device in its place would block every command. Opening without blocking lets it be
// looked at and refused.
std::optional<std::string> read_if_exists(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        throw domain::AppError::io_errno(path);
    }
    const runtime::UniqueFd closer(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        throw domain::AppError::io_errno(path);
    }
    if (!S_ISREG(st.st_mode)) {
        throw domain::AppError::io(
            path, S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file");
    }
    std::string content;
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw domain::AppError::io_errno(path);
        }
        if (got == 0) {
            return content;
        }
        content.append(buffer, static_cast<std::size_t>(got));
    }
}

}  // namespace

UserSettings parse_user_settings(std::string_view json, const fs::path& file) {
    if (json.starts_with("\xEF\xBB\xBF")) {
        json.remove_prefix(3);
    }
    const auto refuse = [&](std::string_view reason) {
        return domain::AppError::config(fmt::format(
            "could not parse {}: {} (delete or rename this file, then run the desktop app once "
            "to complete setup)",
            file.string(), reason));
    };
    // The reader takes a NUL byte for the end of its input, which would let anything after
    // one through; JSON allows none, not even inside a string.
    if (const std::size_t nul = json.find('\0'); nul != json.npos) {
        throw refuse(placed("a NUL byte is not valid JSON", json, nul));
    }
    const char* furthest = json.data();
    SettingsReader reader(json, &furthest);
    Json::sax_parse(TrackedIterator(json.data(), &furthest),
                    TrackedIterator(json.data() + json.size(), &furthest), &reader);
    if (reader.error) {
        throw refuse(*reader.error);
    }
    return reader.settings;
}

UserSettings load_user_settings(const AppDirs& dirs) {
    std::optional<std::string> content = read_if_exists(dirs.config_file);
    if (!content) {
        return UserSettings{};
    }
    return parse_user_settings(*content, dirs.config_file);
}

}  // namespace lorvane::config_store
