/*
 * Turns text into model inputs by chaining added-token splitting, normalisation, pre-tokenization,
 * the model and the template, all configured by one JSON file. Each sequence is read in windows; a
 * window is split at added tokens, the text between them is normalised and cut into words, and the
 * words go to the model. These steps append to one shared id list, whose length decides when
 * reading stops. The ids are then truncated to what the special tokens leave free, and the
 * template adds those last. Encoding works on local buffers and changes no member.
 */
#include "providers/tokenizer/tokenizer.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "domain/error.hpp"
#include "domain/unicode.hpp"
#include "domain/utf8.hpp"
#include "providers/tokenizer/added_tokens.hpp"
#include "providers/tokenizer/cuts.hpp"
#include "providers/tokenizer/model.hpp"
#include "providers/tokenizer/normalizer.hpp"
#include "providers/tokenizer/pre_tokenizer.hpp"
#include "providers/tokenizer/template.hpp"
#include "providers/tokenizer/unicode.hpp"

namespace lorvane::providers {

namespace {

using namespace tokenizer;

// Far more than the 512 tokens of a model's input need, so a window is cut only when the
// text is long.
constexpr std::size_t kWindowBytes = 16 * 1024;

// Cuts the pair to `budget` tokens: the shorter keeps its length when the longer can take
// the rest; otherwise the first gets half and the second the other half with the odd token,
// unless the first is the longer one.
void truncate_pair(std::vector<std::int64_t>& first, std::vector<std::int64_t>& second,
                   std::size_t budget) {
    if (first.size() + second.size() <= budget) {
        return;
    }
    const bool first_longer = first.size() > second.size();
    const std::size_t shorter = std::min(first.size(), second.size());
    std::size_t shorter_len = shorter;
    // The first test keeps `budget - shorter` from wrapping below zero. With a budget of 10,
    // lengths 3 and 20 become 3 and 7. Lengths 8 and 20 give 8 + 8, which is too much, so the
    // halves below apply and each gets 5.
    std::size_t longer_len = shorter > budget ? shorter : std::max(shorter, budget - shorter);
    if (shorter_len + longer_len > budget) {
        shorter_len = budget / 2;
        longer_len = budget - shorter_len;
    }
    const std::size_t first_len = first_longer ? longer_len : shorter_len;
    const std::size_t second_len = first_longer ? shorter_len : longer_len;
    // The min lets resize only shrink; growing would append ids of 0.
    first.resize(std::min(first.size(), first_len));
    second.resize(std::min(second.size(), second_len));
}

class PipelineTokenizer final : public Tokenizer {
  public:
    // Sections other than "model" may be absent and are then passed on as JSON null, which for
    // instance gives no pre-tokenizer and the empty template. A missing "model" throws.
    explicit PipelineTokenizer(const nlohmann::json& definition)
        : added_(definition.value("added_tokens", nlohmann::json())),
          normalizer_(make_normalizer(definition.value("normalizer", nlohmann::json()))),
          pre_tokenizer_(make_pre_tokenizer(definition.value("pre_tokenizer", nlohmann::json()))),
          model_(make_model(definition.at("model"))),
          template_(definition.value("post_processor", nlohmann::json())) {
        cuts_ = normalizer_ ? normalizer_->cuts(kSpaceCut | kRawIdeographCut) : kSpaceCut;
        // A cut counts only if each stage keeps it, hence the intersection. Without a
        // pre-tokenizer the model gets the text between added tokens as one word, so no cut is
        // allowed and long input is read in one piece.
        cuts_ &= pre_tokenizer_ ? pre_tokenizer_->cuts() : kNoCuts;
        cuts_ &= added_.cuts();
        // The pad id comes from "padding" if that is an object with a "pad_id", then from the
        // token "[PAD]", then from "<pad>", and otherwise stays 0. The lookups need the added
        // tokens and the model, which are already built here.
        const auto padding = definition.find("padding");
        if (padding != definition.end() && padding->is_object() && padding->contains("pad_id")) {
            pad_id_ = padding->at("pad_id").get<std::int64_t>();
        } else if (const auto id = token_to_id("[PAD]")) {
            pad_id_ = *id;
        } else if (const auto id = token_to_id("<pad>")) {
            pad_id_ = *id;
        }
    }

    Encoding encode(std::string_view text, std::size_t max_length) const override {
        std::size_t read = 0;
        std::vector<std::int64_t> ids = encode_sequence(text, max_length, read);
        // Tokenizing ran up to `max_length` and may have passed it within the last word, so the
        // list is cut here. With a maximum of 512 and two special tokens, 510 ids remain.
        ids.resize(std::min(ids.size(), budget(max_length, false)));
        Encoding encoding = template_.apply(ids, nullptr);
        encoding.bytes_read = read;
        return encoding;
    }

