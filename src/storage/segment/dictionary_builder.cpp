/*
 * Turns a word list into the binary blob in four stages. Each line is parsed and its word added,
 * code point by code point, to a temporary trie whose nodes are numbered as they are created. The
 * nodes are then renumbered breadth-first, distinct frequencies become shared log weights, and
 * nodes, edge table and root table are filled from the new numbers. The pieces are appended last,
 * in the order in which the PrefixDictionary constructor reads them, so a change to one side needs
 * the same change to the other.
 */
#include "storage/segment/dictionary_builder.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <stdexcept>
#include <vector>

#include "domain/utf8.hpp"
#include "storage/segment/prefix_dict.hpp"

namespace lorvane::storage::segment {

namespace {

namespace layout = dictionary_layout;

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

struct Entry {
    std::string_view word;
    std::uint32_t frequency = 0;
};

// One line's word and frequency, or an empty word when the line is malformed.
Entry parse_line(std::string_view line) {
    // Trimming also takes off the '\r' that a CRLF file leaves before each '\n'.
    while (!line.empty() && is_ascii_space(line.front())) {
        line.remove_prefix(1);
    }
    while (!line.empty() && is_ascii_space(line.back())) {
        line.remove_suffix(1);
    }
    // Only a plain space separates the fields. "ab 12 n" gives "ab" and 12, while "ab  12" has an
    // empty second field and counts as malformed.
    const std::size_t space = line.find(' ');
    if (space == 0 || space == std::string_view::npos) {
        return {};
    }
    std::string_view freq_text = line.substr(space + 1);
    freq_text = freq_text.substr(0, freq_text.find(' '));
    std::uint32_t freq = 0;
    const auto [ptr, ec] =
        std::from_chars(freq_text.data(), freq_text.data() + freq_text.size(), freq);
    // The whole field has to be a number: "12x", "-3" and values above 32 bits are all rejected.
    if (ec != std::errc{} || ptr != freq_text.data() + freq_text.size()) {
        return {};
    }
    return {line.substr(0, space), freq};
}

// The map keeps children sorted by code point, which the breadth-first pass passes on to the
// layout and PrefixDictionary::lookup relies on. Children are indexes, not pointers, because the
// vector of nodes moves as it grows.
struct TrieNode {
    std::map<char32_t, std::uint32_t> children;
    std::uint32_t frequency = 0;
};

template <typename T>
void append_array(std::string& out, const std::vector<T>& array) {
    const std::size_t at = out.size();
    out.resize(at + sizeof(T) * array.size());
    if (!array.empty()) {
        std::memcpy(out.data() + at, array.data(), sizeof(T) * array.size());
    }
}

}  // namespace

std::string build_prefix_dictionary(std::string_view text) {
    std::vector<TrieNode> trie(1);
    std::uint64_t total = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t end = text.find('\n', pos);
        end = end == std::string_view::npos ? text.size() : end;
        const Entry entry = parse_line(text.substr(pos, end - pos));
        pos = end + 1;
        if (entry.word.empty()) {
            continue;
        }
        std::uint32_t node = 0;
        for (std::size_t at = 0; at < entry.word.size();) {
            const char32_t cp = domain::utf8::decode(entry.word, at);
            // The size before the insertion is the index that emplace_back gives the new node. The
            // index is read out of the iterator first, since growing the vector may relocate the
            // maps.
            const auto [it, added] =
                trie[node].children.try_emplace(cp, static_cast<std::uint32_t>(trie.size()));
            node = it->second;
            if (added) {
                trie.emplace_back();
            }
        }
        trie[node].frequency = entry.frequency;
        total += entry.frequency;
    }

    // Breadth-first numbering puts the children of every node next to each other.
    const auto node_count = static_cast<std::uint32_t>(trie.size());
    // The closing entry stores node_count itself as a first child, so the count, and not just the
    // highest node number, has to fit in the 27 bits of that field.
    if (node_count >= layout::kMaxNodes) {
        throw std::invalid_argument("too many words for the dictionary");
    }
    // Maps new numbers to trie indexes and serves as the queue of the walk. For "ab" and "c" the
    // trie holds root 0, a 1, b 2, c 3; order becomes 0, 1, 3, 2 and first_child 1, 3, 4, 4, 4, so
    // a owns [3, 4) and c owns the empty range [4, 4).
    std::vector<std::uint32_t> order{0};
    order.reserve(node_count);
    std::vector<std::uint32_t> first_child(node_count + 1);
    std::vector<char32_t> label(node_count, 0);
    for (std::uint32_t i = 0; i < node_count; ++i) {
        first_child[i] = static_cast<std::uint32_t>(order.size());
        for (const auto& [cp, child] : trie[order[i]].children) {
            label[order.size()] = cp;
            order.push_back(child);
        }
    }
    first_child[node_count] = node_count;

