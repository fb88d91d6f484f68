#pragma once

#include <string_view>
#include <vector>

// Word helpers shared by name matching and query rephrasing.
namespace lorvane::retrieval {

// The pieces of a text between runs of Unicode white space.
std::vector<std::string_view> split_white_space(std::string_view text);

// Removes from both ends every character that is neither a letter, a number, '_' nor '-'.
std::string_view trim_to_word(std::string_view piece);

}  // namespace lorvane::retrieval
