/*
 * Moves an embedding call onto the blocking pool, waits for its result and turns stray exceptions
 * into AppError Provider.
 */
#include "providers/embedding/embedding_provider.hpp"

#include <exception>
#include <future>

#include "domain/error.hpp"
#include "runtime/blocking_pool.hpp"

namespace lorvane::providers {

std::vector<Embedding> embed_on_blocking_pool(std::shared_ptr<const EmbeddingProvider> provider,
                                              std::vector<std::string> texts) {
    auto task = runtime::blocking_pool().submit(
        [provider = std::move(provider), texts = std::move(texts)]() mutable {
            auto vectors = provider->embed(texts);
            // Dropped inside the task, so the worker no longer holds the provider or the texts
            // when the waiting caller wakes.
            provider.reset();
            texts.clear();
            return vectors;
        });
    try {
        return task.get();
    } catch (const domain::AppError&) {
        // Without this clause the handlers below would wrap the provider's own error in a second
        // message.
        throw;
    } catch (const std::exception& e) {
        throw domain::AppError::provider(std::string("embedding task failed: ") + e.what());
    } catch (...) {
        throw domain::AppError::provider("embedding task failed: unknown failure");
    }
}

}  // namespace lorvane::providers
