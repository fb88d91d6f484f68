/*
 * Turns texts into embedding vectors, one batch at a time. While the graph runs over one batch, a
 * second thread tokenises the next, so the two kinds of work overlap. Each batch is split by
 * length_groups, and each group goes through run_batch and has one vector per row copied out.
 * Groups visit texts out of order, so vectors are written by index to restore the caller's order.
 */
#include "providers/onnx/text_embedding.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>

#include <fmt/format.h>

#include "domain/error.hpp"

namespace lorvane::providers::onnx {

namespace {

// Runs on the calling thread for the first batch and on a worker for later ones, so it touches
// nothing but its arguments.
std::vector<providers::Encoding> encode_all(const providers::Tokenizer& tokenizer,
                                            std::span<const std::string> texts,
                                            std::size_t max_length) {
    std::vector<providers::Encoding> encodings;
    encodings.reserve(texts.size());
    for (const std::string& text : texts) {
        encodings.push_back(tokenizer.encode(text, max_length));
    }
    return encodings;
}

}  // namespace

TextEmbedding::TextEmbedding(const std::filesystem::path& model,
                             const std::filesystem::path& tokenizer, std::size_t max_length,
                             const SessionSettings& settings)
    : model_(load_text_model(model, tokenizer, settings)), max_length_(max_length) {
    const auto& outputs = model_.session->outputs();
    auto named = std::find_if(outputs.begin(), outputs.end(),
                              [](const TensorInfo& o) { return o.name == "last_hidden_state"; });
    // Without an output of that name the first one is used; load_text_model has already made sure
    // there is one.
    output_ = named != outputs.end() ? named->name : outputs.front().name;
}

// `batch_size` must be at least 1, because the loop advances by it. No texts give an empty result
// without a run.
std::vector<std::vector<float>> TextEmbedding::embed(std::span<const std::string> texts,
                                                     std::size_t batch_size,
                                                     EmbedStats* stats) const {
    using Clock = std::chrono::steady_clock;
    const auto began = Clock::now();
    std::vector<std::vector<float>> vectors(texts.size());
    // The last batch may be short: 10 texts with a batch size of 4 give batches of 4, 4 and 2.
    const auto batch_at = [&](std::size_t start) {
        return texts.subspan(start, std::min(batch_size, texts.size() - start));
    };
    std::vector<providers::Encoding> encodings;
    std::future<std::vector<providers::Encoding>> next;
    for (std::size_t start = 0; start < texts.size(); start += batch_size) {
        // Only the first round finds no future and tokenises here. get() waits for the worker,
        // rethrows an exception it threw and leaves `next` invalid.
        encodings =
            next.valid() ? next.get() : encode_all(*model_.tokenizer, batch_at(start), max_length_);
        if (start + batch_size < texts.size()) {
            // std::async copies its arguments, so cref keeps the tokenizer from being copied, and
            // the span copy still views the caller's texts. The future's destructor waits for the
            // worker, so if a run below throws, the texts are not left behind while still being
            // read.
            next = std::async(std::launch::async, encode_all, std::cref(*model_.tokenizer),
                              batch_at(start + batch_size), max_length_);
        }
        for (const auto& rows : length_groups(encodings, kTokenBudget)) {
            const auto run_began = Clock::now();
            const BatchOutput run = run_batch(model_, encodings, rows, output_);
            // Counters are added to, not reset, so one EmbedStats can sum several calls.
            if (stats != nullptr) {
                stats->run_seconds +=
                    std::chrono::duration<double>(Clock::now() - run_began).count();
                stats->padded_tokens += run.rows * run.columns;
                stats->runs += 1;
                for (const std::size_t i : rows) {
                    stats->tokens += encodings[i].ids.size();
                }
            }

            // [rows, columns, width] carries a vector per position, the first one being
            // CLS; [rows, width] is already pooled.
            // A batch without a single token has no first position to pool.
            const auto& shape = run.output.shape();
            const bool per_position = shape.size() == 3;
            // Checked before any pointer arithmetic, because the offsets below trust the first
            // dimensions to match the batch.
            if ((shape.size() != 2 && !per_position) || shape[0] != std::int64_t(run.rows) ||
                (per_position && (run.columns == 0 || shape[1] != std::int64_t(run.columns)))) {
                throw domain::AppError::provider(
                    fmt::format("unexpected output shape [{}] for a batch of {} texts of {} tokens",
                                fmt::join(shape, ", "), run.rows, run.columns));
            }
            const auto width = static_cast<std::size_t>(shape.back());
            // Distance in floats between the first vectors of two rows: an output of [2, 16, 384]
            // has a stride of 6144, a pooled [2, 384] one of 384.
            const std::size_t row_stride = per_position ? run.columns * width : width;
            auto data = run.output.data();
            for (std::size_t row = 0; row < run.rows; ++row) {
                const float* first = data.data() + row * row_stride;
                // `rows` holds indices within the batch and `start` shifts them to the whole list:
                // with start 32 and rows[0] equal to 5, the first row fills vectors[37].
                vectors[start + rows[row]].assign(first, first + width);
            }
        }
    }
    if (stats != nullptr) {
        stats->total_seconds += std::chrono::duration<double>(Clock::now() - began).count();
    }
    return vectors;
}

}  // namespace lorvane::providers::onnx
