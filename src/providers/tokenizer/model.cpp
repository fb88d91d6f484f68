/*
 * Picks the subword model by the "type" of the definition and passes the whole definition to its
 * factory; a missing "type" raises the JSON library's own exception, not an AppError.
 */
#include "providers/tokenizer/model.hpp"

#include <nlohmann/json.hpp>

#include "domain/error.hpp"

namespace lorvane::providers::tokenizer {

std::unique_ptr<Model> make_model(const nlohmann::json& definition) {
    const std::string type = definition.at("type").get<std::string>();
    if (type == "WordPiece") {
        return make_wordpiece(definition);
    }
    if (type == "Unigram") {
        return make_unigram(definition);
    }
    throw domain::AppError::provider("unsupported tokenizer model \"" + type + "\"");
}

}  // namespace lorvane::providers::tokenizer
