/*
 * Cuts normalised text into words, returned as views into the caller's string, in one of two ways
 * chosen by the "type" of a JSON object. One way leaves the text untouched and cuts around white
 * space and punctuation; the other first rewrites spaces as a marker and then cuts before the
 * markers. Because the words point into `text`, that string must stay alive and unchanged while
 * they are in use. The settings are fixed at construction, so splitting keeps no state between
 * calls.
 */
#include "providers/tokenizer/pre_tokenizer.hpp"

#include <nlohmann/json.hpp>

#include "domain/error.hpp"
#include "domain/utf8.hpp"
#include "providers/tokenizer/unicode.hpp"

namespace lorvane::providers::tokenizer {

namespace {

using nlohmann::json;

// Splits at white space (dropped) and isolates each punctuation character.
class BertPreTokenizer final : public PreTokenizer {
  public:
    void pre_tokenize(std::string& text, bool /*at_start*/,
                      std::vector<std::string_view>& words) const override {
        const std::string_view view = text;
        std::size_t word_begin = 0;
        std::size_t pos = 0;
        // decode moves `pos` past the character while `begin` keeps its start, so "a,b c" gives
        // "a", ",", "b" and "c".
        while (pos < view.size()) {
            const std::size_t begin = pos;
            const char32_t cp = domain::utf8::decode(view, pos);
            const bool space = domain::utf8::is_white_space(cp);
            if (space || is_bert_punctuation(cp)) {
                if (word_begin < begin) {
                    words.push_back(view.substr(word_begin, begin - word_begin));
                }
                if (!space) {
                    words.push_back(view.substr(begin, pos - begin));
                }
                word_begin = pos;
            }
        }
        // The last word has no separator after it, so it is added here; text that ends in a
        // separator leaves nothing to add.
        if (word_begin < view.size()) {
            words.push_back(view.substr(word_begin));
        }
    }

    // Every cut leaves a space on its right, where a word ends.
    Cuts cuts() const override { return kSpaceCut | kIdeographCut; }
};

enum class PrependScheme { Always, First, Never };

// Replaces spaces by a visible marker, prefixes one, and splits before each run of markers.
class Metaspace final : public PreTokenizer {
  public:
    explicit Metaspace(const json& definition)
        : replacement_(definition.value("replacement", std::string("\xE2\x96\x81"))),
          split_(definition.value("split", true)) {
        // The length counts characters, not bytes: the default marker is one character of three
        // bytes and passes.
        if (domain::utf8::length(replacement_) != 1) {
            throw domain::AppError::provider("Metaspace replacement must be one character");
        }
        // "prepend_scheme" wins when present and not null; otherwise the boolean
        // "add_prefix_space" decides between Always and Never, and is true by default.
        if (const auto it = definition.find("prepend_scheme");
            it != definition.end() && !it->is_null()) {
            const auto scheme = it->get<std::string>();
            if (scheme == "always") {
                scheme_ = PrependScheme::Always;
            } else if (scheme == "first") {
                scheme_ = PrependScheme::First;
            } else if (scheme == "never") {
                scheme_ = PrependScheme::Never;
            } else {
                throw domain::AppError::provider("unsupported Metaspace prepend_scheme \"" +
                                                 scheme + "\"");
            }
        } else {
            scheme_ = definition.value("add_prefix_space", true) ? PrependScheme::Always
                                                                 : PrependScheme::Never;
        }
    }

    void pre_tokenize(std::string& text, bool at_start,
                      std::vector<std::string_view>& words) const override {
        std::string out;
        out.reserve(text.size() + 2 * replacement_.size());
        const bool prepend =
            scheme_ == PrependScheme::Always || (scheme_ == PrependScheme::First && at_start);
        // Text that already begins with a marker or a space gets no second one, so under Always
        // both "a" and " a" become the marker followed by "a".
        if (prepend && !text.starts_with(replacement_) && !text.starts_with(' ')) {
            out.append(replacement_);
        }
        // Going byte by byte is enough in UTF-8, because the byte of a space never occurs inside a
        // longer character.
        for (const char c : text) {
            if (c == ' ') {
                out.append(replacement_);
            } else {
                out.push_back(c);
            }
        }
        // The rewritten text must be in the caller's string before any view is taken, since `out`
        // is destroyed on return.
        text.swap(out);

        const std::string_view view = text;
        if (!split_) {
            words.push_back(view);
            return;
        }
        std::size_t word_begin = 0;
        bool after_marker = false;
        std::size_t pos = 0;
        while (pos < view.size()) {
            const bool marker = view.compare(pos, replacement_.size(), replacement_) == 0;
            // Only the first marker of a run cuts: with "_" as the marker, "a__b" gives "a" and
            // "__b". The test on `pos` keeps a marker at the very start from adding an empty word.
            if (marker && !after_marker && pos > word_begin) {
                words.push_back(view.substr(word_begin, pos - word_begin));
                word_begin = pos;
            }
            after_marker = marker;
            if (marker) {
                pos += replacement_.size();
            } else {
                domain::utf8::decode(view, pos);
            }
        }
        // Each cut is made before a marker still to be read, so for non-empty text this last word
        // is not empty.
        words.push_back(view.substr(word_begin));
    }

    // The space after a cut becomes a marker that starts a word, and the left side ends in
    // no marker that it could join; the right side's own marker means none is prepended.
    Cuts cuts() const override { return split_ ? kSpaceCut : kNoCuts; }

  private:
    std::string replacement_;
    bool split_;
    PrependScheme scheme_ = PrependScheme::Always;
};

}  // namespace

std::unique_ptr<PreTokenizer> make_pre_tokenizer(const json& definition) {
    if (definition.is_null()) {
        return nullptr;
    }
    // A missing or non-string "type" throws a JSON exception rather than an AppError;
    // Tokenizer::from_file catches both kinds.
    const std::string type = definition.at("type").get<std::string>();
    if (type == "BertPreTokenizer") {
        return std::make_unique<BertPreTokenizer>();
    }
    if (type == "Metaspace") {
        return std::make_unique<Metaspace>(definition);
    }
    throw domain::AppError::provider("unsupported tokenizer pre_tokenizer \"" + type + "\"");
}

}  // namespace lorvane::providers::tokenizer
