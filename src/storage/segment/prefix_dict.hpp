#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace lorvane::storage::segment {

// The prefix dictionary is laid out at build time and read in place, so a process pays
// nothing to load it beyond the pages its lookups touch.
//
// Invariant of the layout: a trie over the code points of every dictionary word whose nodes
// are numbered in breadth-first order, so that the children of every node are consecutive
// nodes, sorted by their code point; the root is node 0. Every node is a prefix of some word;
// a node that is a word itself names its log probability.
namespace dictionary_layout {

inline constexpr char kMagic[8] = {'l', 'v', 's', 'e', 'g', 'd', '1', '\0'};
inline constexpr std::uint32_t kNone = UINT32_MAX;
// Children of the root below this code point are found through a direct table.
inline constexpr char32_t kDirectRoot = 0x10000;

// The blob: this header, then, each array right after the one before it,
//   double        weight[weight_count]         log(frequency) - log(total); [0] unused
//   std::uint32_t root_child[kDirectRoot]       child of the root by code point, or kNone
//   std::uint32_t first_child[node_count + 1]   children of n: [first_child[n], first_child[n+1])
//   std::uint32_t label[node_count]             code point of the edge into n; [0] unused
//   std::uint16_t weight_index[node_count]      index into weight, 0 when n is no word
struct Header {
    char magic[8];
    std::uint32_t node_count;
    std::uint32_t weight_count;
    std::uint64_t total_frequency;
    double unknown_log_probability;  // log(1) - log(total)
};

std::size_t blob_size(std::uint32_t node_count, std::uint32_t weight_count);

}  // namespace dictionary_layout

class PrefixDictionary {
  public:
    using Node = std::uint32_t;
    static constexpr Node kRoot = 0;
    static constexpr Node kNone = dictionary_layout::kNone;

    // A view over a blob in the layout above, which must outlive it. Throws
    // std::invalid_argument when the blob is not one.
    explicit PrefixDictionary(std::string_view blob);

    // The node that extends `node` by `cp`, or kNone when no word continues that way.
    Node child(Node node, char32_t cp) const {
        if (node == kRoot && cp < dictionary_layout::kDirectRoot) {
            return root_child_[cp];
        }
        return lookup(node, cp);
    }

    bool is_word(Node node) const { return weight_index_[node] != 0; }
    // log(frequency) - log(total frequency); only meaningful for words.
    double log_probability(Node node) const { return weight_[weight_index_[node]]; }
    // The weight of a character that is not a word: log(1) - log(total frequency).
    double unknown_log_probability() const { return header_->unknown_log_probability; }

    std::uint64_t total_frequency() const { return header_->total_frequency; }
    std::size_t node_count() const { return header_->node_count; }

  private:
    Node lookup(Node node, char32_t cp) const;

    const dictionary_layout::Header* header_;
    const double* weight_;
    const std::uint32_t* root_child_;
    const std::uint32_t* first_child_;
    const std::uint32_t* label_;
    const std::uint16_t* weight_index_;
};

}  // namespace lorvane::storage::segment
