#include "mcp/settings_file.hpp"

#include <array>
#include <bitset>
#include <cstdint>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace lorvane::mcp {

namespace {

using Member = std::variant<bool McpSettings::*, std::string McpSettings::*,
                            std::uint64_t McpSettings::*, std::vector<std::string> McpSettings::*>;

struct Field {
    std::string_view key;
    Member member;
};

// In declaration order: the array form fills them by position.
constexpr std::array<Field, 11> kFields{{
    {"allow_write", &McpSettings::allow_write},
    {"write_dir", &McpSettings::write_dir},
    {"ingest_after_write", &McpSettings::ingest_after_write},
    {"max_write_bytes", &McpSettings::max_write_bytes},
    {"write_allow_paths", &McpSettings::write_allow_paths},
    {"ask_timeout_secs", &McpSettings::ask_timeout_secs},
    {"daily_token_budget", &McpSettings::daily_token_budget},
    {"weekly_token_budget", &McpSettings::weekly_token_budget},
    {"read_only", &McpSettings::read_only},
    {"allow_maintenance", &McpSettings::allow_maintenance},
    {"http", &McpSettings::http},
}};

using Json = nlohmann::json;

// Sees every event of the document, so a repeated key is caught, and stores each value
// of a known key only when its JSON type is the field's own.
class SettingsReader : public nlohmann::json_sax<Json> {
  public:
    McpSettings settings;
    bool failed = false;

    bool null() override {
        return scalar([](const Member&) { return false; });
    }
    bool boolean(bool v) override {
        return scalar([&](const Member& m) { return store<bool>(m, v); });
    }
    // Only negative integers arrive here: out of range for every number field.
    bool number_integer(number_integer_t) override {
        return scalar([](const Member&) { return false; });
    }
    bool number_unsigned(number_unsigned_t v) override {
        return scalar([&](const Member& m) { return store<std::uint64_t>(m, v); });
    }
    // 120.0 and 1e3 are not integers.
    bool number_float(number_float_t, const string_t&) override {
        return scalar([](const Member&) { return false; });
    }
    bool string(string_t& v) override {
        if (!frames_.empty() && frames_.back().role == Role::List) {
            list_->push_back(v);
            return true;
        }
        return scalar([&](const Member& m) { return store<std::string>(m, v); });
    }
    bool binary(binary_t&) override { return fail(); }

    bool start_object(std::size_t) override {
        if (frames_.empty()) {
            frames_.push_back({Role::Object});
            return true;
        }
        return open_nested(Role::Skip, [](const Member&) { return false; });
    }
    bool start_array(std::size_t) override {
        if (frames_.empty()) {
            frames_.push_back({Role::Array});
            return true;
        }
        return open_nested(Role::List, [&](const Member& m) {
            auto* field = std::get_if<std::vector<std::string> McpSettings::*>(&m);
            if (field == nullptr) {
                return false;
            }
            list_ = &(settings.**field);
            return true;
        });
    }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& key) override {
        if (frames_.size() != 1) {
            return true;
        }
        pending_.reset();
        for (std::size_t i = 0; i < kFields.size(); ++i) {
            if (kFields[i].key == key) {
                if (seen_.test(i)) {
                    return fail();
                }
                seen_.set(i);
                pending_ = i;
            }
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return fail();
    }

  private:
    enum class Role { Object, Array, List, Skip };
    struct Frame {
        Role role;
        std::size_t position = 0;  // the next field of the array form
    };

    template <class T, class V>
    bool store(const Member& member, V&& v) {
        if (auto* field = std::get_if<T McpSettings::*>(&member)) {
            settings.** field = std::forward<V>(v);
            return true;
        }
        return false;
    }

    // The field the value in hand belongs to; none when it is skipped. Fails the read
    // when the value stands where nothing may (the top level, a list of texts, past the
    // last field of the array form).
    std::optional<std::optional<Member>> target() {
        if (frames_.empty()) {
            return std::nullopt;
        }
        Frame& frame = frames_.back();
        switch (frame.role) {
            case Role::Object:
                if (const auto index = std::exchange(pending_, std::nullopt)) {
                    return std::optional<Member>(kFields[*index].member);
                }
                return std::optional<Member>();
            case Role::Array:
                if (frame.position >= kFields.size()) {
                    return std::nullopt;
                }
                return std::optional<Member>(kFields[frame.position++].member);
            case Role::List:
                return std::nullopt;
            case Role::Skip:
                return std::optional<Member>();
        }
        return std::nullopt;
    }

    template <class Assign>
    bool scalar(Assign assign) {
        const auto slot = target();
        if (!slot) {
            return fail();
        }
        return !*slot || assign(**slot) || fail();
    }

    template <class Accept>
    bool open_nested(Role role, Accept accept) {
        const auto slot = target();
        if (!slot) {
            return fail();
        }
        if (!*slot) {
            frames_.push_back({Role::Skip});
            return true;
        }
        if (!accept(**slot)) {
            return fail();
        }
        frames_.push_back({role});
        return true;
    }

    bool close() {
        frames_.pop_back();
        return true;
    }

    bool fail() {
        failed = true;
        return false;
    }

    std::vector<Frame> frames_;
    std::optional<std::size_t> pending_;
    std::bitset<kFields.size()> seen_;
    std::vector<std::string>* list_ = nullptr;
};

}  // namespace

std::optional<McpSettings> read_mcp_settings(std::string_view text) {
    // The parser takes a NUL byte for the end of its input, which would let anything after
    // one through; JSON allows none, not even inside a string.
    if (text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    SettingsReader reader;
    const bool parsed = Json::sax_parse(text, &reader);
    if (!parsed || reader.failed) {
        return std::nullopt;
    }
    return reader.settings;
}

}  // namespace lorvane::mcp
