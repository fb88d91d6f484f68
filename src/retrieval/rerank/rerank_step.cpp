/*
 * Sends the top of a sorted hit list to a reranker and works the returned scores into the hits.
 * The call runs as a task on the blocking pool while the caller waits for its result. Scores are
 * matched to hits by position, so the list must not be reordered between collecting the texts and
 * applying the scores.
 */
#include "retrieval/rerank/rerank_step.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <string>

#include "domain/error.hpp"
#include "domain/utf8.hpp"
#include "log/logger.hpp"
#include "retrieval/ordering.hpp"
#include "runtime/blocking_pool.hpp"

namespace lorvane::retrieval {

std::size_t rerank_hits(std::vector<RetrievalHit>& hits, std::string_view question,
                        const config_store::AppConfig& config,
                        std::shared_ptr<const providers::Reranker> reranker) {
    if (hits.empty())
        return 0;
    // A setting of 0 still sends one hit.
    const std::size_t wanted = std::max<std::uint64_t>(config.rerank_candidates, 1);
    const std::size_t candidates = std::min(wanted, hits.size());
    std::vector<std::string> documents;
    documents.reserve(candidates);
    for (std::size_t i = 0; i < candidates; ++i) {
        documents.emplace_back(domain::utf8::prefix(hits[i].chunk_text, kRerankDocumentChars));
    }

    // The task owns all it uses: a share of the reranker, a copy of the question and the moved
    // texts. The documents vector is empty afterwards, which is why the count is kept in
    // candidates.
    auto task = runtime::blocking_pool().submit(
        [reranker = std::move(reranker), query = std::string(question),
         documents = std::move(documents)] { return reranker->rerank(query, documents); });
    std::vector<float> scores;
    try {
        scores = task.get();
    } catch (const domain::AppError&) {
        throw;
    } catch (const std::exception& e) {
        throw domain::AppError::provider(std::string("重排任务失败: ") + e.what());
    } catch (...) {
        throw domain::AppError::provider("重排任务失败: unknown failure");
    }

    if (scores.size() != candidates) {
        log::logger("lorvane::retrieval::rerank")
            ->warn("重排返回的分数条数与候选不一致，本次跳过 want={} got={}", candidates,
                   scores.size());
        return 0;
    }
    apply_rerank_scores(hits, scores, config.rerank_weight);
    return candidates;
}

void apply_rerank_scores(std::vector<RetrievalHit>& hits, std::span<const float> scores,
                         double weight) {
    float lo = std::numeric_limits<float>::infinity();
    float hi = -std::numeric_limits<float>::infinity();
    for (float s : scores) {
        if (std::isnan(s))
            continue;
        lo = std::min(lo, s);
        hi = std::max(hi, s);
    }
    const float spread = hi - lo;
    // All but equal scores carry no order, and dividing by their spread could mean dividing by
    // zero.
    const bool distinct = spread > std::numeric_limits<float>::epsilon();
    const std::size_t n = std::min(scores.size(), hits.size());
    for (std::size_t i = 0; i < n; ++i) {
        // Scores 2, 4 and 3 have a spread of 2 and give 0, 1 and 0.5; with a weight of 0.5 the
        // hits are multiplied by 1.0, 1.5 and 1.25. Hits beyond n keep their score.
        const double r =
            distinct ? std::clamp(static_cast<double>((scores[i] - lo) / spread), 0.0, 1.0) : 0.5;
        hits[i].score *= 1.0 + weight * r;
    }
    sort_hits(hits);
}

}  // namespace lorvane::retrieval
