/*
 * Splits a word into vocabulary ids by choosing the segmentation with the highest total score.
 * Construction loads pieces and scores from the JSON definition, then sorts the pieces into a
 * PieceIndex, which answers both prefix and exact lookups. tokenize runs forward over the word,
 * recording the best way to reach each byte offset, then walks those records backwards to emit
 * ids. An id is a piece's position in the vocabulary list, so the order of that list must be kept.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "domain/error.hpp"
#include "providers/tokenizer/model.hpp"

namespace lorvane::providers::tokenizer {

namespace {

// Pieces sorted by their bytes, so the pieces that are prefixes of a text are found by
// narrowing one byte at a time.
class PieceIndex {
  public:
    // Sorts ids rather than strings. std::string compares bytes as unsigned, the same order the
    // casts in for_each_prefix rely on. The index keeps a reference to the vector, which must
    // outlive it and stay unchanged.
    explicit PieceIndex(const std::vector<std::string>& pieces) : pieces_(pieces) {
        sorted_.reserve(pieces.size());
        for (std::size_t id = 0; id < pieces.size(); ++id) {
            sorted_.push_back(static_cast<std::uint32_t>(id));
        }
        // A piece listed twice resolves to its last id.
        std::stable_sort(sorted_.begin(), sorted_.end(),
                         [&](std::uint32_t a, std::uint32_t b) { return pieces_[a] < pieces_[b]; });
        // Equal pieces are now neighbours with ascending ids, so overwriting the last entry leaves
        // the highest id. for_each_prefix depends on this: it steps past one exact-length piece
        // per depth, not several.
        std::vector<std::uint32_t> unique;
        unique.reserve(sorted_.size());
        for (const std::uint32_t id : sorted_) {
            if (!unique.empty() && pieces_[unique.back()] == pieces_[id]) {
                unique.back() = id;
            } else {
                unique.push_back(id);
            }
        }
        sorted_.swap(unique);
    }

    // Calls `found(length, id)` for each piece that starts `text`, shortest first.
    template <typename Found>
    void for_each_prefix(std::string_view text, Found&& found) const {
        // With pieces a, ab, b and text "abc", the first byte narrows the range to a and ab and
        // reports length 1; the second steps past a, narrows to ab and reports length 2; the third
        // leaves nothing and the loop ends.
        auto lo = sorted_.begin();
        auto hi = sorted_.end();
        for (std::size_t depth = 0; depth < text.size() && lo != hi; ++depth) {
            // Within [lo, hi) every piece starts with text[0, depth); one of exactly that
            // length sorts first.
            if (pieces_[*lo].size() == depth) {
                // This piece has no byte at depth, so it must leave the range before the searches
                // below read that byte.
                ++lo;
            }
            const auto c = static_cast<unsigned char>(text[depth]);
            lo = std::partition_point(lo, hi, [&](std::uint32_t id) {
                return static_cast<unsigned char>(pieces_[id][depth]) < c;
            });
            hi = std::partition_point(lo, hi, [&](std::uint32_t id) {
                return static_cast<unsigned char>(pieces_[id][depth]) == c;
            });
            if (lo != hi && pieces_[*lo].size() == depth + 1) {
                found(depth + 1, static_cast<std::int64_t>(*lo));
            }
        }
    }

    std::optional<std::int64_t> find(std::string_view piece) const {
        const auto it = std::lower_bound(
            sorted_.begin(), sorted_.end(), piece,
            [&](std::uint32_t id, std::string_view key) { return pieces_[id] < key; });
        if (it == sorted_.end() || pieces_[*it] != piece) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(*it);
    }

  private:
    const std::vector<std::string>& pieces_;
    std::vector<std::uint32_t> sorted_;
};

// Takes the length from the lead byte alone: 0xC3 gives 2 and 0xE4 gives 3. Continuation bytes are
// not examined, so callers must pass the first byte of a character in valid UTF-8.
std::size_t utf8_char_len(unsigned char lead) {
    if (lead < 0x80) {
        return 1;
    }
    if ((lead & 0xE0) == 0xC0) {
        return 2;
    }
    if ((lead & 0xF0) == 0xE0) {
        return 3;
    }
    return 4;
}

// The most probable segmentation of a word into pieces (Viterbi over piece scores);
// characters no piece covers cost the lowest score less ten, and runs of them fuse into
// one unknown token.
class Unigram final : public Model {
  public:
    explicit Unigram(const nlohmann::json& definition)
        : index_(load(definition, pieces_, scores_)) {
        if (definition.value("byte_fallback", false)) {
            throw domain::AppError::provider("unsupported Unigram option byte_fallback");
        }
        if (const auto it = definition.find("unk_id"); it != definition.end() && !it->is_null()) {
            // Without unk_id the model still loads, but tokenize throws on the first character
            // that has no piece of its own.
            unk_id_ = it->get<std::int64_t>();
            if (*unk_id_ < 0 || static_cast<std::size_t>(*unk_id_) >= pieces_.size()) {
                throw domain::AppError::provider("Unigram unk_id is outside the vocabulary");
            }
        }
        double min_score = std::numeric_limits<double>::infinity();
        for (const double score : scores_) {
            min_score = std::min(min_score, score);
        }
        // With scores -3 and -12 the unknown score is -22, below any single piece, so an unknown
        // step loses to a known piece over the same span.
        unk_score_ = (pieces_.empty() ? 0.0 : min_score) - 10.0;
    }

    void tokenize(std::string_view word, std::vector<std::int64_t>& ids) const override {
        struct Node {
            double score = 0.0;
            std::size_t start = 0;
            std::int64_t id = -1;
            bool reached = false;
        };
        // Indexed by byte offset: best[i] describes the best path covering the first i bytes. The
        // buffer is reused within a thread, and assign clears what the previous word left.
        thread_local std::vector<Node> best;
        best.assign(word.size() + 1, Node{});
        best[0].reached = true;

        for (std::size_t start = 0; start < word.size();) {
            // This offset has always been reached: each earlier character added either its own
            // piece or an unknown step, so a path exists at every character boundary.
            const double here = best[start].score;
            const std::size_t char_len = utf8_char_len(static_cast<unsigned char>(word[start]));
            bool single_char_piece = false;
            index_.for_each_prefix(word.substr(start), [&](std::size_t len, std::int64_t id) {
                Node& target = best[start + len];
                const double candidate = scores_[static_cast<std::size_t>(id)] + here;
                // With a = -1, b = -2 and ab = -2.5, offset 2 first gets -2.5 from ab; a then b
                // gives -3 and is refused. On a tie the path found first stays, which is the one
                // whose last piece starts earlier.
                if (!target.reached || candidate > target.score) {
                    target = Node{candidate, start, id, true};
                }
                if (len == char_len) {
                    single_char_piece = true;
                }
            });
            // A longer piece starting here is not enough: without this step the next character
            // boundary might stay unreached, and the path through it would have no score.
            if (!single_char_piece) {
                if (!unk_id_) {
                    throw domain::AppError::provider(
                        "Unigram met a character it has no piece for and the model has no "
                        "unknown token");
                }
                Node& target = best[start + char_len];
                const double candidate = unk_score_ + here;
                if (!target.reached || candidate > target.score) {
                    target = Node{candidate, start, *unk_id_, true};
                }
            }
            start += char_len;
        }

        // Walk back from the end; unknown pieces that touch are fused into one.
        const std::size_t first = ids.size();
        std::size_t unknown_end = 0;
        bool in_unknown = false;
        auto flush_unknown = [&](std::size_t unknown_begin) {
            // The whole run is looked up as one string first, so a run whose joined text is itself
            // a piece gets that piece's id instead of the unknown id.
            const auto fused = index_.find(word.substr(unknown_begin, unknown_end - unknown_begin));
            ids.push_back(fused ? *fused : *unk_id_);
            in_unknown = false;
        };
        std::size_t end = word.size();
        std::size_t unknown_begin = end;
        while (end > 0) {
            const Node& node = best[end];
            // For "xyb" where only b is a piece, b is emitted first, then y opens a run ending at
            // 2 and x extends its start to 0. The flush after the loop adds one id for "xy", and
            // the reversal puts it before b.
            if (unk_id_ && node.id == *unk_id_) {
                if (!in_unknown) {
                    in_unknown = true;
                    unknown_end = end;
                }
                unknown_begin = node.start;
            } else {
                if (in_unknown) {
                    flush_unknown(unknown_begin);
                }
                ids.push_back(node.id);
            }
            end = node.start;
        }
        if (in_unknown) {
            flush_unknown(unknown_begin);
        }
        // Only the ids added by this call are reversed; those already in the caller's vector keep
        // their order.
        std::reverse(ids.begin() + static_cast<std::ptrdiff_t>(first), ids.end());
    }

    std::optional<std::int64_t> token_to_id(std::string_view token) const override {
        return index_.find(token);
    }

  private:
    // Fills both vectors and returns the first, so that the constructor's initializer list can
    // load the vocabulary before index_ sorts it. Each entry is an array of piece and score.
    static const std::vector<std::string>& load(const nlohmann::json& definition,
                                                std::vector<std::string>& pieces,
                                                std::vector<double>& scores) {
        const auto& vocab = definition.at("vocab");
        pieces.reserve(vocab.size());
        scores.reserve(vocab.size());
        for (const auto& entry : vocab) {
            pieces.push_back(entry.at(0).get<std::string>());
            scores.push_back(entry.at(1).get<double>());
        }
        return pieces;
    }

    // Declaration order matters: pieces_ and scores_ must be constructed before index_, because
    // index_'s initializer fills them. index_ also refers to this very pieces_ member, so a copied
    // object would have an index tied to the source.
    std::vector<std::string> pieces_;
    std::vector<double> scores_;
    PieceIndex index_;
    std::optional<std::int64_t> unk_id_;
    double unk_score_ = 0.0;
};

}  // namespace

std::unique_ptr<Model> make_unigram(const nlohmann::json& definition) {
    return std::make_unique<Unigram>(definition);
}

}  // namespace lorvane::providers::tokenizer
