/*
 * Rewrites text in place before pre-tokenisation, with one class for each supported step type.
 * make_normalizer chooses the class by "type", and a sequence calls it again for its own steps, so
 * sequences may nest. Both normalize() and cuts() pass through the steps in the same order, the
 * result of one being the input of the next. The two must agree: if a class reports a cut that its
 * rewriting breaks, windows of a long input no longer tokenize like the whole, so a change to one
 * calls for a look at the other.
 */
#include "providers/tokenizer/normalizer.hpp"

#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/error.hpp"
#include "domain/unicode.hpp"
#include "domain/utf8.hpp"
#include "providers/tokenizer/precompiled_charsmap.hpp"
#include "providers/tokenizer/regex.hpp"
#include "providers/tokenizer/unicode.hpp"

namespace lorvane::providers::tokenizer {

namespace {

using nlohmann::json;

bool is_ascii(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return false;
        }
    }
    return true;
}

// Works in a fixed order: cleaning and padding, then accent stripping, then lower-casing. Each
// stage can be switched off by the definition and sees the text the stage before it left.
class BertNormalizer final : public Normalizer {
  public:
    explicit BertNormalizer(const json& definition)
        : clean_text_(definition.value("clean_text", true)),
          chinese_chars_(definition.value("handle_chinese_chars", true)),
          lowercase_(definition.value("lowercase", true)) {
        // Accents follow lower-casing unless set explicitly.
        const auto it = definition.find("strip_accents");
        // An explicit null counts as not set, so it follows lowercase_ just as a missing key does.
        strip_accents_ = (it == definition.end() || it->is_null()) ? lowercase_ : it->get<bool>();
    }

    void normalize(std::string& text) const override {
        if (clean_text_ || chinese_chars_) {
            clean_and_pad(text);
        }
        // ASCII text has no combining marks and decomposes to itself, so the costly decomposition
        // can be skipped.
        if (strip_accents_ && !is_ascii(text)) {
            strip_accents(text);
        }
        if (lowercase_) {
            lowercase(text);
        }
    }

    // Character by character: a visible ASCII character and a space stay what they are,
    // and the space is a starter, so accent stripping never reorders across it. Padding
    // sets raw ideographs apart.
    Cuts cuts(Cuts input) const override {
        // The raw ideograph cut is not passed on, since it speaks of text no normaliser has
        // touched. Padding turns it into kIdeographCut; without padding it is lost.
        Cuts out = input & (kSpaceCut | kIdeographCut);
        if (chinese_chars_ && (input & kRawIdeographCut) != 0) {
            out |= kIdeographCut;
        }
        return out;
    }

  private:
    void clean_and_pad(std::string& text) const {
        std::string out;
        out.reserve(text.size() + 8);
        std::size_t pos = 0;
        while (pos < text.size()) {
            const std::size_t begin = pos;
            // decode moves pos past the character, so begin to pos spans its original bytes, and a
            // continue without an append drops it.
            const char32_t cp = domain::utf8::decode(text, pos);
            if (clean_text_) {
                if (cp == 0 || cp == 0xFFFD || is_bert_control(cp)) {
                    continue;
                }
                // Each white-space character becomes one ASCII space of its own; runs are not
                // collapsed.
                if (domain::utf8::is_white_space(cp)) {
                    out.push_back(' ');
                    continue;
                }
            }
            if (chinese_chars_ && domain::unicode::is_bert_chinese_char(cp)) {
                // Two adjacent ideographs X and Y come out as " X  Y ", with two spaces between
                // them. That is why the right side of an ideograph cut starts with a space.
                out.push_back(' ');
                out.append(text, begin, pos - begin);
                out.push_back(' ');
                continue;
            }
            out.append(text, begin, pos - begin);
        }
        text.swap(out);
    }

    static void strip_accents(std::string& text) {
        // Decomposition splits "é" (U+00E9) into "e" and U+0301; the loop drops the mark and keeps
        // "e". The text is not composed again afterwards.
        const std::string decomposed = nfd(text);
        text.clear();
        std::size_t pos = 0;
        while (pos < decomposed.size()) {
            const std::size_t begin = pos;
            const char32_t cp = domain::utf8::decode(decomposed, pos);
            if (!is_nonspacing_mark(cp)) {
                text.append(decomposed, begin, pos - begin);
            }
        }
    }

    static void lowercase(std::string& text) {
        // ASCII letters keep their length, so they can be changed in place: 'A' is 65 and 65 + 32
        // is 'a'.
        if (is_ascii(text)) {
            for (char& c : text) {
                if (c >= 'A' && c <= 'Z') {
                    c = static_cast<char>(c + 32);
                }
            }
            return;
        }
        // A lower-case form may take a different number of bytes, as the three-byte Kelvin sign
        // U+212A lowers to a one-byte "k", so the result is built in a second string.
        std::string out;
        out.reserve(text.size());
        std::size_t pos = 0;
        while (pos < text.size()) {
            append_lowercase(out, domain::utf8::decode(text, pos));
        }
        text.swap(out);
    }

