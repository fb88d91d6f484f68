#include "providers/onnx/text_rerank.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "domain/error.hpp"
#include "providers/onnx/text_batch.hpp"

namespace lorvane::onnx {

TextRerank::TextRerank(const std::filesystem::path& model, const std::filesystem::path& tokenizer,
                       std::size_t max_length)
    : tokenizer_(providers::Tokenizer::from_file(tokenizer)),
      session_(std::make_unique<Session>(model)),
      max_length_(max_length) {
    check_text_inputs(*session_);
    if (session_->outputs().empty()) {
        throw AppError::provider("the model has no output");
    }
    output_ = session_->outputs().front().name;
}

std::vector<std::pair<std::size_t, float>> TextRerank::rerank(
    std::string_view query, std::span<const std::string> documents, std::size_t batch_size) const {
    std::vector<std::pair<std::size_t, float>> scores;
    scores.reserve(documents.size());
    std::vector<providers::Encoding> encodings;
    for (std::size_t start = 0; start < documents.size(); start += batch_size) {
        const std::size_t end = std::min(documents.size(), start + batch_size);
        encodings.clear();
        for (std::size_t i = start; i < end; ++i) {
            encodings.push_back(tokenizer_->encode_pair(query, documents[i], max_length_));
        }
        TextBatch batch = pad_batch(encodings, tokenizer_->pad_id());
        auto inputs = text_inputs(batch, *session_);
        FloatTensor out = session_->run(inputs, output_);

        // logits are [rows] or [rows, labels]; the first label is the relevance score.
        const auto& shape = out.shape();
        if (shape.empty() || shape.size() > 2 || (shape.size() == 2 && shape[1] < 1)) {
            throw AppError::provider(
                fmt::format("unexpected logits shape [{}]", fmt::join(shape, ", ")));
        }
        const std::size_t stride = shape.size() == 2 ? static_cast<std::size_t>(shape[1]) : 1;
        const std::size_t rows =
            std::min<std::size_t>(static_cast<std::size_t>(shape[0]), out.data().size() / stride);
        for (std::size_t row = 0; row < rows; ++row) {
            scores.emplace_back(start + row, out.data()[row * stride]);
        }
    }
    return scores;
}

}  // namespace lorvane::onnx
