#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace lorvane::providers {

using Embedding = std::vector<float>;

// Turns texts into fixed-size vectors. Held as a shared object for the life of a
// command, the engine or the local API.
class EmbeddingProvider {
  public:
    virtual ~EmbeddingProvider() = default;

    virtual const std::string& model_name() const = 0;
    virtual std::size_t dim() const = 0;
    // One vector per text, in the order of the texts; runs on the calling thread.
    // Throws AppError.
    virtual std::vector<Embedding> embed(std::span<const std::string> texts) const = 0;
};

// Runs `provider`'s embed of `texts` as one task on the blocking pool and waits for it.
// The provider's own AppError comes back unchanged; a task that failed otherwise gives
// Provider "embedding task failed: {}".
std::vector<Embedding> embed_on_blocking_pool(std::shared_ptr<const EmbeddingProvider> provider,
                                              std::vector<std::string> texts);

}  // namespace lorvane::providers
