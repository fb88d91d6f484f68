/*
 * Scores documents against a query by running tokenised (query, document) pairs through a model in
 * batches. Rows keep document order within a run, so a row's position plus the batch's start gives
 * its document index.
 */
#include "providers/onnx/text_rerank.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "domain/error.hpp"

namespace lorvane::providers::onnx {

// output_ reads from model_, so model_ has to stay declared before it in the class.
TextRerank::TextRerank(const std::filesystem::path& model, const std::filesystem::path& tokenizer,
                       std::size_t max_length)
    : model_(load_text_model(model, tokenizer)),
      output_(model_.session->outputs().front().name),
      max_length_(max_length) {}

// Scores come back in document order, not ranked. `batch_size` must be at least 1, as the loop
// advances by it.
std::vector<std::pair<std::size_t, float>> TextRerank::rerank(
    std::string_view query, std::span<const std::string> documents, std::size_t batch_size) const {
    std::vector<std::pair<std::size_t, float>> scores;
    scores.reserve(documents.size());
    std::vector<providers::Encoding> encodings;
    for (std::size_t start = 0; start < documents.size(); start += batch_size) {
        const std::size_t end = std::min(documents.size(), start + batch_size);
        encodings.clear();
        for (std::size_t i = start; i < end; ++i) {
            encodings.push_back(model_.tokenizer->encode_pair(query, documents[i], max_length_));
        }
        const BatchOutput run = run_batch(model_, encodings, output_);

        // logits are [rows] or [rows, labels]; the first label is the relevance score.
        const auto& shape = run.output.shape();
        // Refusing a label count below 1 also keeps `stride` from being zero in the division
        // below.
        if (shape.empty() || shape.size() > 2 || (shape.size() == 2 && shape[1] < 1)) {
            throw domain::AppError::provider(
                fmt::format("unexpected logits shape [{}]", fmt::join(shape, ", ")));
        }
        // With logits of [8, 2] the stride is 2, so row 3 reads data[6], its first label.
        const std::size_t stride = shape.size() == 2 ? static_cast<std::size_t>(shape[1]) : 1;
        const auto data = run.output.data();
        // The smaller of the declared rows and those the data holds, which keeps reads inside the
        // span.
        const std::size_t rows =
            std::min<std::size_t>(static_cast<std::size_t>(shape[0]), data.size() / stride);
        for (std::size_t row = 0; row < rows; ++row) {
            scores.emplace_back(start + row, data[row * stride]);
        }
    }
    return scores;
}

}  // namespace lorvane::providers::onnx
