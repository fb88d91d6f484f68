#pragma once

#include <string>
#include <string_view>

namespace lorvane::storage::segment {

// Lays out a word dictionary as the blob that PrefixDictionary reads in place. `text` holds
// one "word frequency [tag]" entry per line; a word listed twice keeps its last frequency
// while both count towards the total, a word of frequency 0 is no word, and malformed lines
// are skipped. Throws std::invalid_argument when the words need more distinct frequencies
// than the layout can name.
std::string build_prefix_dictionary(std::string_view text);

}  // namespace lorvane::storage::segment
