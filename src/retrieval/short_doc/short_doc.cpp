/*
 * Fills in the remaining chunks of short documents that already have a hit. It walks the hits in
 * order, copies each to a new list and puts the missing chunks right behind the first hit of their
 * document. The new list replaces the old one only at the end.
 */
#include "retrieval/short_doc/short_doc.hpp"

#include <string>
#include <unordered_set>

#include "domain/utf8.hpp"
#include "storage/sqlite/chunks.hpp"

namespace lorvane::retrieval {

namespace {

// An added chunk ranks just below the hit that brought its note in.
constexpr double kSiblingScoreFactor = 0.97;

}  // namespace

std::size_t expand_short_docs(std::vector<RetrievalHit>& hits, const storage::SqliteStore& store,
                              const config_store::AppConfig& config) {
    if (!config.short_doc_expand || hits.empty())
        return 0;

    // Holds the chunks of the whole list from the start, so one that ranks further down is not
    // added a second time.
    std::unordered_set<std::string> known;
    for (const RetrievalHit& hit : hits)
        known.insert(hit.chunk_id);
    std::unordered_set<std::string> walked;
    std::uint64_t chars_used = 0;

    std::vector<RetrievalHit> out;
    out.reserve(hits.size());
    for (const RetrievalHit& parent : hits) {
        out.push_back(parent);
        // The parent is already copied, so later hits of the same document stay in place.
        if (!walked.insert(parent.doc_id).second)
            continue;
        const std::int64_t active = storage::count_active_chunks(store, parent.doc_id);
        if (active <= 0 || static_cast<std::uint64_t>(active) > config.short_doc_max_chunks)
            continue;
        for (const storage::ChunkHit& row : storage::load_doc_chunk_hits(store, parent.doc_id)) {
            if (known.contains(row.chunk.chunk_id))
                continue;
            const std::uint64_t chars = domain::utf8::length(row.chunk.chunk_text);
            // Ends this document only; a later one may still fit into the remaining characters.
            if (chars_used + chars > config.short_doc_max_chars)
                break;
            RetrievalHit added = build_hit(row);
            // Every added chunk takes its values from the parent, not from the previous addition:
            // a parent score of 0.05 gives 0.0485 to all of them.
            added.rrf = parent.rrf * kSiblingScoreFactor;
            added.score = parent.score * kSiblingScoreFactor;
            added.vector_distance = parent.vector_distance;
            chars_used += chars;
            known.insert(added.chunk_id);
            out.push_back(std::move(added));
        }
    }
    const std::size_t added = out.size() - hits.size();
    hits = std::move(out);
    return added;
}

}  // namespace lorvane::retrieval
