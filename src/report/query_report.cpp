/*
 * Prints the console reports of the search, retrieve and ask commands from finished results. A
 * search report is put together by the caller from small pieces, a query line, two recall headers,
 * chunk rows and lines for empty lists, while retrieve and ask each have one function that walks
 * the whole result. Both of those describe the query through describe_plan, so a change there
 * shows in both. No state is kept between calls; the order of output is the order of calls.
 */
#include "report/query_report.hpp"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <vector>

#include "domain/enums.hpp"
#include "domain/utf8.hpp"
#include "report/shown_text.hpp"
#include "retrieval/packing.hpp"

namespace lorvane::report {

namespace {

// The first `chars` characters with every line feed turned into a space.
std::string one_line_excerpt(std::string_view text, std::size_t chars) {
    // Copied into a string of its own because the loop edits it in place. Replacing single bytes
    // cannot damage UTF-8, where the byte 0x0A never occurs inside a longer sequence.
    std::string excerpt(domain::utf8::prefix(text, chars));
    for (char& c : excerpt) {
        if (c == '\n')
            c = ' ';
    }
    return excerpt;
}

// The separator goes between items only, so one item comes back unchanged and an empty list gives
// an empty string.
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
    // The score is tested for presence, not for zero: a distance of 0 prints as "vec=0.000", and a
    // hit without one prints "vec=-". The same goes for BM25 below.
    const std::string vec =
        hit.vector_distance ? fmt::format("vec={:.3f}", *hit.vector_distance) : "vec=-";
    const std::string bm25 =
        hit.bm25_score ? fmt::format("bm25={:.2f}", *hit.bm25_score) : "bm25=-";
    fmt::print(out, "· [{}] {}  ({} {} rrf={:.5f} final={:.5f})\n", word(hit.knowledge_stage),
               shown_name(hit.source_title), vec, bm25, hit.rrf, hit.score);
    fmt::print(out, "  {}\n", shown_name(hit.source_path));
    if (hit.heading_path)
        fmt::print(out, "  heading: {}\n", *hit.heading_path);
    fmt::print(out, "  {}…\n", one_line_excerpt(hit.chunk_text, 70));
}

// ["S1", "S2"]; the ids are marker ids or source labels, which never need escaping.
std::string quoted_list(const std::vector<std::string>& ids) {
    // An empty list would give "[]", but print_ask_report calls this only for lists that have
    // entries.
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i > 0)
            out += ", ";
        out += '"' + ids[i] + '"';
    }
    return out + "]";
}

}  // namespace

