#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "retrieval/records.hpp"

// The source markers of an answer checked against the sources really sent. A marker is
// "[", optional white space, "s" or "S" and ASCII digits, optional white space, "]"; its
// id is the trimmed text upper-cased ("[ s01 ]" is S01) and names a source only when it
// equals that source's id exactly.
namespace lorvane::prompt {

struct Citation {
    std::string source_id;   // "S2"
    std::string chunk_id;    // of the first source with that id
    std::size_t number = 0;  // from 1, by first appearance in the answer

    bool operator==(const Citation&) const = default;
};

struct CitationCheck {
    std::string answer;                          // markers renumbered or dropped, trimmed
    std::vector<Citation> citations;             // in order of first appearance
    std::vector<std::string> invalid_citations;  // sorted by bytes, no duplicates
    std::vector<std::string> uncited_sources;    // in source order
};

// Known markers become "[1]", "[2]", ...; unknown ones are dropped together with one space
// before them unless a letter or digit follows. Never fails; linear in the answer.
CitationCheck validate_citations(std::string_view answer,
                                 std::span<const retrieval::ContextSource> sources);

}  // namespace lorvane::prompt