    Encoding encode_pair(std::string_view first, std::string_view second,
                         std::size_t max_length) const override {
        std::size_t read_first = 0;
        std::size_t read_second = 0;
        std::vector<std::int64_t> a = encode_sequence(first, max_length, read_first);
        std::vector<std::int64_t> b = encode_sequence(second, max_length, read_second);
        // Both sequences are tokenized up to the full maximum first, because how the budget is
        // shared depends on both lengths.
        truncate_pair(a, b, budget(max_length, true));
        Encoding encoding = template_.apply(a, &b);
        encoding.bytes_read = read_first + read_second;
        return encoding;
    }

    std::int64_t pad_id() const override { return pad_id_; }

    std::optional<std::int64_t> token_to_id(std::string_view token) const override {
        // An added token takes precedence over a vocabulary entry with the same text.
        if (auto id = added_.token_to_id(token)) {
            return id;
        }
        return model_->token_to_id(token);
    }

  private:
    std::size_t budget(std::size_t max_length, bool pair) const {
        const std::size_t added = template_.added_tokens(pair);
        // The comparison guards an unsigned subtraction, which would otherwise wrap to a huge
        // budget when the special tokens alone exceed the maximum.
        return max_length > added ? max_length - added : 0;
    }

    // Stops after the word that brings the sequence to `limit` tokens: nothing past it
    // survives truncation. The reference library stops at the same word, and that matters
    // when a pair is cut in halves, which goes by the lengths tokenized. A long input is
    // read a window at a time, each ending at a cut the whole pipeline keeps, so what is
    // never needed is never normalised; `read` tells how far it went.
    std::vector<std::int64_t> encode_sequence(std::string_view input, std::size_t limit,
                                              std::size_t& read) const {
        std::vector<std::int64_t> ids;
        std::size_t begin = 0;
        while (begin < input.size() && ids.size() < limit) {
            // Comparing what is left, rather than adding to `begin`, means that the search for a
            // cut starts inside the input. The cut lies at least a window further on, so each
            // round makes progress.
            const std::size_t end = input.size() - begin <= kWindowBytes
                                        ? input.size()
                                        : next_cut(input, begin + kWindowBytes);
            encode_window(input.substr(begin, end - begin), begin == 0, limit, ids);
            begin = end;
        }
        read = begin;
        return ids;
    }

    // The first cut at or after `from`, or the end of the input.
    std::size_t next_cut(std::string_view input, std::size_t from) const {
        if (cuts_ == kNoCuts) {
            return input.size();
        }
        const bool spaces = (cuts_ & kSpaceCut) != 0;
        const bool ideographs = (cuts_ & kIdeographCut) != 0;
        // The scan starts at 1 or later because it looks at the byte before `at`.
        for (std::size_t at = std::max<std::size_t>(from, 1); at < input.size(); ++at) {
            const auto byte = static_cast<unsigned char>(input[at]);
            // The byte on the left must be a visible ASCII character, so in "a  b" only the first
            // space is a cut. Bytes of longer characters fail the test whether char is signed or
            // not. The space itself goes to the next window.
            if (spaces && byte == ' ' && input[at - 1] > ' ' && input[at - 1] < 0x7F) {
                return at;
            }
            // The byte tests pass only bytes that are neither ASCII nor a continuation, so a cut
            // never falls inside a character and most positions are dismissed without decoding.
            if (ideographs && byte >= 0x80 && (byte & 0xC0) != 0x80 &&
                ideograph_before(input, at) && ideograph_at(input, at)) {
                return at;
            }
        }
        return input.size();
    }

    static bool ideograph_at(std::string_view input, std::size_t at) {
        std::size_t end = at;
        const char32_t cp = domain::utf8::decode(input, end);
        return cp != 0xFFFD && domain::unicode::is_bert_chinese_char(cp);
    }

    // Whether a whole, well-formed ideograph ends right before `at`.
    static bool ideograph_before(std::string_view input, std::size_t at) {
        std::size_t begin = at;
        // Steps back over continuation bytes to the byte that starts the character, at most four
        // since UTF-8 has no longer form. The decoded length must end exactly at `at`, which rules
        // out stray or missing bytes.
        while (begin > 0 && at - begin < 4) {
            --begin;
            if ((static_cast<unsigned char>(input[begin]) & 0xC0) != 0x80) {
                std::size_t end = begin;
                const char32_t cp = domain::utf8::decode(input, end);
                return end == at && cp != 0xFFFD && domain::unicode::is_bert_chinese_char(cp);
            }
        }
        return false;
    }

