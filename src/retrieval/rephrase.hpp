#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "retrieval/records.hpp"

// Rephrasings of a question that found nothing, built from its own words.
namespace lorvane::retrieval {

// The question's content words, lower-cased and joined by single spaces; none when no
// word is left or the result is the trimmed question itself.
std::optional<std::string> retry_query(std::string_view question);

// Up to three shorter follow-up queries for the plan's query; with tags in the plan, one
// of them is the query without its #tag words.
std::vector<std::string> suggest_queries(const RetrievalResult& result, std::size_t tag_count);

// Appends the trimmed candidate unless it is empty, the trimmed question, or listed.
void push_unique_suggestion(std::string_view question, std::string candidate,
                            std::vector<std::string>& queries);

}  // namespace lorvane::retrieval
