#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Text forms shared by the evaluation's files and reports.
namespace lorvane::eval {

// A free-text TSV field: every tab, line feed and carriage return becomes one space, so
// the field cannot shift columns or split its line.
std::string clean_tsv_field(std::string_view text);

// A 32-bit score in its debug form: the shortest digits that read back to the same float,
// ".0" on whole numbers, exponent form ("5e-5", "1.5e16") below 1e-4 or from 1e16 on,
// "NaN", "inf", "-inf".
std::string f32_debug(float value);

// "Some(" + the debug form + ")", or "None".
std::string optional_f32_debug(const std::optional<float>& value);

// A row number with at least three digits after its letter: Q001, ..., Q999, Q1000.
std::string row_id(char letter, std::size_t number);

// The text without a leading UTF-8 byte-order mark.
std::string_view drop_byte_order_mark(std::string_view text);

// The pieces between separators, empty ones kept.
std::vector<std::string_view> split_at(std::string_view text, char separator);

// The pieces between line feeds, each without its trailing carriage returns and line
// feeds.
template <class Visit>
void for_each_line(std::string_view text, Visit visit) {
    std::size_t start = 0;
    for (std::size_t number = 0;; ++number) {
        const std::size_t end = text.find('\n', start);
        std::string_view piece = text.substr(start, end == text.npos ? text.npos : end - start);
        while (!piece.empty() && (piece.back() == '\r' || piece.back() == '\n')) {
            piece.remove_suffix(1);
        }
        visit(number, piece);
        if (end == text.npos) {
            return;
        }
        start = end + 1;
    }
}

}  // namespace lorvane::eval
