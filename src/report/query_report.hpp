#pragma once

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "providers/llm/provider.hpp"
#include "retrieval/planner/planner.hpp"
#include "retrieval/records.hpp"
#include "services/chat_service.hpp"
#include "storage/sqlite/rows.hpp"

// The text reports of the query commands, line by line as the console shows them.
namespace lorvane::report {

// "view=…  mode=…  stage=…", then "time=start~end" and "exact=a/b" when the plan has them.
std::string describe_plan(const retrieval::QueryPlan& plan);

// `search`: one recalled chunk, or the line saying the database no longer has it.
void print_chunk_row(std::ostream& out, std::string_view chunk_id,
                     const std::optional<storage::ChunkHit>& row, std::string_view label);

// `search`: "query: …" and an empty line.
void print_search_query(std::ostream& out, std::string_view query);
// `search`: the vector list's header, and the line for an empty list.
void print_vector_recall_header(std::ostream& out, std::size_t k);
void print_vector_recall_empty(std::ostream& out);
// `search`: the BM25 list's header (after an empty line), and the line for an empty list.
void print_bm25_recall_header(std::ostream& out, std::size_t k);
void print_bm25_recall_empty(std::ostream& out);

// `retrieve`: the stages, the final hits and the packed context.
void print_retrieve_report(std::ostream& out, std::string_view query,
                           const retrieval::RetrievalResult& result);

// `ask`: the "LLM     :" line of the client in use, or of none, and an empty line.
void print_ask_llm_line(std::ostream& out, const providers::llm::LlmProvider* client);

// `ask`: the retrieval summary, the answer, its citations, usage and timings.
void print_ask_report(std::ostream& out, const services::AnswerResult& result);

}  // namespace lorvane::report
