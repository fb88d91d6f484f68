#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lorvane::providers::hub {

// Where a supported model lives on the hub and which of its files the runtime needs.
struct HubModel {
    std::string_view name;        // the configured name, e.g. "bge-small-zh-v1.5"
    std::string_view repo;        // "ORG/NAME" on the hub
    std::string_view model_file;  // the ONNX graph, relative to the repository root
    std::string_view data_file;   // the graph's external weights, or empty
};

inline constexpr std::string_view kTokenizerFile = "tokenizer.json";

// Every file of the model's snapshot: the graph (and its weights), then the tokenizer and
// configuration files.
std::vector<std::string> model_files(const HubModel& model);

// The table's entries; the names compare exactly, case included.
std::optional<HubModel> find_embedding_model(std::string_view name);
std::optional<HubModel> find_rerank_model(std::string_view name);

}  // namespace lorvane::providers::hub
