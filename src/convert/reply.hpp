#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// What the converter process writes on its standard output: one frame, a tag byte and the
// payload's length as 8 bytes little-endian, then the payload. The text of the document
// has the tag 'T'; a refusal carries the kind of its error and its message. A reply that
// stops short, or is followed by anything, is no reply. Header-only: the inbox reads
// what the converter writes without linking the converter's readers.
namespace lorvane::convert {

enum class ReplyTag : char {
    Text = 'T',
    ConfigError = 'C',
    InvalidError = 'I',
    IoError = 'O',
};

inline constexpr std::size_t kReplyHeaderBytes = 9;

// The largest document either side reads.
inline constexpr std::uint64_t kMaxDocumentBytes = 512ull << 20;

// The converter's exit status when an allocation failed: its memory limit was reached.
inline constexpr int kExitOutOfMemory = 3;

inline std::string reply_header(ReplyTag tag, std::uint64_t length) {
    std::string header(kReplyHeaderBytes, '\0');
    header[0] = static_cast<char>(tag);
    for (std::size_t i = 0; i < 8; ++i) {
        header[1 + i] = static_cast<char>((length >> (8 * i)) & 0xFF);
    }
    return header;
}

struct ReplyHeader {
    ReplyTag tag;
    std::uint64_t length;
};

// None for bytes that are no header: too short, or an unknown tag.
inline std::optional<ReplyHeader> parse_reply_header(std::string_view bytes) {
    if (bytes.size() < kReplyHeaderBytes) {
        return std::nullopt;
    }
    const auto tag = static_cast<ReplyTag>(bytes[0]);
    if (tag != ReplyTag::Text && tag != ReplyTag::ConfigError && tag != ReplyTag::InvalidError &&
        tag != ReplyTag::IoError) {
        return std::nullopt;
    }
    std::uint64_t length = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        length |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[1 + i])) << (8 * i);
    }
    return ReplyHeader{tag, length};
}

}  // namespace lorvane::convert
