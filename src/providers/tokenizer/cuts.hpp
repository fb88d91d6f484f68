#pragma once

namespace lorvane::providers::tokenizer {

// Places where a long input may be cut into windows that tokenize one after another to the
// words of the whole input, so that reading can stop once the model has all it keeps.
// A normaliser keeps a cut when the two sides normalised apart join to the whole
// normalised, the right side starting with a space; a pre-tokenizer keeps it when it then
// splits the joined text into the words of the two sides.
using Cuts = unsigned;
inline constexpr Cuts kNoCuts = 0;
// Before an ASCII space that follows a visible ASCII character; the left side does not
// end in white space once normalised.
inline constexpr Cuts kSpaceCut = 1;
// Between two CJK ideographs, once a normaliser has set them apart with spaces.
inline constexpr Cuts kIdeographCut = 2;
// Between two CJK ideographs in the raw text, before any normaliser has set them apart.
inline constexpr Cuts kRawIdeographCut = 4;

}  // namespace lorvane::providers::tokenizer
