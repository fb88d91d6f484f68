#pragma once

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace lorvane::report {

// `serve`: the lines printed once the listener is bound.
void print_serve_banner(std::ostream& out, std::string_view address, std::string_view index_version,
                        std::string_view embedding_model, std::size_t embedding_dim,
                        const std::optional<std::string>& llm_model);

}  // namespace lorvane::report
