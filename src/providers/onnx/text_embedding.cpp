#include "providers/onnx/text_embedding.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "domain/error.hpp"

namespace lorvane::providers::onnx {

TextEmbedding::TextEmbedding(const std::filesystem::path& model,
                             const std::filesystem::path& tokenizer, std::size_t max_length)
    : model_(load_text_model(model, tokenizer)), max_length_(max_length) {
    const auto& outputs = model_.session->outputs();
    auto named = std::find_if(outputs.begin(), outputs.end(),
                              [](const TensorInfo& o) { return o.name == "last_hidden_state"; });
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
            encodings.push_back(model_.tokenizer->encode(texts[i], max_length_));
        }
        const BatchOutput run = run_batch(model_, encodings, output_);

        // [rows, columns, width] carries a vector per position, the first one being CLS;
        // [rows, width] is already pooled.
        // A batch without a single token has no first position to pool.
        const auto& shape = run.output.shape();
        const bool per_position = shape.size() == 3;
        if ((shape.size() != 2 && !per_position) || shape[0] != std::int64_t(run.rows) ||
            (per_position && (run.columns == 0 || shape[1] != std::int64_t(run.columns)))) {
            throw domain::AppError::provider(
                fmt::format("unexpected output shape [{}] for a batch of {} texts of {} tokens",
                            fmt::join(shape, ", "), run.rows, run.columns));
        }
        const auto width = static_cast<std::size_t>(shape.back());
        const std::size_t row_stride = per_position ? run.columns * width : width;
        auto data = run.output.data();
        for (std::size_t row = 0; row < run.rows; ++row) {
            const float* first = data.data() + row * row_stride;
            vectors.emplace_back(first, first + width);
        }
    }
    return vectors;
}

}  // namespace lorvane::providers::onnx
