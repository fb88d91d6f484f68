#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "providers/onnx/runtime.hpp"
#include "providers/onnx/text_batch.hpp"
#include "providers/tokenizer/tokenizer.hpp"

namespace lorvane::providers::onnx {

// A text-embedding model: tokenizer, graph and CLS pooling. Safe to share between threads.
class TextEmbedding {
  public:
    // Loads the graph and its tokenizer.json; throws AppError Provider when either cannot
    // be used.
    TextEmbedding(const std::filesystem::path& model, const std::filesystem::path& tokenizer,
                  std::size_t max_length);

    // One vector per text, in order: the graph's output at the first position, unscaled.
    // Texts are cut to `max_length` tokens and run `batch_size` at a time.
    std::vector<std::vector<float>> embed(std::span<const std::string> texts,
                                          std::size_t batch_size) const;

    const Session& session() const { return *model_.session; }
    const providers::Tokenizer& tokenizer() const { return *model_.tokenizer; }
    const std::string& output_name() const { return output_; }
    std::size_t max_length() const { return max_length_; }

  private:
    TextModel model_;
    std::string output_;
    std::size_t max_length_;
};

}  // namespace lorvane::providers::onnx
