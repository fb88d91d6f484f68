#include "providers/tokenizer/model.hpp"

#include <nlohmann/json.hpp>

#include "domain/error.hpp"

namespace lorvane::providers::tokenizer {

std::unique_ptr<Model> make_model(const nlohmann::json& spec) {
    const std::string type = spec.at("type").get<std::string>();
    if (type == "WordPiece") {
        return make_wordpiece(spec);
    }
    if (type == "Unigram") {
        return make_unigram(spec);
    }
    throw AppError::provider("unsupported tokenizer model \"" + type + "\"");
}

}  // namespace lorvane::providers::tokenizer
