/*
 * Reduces the inbox listing to one number, so that a change shows as a difference between two
 * results. Each file's path, size and time go into a streaming hasher in the order the walk
 * reports them, and that order counts. The number of files seen closes the stream.
 */
#include "inbox/fingerprint.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <string_view>

#include "domain/utf8.hpp"
#include "inbox/walk.hpp"

namespace lorvane::inbox {

namespace {

// SipHash-1-3 (one compression round, three finalisation rounds) with both keys 0, fed
// as a byte stream.
class SipHasher13 {
  public:
    // Packs bytes into 64-bit words, lowest byte first, and compresses each full word. How the
    // input is split does not matter: "ab" then "c" hashes like "abc".
    void write(std::string_view bytes) {
        for (const char c : bytes) {
            tail_ |= static_cast<std::uint64_t>(static_cast<unsigned char>(c)) << (8 * tail_size_);
            ++length_;
            if (++tail_size_ == 8) {
                compress(tail_);
                tail_ = 0;
                tail_size_ = 0;
            }
        }
    }
    void write_u64(std::uint64_t value) {
        std::array<char, 8> bytes;
        for (int i = 0; i < 8; ++i) {
            bytes[i] = static_cast<char>(value >> (8 * i));
        }
        write({bytes.data(), bytes.size()});
    }
    // Works on a copy, so the stream can go on afterwards. The last word holds the length modulo
    // 256 above at most seven pending bytes: after 11 bytes, an 11 over three bytes.
    std::uint64_t finish() const {
        SipHasher13 copy = *this;
        const std::uint64_t last = (static_cast<std::uint64_t>(length_ & 0xFF) << 56) | tail_;
        copy.compress(last);
        copy.v2_ ^= 0xFF;
        for (int i = 0; i < 3; ++i) {
            copy.round();
        }
        return copy.v0_ ^ copy.v1_ ^ copy.v2_ ^ copy.v3_;
    }

  private:
    void round() {
        v0_ += v1_;
        v1_ = std::rotl(v1_, 13);
        v1_ ^= v0_;
        v0_ = std::rotl(v0_, 32);
        v2_ += v3_;
        v3_ = std::rotl(v3_, 16);
        v3_ ^= v2_;
        v0_ += v3_;
        v3_ = std::rotl(v3_, 21);
        v3_ ^= v0_;
        v2_ += v1_;
        v1_ = std::rotl(v1_, 17);
        v1_ ^= v2_;
        v2_ = std::rotl(v2_, 32);
    }
    void compress(std::uint64_t m) {
        v3_ ^= m;
        round();
        v0_ ^= m;
    }

    std::uint64_t v0_ = 0x736f6d6570736575ULL;
    std::uint64_t v1_ = 0x646f72616e646f6dULL;
    std::uint64_t v2_ = 0x6c7967656e657261ULL;
    std::uint64_t v3_ = 0x7465646279746573ULL;
    std::uint64_t tail_ = 0;
    int tail_size_ = 0;
    std::uint64_t length_ = 0;
};

}  // namespace

std::optional<std::uint64_t> inbox_fingerprint(const std::filesystem::path& vault) {
    const std::filesystem::path inbox = inbox_dir(vault);
    if (!inbox_present(inbox)) {
        return std::nullopt;
    }
    SipHasher13 hasher;
    std::uint64_t count = 0;
    walk_inbox(inbox, {.with_metadata = true, .on_unlistable = {}}, [&](const InboxFile& file) {
        // File 5,001 is counted but not hashed, so exactly 5,000 files and more than 5,000 give
        // different closing counts.
        if (++count > kFingerprintFiles) {
            return false;
        }
        hasher.write(domain::utf8::to_valid(file.path.native()));
        // The byte 0xFF never occurs in valid UTF-8, so it marks where the path ends.
        hasher.write("\xFF");
        hasher.write_u64(file.size);
        // A time before 1970 is written as a lone 0; others get a 1 and then 128 bits of
        // milliseconds.
        if (file.mtime.tv_sec < 0) {
            hasher.write_u64(0);
        } else {
            const unsigned __int128 ms =
                static_cast<unsigned __int128>(file.mtime.tv_sec) * 1000 +
                static_cast<unsigned __int128>(file.mtime.tv_nsec / 1'000'000);
            hasher.write_u64(1);
            hasher.write_u64(static_cast<std::uint64_t>(ms));
            hasher.write_u64(static_cast<std::uint64_t>(ms >> 64));
        }
        return true;
    });
    hasher.write_u64(count);
    return hasher.finish();
}

}  // namespace lorvane::inbox
