#include "storage/segment/prefix_dict.hpp"

#include <charconv>
#include <cmath>

#include "domain/utf8.hpp"

namespace lorvane::storage::segment {

namespace {

constexpr std::uint64_t kEmptyKey = UINT64_MAX;

std::uint64_t edge_key(PrefixDictionary::Node node, char32_t cp) {
    return (static_cast<std::uint64_t>(node) << 21) | cp;
}

std::size_t slot_of(std::uint64_t key, std::size_t mask) {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 29) & mask;
}

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

PrefixDictionary::PrefixDictionary(std::string_view text)
    : root_(kDirectRoot, kNone), edge_keys_(1u << 20, kEmptyKey), edge_children_(1u << 20) {
    frequency_.reserve(text.size() / 8);
    frequency_.push_back(0);  // the root

    std::uint64_t total = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;

        while (!line.empty() && is_ascii_space(line.front())) {
            line.remove_prefix(1);
        }
        while (!line.empty() && is_ascii_space(line.back())) {
            line.remove_suffix(1);
        }
        const std::size_t space = line.find(' ');
        if (space == 0 || space == std::string_view::npos) {
            continue;
        }
        const std::string_view word = line.substr(0, space);
        std::string_view freq_text = line.substr(space + 1);
        freq_text = freq_text.substr(0, freq_text.find(' '));
        std::uint32_t freq = 0;
        const auto [ptr, ec] =
            std::from_chars(freq_text.data(), freq_text.data() + freq_text.size(), freq);
        if (ec != std::errc{} || ptr != freq_text.data() + freq_text.size()) {
            continue;
        }

        Node node = kRoot;
        for (std::size_t at = 0; at < word.size();) {
            node = add_child(node, domain::utf8::decode(word, at));
        }
        frequency_[node] = freq;
        total += freq;
    }

    const double log_total = std::log(static_cast<double>(total));
    unknown_log_probability_ = std::log(1.0) - log_total;
    log_probability_.resize(frequency_.size());
    for (std::size_t i = 0; i < frequency_.size(); ++i) {
        if (frequency_[i] > 0) {
            log_probability_[i] = std::log(static_cast<double>(frequency_[i])) - log_total;
        }
    }
}

PrefixDictionary::Node PrefixDictionary::lookup(Node node, char32_t cp) const {
    const std::uint64_t key = edge_key(node, cp);
    const std::size_t mask = edge_keys_.size() - 1;
    for (std::size_t slot = slot_of(key, mask);; slot = (slot + 1) & mask) {
        if (edge_keys_[slot] == key) {
            return edge_children_[slot];
        }
        if (edge_keys_[slot] == kEmptyKey) {
            return kNone;
        }
    }
}

PrefixDictionary::Node PrefixDictionary::add_child(Node node, char32_t cp) {
    if (node == kRoot && cp < kDirectRoot) {
        if (root_[cp] == kNone) {
            root_[cp] = static_cast<Node>(frequency_.size());
            frequency_.push_back(0);
        }
        return root_[cp];
    }
    if (const Node existing = lookup(node, cp); existing != kNone) {
        return existing;
    }
    if (2 * (edge_count_ + 1) > edge_keys_.size()) {
        grow();
    }
    const Node created = static_cast<Node>(frequency_.size());
    frequency_.push_back(0);
    const std::uint64_t key = edge_key(node, cp);
    const std::size_t mask = edge_keys_.size() - 1;
    std::size_t slot = slot_of(key, mask);
    while (edge_keys_[slot] != kEmptyKey) {
        slot = (slot + 1) & mask;
    }
    edge_keys_[slot] = key;
    edge_children_[slot] = created;
    ++edge_count_;
    return created;
}

void PrefixDictionary::grow() {
    std::vector<std::uint64_t> keys(edge_keys_.size() * 2, kEmptyKey);
    std::vector<Node> children(keys.size());
    const std::size_t mask = keys.size() - 1;
    for (std::size_t i = 0; i < edge_keys_.size(); ++i) {
        if (edge_keys_[i] == kEmptyKey) {
            continue;
        }
        std::size_t slot = slot_of(edge_keys_[i], mask);
        while (keys[slot] != kEmptyKey) {
            slot = (slot + 1) & mask;
        }
        keys[slot] = edge_keys_[i];
        children[slot] = edge_children_[i];
    }
    edge_keys_ = std::move(keys);
    edge_children_ = std::move(children);
}

}  // namespace lorvane::storage::segment
