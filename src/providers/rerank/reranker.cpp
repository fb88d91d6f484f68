/*
 * Scores documents against a query with a local cross-encoder that is built at most once per
 * process. A request enters through reranker_handle, whose static cell runs the build on the first
 * call: look up the model, fetch what is missing, open the snapshot, load it. A std::exception
 * during that build becomes a null handle, so callers must test for null. Later calls share one
 * OnnxReranker, which runs the model under its lock and puts the returned pairs back into document
 * order.
 */
#include "providers/rerank/reranker.hpp"

#include <exception>

#include <fmt/format.h>

#include "domain/error.hpp"
#include "log/logger.hpp"
#include "providers/hub/cache.hpp"
#include "providers/hub/fetch.hpp"
#include "providers/hub/model_table.hpp"

namespace lorvane::providers {

OnnxReranker::OnnxReranker(std::string model_name, std::unique_ptr<onnx::TextRerank> model)
    : model_name_(std::move(model_name)), model_(std::move(model)) {}

std::vector<float> OnnxReranker::rerank(std::string_view query,
                                        std::span<const std::string> documents) const {
    // Answered before the lock is taken, so an empty request neither waits for a running call nor
    // reaches the model.
    if (documents.empty()) {
        return {};
    }
    std::lock_guard lock(model_lock_);
    std::vector<std::pair<std::size_t, float>> pairs;
    try {
        pairs = model_->rerank(query, documents, kRerankBatchSize);
    } catch (const std::exception& e) {
        throw domain::AppError::provider("rerank failed: " + onnx::runtime_error_text(e));
    }
    return scatter_scores(pairs, documents.size());
}

std::vector<float> scatter_scores(std::span<const std::pair<std::size_t, float>> pairs,
                                  std::size_t documents) {
    // With 3 documents and the pairs (2, 0.9) and (0, 0.1) the result is 0.1, 0.0, 0.9.
    std::vector<float> scores(documents, 0.0f);
    for (const auto& [index, score] : pairs) {
        if (index < documents) {
            scores[index] = score;
        }
    }
    return scores;
}

std::unique_ptr<OnnxReranker> init_rerank_model(const std::filesystem::path& models_dir,
                                                const std::string& model_name) {
    auto entry = hub::find_rerank_model(model_name);
    // Tested before any directory is made or file fetched, so an unsupported name leaves the disk
    // untouched.
    if (!entry) {
        throw domain::AppError::config(fmt::format(
            "unsupported model for the local rerank runtime: {} (expected bge-reranker-base / "
            "bge-reranker-v2-m3)",
            model_name));
    }
    // Kept outside the try, so an error from here reaches the caller as thrown instead of being
    // wrapped as a provider error.
    hub::create_models_dir(models_dir);
    try {
        hub::fetch_missing_files(models_dir, *entry, hub::hub_endpoint());
        const auto files = hub::model_files(*entry);
        const auto snapshot = hub::require_snapshot(models_dir, entry->repo, files);
        auto model = std::make_unique<onnx::TextRerank>(
            snapshot / entry->model_file, snapshot / hub::kTokenizerFile, kRerankMaxTokens);
        return std::make_unique<OnnxReranker>(model_name, std::move(model));
    } catch (const std::exception& e) {
        throw domain::AppError::provider(
            fmt::format("could not initialize the rerank model: {} (it must be reachable or "
                        "cached at {})",
                        onnx::runtime_error_text(e), models_dir.string()));
    }
}

std::shared_ptr<const Reranker> init_reranker_once(const config_store::AppConfig& config) {
    auto log = log::logger("lorvane::providers::rerank");
    try {
        std::shared_ptr<const Reranker> reranker =
            init_rerank_model(config.fastembed_cache_dir, config.rerank_model);
        log->info("reranker ready model={}", config.rerank_model);
        return reranker;
    } catch (const std::exception& e) {
        log->warn("reranker unavailable; rerank disabled (retrieval is unaffected): {}", e.what());
        return nullptr;
    }
}

std::shared_ptr<const Reranker> RerankerCell::get(const config_store::AppConfig& config) {
    // A null result also counts as done, so a failed build is not tried again. Only an exception
    // leaving the lambda would keep the flag unset and let the next call build anew.
    std::call_once(once_, [&] { reranker_ = init_reranker_once(config); });
    return reranker_;
}

std::shared_ptr<const Reranker> reranker_handle(const config_store::AppConfig& config) {
    static RerankerCell cell;
    return cell.get(config);
}

}  // namespace lorvane::providers
