/*
 * Finds flags and words in the argument vector by linear search and converts their values.
 * flag_position carries has_flag and arg_value; arg_usize sends the text from arg_value through
 * parse_opt_usize to parse_unsigned_arg. A malformed number gives the same empty result as an
 * absent flag, so a caller that needs to tell them apart has to look at the text itself.
 */
#include "main/args.hpp"

#include <limits>

#include "domain/utf8.hpp"

namespace lorvane::main {

std::optional<std::uint64_t> parse_unsigned_arg(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    // Tested after the '+' is removed, so a lone "+" is refused as well; "++5" fails in the loop,
    // where the second '+' is no digit.
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Checked before the multiplication, which would otherwise wrap. After 1844674407370955161
        // the digit 5 still fits and gives the 64-bit maximum, while for 6 the bound drops to
        // 1844674407370955160 and the text is refused.
        if (value > (kMax - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

std::optional<std::size_t> flag_position(Args args, std::string_view flag) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == flag) {
            return i;
        }
    }
    return std::nullopt;
}

std::optional<std::string> word_at(Args args, std::size_t index) {
    if (index >= args.size()) {
        return std::nullopt;
    }
    return args[index];
}

std::optional<std::string> arg_value(Args args, std::string_view flag) {
    const auto at = flag_position(args, flag);
    return at ? word_at(args, *at + 1) : std::nullopt;
}

std::vector<std::string> arg_values_csv(Args args, std::string_view flag) {
    std::vector<std::string> out;
    // Stopping one short of the end keeps args[i + 1] valid; a flag in last place has no value and
    // adds nothing.
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] != flag) {
            continue;
        }
        const std::string_view value = args[i + 1];
        // For "a, ,b" the pieces are "a", "" and "b" after trimming, and the result holds "a" and
        // "b".
        for (std::size_t start = 0; start <= value.size();) {
            std::size_t comma = value.find(',', start);
            if (comma == value.npos) {
                comma = value.size();
            }
            const std::string_view piece = domain::utf8::trim(value.substr(start, comma - start));
            if (!piece.empty()) {
                out.emplace_back(piece);
            }
            start = comma + 1;
        }
    }
    return out;
}

std::optional<std::uint64_t> arg_usize(Args args, std::string_view flag) {
    return parse_opt_usize(arg_value(args, flag));
}

bool has_flag(Args args, std::string_view flag) {
    return flag_position(args, flag).has_value();
}

bool has_json_flag(Args args) {
    return has_flag(args, "--json");
}

std::optional<std::uint64_t> parse_opt_usize(const std::optional<std::string>& word) {
    return word ? parse_unsigned_arg(*word) : std::nullopt;
}

domain::RetrievalView arg_view(Args args) {
    const auto text = arg_value(args, "--view");
    return text ? domain::parse_view(*text).value_or(domain::RetrievalView::All)
                : domain::RetrievalView::All;
}

}  // namespace lorvane::main
