#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/enums.hpp"

// Readers of the command line. Each looks at the whole argument vector (the program path
// at position 0 included) and consumes nothing, so a flag may stand anywhere and be read
// twice.
namespace lorvane::main {

using Args = std::span<const std::string>;

// The unsigned rule: a non-empty run of ASCII digits after at most one leading '+',
// fitting 64 bits; no trimming, no sign, no other character.
std::optional<std::uint64_t> parse_unsigned_arg(std::string_view text);

// The argument right after the first one equal to `flag`, taken unchanged (even when it
// looks like a flag); none when the flag is absent or last.
std::optional<std::string> arg_value(Args args, std::string_view flag);

// The values of every occurrence of `flag`, split at ',' and trimmed, empty pieces
// dropped, in command-line order. Scanning goes on with each value, so a value equal to
// the flag is itself an occurrence.
std::vector<std::string> arg_values_csv(Args args, std::string_view flag);

// The value of the first occurrence of `flag` by the unsigned rule; none when absent,
// without a value, or not a number.
std::optional<std::uint64_t> arg_usize(Args args, std::string_view flag);

bool has_flag(Args args, std::string_view flag);
bool has_json_flag(Args args);

// The index of the first argument equal to `flag`.
std::optional<std::size_t> flag_position(Args args, std::string_view flag);

// The unsigned rule applied to an optional positional word.
std::optional<std::uint64_t> parse_opt_usize(const std::optional<std::string>& word);

// The argument at `index`, or none.
std::optional<std::string> word_at(Args args, std::size_t index);

// `--view`: a text that names no view, or none, means all.
domain::RetrievalView arg_view(Args args);

}  // namespace lorvane::main
