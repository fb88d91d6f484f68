#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config_store/app_config.hpp"
#include "providers/onnx/text_rerank.hpp"

namespace lorvane::providers {

// Pairs are cut to this many tokens, longest text first.
inline constexpr std::size_t kRerankMaxTokens = 512;
// (query, document) pairs per run of the model.
inline constexpr std::size_t kRerankBatchSize = 16;

// Scores documents against a query.
class Reranker {
  public:
    virtual ~Reranker() = default;

    virtual const std::string& model_name() const = 0;
    // One score per document, in the order of the documents; blocks the calling thread.
    // Throws AppError.
    virtual std::vector<float> rerank(std::string_view query,
                                      std::span<const std::string> documents) const = 0;
};

// The reranker over a local ONNX cross-encoder; the model lock is held for each call.
class OnnxReranker final : public Reranker {
  public:
    OnnxReranker(std::string model_name, std::unique_ptr<onnx::TextRerank> model);

    const std::string& model_name() const override { return model_name_; }
    std::vector<float> rerank(std::string_view query,
                              std::span<const std::string> documents) const override;

  private:
    std::string model_name_;
    std::unique_ptr<onnx::TextRerank> model_;
    mutable std::mutex model_lock_;
};

// Scores in document order from (document index, score) pairs: 0.0 for a document no
// pair names, the last pair's score for one named twice; indices past the end are
// ignored.
std::vector<float> scatter_scores(std::span<const std::pair<std::size_t, float>> pairs,
                                  std::size_t documents);

// Loads a supported cross-encoder from the hub cache under `models_dir`, first fetching
// the files it lacks from the hub (HF_ENDPOINT). Throws AppError (Config, Io or Provider).
std::unique_ptr<OnnxReranker> init_rerank_model(const std::filesystem::path& models_dir,
                                                const std::string& model_name);

// Builds the reranker of RERANK_MODEL and logs the outcome; none when it cannot be built.
std::shared_ptr<const Reranker> init_reranker_once(const config_store::AppConfig& config);

// A cell that runs `init_reranker_once` on its first request only and keeps the outcome;
// concurrent first requests wait for the one build.
class RerankerCell {
  public:
    std::shared_ptr<const Reranker> get(const config_store::AppConfig& config);

  private:
    std::once_flag once_;
    std::shared_ptr<const Reranker> reranker_;
};

// The process-wide reranker, or none when it could not be built; the configuration of
// calls after the first is not looked at.
std::shared_ptr<const Reranker> reranker_handle(const config_store::AppConfig& config);

}  // namespace lorvane::providers
