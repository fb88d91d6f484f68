/*
 * Runs a local ONNX text model and returns its vectors scaled to unit length. open_embedder checks
 * the configuration and calls init_embedding_model, which finds the cached files, loads the model
 * and embeds a probe text to learn the dimension. Both the probe and later embed calls go through
 * embed_texts, which holds the lock around the model.
 */
#include "providers/embedding/onnx_embedder.hpp"

#include <cmath>
#include <exception>

#include <fmt/format.h>

#include "config_store/model_search.hpp"
#include "domain/error.hpp"
#include "providers/hub/cache.hpp"
#include "providers/hub/model_table.hpp"

namespace lorvane::providers {
namespace {

// Divides by the Euclidean length: {3, 4} has length 5 and becomes {0.6, 0.8}. The sum is kept in
// double to limit rounding over many components, and the added 1e-12 leaves an all-zero vector at
// zero instead of dividing zero by zero.
void scale_to_unit_length(Embedding& v) {
    double sum = 0.0;
    for (float x : v) {
        sum += double(x) * double(x);
    }
    const auto denominator = static_cast<float>(std::sqrt(sum) + 1e-12);
    for (float& x : v) {
        x /= denominator;
    }
}

}  // namespace

OnnxEmbedder::OnnxEmbedder(std::string model_name, std::unique_ptr<onnx::TextEmbedding> model)
    : model_name_(std::move(model_name)), model_(std::move(model)) {}

std::vector<Embedding> OnnxEmbedder::embed(std::span<const std::string> texts) const {
    if (texts.empty()) {
        return {};
    }
    return embed_texts(*this, texts);
}

std::unique_ptr<OnnxEmbedder> open_embedder(const config_store::AppConfig& config) {
    const auto& dir = config.fastembed_cache_dir;
    const auto& name = config.embedding_model;
    // Checked before init_embedding_model, which would create the models folder, so an absent
    // cache is reported as a Config error and leaves no new folder behind.
    if (!config_store::has_local_model_cache(dir, name)) {
        throw domain::AppError::config(fmt::format(
            "local embedding model is missing: no cache directory for {} under {} (expected "
            "something like models--Xenova--{}). The model is never downloaded automatically; "
            "put the cache in place first",
            name, dir.string(), name));
    }
    auto embedder = init_embedding_model(dir, name);
    // Catches a model that does not fit the configured size before the embedder is handed out.
    if (embedder->dim() != config.embedding_dim) {
        throw domain::AppError::config(fmt::format(
            "embedding dimension mismatch: EMBEDDING_DIM={} but {} returned {}. Fix the config, "
            "then reindex",
            config.embedding_dim, name, embedder->dim()));
    }
    return embedder;
}

std::unique_ptr<OnnxEmbedder> init_embedding_model(const std::filesystem::path& models_dir,
                                                   const std::string& model_name) {
    auto entry = hub::find_embedding_model(model_name);
    if (!entry) {
        throw domain::AppError::config(
            fmt::format("unsupported model for the local embedding runtime: {} (expected "
                        "bge-small-zh-v1.5 / bge-large-zh-v1.5 / bge-m3)",
                        model_name));
    }
    // Stays outside the try below, so its Io error reaches the caller unchanged.
    hub::create_models_dir(models_dir);

    std::unique_ptr<onnx::TextEmbedding> model;
    try {
        std::vector<std::string> needed{std::string(entry->model_file),
                                        std::string(hub::kTokenizerFile)};
        // A model table entry may name a further data file. Its path is not passed to the
        // constructor below, so its absence is caught here, by name.
        if (!entry->data_file.empty()) {
            needed.emplace_back(entry->data_file);
        }
        const auto snapshot = hub::require_snapshot(models_dir, entry->repo, needed);
        model = std::make_unique<onnx::TextEmbedding>(
            snapshot / entry->model_file, snapshot / hub::kTokenizerFile, kEmbeddingMaxTokens);
    } catch (const std::exception& e) {
        throw domain::AppError::provider(fmt::format(
            "could not initialize the local embedding runtime: {} (the model must already be "
            "cached at {})",
            onnx::runtime_error_text(e), models_dir.string()));
    }

    auto embedder = std::make_unique<OnnxEmbedder>(model_name, std::move(model));
    const std::string probe(kDimensionProbe);
    // Calls embed_texts directly while dim_ is still 0; the real dimension is the length of the
    // vector that comes back.
    auto vectors = embed_texts(*embedder, std::span<const std::string>(&probe, 1));
    if (vectors.empty() || vectors.front().empty()) {
        throw domain::AppError::provider("embedding dimension probe failed");
    }
    embedder->dim_ = vectors.front().size();
    return embedder;
}

std::vector<Embedding> embed_texts(const OnnxEmbedder& embedder,
                                   std::span<const std::string> texts) {
    // Held until return, so it covers the scaling as well as the model run. The mutex is not
    // recursive: code running under it must not call embed on the same embedder.
    std::lock_guard lock(embedder.model_lock_);
    std::vector<Embedding> vectors;
    try {
        vectors = embedder.model_->embed(texts, kEmbeddingBatchSize);
    } catch (const std::exception& e) {
        throw domain::AppError::provider("embedding failed: " + onnx::runtime_error_text(e));
    }
    // The model's output is scaled in place, which keeps the order of the texts.
    for (auto& v : vectors) {
        scale_to_unit_length(v);
    }
    return vectors;
}

}  // namespace lorvane::providers
