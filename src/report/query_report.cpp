#include "report/query_report.hpp"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <vector>

#include "domain/enums.hpp"
#include "domain/utf8.hpp"
#include "retrieval/packing.hpp"

namespace lorvane::report {

namespace {

// The first `chars` characters with every line feed turned into a space.
std::string one_line_excerpt(std::string_view text, std::size_t chars) {
    std::string excerpt(domain::utf8::prefix(text, chars));
    for (char& c : excerpt) {
        if (c == '\n')
            c = ' ';
    }
    return excerpt;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0)
            out += separator;
        out += items[i];
    }
    return out;
}

void print_hit(std::ostream& out, const retrieval::RetrievalHit& hit) {
    const std::string vec =
        hit.vector_distance ? fmt::format("vec={:.3f}", *hit.vector_distance) : "vec=-";
    const std::string bm25 =
        hit.bm25_score ? fmt::format("bm25={:.2f}", *hit.bm25_score) : "bm25=-";
    fmt::print(out, "· [{}] {}  ({} {} rrf={:.5f} final={:.5f})\n", word(hit.knowledge_stage),
               hit.source_title, vec, bm25, hit.rrf, hit.score);
    fmt::print(out, "  {}\n", hit.source_path);
    if (hit.heading_path)
        fmt::print(out, "  heading: {}\n", *hit.heading_path);
    fmt::print(out, "  {}…\n", one_line_excerpt(hit.chunk_text, 70));
}

}  // namespace

std::string describe_plan(const retrieval::QueryPlan& plan) {
    std::vector<std::string> parts = {fmt::format("view={}", word(plan.view)),
                                      fmt::format("mode={}", word(plan.intent)),
                                      std::string(retrieval::stage_scope_label(plan.stage_scope))};
    if (plan.time_range) {
        parts.push_back(fmt::format("time={}~{}",
                                    retrieval::format_utc_date(plan.time_range->start_ms),
                                    retrieval::format_utc_date(plan.time_range->end_ms)));
    }
    if (!plan.require.empty())
        parts.push_back(fmt::format("exact={}", join(plan.require, "/")));
    return join(parts, "  ");
}

void print_chunk_row(std::ostream& out, std::string_view chunk_id,
                     const std::optional<storage::ChunkHit>& row, std::string_view label) {
    if (!row) {
        fmt::print(out, "  · {} ({}) —— SQLite 中查不到该 chunk\n", chunk_id, label);
        return;
    }
    fmt::print(out, "  · [{}] {}  ({})\n    {} | {}\n    {}…\n", row->knowledge_stage,
               row->source_title, label, row->source_path,
               row->chunk.heading_path.value_or(std::string()),
               one_line_excerpt(row->chunk.chunk_text, 60));
}

void print_search_query(std::ostream& out, std::string_view query) {
    fmt::print(out, "query: {}\n\n", query);
}

void print_vector_recall_header(std::ostream& out, std::size_t k) {
    fmt::print(out, "--- vector recall top{} ---\n", k);
}

void print_vector_recall_empty(std::ostream& out) {
    out << "  (no results: is the vector index empty? run index first)\n";
}

void print_bm25_recall_header(std::ostream& out, std::size_t k) {
    fmt::print(out, "\n--- BM25 recall top{} ---\n", k);
}

void print_bm25_recall_empty(std::ostream& out) {
    out << "  (no results: is the BM25 index empty? run index first)\n";
}

void print_retrieve_report(std::ostream& out, std::string_view query,
                           const retrieval::RetrievalResult& result) {
    fmt::print(out, "query   : {}\n", query);
    fmt::print(out, "plan    : {}\n", describe_plan(result.plan));
    fmt::print(out, "recall  : vector={}  bm25={}  fused={}\n", result.vector_count,
               result.bm25_count, result.fused_count);
    fmt::print(out, "filter  : hard-filter dropped {} (tags {}) -> kept {}\n",
               result.dropped_by_filter, result.dropped_by_tags, result.after_filter);
    // The floor can only drop what the filter kept; saturate all the same.
    const std::size_t remaining = result.after_filter >= result.dropped_by_relevance
                                      ? result.after_filter - result.dropped_by_relevance
                                      : 0;
    fmt::print(out, "floor   : dropped {} -> remaining {}\n", result.dropped_by_relevance,
               remaining);
    fmt::print(out, "diversity: dropped {} -> final {} chunks\n", result.dropped_by_diversity,
               result.final_count);
    if (result.reranked > 0)
        fmt::print(out, "rerank  : reranked {} (bounded multiplicative boost)\n", result.reranked);
    if (result.expanded > 0) {
        fmt::print(out, "expand  : pulled in {} adjacent chunks (not counted in the final {})\n",
                   result.expanded, result.final_count);
    }
    fmt::print(out, "evidence: {}\n\n", retrieval::word(result.evidence));
    for (const retrieval::RetrievalHit& hit : result.hits)
        print_hit(out, hit);
    if (!result.context.empty()) {
        fmt::print(out, "\n---- Context Packing ({} chunks sent to the LLM) ----\n",
                   result.sources.size());
        fmt::print(out, "{}\n", result.context);
    }
}

}  // namespace lorvane::report
