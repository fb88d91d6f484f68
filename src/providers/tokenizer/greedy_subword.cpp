// WordPiece: the subword model of the BERT tokenizers.
#include <nlohmann/json.hpp>

#include "domain/error.hpp"
#include "domain/utf8.hpp"
#include "providers/tokenizer/model.hpp"
#include "providers/tokenizer/string_map.hpp"

namespace lorvane::providers::tokenizer {

namespace {

// Greedy longest-match-first over the vocabulary; pieces after the first carry the
// continuation prefix, and a word that cannot be covered becomes one unknown token.
class WordPiece final : public Model {
  public:
    explicit WordPiece(const nlohmann::json& definition)
        : max_chars_(definition.value("max_input_chars_per_word", std::size_t{100})) {
        const std::string prefix = definition.value("continuing_subword_prefix", std::string("##"));
        // With an empty prefix a continuation is spelled like a word start, so tokenize looks up
        // every piece in vocab_ and continuations_ stays empty.
        bare_continuations_ = prefix.empty();
        for (const auto& [token, id] : definition.at("vocab").items()) {
            const auto value = id.get<std::int64_t>();
            vocab_[token] = value;
            // With the prefix "##", "##ing" is stored under "ing", so tokenize can look up plain
            // slices of the word without building prefixed strings. A token that is only the
            // prefix is left out, as its key would be empty.
            if (!prefix.empty() && token.size() > prefix.size() && token.starts_with(prefix)) {
                continuations_[token.substr(prefix.size())] = value;
            }
        }
        const std::string unk = definition.value("unk_token", std::string("[UNK]"));
        const auto it = vocab_.find(unk);
        if (it == vocab_.end()) {
            throw domain::AppError::provider("WordPiece vocabulary lacks its unknown token \"" +
                                             unk + "\"");
        }
        unk_id_ = it->second;
    }

    void tokenize(std::string_view word, std::vector<std::int64_t>& ids) const override {
        if (domain::utf8::length(word) > max_chars_) {
            ids.push_back(unk_id_);
            return;
        }
        // The vector may already hold the ids of earlier words, so a failure must cut back to this
        // length and not clear it.
        const std::size_t first = ids.size();
        std::size_t start = 0;
        while (start < word.size()) {
            const TokenIds& table = start == 0 || bare_continuations_ ? vocab_ : continuations_;
            std::size_t end = word.size();
            bool found = false;
            while (end > start) {
                const auto it = table.find(word.substr(start, end - start));
                if (it != table.end()) {
                    ids.push_back(it->second);
                    found = true;
                    break;
                }
                // Steps back over a whole UTF-8 character: bytes of the form 10xxxxxx are
                // continuation bytes, so a three-byte character at the end moves end by 3.
                // Stopping inside one would look up broken text.
                do {
                    --end;
                } while (end > start && (static_cast<unsigned char>(word[end]) & 0xC0) == 0x80);
            }
            if (!found) {
                // Pieces already found are dropped too: if "play" matches but nothing covers the
                // rest of "playing", the word gives the unknown id alone.
                ids.resize(first);
                ids.push_back(unk_id_);
                return;
            }
            // With "play" and "##ing" as the longest matches, "playing" gives "play", start
            // becomes 4, and "ing" is then found in continuations_.
            start = end;
        }
    }

    // Expects a continuation piece with its prefix, because vocab_ keeps the full spelling.
    std::optional<std::int64_t> token_to_id(std::string_view token) const override {
        const auto it = vocab_.find(token);
        return it == vocab_.end() ? std::nullopt : std::optional(it->second);
    }

  private:
    std::size_t max_chars_;
    TokenIds vocab_;
    // The pieces that carry the continuation prefix, keyed without it.
    TokenIds continuations_;
    bool bare_continuations_ = false;
    std::int64_t unk_id_ = 0;
};

}  // namespace

std::unique_ptr<Model> make_wordpiece(const nlohmann::json& definition) {
    return std::make_unique<WordPiece>(definition);
}

}  // namespace lorvane::providers::tokenizer
