#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "providers/onnx/runtime.hpp"
#include "providers/tokenizer/tokenizer.hpp"

namespace lorvane::providers::onnx {

// Encodings padded to the longest one, row-major [rows, columns].
struct TextBatch {
    std::size_t rows = 0;
    std::size_t columns = 0;
    std::vector<std::int64_t> ids;
    std::vector<std::int64_t> attention_mask;
    std::vector<std::int64_t> type_ids;
};

TextBatch pad_batch(std::span<const providers::Encoding> encodings, std::int64_t pad_id);
// The same over the rows `rows` of `encodings`, in that order.
TextBatch pad_batch(std::span<const providers::Encoding> encodings,
                    std::span<const std::size_t> rows, std::int64_t pad_id);

// The encodings' indices in groups of similar length: taken shortest first, a group closes
// before its rows padded to its longest would pass `token_budget` cells, so padding stays
// small and a run's working set bounded. A text longer than the budget runs alone.
std::vector<std::vector<std::size_t>> length_groups(std::span<const providers::Encoding> encodings,
                                                    std::size_t token_budget);

// Throws AppError Provider unless the model's inputs are int64 input_ids and
// attention_mask, optionally with token_type_ids, and nothing else.
void check_text_inputs(const Session& session);

// A graph with the tokenizer of its texts.
struct TextModel {
    std::unique_ptr<providers::Tokenizer> tokenizer;
    std::unique_ptr<Session> session;
};

// Loads the graph and its tokenizer.json and checks the graph's inputs; throws AppError
// Provider when either cannot be used.
TextModel load_text_model(const std::filesystem::path& model,
                          const std::filesystem::path& tokenizer,
                          const SessionSettings& settings = {});

// One run of the graph over padded encodings.
struct BatchOutput {
    std::size_t rows = 0;
    std::size_t columns = 0;
    FloatTensor output;
};

// Pads `encodings` with the tokenizer's pad id, runs the graph and gives its `output`.
BatchOutput run_batch(const TextModel& model, std::span<const providers::Encoding> encodings,
                      std::string_view output);
// The same over the rows `rows` of `encodings`.
BatchOutput run_batch(const TextModel& model, std::span<const providers::Encoding> encodings,
                      std::span<const std::size_t> rows, std::string_view output);

// The batch as the model's inputs; token_type_ids only where the graph has that input.
// The inputs point into `batch`, which must outlive them.
std::vector<Int64Input> text_inputs(TextBatch& batch, const Session& session);

}  // namespace lorvane::providers::onnx
