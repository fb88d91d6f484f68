/*
 * Lays one or two token sequences out in a fixed order of pieces to give the ids, type ids and
 * attention mask of a model input. The constructor reads one layout for a single sequence and one
 * for a pair, and counts the special ids in each. Callers take that count off their length limit
 * and truncate first, because apply copies whatever it is given.
 */
#include "providers/tokenizer/template.hpp"

#include <nlohmann/json.hpp>

#include "domain/error.hpp"

namespace lorvane::providers::tokenizer {

Template::Template(const nlohmann::json& definition) {
    // With no definition the layouts are just A, and A followed directly by B, and both counts
    // stay 0.
    if (definition.is_null()) {
        single_.push_back({0, {}, 0});
        pair_.push_back({0, {}, 0});
        pair_.push_back({1, {}, 0});
        return;
    }
    const std::string type = definition.at("type").get<std::string>();
    if (type != "TemplateProcessing") {
        throw domain::AppError::provider("unsupported tokenizer post_processor \"" + type + "\"");
    }
    const auto& specials = definition.at("special_tokens");
    single_ = parse(definition.at("single"), specials, single_added_);
    // apply reads `second` for a B piece, and that pointer is null for a single sequence, so such
    // a layout is refused here.
    for (const Piece& piece : single_) {
        if (piece.sequence == 1) {
            throw domain::AppError::provider("the single-sequence template names sequence B");
        }
    }
    pair_ = parse(definition.at("pair"), specials, pair_added_);
}

// `added` is increased, not set, so the caller must pass a counter that starts at 0.
std::vector<Template::Piece> Template::parse(const nlohmann::json& pieces,
                                             const nlohmann::json& specials, std::size_t& added) {
    std::vector<Piece> out;
    for (const auto& entry : pieces) {
        Piece piece;
        if (const auto it = entry.find("Sequence"); it != entry.end()) {
            const std::string id = it->at("id").get<std::string>();
            if (id != "A" && id != "B") {
                throw domain::AppError::provider("template sequence must be A or B, not \"" + id +
                                                 "\"");
            }
            piece.sequence = id == "A" ? 0 : 1;
            piece.type_id = it->value("type_id", std::int64_t{0});
        } else if (const auto special = entry.find("SpecialToken"); special != entry.end()) {
            const std::string id = special->at("id").get<std::string>();
            const auto known = specials.find(id);
            if (known == specials.end()) {
                throw domain::AppError::provider("template special token \"" + id +
                                                 "\" is missing from special_tokens");
            }
            // A special token can stand for several ids, and `added` counts ids rather than
            // pieces: "ids": [5, 6] adds 2.
            piece.ids = known->at("ids").get<std::vector<std::int64_t>>();
            piece.type_id = special->value("type_id", std::int64_t{0});
            added += piece.ids.size();
        } else {
            throw domain::AppError::provider(
                "template piece is neither a Sequence nor a SpecialToken");
        }
        out.push_back(std::move(piece));
    }
    return out;
}

Encoding Template::apply(const std::vector<std::int64_t>& first,
                         const std::vector<std::int64_t>* second) const {
    const auto& pieces = second != nullptr ? pair_ : single_;
    Encoding out;
    // This is only a reservation; it is exact when the layout names each sequence once.
    const std::size_t total =
        first.size() + (second != nullptr ? second->size() : 0) + added_tokens(second != nullptr);
    out.ids.reserve(total);
    out.type_ids.reserve(total);
    for (const Piece& piece : pieces) {
        const std::vector<std::int64_t>& ids =
            piece.sequence < 0 ? piece.ids : (piece.sequence == 0 ? first : *second);
        out.ids.insert(out.ids.end(), ids.begin(), ids.end());
        // The type id is repeated once per id to keep both lists parallel. For a layout of special
        // id 1, A, special id 2, the sequence {7, 8} gives the ids 1, 7, 8, 2 and four type ids.
        out.type_ids.insert(out.type_ids.end(), ids.size(), piece.type_id);
    }
    // The mask is all ones because no padding has been added yet.
    out.attention_mask.assign(out.ids.size(), 1);
    return out;
}

}  // namespace lorvane::providers::tokenizer
