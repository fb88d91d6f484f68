/*
 * Prints the start-up lines of the local API to a stream the caller supplies, one value to a line;
 * a missing LLM model is reported as retrieval only instead of being left out.
 */
#include "report/serve_report.hpp"

#include <fmt/format.h>

namespace lorvane::report {

void print_serve_banner(std::ostream& out, std::string_view address, std::string_view index_version,
                        std::string_view embedding_model, std::size_t embedding_dim,
                        const std::optional<std::string>& llm_model) {
    out << fmt::format("Lorvane local API listening on http://{}\n", address);
    out << fmt::format("index version: {}\n", index_version);
    out << fmt::format("embedding: {} (dim={})\n", embedding_model, embedding_dim);
    out << fmt::format("LLM      : {}\n",
                       llm_model ? *llm_model : "not configured (retrieval only)");
    out << '\n';
    out << "auth     : every route except /api/login needs X-Session-Token\n";
    out << "warning  : this only gates the local web UI; it does not protect files on disk\n";
    // Without the flush, a buffered stream could hold these lines back while the server runs.
    out << std::flush;
}

}  // namespace lorvane::report
