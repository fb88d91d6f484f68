/*
 * Embeds one query and retrieves with its vector, using the stores and configuration of a single
 * engine.
 */
#include "mcp/search_run.hpp"

#include <string>
#include <vector>

#include "domain/error.hpp"
#include "providers/embedding/embedding_provider.hpp"
#include "retrieval/pipeline.hpp"

namespace lorvane::mcp {

retrieval::RetrievalResult search_engine(const engine::Engine& engine, std::string_view query,
                                         const retrieval::RetrievalOptions& options) {
    // Declared first and kept to the end, so embedding and retrieval work on the same stores.
    const engine::EngineReader reader(engine);
    const std::vector<providers::Embedding> vectors = providers::embed_on_blocking_pool(
        reader->stores.embedder, std::vector<std::string>{std::string(query)});
    // One query should give one vector; front() on an empty list would be undefined behaviour.
    if (vectors.empty()) {
        throw domain::AppError::provider("embedding returned no vectors");
    }
    return retrieval::retrieve_with_options(
        query, vectors.front(), reader->stores.retrieval_context(*engine.config), options);
}

}  // namespace lorvane::mcp
