#include "storage/segment/prefix_dict.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace lorvane::storage::segment {

namespace dictionary_layout {

std::size_t blob_size(std::uint32_t node_count, std::uint32_t weight_count) {
    return sizeof(Header) + sizeof(double) * weight_count +
           sizeof(std::uint64_t) * (std::size_t{node_count} + 1) +
           sizeof(std::uint32_t) * kDirectRoot;
}

}  // namespace dictionary_layout

namespace {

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
    if (std::memcmp(header_->magic, layout::kMagic, sizeof(layout::kMagic)) != 0 ||
        header_->node_count == 0 || header_->weight_count == 0 ||
        blob.size() != layout::blob_size(header_->node_count, header_->weight_count)) {
        throw std::invalid_argument("not a prefix dictionary");
    }
    const char* at = blob.data() + sizeof(layout::Header);
    weight_ = array_at<double>(at, header_->weight_count);
    node_ = array_at<std::uint64_t>(at, std::size_t{header_->node_count} + 1);
    root_child_ = array_at<std::uint32_t>(at, layout::kDirectRoot);
}

PrefixDictionary::Node PrefixDictionary::lookup(Node node, char32_t cp) const {
    namespace layout = dictionary_layout;
    const std::uint64_t* begin = node_ + layout::first_child_of(node_[node]);
    const std::uint64_t* end = node_ + layout::first_child_of(node_[node + 1]);
    // Most nodes have one to three children: a scan beats halving there.
    if (end - begin > 8) {
        begin = std::lower_bound(begin, end, cp, [](std::uint64_t packed, char32_t wanted) {
            return layout::code_point_of(packed) < wanted;
        });
    } else {
        while (begin != end && layout::code_point_of(*begin) < cp) {
            ++begin;
        }
    }
    if (begin == end || layout::code_point_of(*begin) != cp) {
        return kNone;
    }
    return static_cast<Node>(begin - node_);
}

}  // namespace lorvane::storage::segment
