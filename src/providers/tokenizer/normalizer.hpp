#pragma once

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "providers/tokenizer/cuts.hpp"

namespace lorvane::providers::tokenizer {

// One step of the text normalisation that runs before pre-tokenisation.
class Normalizer {
  public:
    virtual ~Normalizer() = default;
    // Rewrites valid UTF-8 `text` in place.
    virtual void normalize(std::string& text) const = 0;
    // Of the cuts that hold in its input, those that still hold in its output.
    virtual Cuts cuts(Cuts input) const = 0;
};

// Builds the normaliser that a tokenizer.json "normalizer" object describes; null builds
// none. Throws AppError Provider naming any unsupported type.
std::unique_ptr<Normalizer> make_normalizer(const nlohmann::json& definition);

}  // namespace lorvane::providers::tokenizer