    bool clean_text_;
    bool chinese_chars_;
    bool lowercase_;
    bool strip_accents_;
};

class PrecompiledNormalizer final : public Normalizer {
  public:
    explicit PrecompiledNormalizer(const json& definition) {
        const auto it = definition.find("precompiled_charsmap");
        if (it != definition.end() && !it->is_null()) {
            const auto text = it->get<std::string>();
            // A missing, null or empty map leaves charsmap_ unset, and normalize then returns the
            // text unchanged.
            if (!text.empty()) {
                charsmap_.emplace(PrecompiledCharsmap::from_base64(text));
            }
        }
        keeps_spaces_ = !charsmap_ || keeps_itself(" ");
        // Tries '!' to '~'. One character that the map changes turns the flag off for good.
        for (char c = '!'; c < 0x7F; ++c) {
            keeps_visible_ascii_ = keeps_visible_ascii_ && (!charsmap_ || keeps_itself({c}));
        }
    }

    // It rewrites grapheme by grapheme, and a cut before a space falls between graphemes;
    // it holds while a space and the visible ASCII characters map to themselves.
    Cuts cuts(Cuts input) const override {
        if (!keeps_spaces_) {
            return kNoCuts;
        }
        // A space cut needs a visible ASCII character on its left, so it survives only if the map
        // leaves all of them alone.
        return input & (keeps_visible_ascii_ ? kSpaceCut | kIdeographCut : kIdeographCut);
    }

    void normalize(std::string& text) const override {
        if (!charsmap_) {
            return;
        }
        // One buffer per thread keeps its capacity between calls without being shared by threads
        // that use the same normaliser.
        thread_local std::vector<std::size_t> bounds;
        grapheme_bounds(text, bounds);
        std::string out;
        out.reserve(text.size() + 8);
        // Neighbouring offsets enclose one grapheme, so n graphemes need n + 1 offsets. Writing
        // the test as g + 1 < size also avoids the wrap-around that size - 1 would give for an
        // empty list.
        for (std::size_t g = 0; g + 1 < bounds.size(); ++g) {
            const std::string_view grapheme =
                std::string_view(text).substr(bounds[g], bounds[g + 1] - bounds[g]);
            // Short clusters are looked up whole first, so that the map can rewrite a
            // character sequence; the rest go character by character.
            if (grapheme.size() < 6) {
                // The limit counts bytes: "e" with U+0301 takes 1 + 2 = 3 and is tried whole,
                // while a cluster of two three-byte characters takes 6 and is not. A cluster the
                // map does not know falls through to the loop below.
                if (const auto replaced = charsmap_->transform(grapheme)) {
                    out.append(*replaced);
                    continue;
                }
            }
            std::size_t pos = 0;
            while (pos < grapheme.size()) {
                const std::size_t begin = pos;
                domain::utf8::decode(grapheme, pos);
                const std::string_view ch = grapheme.substr(begin, pos - begin);
                if (const auto replaced = charsmap_->transform(ch)) {
                    out.append(*replaced);
                } else {
                    out.append(ch);
                }
            }
        }
        text.swap(out);
    }

  private:
    // Must be called only when charsmap_ is set, as it is used without a test. A text the map has
    // no entry for counts as kept.
    bool keeps_itself(const std::string& text) const {
        const auto replaced = charsmap_->transform(text);
        return !replaced || *replaced == text;
    }

    std::optional<PrecompiledCharsmap> charsmap_;
    bool keeps_spaces_ = true;
    bool keeps_visible_ascii_ = true;
};

class ReplaceNormalizer final : public Normalizer {
  public:
    explicit ReplaceNormalizer(const json& definition)
        : content_(definition.at("content").get<std::string>()) {
        const json& pattern = definition.at("pattern");
        // If a pattern has both keys, the literal String is used and the Regex ignored.
        if (pattern.contains("String")) {
            literal_ = pattern.at("String").get<std::string>();
        } else if (pattern.contains("Regex")) {
            regex_source_ = pattern.at("Regex").get<std::string>();
            // Built once here and not for each text. The source is kept beside it because cuts()
            // judges the pattern by its characters.
            regex_.emplace(regex_source_);
        } else {
            throw domain::AppError::provider(
                "Replace normalizer has neither a String nor a Regex pattern");
        }
    }

