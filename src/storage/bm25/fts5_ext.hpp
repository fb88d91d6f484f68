#pragma once

#include <sqlite3.h>

#include <string>

namespace lorvane::storage::bm25 {

// The FTS5 tokenizer that runs the index's text analysis, as named in the table definition.
inline constexpr const char* kTokenizerName = "lorvane";
// The ranking function: lorvane_bm25(table, title_boost, heading_boost) gives a row's BM25
// score over the columns content, title and heading (in that order), larger is better.
// lorvane_bm25(table, title_boost, heading_boost, k) serves a query that keeps only the k
// best (ties by rowid): rows that cannot reach the k best scored so far get minus infinity
// and are never fully scored, so the top k and their scores are those of the full ranking.
inline constexpr const char* kRankFunctionName = "lorvane_bm25";

// Registers both on a connection. Returns an empty text, or what went wrong.
std::string register_bm25_extensions(sqlite3* db);

}  // namespace lorvane::storage::bm25
