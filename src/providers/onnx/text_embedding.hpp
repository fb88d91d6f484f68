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

// Where one embed call's time and cells went.
struct EmbedStats {
    std::size_t tokens = 0;         // real tokens, special ones included
    std::size_t padded_tokens = 0;  // cells of the runs, padding included
    std::size_t runs = 0;
    double run_seconds = 0;    // inside the graph's runs
    double total_seconds = 0;  // the whole call
};

// A text-embedding model: tokenizer, graph and CLS pooling. Safe to share between threads.
class TextEmbedding {
  public:
    // Loads the graph and its tokenizer.json; throws AppError Provider when either cannot
    // be used.
    TextEmbedding(const std::filesystem::path& model, const std::filesystem::path& tokenizer,
                  std::size_t max_length, const SessionSettings& settings = {});

    // One vector per text, in order: the graph's output at the first position, unscaled.
    // Texts are cut to `max_length` tokens and taken `batch_size` at a time; inside a
    // batch they run in groups of similar length, while the next batch is tokenised.
    std::vector<std::vector<float>> embed(std::span<const std::string> texts,
                                          std::size_t batch_size,
                                          EmbedStats* stats = nullptr) const;

    const Session& session() const { return *model_.session; }
    const providers::Tokenizer& tokenizer() const { return *model_.tokenizer; }
    const std::string& output_name() const { return output_; }
    std::size_t max_length() const { return max_length_; }

    // Padded cells per run of the graph, for a group of texts of similar length: enough
    // rows to keep every core busy, few enough that a run's working set (the attention
    // scores grow with rows × length²) stays near 100 MB at 512 tokens.
    static constexpr std::size_t kTokenBudget = 4096;

  private:
    TextModel model_;
    std::string output_;
    std::size_t max_length_;
};

}  // namespace lorvane::providers::onnx
