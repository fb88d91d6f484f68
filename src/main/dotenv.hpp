#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lorvane::main {

// The assignments of a .env file in order. Lines are KEY=VALUE, optionally after
// "export "; blank lines and lines starting with '#' are skipped. A value is taken
// literally in single quotes, with \n, \r, \t, \", \\ and \$ escapes in double quotes
// (both may span lines), or bare up to a " #" comment with its surrounding blanks
// trimmed. Malformed lines are skipped.
std::vector<std::pair<std::string, std::string>> parse_dotenv(std::string_view text);

// The first regular file named ".env" in `start` or one of its parents.
std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start);

// Reads the .env file nearest to the working directory and sets each variable that the
// environment does not hold yet. Every failure is ignored.
void load_dotenv();

}  // namespace lorvane::main
