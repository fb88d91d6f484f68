/*
 * Turns tokenised texts into rectangular int64 batches and runs them through a text model.
 * load_text_model pairs a tokenizer with a session and rejects graphs whose inputs text_inputs
 * could not supply. length_groups can first split encodings into rows of similar length; run_batch
 * then pads the chosen rows, exposes the batch as named inputs and runs the session. The inputs
 * only point into the batch, so the batch has to stay alive until the run returns.
 */
#include "providers/onnx/text_batch.hpp"

#include <algorithm>
#include <numeric>
#include <string_view>

#include <fmt/format.h>

#include "domain/error.hpp"

namespace lorvane::providers::onnx {
namespace {

constexpr std::string_view kIds = "input_ids";
constexpr std::string_view kMask = "attention_mask";
constexpr std::string_view kTypes = "token_type_ids";

}  // namespace

// Delegates with the identity list 0, 1, 2 and so on, so both overloads pad in the same way.
TextBatch pad_batch(std::span<const providers::Encoding> encodings, std::int64_t pad_id) {
    std::vector<std::size_t> rows(encodings.size());
    std::iota(rows.begin(), rows.end(), std::size_t{0});
    return pad_batch(encodings, rows, pad_id);
}

// The width comes from `ids` alone, so the mask and type ids of an encoding must not run past it.
// Each entry of `rows` must be a valid index into `encodings`. With no rows, or only empty ones,
// there are no cells.
TextBatch pad_batch(std::span<const providers::Encoding> encodings,
                    std::span<const std::size_t> rows, std::int64_t pad_id) {
    TextBatch batch;
    batch.rows = rows.size();
    for (const std::size_t i : rows) {
        batch.columns = std::max(batch.columns, encodings[i].ids.size());
    }
    const std::size_t cells = batch.rows * batch.columns;
    // Filled with padding first, so the copies below only write real tokens and the cells after
    // them keep the pad id and a zero mask.
    batch.ids.assign(cells, pad_id);
    batch.attention_mask.assign(cells, 0);
    batch.type_ids.assign(cells, 0);
    for (std::size_t row = 0; row < batch.rows; ++row) {
        const auto& e = encodings[rows[row]];
        // For lengths 3 and 5 the batch is 2 by 5: row 1 starts at cell 5, and cells 3 and 4 of
        // row 0 stay padding.
        const std::size_t at = row * batch.columns;
        std::copy(e.ids.begin(), e.ids.end(), batch.ids.begin() + at);
        std::copy(e.attention_mask.begin(), e.attention_mask.end(),
                  batch.attention_mask.begin() + at);
        std::copy(e.type_ids.begin(), e.type_ids.end(), batch.type_ids.begin() + at);
    }
    return batch;
}

// Lengths 100, 10 and 12 with a budget of 60 are visited as indices 1, 2, 0. Two rows of 12 make
// 24 cells and fit; a third of 100 would make 300, so the result is {1, 2} and {0}.
std::vector<std::vector<std::size_t>> length_groups(std::span<const providers::Encoding> encodings,
                                                    std::size_t token_budget) {
    std::vector<std::size_t> order(encodings.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Sorts indices, not encodings, so callers can map results back. The stable sort keeps texts
    // of equal length in input order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return encodings[a].ids.size() < encodings[b].ids.size();
    });
    std::vector<std::vector<std::size_t>> groups;
    std::vector<std::size_t> group;
    for (const std::size_t i : order) {
        // Sorted, so this row is the group's longest.
        const std::size_t longest = encodings[i].ids.size();
        // Rows without a token never close a group: alone they would give nothing to pool.
        if (!group.empty() && !encodings[group.back()].ids.empty() &&
            (group.size() + 1) * longest > token_budget) {
            groups.push_back(std::move(group));
            // A moved-from vector has no guaranteed content; clear makes it a known empty one for
            // the next group.
            group.clear();
        }
        group.push_back(i);
    }
    // The last group has no following row to close it. Without encodings there is none, and the
    // result is empty.
    if (!group.empty()) {
        groups.push_back(std::move(group));
    }
    return groups;
}

void check_text_inputs(const Session& session) {
    bool ids = false;
    bool mask = false;
    for (const auto& input : session.inputs()) {
        if (input.name != kIds && input.name != kMask && input.name != kTypes) {
            throw domain::AppError::provider(
                fmt::format("the model needs an input this runtime cannot give: {}", input.name));
        }
        if (input.element_type != c::kElementInt64) {
            throw domain::AppError::provider(
                fmt::format("the model's input {} is not int64", input.name));
        }
        // token_type_ids needs no flag because it is optional; only the other two are required
        // after the loop.
        ids = ids || input.name == kIds;
        mask = mask || input.name == kMask;
    }
    if (!ids || !mask) {
        throw domain::AppError::provider("the model lacks the input_ids or attention_mask input");
    }
}

TextModel load_text_model(const std::filesystem::path& model,
                          const std::filesystem::path& tokenizer, const SessionSettings& settings) {
    TextModel loaded{providers::Tokenizer::from_file(tokenizer),
                     std::make_unique<Session>(model, settings)};
    check_text_inputs(*loaded.session);
    // Callers take outputs().front() without testing for an empty list and rely on this check.
    if (loaded.session->outputs().empty()) {
        throw domain::AppError::provider("the model has no output");
    }
    return loaded;
}

BatchOutput run_batch(const TextModel& model, std::span<const providers::Encoding> encodings,
                      std::string_view output) {
    TextBatch batch = pad_batch(encodings, model.tokenizer->pad_id());
    // `batch` has to be a named local, since `inputs` points into its vectors during the run. The
    // returned tensor does not refer to it.
    auto inputs = text_inputs(batch, *model.session);
    return {batch.rows, batch.columns, model.session->run(inputs, output)};
}

BatchOutput run_batch(const TextModel& model, std::span<const providers::Encoding> encodings,
                      std::span<const std::size_t> rows, std::string_view output) {
    TextBatch batch = pad_batch(encodings, rows, model.tokenizer->pad_id());
    auto inputs = text_inputs(batch, *model.session);
    return {batch.rows, batch.columns, model.session->run(inputs, output)};
}

// Takes the batch by non-const reference because Int64Input holds a span of mutable values,
// although nothing is written here.
std::vector<Int64Input> text_inputs(TextBatch& batch, const Session& session) {
    std::vector<std::int64_t> shape{static_cast<std::int64_t>(batch.rows),
                                    static_cast<std::int64_t>(batch.columns)};
    std::vector<Int64Input> inputs{{kIds, batch.ids, shape}, {kMask, batch.attention_mask, shape}};
    // ORT rejects a run that feeds a name the graph does not declare, so the type ids are sent
    // only on request.
    if (session.has_input(kTypes)) {
        inputs.push_back({kTypes, batch.type_ids, shape});
    }
    return inputs;
}

}  // namespace lorvane::providers::onnx
