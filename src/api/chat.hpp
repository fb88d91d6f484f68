#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/errors.hpp"
#include "api/records.hpp"
#include "api/state.hpp"
#include "retrieval/records.hpp"
#include "runtime/http_message.hpp"
#include "services/chat_service.hpp"

namespace lorvane::api {

// POST /v1/chat/completions: answers the last user message through the answer step with
// the request's retrieval options and, with a session id, stores the turn.
ApiReply handle_chat_completions(const ApiState& state, const runtime::HttpHeaders& headers,
                                 const ChatCompletionsRequest& request);

// "final_k must be within 1..={bound}".
std::string final_k_range_error(std::uint64_t upper_bound);

// One source of an answer; `citation_number` stays none.
CitedSource cited_source(const retrieval::ContextSource& source);

// The stored form of a message's sources: every citation number null.
std::string write_cited_sources_json(const std::vector<CitedSource>& sources);

}  // namespace lorvane::api
