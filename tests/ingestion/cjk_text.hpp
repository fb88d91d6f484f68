#pragma once

#include <cstddef>
#include <string>

#include "domain/utf8.hpp"

namespace lorvane::ingestion::test {

// `n` ideographs, each one token of the estimate.
inline std::string cjk(std::size_t n) {
    static const char32_t kPool[] = {U'知', U'识', U'库', U'笔', U'记', U'检', U'索', U'文'};
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        domain::utf8::append(out, kPool[i % 8]);
    }
    return out;
}

}  // namespace lorvane::ingestion::test
