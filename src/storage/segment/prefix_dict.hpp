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

inline constexpr char kMagic[8] = {'l', 'v', 's', 'e', 'g', 'd', '3', '\0'};
inline constexpr std::uint32_t kNone = UINT32_MAX;
// Children of the root below this code point are found through a direct table.
inline constexpr char32_t kDirectRoot = 0x10000;

// A node is one 64-bit word, so that a step down the trie reads one place: the code point
// of the edge into it, its index into the weights (0 when it is no word) and its first child.
inline constexpr unsigned kCodePointBits = 21;
inline constexpr unsigned kWeightBits = 16;
inline constexpr unsigned kFirstChildShift = kCodePointBits + kWeightBits;
inline constexpr std::uint64_t kMaxNodes = std::uint64_t{1} << (64 - kFirstChildShift);
inline constexpr std::uint64_t kMaxWeights = std::uint64_t{1} << kWeightBits;

constexpr std::uint64_t pack_node(char32_t cp, std::uint32_t weight_index,
                                  std::uint32_t first_child) {
    return static_cast<std::uint64_t>(cp) |
           (static_cast<std::uint64_t>(weight_index) << kCodePointBits) |
           (static_cast<std::uint64_t>(first_child) << kFirstChildShift);
}
constexpr char32_t code_point_of(std::uint64_t node) {
    return static_cast<char32_t>(node & ((std::uint64_t{1} << kCodePointBits) - 1));
}
constexpr std::uint32_t weight_index_of(std::uint64_t node) {
    return static_cast<std::uint32_t>((node >> kCodePointBits) & (kMaxWeights - 1));
}
constexpr std::uint32_t first_child_of(std::uint64_t node) {
    return static_cast<std::uint32_t>(node >> kFirstChildShift);
}

// A node with more children than this finds a child through the edge table (open
// addressing, linear probing), as halving a long run of children costs a miss per step.
inline constexpr std::uint32_t kScannedChildren = 8;
// An edge-table entry: the edge's code point and parent, and the child's place among the
// parent's children.
inline constexpr unsigned kEdgeKeyBits = 64 - 16;
inline constexpr std::uint64_t kEdgeKeyMask = (std::uint64_t{1} << kEdgeKeyBits) - 1;
inline constexpr std::uint64_t kMaxTabledChildren = std::uint64_t{1} << (64 - kEdgeKeyBits);
inline constexpr std::uint64_t kEmptyEdge = UINT64_MAX;  // no code point has all bits set

constexpr std::uint64_t edge_key(std::uint32_t parent, char32_t cp) {
    return static_cast<std::uint64_t>(cp) | (static_cast<std::uint64_t>(parent) << kCodePointBits);
}
constexpr std::uint64_t edge_slot(std::uint64_t key, unsigned slot_bits) {
    return (key * 0x9E3779B97F4A7C15ull) >> (64 - slot_bits);
}

// The blob: this header, then, each array right after the one before it,
//   double        weight[weight_count]      log(frequency) - log(total); [0] unused
//   std::uint64_t node[node_count + 1]      packed as above; the children of n are the nodes
//                                           [first_child_of(node[n]), first_child_of(node[n+1]));
//                                           the last entry only ends the children before it
//   std::uint64_t edge[1 << edge_slot_bits] every edge out of a node with more than
//                                           kScannedChildren children, or kEmptyEdge
//   std::uint32_t root_child[kDirectRoot]   child of the root by code point, or kNone
struct Header {
    char magic[8];
    std::uint32_t node_count;
    std::uint32_t weight_count;
    std::uint64_t total_frequency;
    double unknown_log_probability;  // log(1) - log(total)
    std::uint64_t edge_slot_bits;    // the edge table has 1 << edge_slot_bits slots
};

std::size_t blob_size(const Header& header);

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

    bool is_word(Node node) const { return dictionary_layout::weight_index_of(node_[node]) != 0; }
    // log(frequency) - log(total frequency); only meaningful for words.
    double log_probability(Node node) const {
        return weight_[dictionary_layout::weight_index_of(node_[node])];
    }
    // The weight of a character that is not a word: log(1) - log(total frequency).
    double unknown_log_probability() const { return header_->unknown_log_probability; }

    std::uint64_t total_frequency() const { return header_->total_frequency; }
    std::size_t node_count() const { return header_->node_count; }

  private:
    Node lookup(Node node, char32_t cp) const;

    const dictionary_layout::Header* header_;
    const double* weight_;
    const std::uint64_t* node_;
    const std::uint64_t* edge_;
    const std::uint32_t* root_child_;
};

}  // namespace lorvane::storage::segment