    const double log_total = std::log(static_cast<double>(total));
    std::map<std::uint32_t, std::uint32_t> index_of;
    for (const TrieNode& node : trie) {
        if (node.frequency > 0) {
            index_of.emplace(node.frequency, 0);
        }
    }
    // Index 0 means "no word", which leaves 1 to 65535 for distinct frequencies in the 16-bit
    // field.
    if (index_of.size() >= layout::kMaxWeights) {
        throw std::invalid_argument("too many distinct word frequencies for the dictionary");
    }
    std::vector<double> weight{0.0};
    for (auto& [frequency, index] : index_of) {
        index = static_cast<std::uint32_t>(weight.size());
        weight.push_back(std::log(static_cast<double>(frequency)) - log_total);
    }

    std::vector<std::uint64_t> packed(node_count + 1);
    for (std::uint32_t n = 0; n < node_count; ++n) {
        const std::uint32_t f = trie[order[n]].frequency;
        packed[n] = layout::pack_node(label[n], f > 0 ? index_of.at(f) : 0, first_child[n]);
    }
    packed[node_count] = layout::pack_node(0, 0, first_child[node_count]);

    // The edge table at most half full.
    std::uint64_t tabled = 0;
    for (std::uint32_t n = 0; n < node_count; ++n) {
        const std::uint32_t children = first_child[n + 1] - first_child[n];
        if (children > layout::kScannedChildren) {
            if (children > layout::kMaxTabledChildren) {
                throw std::invalid_argument("a dictionary word continues too many ways");
            }
            tabled += children;
        }
    }
    // Starts at 1 because edge_slot shifts by 64 - slot_bits, and a shift by 64 is undefined. With
    // 20 tabled edges the loop stops at 6 bits, 64 slots; the free slots are what ends a lookup of
    // an absent edge.
    unsigned slot_bits = 1;
    while ((std::uint64_t{1} << slot_bits) < 2 * tabled) {
        ++slot_bits;
    }
    std::vector<std::uint64_t> edge(std::size_t{1} << slot_bits, layout::kEmptyEdge);
    const std::uint64_t mask = edge.size() - 1;
    for (std::uint32_t n = 0; n < node_count; ++n) {
        if (first_child[n + 1] - first_child[n] <= layout::kScannedChildren) {
            continue;
        }
        for (std::uint32_t child = first_child[n]; child < first_child[n + 1]; ++child) {
            // The parent in the key is the breadth-first number, the one a lookup holds, not the
            // trie index.
            const std::uint64_t key = layout::edge_key(n, label[child]);
            std::uint64_t slot = layout::edge_slot(key, slot_bits);
            while (edge[slot] != layout::kEmptyEdge) {
                slot = (slot + 1) & mask;
            }
            edge[slot] = key | (std::uint64_t{child - first_child[n]} << layout::kEdgeKeyBits);
        }
    }

    std::vector<std::uint32_t> root_child(layout::kDirectRoot, layout::kNone);
    for (std::uint32_t n = first_child[0]; n < first_child[1]; ++n) {
        if (label[n] < layout::kDirectRoot) {
            root_child[label[n]] = n;
        }
    }

    layout::Header header{};
    std::memcpy(header.magic, layout::kMagic, sizeof(layout::kMagic));
    header.node_count = node_count;
    header.weight_count = static_cast<std::uint32_t>(weight.size());
    header.total_frequency = total;
    header.unknown_log_probability = std::log(1.0) - log_total;
    header.edge_slot_bits = slot_bits;

    // The 8-byte arrays come before the 4-byte one, so every array stays aligned without padding.
    std::string blob(reinterpret_cast<const char*>(&header), sizeof(header));
    append_array(blob, weight);
    append_array(blob, packed);
    append_array(blob, edge);
    append_array(blob, root_child);
    return blob;
}

}  // namespace lorvane::storage::segment
