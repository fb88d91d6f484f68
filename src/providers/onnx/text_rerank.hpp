#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "providers/onnx/runtime.hpp"
#include "providers/onnx/text_batch.hpp"
#include "providers/tokenizer/tokenizer.hpp"

namespace lorvane::providers::onnx {

// A cross-encoder: scores (query, document) pairs by the graph's first logit. Safe to
// share between threads.
class TextRerank {
  public:
    // Loads the graph and its tokenizer.json; throws AppError Provider when either cannot
    // be used.
    TextRerank(const std::filesystem::path& model, const std::filesystem::path& tokenizer,
               std::size_t max_length);

    // (document index, score) for each row the graph scored, `batch_size` pairs a run.
    std::vector<std::pair<std::size_t, float>> rerank(std::string_view query,
                                                      std::span<const std::string> documents,
                                                      std::size_t batch_size) const;

  private:
    TextModel model_;
    std::string output_;
    std::size_t max_length_;
};

}  // namespace lorvane::providers::onnx