// The first three parts are always there; the time range and exact terms are added when present.
// Collecting them before joining keeps the two-space separator right however many there are: terms
// "a" and "b" end the line with "exact=a/b".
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
    // Must come before any use of the row: the id comes from a search index, and the database may
    // hold no chunk for it. The id is then all there is to show.
    if (!row) {
        fmt::print(out, "  · {} ({}) —— SQLite 中查不到该 chunk\n", chunk_id, label);
        return;
    }
    // Without a heading path the second line keeps its bar and ends after it, so the three-line
    // shape of the row stays the same.
    fmt::print(out, "  · [{}] {}  ({})\n    {} | {}\n    {}…\n", row->knowledge_stage,
               shown_name(row->source_title), label, shown_name(row->source_path),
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

// The leading line feed separates this list from the vector list, which is meant to be printed
// first.
void print_bm25_recall_header(std::ostream& out, std::size_t k) {
    fmt::print(out, "\n--- BM25 recall top{} ---\n", k);
}

void print_bm25_recall_empty(std::ostream& out) {
    out << "  (no results: is the BM25 index empty? run index first)\n";
}

// Follows the counters in pipeline order, from recall through filter, floor and diversity to the
// final count, then lists the hits. Rerank and expansion lines appear only when those steps
// touched at least one chunk.
void print_retrieve_report(std::ostream& out, std::string_view query,
                           const retrieval::RetrievalResult& result) {
    fmt::print(out, "query   : {}\n", query);
    fmt::print(out, "plan    : {}\n", describe_plan(result.plan));
    fmt::print(out, "recall  : vector={}  bm25={}  fused={}\n", result.vector_count,
               result.bm25_count, result.fused_count);
    for (const std::string& warning : result.warnings)
        fmt::print(out, "warning : {}\n", shown_name(warning));
    fmt::print(out, "filter  : hard-filter dropped {} (tags {}) -> kept {}\n",
               result.dropped_by_filter, result.dropped_by_tags, result.after_filter);
    // The floor can only drop what the filter kept; saturate all the same.
    const std::size_t remaining = result.after_filter >= result.dropped_by_relevance
                                      ? result.after_filter - result.dropped_by_relevance
                                      : 0;
    // With 12 chunks kept by the filter and 5 dropped here, 7 remain. Without the check above, a
    // larger drop count would wrap the unsigned subtraction to a huge number.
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
    // The heading counts result.sources, the chunks packed into the context, not result.hits. An
    // empty context skips the whole section.
    if (!result.context.empty()) {
        fmt::print(out, "\n---- Context Packing ({} chunks sent to the LLM) ----\n",
                   result.sources.size());
        fmt::print(out, "{}\n", result.context);
    }
}

// A null client is a normal input and means that no model is configured; name() and model() are
// called only on the other branch.
void print_ask_llm_line(std::ostream& out, const providers::llm::LlmProvider* client) {
    if (client == nullptr)
        out << "LLM     : not configured -> retrieval-only with sources\n";
    else
        fmt::print(out, "LLM     : {} / {}\n", client->name(), client->model());
    out << '\n';
}

void print_ask_report(std::ostream& out, const services::AnswerResult& r) {
    const retrieval::RetrievalCounts& c = r.counts;
    fmt::print(out, "question: {}\n", r.question);
    fmt::print(out, "plan    : {}\n", describe_plan(r.plan));
    // The numbers after "hard-filter" and "floor" are chunks dropped, while "final" is chunks
    // left. "fused=20 -> hard-filter 4 -> floor 3 -> final 8" therefore does not read as a falling
    // series.
    fmt::print(out,
               "recall  : vector={} bm25={} fused={} -> hard-filter {} -> floor {} -> final {} "
               "chunks\n",
               c.vector_count, c.bm25_count, c.fused_count, c.dropped_by_filter,
               c.dropped_by_relevance, c.final_count);
    fmt::print(out, "evidence: {}\n", retrieval::word(r.evidence));
    fmt::print(out, "mode    : {}\n", services::word(r.answer_kind));
    if (r.degrade_reason)
        fmt::print(out, "degrade : {}\n", *r.degrade_reason);
    if (r.error)
        fmt::print(out, "error   : {}\n", shown_name(*r.error));
    out << '\n';
    // An empty answer text selects the sources-only line, whatever answer_kind was printed above.
    if (r.answer.empty())
        out << "answer  : (no LLM; sources only)\n";
    else
        fmt::print(out, "answer  :\n{}\n", shown_text(r.answer));
    if (!r.citations.empty()) {
        out << "\ncitations:\n";
        for (const prompt::Citation& citation : r.citations) {
            // Citations carry only a source id, so the title is looked up in r.sources. The first
            // match wins, and the dash stays when no source has that id.
            std::string title = "-";
            for (const retrieval::ContextSource& source : r.sources) {
                if (source.source_id == citation.source_id) {
                    title = shown_name(source.source_title);
                    break;
                }
            }
            fmt::print(out, "  [{}] {} ← {} ({})\n", citation.number, title, citation.source_id,
                       citation.chunk_id);
        }
    }
    if (!r.invalid_citations.empty())
        fmt::print(out, "\ninvalid citations dropped: {}\n", quoted_list(r.invalid_citations));
    if (!r.uncited_sources.empty())
        fmt::print(out, "uncited sources : {}\n", quoted_list(r.uncited_sources));
    if (r.usage) {
        fmt::print(out, "\ntokens  : prompt={} completion={}\n", r.usage->prompt_tokens,
                   r.usage->completion_tokens);
    }
    // A missing duration means the model was not called; a measured 0 still prints as "0ms".
    const std::string llm =
        r.llm_ms ? fmt::format("{}ms", *r.llm_ms) : std::string("not called (retrieval only)");
    fmt::print(out, "\ntiming  : retrieval={}ms  embed={}ms  llm={}\n", r.retrieval_ms, r.embed_ms,
               llm);
}

}  // namespace lorvane::report
