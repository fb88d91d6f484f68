#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lorvane::api {

// Compact JSON written in the order the caller gives, so records keep their declared key
// order and maps are written with their keys already sorted. Strings escape only the
// quotation mark, the backslash and control characters (\b \t \n \f \r, else \u00xx);
// everything else, "/" and non-ASCII included, goes out as UTF-8, with invalid sequences
// replaced by U+FFFD. Floats take the shortest text that reads back at their own width, a
// whole value keeps ".0", and a value that is not finite is written as null.
class JsonWriter {
  public:
    JsonWriter& begin_object();
    JsonWriter& end_object();
    JsonWriter& begin_array();
    JsonWriter& end_array();
    JsonWriter& key(std::string_view name);

    JsonWriter& string(std::string_view text);
    JsonWriter& integer(std::int64_t value);
    JsonWriter& unsigned_integer(std::uint64_t value);
    JsonWriter& float32(float value);
    JsonWriter& float64(double value);
    JsonWriter& boolean(bool value);
    JsonWriter& null();

    JsonWriter& string_or_null(const std::optional<std::string>& text);
    JsonWriter& string_array(const std::vector<std::string>& texts);

    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }

  private:
    void before_value();
    void write_string(std::string_view text);

    std::string out_;
    std::vector<bool> has_items_;  // one per open object or array
    bool after_key_ = false;
};

}  // namespace lorvane::api
