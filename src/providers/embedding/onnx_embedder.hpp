#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config_store/app_config.hpp"
#include "providers/embedding/embedding_provider.hpp"
#include "providers/onnx/text_embedding.hpp"

namespace lorvane::providers {

// Texts are cut to this many tokens before they reach the model.
inline constexpr std::size_t kEmbeddingMaxTokens = 512;
// Texts per run of the model.
inline constexpr std::size_t kEmbeddingBatchSize = 256;
// The one text embedded at start-up to learn the model's dimension.
inline constexpr std::string_view kDimensionProbe = "维度探测";

// The embedding provider over a local ONNX model. Every embed holds the model lock for
// the whole list, so callers never run the model at the same time.
class OnnxEmbedder final : public EmbeddingProvider {
  public:
    OnnxEmbedder(std::string model_name, std::unique_ptr<onnx::TextEmbedding> model);

    const std::string& model_name() const override { return model_name_; }
    std::size_t dim() const override { return dim_; }
    // An empty list gives an empty list without touching the model.
    std::vector<Embedding> embed(std::span<const std::string> texts) const override;

  private:
    friend std::vector<Embedding> embed_texts(const OnnxEmbedder& embedder,
                                              std::span<const std::string> texts);
    friend std::unique_ptr<OnnxEmbedder> init_embedding_model(
        const std::filesystem::path& models_dir, const std::string& model_name);

    std::string model_name_;
    std::unique_ptr<onnx::TextEmbedding> model_;
    mutable std::mutex model_lock_;
    std::size_t dim_ = 0;
};

// Loads the model named in the configuration from its models folder and checks its
// dimension against EMBEDDING_DIM. Throws AppError (Config, Io or Provider).
std::unique_ptr<OnnxEmbedder> open_embedder(const config_store::AppConfig& config);

// Loads a supported model from the hub cache under `models_dir` and probes its
// dimension. Throws AppError (Config, Io or Provider).
std::unique_ptr<OnnxEmbedder> init_embedding_model(const std::filesystem::path& models_dir,
                                                   const std::string& model_name);

// Unit-length vectors of `texts`, one per text in order, computed under the model lock.
// Throws AppError Provider "embedding failed: {}".
std::vector<Embedding> embed_texts(const OnnxEmbedder& embedder,
                                   std::span<const std::string> texts);

}  // namespace lorvane::providers
