/*
 * Checks a blob's header and size once, then sets pointers to the arrays inside it without copying
 * anything. Lookups afterwards only read, choosing between a hash probe and a short scan by the
 * parent's number of children. They do no bounds checks, so node numbers must come from kRoot or
 * an earlier successful step.
 */
#include "storage/segment/prefix_dict.hpp"

#include <cstring>
#include <stdexcept>

namespace lorvane::storage::segment {

namespace dictionary_layout {

std::size_t blob_size(const Header& header) {
    return sizeof(Header) + sizeof(double) * header.weight_count +
           sizeof(std::uint64_t) * (std::size_t{header.node_count} + 1) +
           sizeof(std::uint64_t) * (std::size_t{1} << header.edge_slot_bits) +
           sizeof(std::uint32_t) * kDirectRoot;
}

}  // namespace dictionary_layout

namespace {

// Advances the caller's pointer past the array, so the order of the calls is the order of the
// layout.
template <typename T>
const T* array_at(const char*& at, std::size_t count) {
    const T* array = reinterpret_cast<const T*>(at);
    at += sizeof(T) * count;
    return array;
}

}  // namespace

PrefixDictionary::PrefixDictionary(std::string_view blob) {
    namespace layout = dictionary_layout;
    if (blob.size() < sizeof(layout::Header) ||
        reinterpret_cast<std::uintptr_t>(blob.data()) % alignof(layout::Header) != 0) {
        throw std::invalid_argument("not a prefix dictionary");
    }
    header_ = reinterpret_cast<const layout::Header*>(blob.data());
    // The slot bits are bounded before blob_size shifts by them; the exact size comparison then
    // refuses truncated and overlong blobs alike.
    if (std::memcmp(header_->magic, layout::kMagic, sizeof(layout::kMagic)) != 0 ||
        header_->node_count == 0 || header_->weight_count == 0 || header_->edge_slot_bits == 0 ||
        header_->edge_slot_bits >= 40 || blob.size() != layout::blob_size(*header_)) {
        throw std::invalid_argument("not a prefix dictionary");
    }
    const char* at = blob.data() + sizeof(layout::Header);
    weight_ = array_at<double>(at, header_->weight_count);
    node_ = array_at<std::uint64_t>(at, std::size_t{header_->node_count} + 1);
    edge_ = array_at<std::uint64_t>(at, std::size_t{1} << header_->edge_slot_bits);
    root_child_ = array_at<std::uint32_t>(at, layout::kDirectRoot);
}

PrefixDictionary::Node PrefixDictionary::lookup(Node node, char32_t cp) const {
    namespace layout = dictionary_layout;
    // Reading node + 1 works for the last node too, thanks to the closing entry.
    const std::uint32_t first = layout::first_child_of(node_[node]);
    const std::uint32_t end = layout::first_child_of(node_[node + 1]);
    if (end - first > layout::kScannedChildren) {
        const std::uint64_t key = layout::edge_key(node, cp);
        const auto bits = static_cast<unsigned>(header_->edge_slot_bits);
        const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
        for (std::uint64_t slot = layout::edge_slot(key, bits);; slot = (slot + 1) & mask) {
            const std::uint64_t entry = edge_[slot];
            // A full slot with another key is a collision, so probing goes on until the key or an
            // empty slot turns up.
            if ((entry & layout::kEdgeKeyMask) == key) {
                return first + static_cast<Node>(entry >> layout::kEdgeKeyBits);
            }
            if (entry == layout::kEmptyEdge) {
                return kNone;
            }
        }
    }
    // Labels ascend, so the first one not below cp decides: among 5 and 9, a search for 7 stops at
    // 9.
    for (std::uint32_t child = first; child != end; ++child) {
        const char32_t label = layout::code_point_of(node_[child]);
        if (label >= cp) {
            return label == cp ? child : kNone;
        }
    }
    return kNone;
}

}  // namespace lorvane::storage::segment
