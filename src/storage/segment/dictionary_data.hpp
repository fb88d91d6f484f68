#pragma once

#include <string_view>

namespace lorvane::storage::segment {

// The general word dictionary of the segmenter ("word frequency tag" per line), built
// into the binary so that running the program needs no data files.
std::string_view embedded_dictionary();

}  // namespace lorvane::storage::segment
