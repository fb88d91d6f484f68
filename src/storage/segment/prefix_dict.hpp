#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace lorvane::storage::segment {

// A trie over the code points of every dictionary word. Each node is a prefix of some
// word; a node that is a word itself carries the word's log probability.
class PrefixDictionary {
  public:
    using Node = std::uint32_t;
    static constexpr Node kRoot = 0;
    static constexpr Node kNone = UINT32_MAX;

    // `text` holds one "word frequency [tag]" entry per line. A word listed twice keeps its
    // last frequency while both count towards the total. Malformed lines are skipped.
    explicit PrefixDictionary(std::string_view text);

    // The node that extends `node` by `cp`, or kNone when no word continues that way.
    Node child(Node node, char32_t cp) const {
        if (node == kRoot && cp < kDirectRoot) {
            return root_[cp];
        }
        return lookup(node, cp);
    }

    bool is_word(Node node) const { return frequency_[node] > 0; }
    // log(frequency) - log(total frequency); only meaningful for words.
    double log_probability(Node node) const { return log_probability_[node]; }
    // The weight of a character that is not a word: log(1) - log(total frequency).
    double unknown_log_probability() const { return unknown_log_probability_; }

    std::size_t node_count() const { return frequency_.size(); }

  private:
    static constexpr char32_t kDirectRoot = 0x10000;

    Node lookup(Node node, char32_t cp) const;
    Node add_child(Node node, char32_t cp);
    void grow();

    std::vector<Node> root_;  // children of the root in the Basic Multilingual Plane
    // Every other edge: an open-addressing table keyed by (parent << 21) | code point.
    std::vector<std::uint64_t> edge_keys_;
    std::vector<Node> edge_children_;
    std::size_t edge_count_ = 0;
    std::vector<std::uint32_t> frequency_;
    std::vector<double> log_probability_;
    double unknown_log_probability_ = 0.0;
};

}  // namespace lorvane::storage::segment
