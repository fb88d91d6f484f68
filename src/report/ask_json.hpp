#pragma once

#include <cstdint>
#include <span>

#include <nlohmann/json.hpp>

#include "prompt/citation.hpp"
#include "report/envelope.hpp"
#include "retrieval/records.hpp"
#include "services/chat_service.hpp"

namespace lorvane::report {

// {"chunk_id", "n", "source_id"}.
nlohmann::json citation_json(const prompt::Citation& citation);

// One object per source, in order, each with its 1-based "index" and the number of the
// first citation of its id ("n", null when uncited).
nlohmann::json answer_source_json(std::span<const retrieval::ContextSource> sources,
                                  std::span<const prompt::Citation> citations);

// The "ask" document; `total_ms` is the command's own measure.
CliEnvelope ask_json(const services::AnswerResult& result, std::uint64_t total_ms);

}  // namespace lorvane::report
