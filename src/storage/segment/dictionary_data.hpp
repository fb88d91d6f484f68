#pragma once

#include <string_view>

namespace lorvane::storage::segment {

// The segmenter's general word dictionary, laid out as a prefix dictionary at build time
// and built into the binary, so that running the program needs no data files and no parse.
std::string_view embedded_dictionary();

}  // namespace lorvane::storage::segment
