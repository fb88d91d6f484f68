#pragma once

#include <string>
#include <string_view>

namespace lorvane::storage::segment {

// Cuts a text into words with the dictionary segmenter (accurate mode, no statistical
// guessing of unknown words) and joins them with single spaces. Removing the added spaces
// gives the input back. The dictionary is built into the binary and read in place; calls
// from any thread may run at once. Never fails.
std::string cut_chinese_words(std::string_view text);

}  // namespace lorvane::storage::segment
