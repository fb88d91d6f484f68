#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "retrieval/records.hpp"

// The second-hop queries of a question with weak evidence, and the merge of their hits.
namespace lorvane::retrieval {

// The trimmed pieces of at least 4 characters between the separators of a compound
// question (以及, " vs ", 对比, punctuation...), in order, without repeats.
std::vector<std::string> split_compound_question(std::string_view text);

// The question without its filler words and punctuation; none when fewer than 2
// characters are left or nothing was removed.
std::optional<std::string> strip_question_words(std::string_view text);

// Up to `max` distinct queries: the question's pieces, its core, then the first hit's
// section or title followed by the core.
std::vector<std::string> build_two_hop_queries(std::string_view question,
                                               const RetrievalResult& first, std::size_t max);

// Every chunk of `a` then the new chunks of `b`, in order of first appearance; a chunk
// found twice keeps its first place and takes the better of each recall signal and score.
std::vector<RetrievalHit> merge_hits(std::vector<RetrievalHit> a, std::vector<RetrievalHit> b);

}  // namespace lorvane::retrieval