    void normalize(std::string& text) const override {
        if (regex_) {
            text = regex_->replace_all(text, content_);
            return;
        }
        // An empty literal would be found at prev every time without moving it, and the loop below
        // would never end.
        if (literal_.empty() || text.find(literal_) == std::string::npos) {
            return;
        }
        std::string out;
        out.reserve(text.size());
        std::size_t prev = 0;
        // The search goes on behind the match in the old text, so inserted content is not searched
        // again: replacing "aa" by "b" turns "aaa" into "ba".
        for (std::size_t at = text.find(literal_); at != std::string::npos;
             at = text.find(literal_, prev)) {
            out.append(text, prev, at - prev);
            out.append(content_);
            prev = at + literal_.size();
        }
        out.append(text, prev);
        text.swap(out);
    }

    // A literal free of white space and of non-ASCII bytes cannot match across a cut (the
    // space on its right, or the two ideographs), and a replacement free of white space
    // neither removes nor adds one. A pattern of spaces alone, such as " {2,}", cannot
    // match across a space cut, whose left side ends in something else, and a single
    // space for it keeps the right side starting with one.
    Cuts cuts(Cuts input) const override {
        const auto plain = [](std::string_view text) {
            for (const char c : text) {
                const auto byte = static_cast<unsigned char>(c);
                if (byte >= 0x80 || domain::utf8::is_white_space(byte)) {
                    return false;
                }
            }
            return true;
        };
        if (!regex_) {
            // An empty replacement also gives up the cuts, because deleting the literal can leave
            // white space at the end of the left side: removing "b" turns "a b" into "a ".
            return !literal_.empty() && plain(literal_) && !content_.empty() && plain(content_)
                       ? input & (kSpaceCut | kIdeographCut)
                       : kNoCuts;
        }
        // The pattern " {2,}" passes, while "\s+" fails because its source holds no space
        // character.
        const bool spaces_only =
            regex_source_.find(' ') != std::string::npos &&
            regex_source_.find_first_not_of(" {},0123456789+") == std::string::npos;
        // Ideograph cuts are dropped here: padding leaves a space on both sides of such a cut, and
        // a pattern for runs of spaces would match across it.
        return spaces_only && content_ == " " ? input & kSpaceCut : kNoCuts;
    }

  private:
    std::string content_;
    std::string regex_source_;
    std::string literal_;
    std::optional<Regex> regex_;
};

class StripNormalizer final : public Normalizer {
  public:
    explicit StripNormalizer(const json& definition)
        : left_(definition.value("strip_left", false)),
          right_(definition.value("strip_right", false)) {}

    void normalize(std::string& text) const override {
        std::string_view view = text;
        if (left_) {
            view = domain::utf8::trim_start(view);
        }
        if (right_) {
            view = domain::utf8::trim_end(view);
        }
        // Trimming can only shorten the view, so an equal size means nothing changed and the copy
        // is saved. The copy is made before the assignment because view points into text.
        if (view.size() != text.size()) {
            text = std::string(view);
        }
    }

    // Stripping the right side would take the space that starts it.
    Cuts cuts(Cuts /*input*/) const override { return kNoCuts; }

  private:
    bool left_;
    bool right_;
};

class SequenceNormalizer final : public Normalizer {
  public:
    explicit SequenceNormalizer(const json& definition) {
        const json& steps = definition.at("normalizers");
        for (const json& step : steps) {
            // A null step builds nothing and is skipped, so steps_ holds no null pointer and the
            // loops below need no test.
            if (auto normalizer = make_normalizer(step)) {
                steps_.push_back(std::move(normalizer));
            }
        }
    }

    void normalize(std::string& text) const override {
        for (const auto& step : steps_) {
            step->normalize(text);
        }
    }

    // The order of the steps counts: a Precompiled step ahead of a BertNormalizer drops
    // kRawIdeographCut before padding can turn it into kIdeographCut. Once no cut is left, no
    // later step brings one back.
    Cuts cuts(Cuts input) const override {
        for (const auto& step : steps_) {
            input = step->cuts(input);
        }
        return input;
    }

  private:
    std::vector<std::unique_ptr<Normalizer>> steps_;
};

}  // namespace

std::unique_ptr<Normalizer> make_normalizer(const json& definition) {
    // The null result means that there is nothing to normalise, so callers must test the pointer
    // before using it.
    if (definition.is_null()) {
        return nullptr;
    }
    const std::string type = definition.at("type").get<std::string>();
    if (type == "BertNormalizer") {
        return std::make_unique<BertNormalizer>(definition);
    }
    if (type == "Precompiled") {
        return std::make_unique<PrecompiledNormalizer>(definition);
    }
    if (type == "Replace") {
        return std::make_unique<ReplaceNormalizer>(definition);
    }
    if (type == "Strip") {
        return std::make_unique<StripNormalizer>(definition);
    }
    if (type == "Sequence") {
        return std::make_unique<SequenceNormalizer>(definition);
    }
    throw domain::AppError::provider("unsupported tokenizer normalizer \"" + type + "\"");
}

}  // namespace lorvane::providers::tokenizer