    void encode_window(std::string_view input, bool at_input_start, std::size_t limit,
                       std::vector<std::int64_t>& ids) const {
        // `input` may become a view of this string, so it has to live until the function ends. The
        // count of bytes read is kept by the caller on the original text, and repair does not
        // alter it.
        std::string repaired;
        if (!domain::utf8::is_valid(input)) {
            repaired = domain::utf8::to_valid(input);
            input = repaired;
        }
        std::vector<Segment> raw;
        std::vector<Segment> normalized;
        std::vector<std::string_view> words;
        std::string text;
        std::string part;
        // This split sees the text as written, and the later one sees it normalised. Tokens found
        // by either go straight into the ids, past the model.
        added_.split(input, false, raw);
        for (const Segment& segment : raw) {
            if (ids.size() >= limit) {
                break;
            }
            if (segment.token) {
                ids.push_back(*segment.token);
                continue;
            }
            // The segment is copied because the normaliser and the pre-tokenizer rewrite their
            // string in place.
            text.assign(input.substr(segment.begin, segment.end - segment.begin));
            if (normalizer_) {
                normalizer_->normalize(text);
            }
            // Normalising can remove everything, and pre_tokenize expects non-empty text.
            if (text.empty()) {
                continue;
            }
            // Only the first segment of the first window begins the input; a Metaspace with the
            // scheme "first" prepends its marker there and nowhere else.
            const bool at_start = at_input_start && segment.begin == 0;
            if (!added_.has_normalized()) {
                tokenize_text(text, at_start, limit, words, ids);
                continue;
            }
            added_.split(text, true, normalized);
            for (const Segment& inner : normalized) {
                if (ids.size() >= limit) {
                    break;
                }
                if (inner.token) {
                    ids.push_back(*inner.token);
                } else if (inner.end > inner.begin) {
                    // The part is a copy because pre_tokenize may change its length, while the
                    // offsets of the remaining segments still refer to `text`.
                    part.assign(text, inner.begin, inner.end - inner.begin);
                    tokenize_text(part, at_start && inner.begin == 0, limit, words, ids);
                }
            }
        }
    }

    void tokenize_text(std::string& text, bool at_start, std::size_t limit,
                       std::vector<std::string_view>& words, std::vector<std::int64_t>& ids) const {
        // The views left from the previous call point into text that has since been overwritten,
        // so they are dropped first.
        words.clear();
        if (pre_tokenizer_) {
            pre_tokenizer_->pre_tokenize(text, at_start, words);
        } else {
            words.push_back(text);
        }
        for (const std::string_view word : words) {
            // The limit is checked between words, so the last word is tokenized whole and may
            // bring the list past the limit; the callers truncate it.
            if (ids.size() >= limit) {
                break;
            }
            if (!word.empty()) {
                model_->tokenize(word, ids);
            }
        }
    }

    AddedTokens added_;
    std::unique_ptr<Normalizer> normalizer_;
    std::unique_ptr<PreTokenizer> pre_tokenizer_;
    std::unique_ptr<Model> model_;
    Template template_;
    std::int64_t pad_id_ = 0;
    Cuts cuts_ = kNoCuts;
};

}  // namespace

std::unique_ptr<Tokenizer> Tokenizer::from_file(const std::filesystem::path& tokenizer_json) {
    std::ifstream in(tokenizer_json, std::ios::binary);
    if (!in) {
        throw domain::AppError::provider("cannot read tokenizer file " + tokenizer_json.string());
    }
    std::ostringstream content;
    content << in.rdbuf();
    if (!in.good() && !in.eof()) {
        throw domain::AppError::provider("cannot read tokenizer file " + tokenizer_json.string());
    }
    // Missing or mistyped fields met while building the stages arrive here as JSON exceptions too,
    // and are reported as malformed just like bad syntax.
    try {
        return std::make_unique<PipelineTokenizer>(nlohmann::json::parse(content.str()));
    } catch (const nlohmann::json::exception& e) {
        throw domain::AppError::provider("tokenizer file " + tokenizer_json.string() +
                                         " is malformed: " + e.what());
    } catch (const domain::AppError& e) {
        // The stages do not know which file they were built from, so their message is wrapped
        // again with the path in front.
        throw domain::AppError::provider("tokenizer file " + tokenizer_json.string() + ": " +
                                         e.detail());
    }
}

}  // namespace lorvane::providers
