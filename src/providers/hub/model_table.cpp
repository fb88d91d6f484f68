/*
 * Looks up a configured model name in one of two fixed tables, embedding or rerank, and turns the
 * entry found into its list of repository files.
 */
#include "providers/hub/model_table.hpp"

#include <array>

namespace lorvane::providers::hub {
namespace {

constexpr std::array kEmbeddingModels{
    HubModel{"bge-small-zh-v1.5", "Xenova/bge-small-zh-v1.5", "onnx/model.onnx", ""},
    HubModel{"bge-large-zh-v1.5", "Xenova/bge-large-zh-v1.5", "onnx/model.onnx", ""},
    HubModel{"bge-m3", "BAAI/bge-m3", "onnx/model.onnx", "onnx/model.onnx_data"},
};

constexpr std::array kRerankModels{
    HubModel{"bge-reranker-base", "BAAI/bge-reranker-base", "onnx/model.onnx", ""},
    HubModel{"bge-reranker-v2-m3", "rozgo/bge-reranker-v2-m3", "model.onnx", ""},
};

// Returns a copy of the first match. Its string views point at string literals, so the copy stays
// usable for the whole run.
template <std::size_t N>
std::optional<HubModel> find(const std::array<HubModel, N>& table, std::string_view name) {
    for (const auto& model : table) {
        if (model.name == name) {
            return model;
        }
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::string> model_files(const HubModel& model) {
    // For bge-m3 this gives six paths, with the weights second; an entry with an empty data_file
    // gives five.
    std::vector<std::string> files{std::string(model.model_file)};
    if (!model.data_file.empty()) {
        files.emplace_back(model.data_file);
    }
    for (std::string_view f :
         {kTokenizerFile, std::string_view("config.json"),
          std::string_view("special_tokens_map.json"), std::string_view("tokenizer_config.json")}) {
        files.emplace_back(f);
    }
    return files;
}

// The two tables are searched apart, so a reranker's name yields nullopt here.
std::optional<HubModel> find_embedding_model(std::string_view name) {
    return find(kEmbeddingModels, name);
}

std::optional<HubModel> find_rerank_model(std::string_view name) {
    return find(kRerankModels, name);
}

}  // namespace lorvane::providers::hub
