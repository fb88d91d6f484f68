#include "providers/onnx/text_embedding.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "domain/error.hpp"
#include "providers/onnx/text_batch.hpp"

namespace lorvane::onnx {

TextEmbedding::TextEmbedding(const std::filesystem::path& model,
                             const std::filesystem::path& tokenizer, std::size_t max_length)
    : tokenizer_(providers::Tokenizer::from_file(tokenizer)),
      session_(std::make_unique<Session>(model)),
      max_length_(max_length) {
    check_text_inputs(*session_);
    const auto& outputs = session_->outputs();
    auto named = std::find_if(outputs.begin(), outputs.end(),
                              [](const TensorInfo& o) { return o.name == "last_hidden_state"; });
    if (named == outputs.end() && outputs.empty()) {
        throw AppError::provider("the model has no output");
    }
    output_ = named != outputs.end() ? named->name : outputs.front().name;
}

std::vector<std::vector<float>> TextEmbedding::embed(std::span<const std::string> texts,
                                                     std::size_t batch_size) const {
    std::vector<std::vector<float>> vectors;
    vectors.reserve(texts.size());
    std::vector<providers::Encoding> encodings;
    for (std::size_t start = 0; start < texts.size(); start += batch_size) {
        const std::size_t end = std::min(texts.size(), start + batch_size);
        encodings.clear();
        for (std::size_t i = start; i < end; ++i) {
            encodings.push_back(tokenizer_->encode(texts[i], max_length_));
        }
        TextBatch batch = pad_batch(encodings, tokenizer_->pad_id());
        auto inputs = text_inputs(batch, *session_);
        FloatTensor out = session_->run(inputs, output_);

        // [rows, columns, width] carries a vector per position, the first one being CLS;
        // [rows, width] is already pooled.
        const auto& shape = out.shape();
        const bool per_position = shape.size() == 3;
        if ((shape.size() != 2 && !per_position) || shape[0] != std::int64_t(batch.rows) ||
            (per_position && shape[1] != std::int64_t(batch.columns))) {
            throw AppError::provider(
                fmt::format("unexpected output shape [{}] for a batch of {} texts of {} tokens",
                            fmt::join(shape, ", "), batch.rows, batch.columns));
        }
        const auto width = static_cast<std::size_t>(shape.back());
        const std::size_t row_stride = per_position ? batch.columns * width : width;
        auto data = out.data();
        for (std::size_t row = 0; row < batch.rows; ++row) {
            const float* first = data.data() + row * row_stride;
            vectors.emplace_back(first, first + width);
        }
    }
    return vectors;
}

}  // namespace lorvane::onnx
