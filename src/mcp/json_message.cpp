#include "mcp/json_message.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace lorvane::mcp {

namespace {

struct TooDeep {};

using Json = nlohmann::json;

// A raw number travels as binary data of its own subtype, which no JSON text can produce.
constexpr std::uint8_t kRawNumber = 0x4E;

bool is_raw_number(const Json& value) {
    return value.is_binary() && value.get_binary().has_subtype() &&
           value.get_binary().subtype() == kRawNumber;
}

// The DOM builder with the depth limit, keeping a float "id" of the top-level object as
// its text: a double would round 123456789012345678901234567890 to 1.2345678901234568e+29.
class MessageBuilder : public nlohmann::detail::json_sax_dom_parser<Json> {
    using Base = nlohmann::detail::json_sax_dom_parser<Json>;

  public:
    explicit MessageBuilder(Json& result) : Base(result, true) {}

    bool start_object(std::size_t elements) {
        enter(true);
        return Base::start_object(elements);
    }
    bool end_object() {
        leave();
        return Base::end_object();
    }
    bool start_array(std::size_t elements) {
        enter(false);
        return Base::start_array(elements);
    }
    bool end_array() {
        leave();
        return Base::end_array();
    }
    bool key(Json::string_t& name) {
        id_next_ = containers_.size() == 1 && containers_.back() && name == "id";
        return Base::key(name);
    }
    bool number_float(Json::number_float_t value, const Json::string_t& text) {
        if (std::exchange(id_next_, false)) {
            Json::binary_t raw(std::vector<std::uint8_t>(text.begin(), text.end()), kRawNumber);
            return Base::binary(raw);
        }
        return Base::number_float(value, text);
    }
    // Every other value ends a pending id.
    bool null() { return value_seen(), Base::null(); }
    bool boolean(bool value) { return value_seen(), Base::boolean(value); }
    bool number_integer(Json::number_integer_t value) {
        return value_seen(), Base::number_integer(value);
    }
    bool number_unsigned(Json::number_unsigned_t value) {
        return value_seen(), Base::number_unsigned(value);
    }
    bool string(Json::string_t& value) { return value_seen(), Base::string(value); }

  private:
    void enter(bool object) {
        // Counted as the parser's callback counts: the containers around this one.
        if (containers_.size() >= kMaxMessageDepth) {
            throw TooDeep{};
        }
        id_next_ = false;
        containers_.push_back(object);
    }
    void leave() { containers_.pop_back(); }
    void value_seen() { id_next_ = false; }

    std::vector<bool> containers_;
    bool id_next_ = false;
};

bool holds_raw_number(const Json& value) {
    if (is_raw_number(value)) {
        return true;
    }
    if (value.is_structured()) {
        for (const Json& item : value) {
            if (holds_raw_number(item)) {
                return true;
            }
        }
    }
    return false;
}

std::string dumped(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Writes what holds a raw number member by member; everything else in one dump.
void write_compact(const Json& value, std::string& out) {
    if (is_raw_number(value)) {
        const Json::binary_t& raw = value.get_binary();
        out.append(raw.begin(), raw.end());
    } else if (!holds_raw_number(value)) {
        out += dumped(value);
    } else if (value.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [name, member] : value.items()) {
            if (!std::exchange(first, false)) {
                out += ',';
            }
            out += dumped(Json(name));
            out += ':';
            write_compact(member, out);
        }
        out += '}';
    } else {
        out += '[';
        bool first = true;
        for (const Json& item : value) {
            if (!std::exchange(first, false)) {
                out += ',';
            }
            write_compact(item, out);
        }
        out += ']';
    }
}

// nlohmann prefixes its messages with "[json.exception.parse_error.101] ".
std::string parser_description(const nlohmann::json::exception& e) {
    std::string_view text = e.what();
    if (text.starts_with('[')) {
        if (const std::size_t end = text.find("] "); end != std::string_view::npos) {
            text.remove_prefix(end + 2);
        }
    }
    return std::string(text);
}

// Where a NUL byte stands, as the parser counts lines and columns.
std::string nul_description(std::string_view text, std::size_t nul) {
    const std::string_view before = text.substr(0, nul);
    const std::size_t line_start = before.rfind('\n');
    const std::size_t column = line_start == std::string_view::npos ? nul + 1 : nul - line_start;
    return fmt::format("parse error at line {}, column {}: invalid character U+0000 (NUL)",
                       std::count(before.begin(), before.end(), '\n') + 1, column);
}

}  // namespace

ParsedMessage parse_message(std::string_view text) {
    // The parser takes a NUL byte for the end of its input and would accept a value
    // followed by one and anything at all. JSON allows no NUL, not even inside a string: an
    // error before it is still the first one, otherwise the NUL is.
    const std::size_t nul = text.find('\0');
    try {
        Json value;
        MessageBuilder builder(value);
        Json::sax_parse(text, &builder);
        if (nul != std::string_view::npos) {
            return {std::nullopt, nul_description(text, nul)};
        }
        return {std::move(value), {}};
    } catch (const nlohmann::json::parse_error& e) {
        // The error's byte counts from one, so an error at the NUL itself has byte nul + 1.
        if (nul != std::string_view::npos && e.byte > nul) {
            return {std::nullopt, nul_description(text, nul)};
        }
        return {std::nullopt, parser_description(e)};
    } catch (const nlohmann::json::exception& e) {
        return {std::nullopt, parser_description(e)};
    } catch (const TooDeep&) {
        return {std::nullopt, fmt::format("nesting deeper than {} levels", kMaxMessageDepth)};
    }
}

std::string to_compact_json(const nlohmann::json& value) {
    std::string out;
    write_compact(value, out);
    return out;
}

}  // namespace lorvane::mcp
