/*
 * Turns strings into SHA-256 digests and into the shortened hex ids built from them. Each digest
 * comes from a short-lived Sha256 that is fed piece by piece and finished once; the hex helpers
 * then render its leading bytes. The two id builders hash a kind tag and separators along with
 * their inputs, so a document id and a chunk id start from different byte strings, while the
 * content hash covers the bare bytes.
 */
#include "domain/hash.hpp"

#include <openssl/evp.h>

#include <memory>

#include "domain/error.hpp"

namespace lorvane::domain {

namespace {

constexpr char kUnitSeparator = '\x1F';

class Sha256 {
  public:
    Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
        if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
            // Only an OpenSSL set-up that withholds the digest (a restricted provider
            // configuration) gets here.
            throw AppError::config("SHA-256 is not available");
        }
    }

    Sha256& update(std::string_view bytes) {
        EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size());
        return *this;
    }

    // Ends the context: OpenSSL takes no further update after the final call without a new init,
    // so an object yields one digest. SHA-256 writes exactly the 32 bytes the array holds.
    Sha256Digest finish() {
        Sha256Digest digest{};
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx_.get(), digest.data(), &len);
        return digest;
    }

  private:
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// Two digits per byte, most significant nibble first.
std::string hex_of_first(const Sha256Digest& digest, std::size_t bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * bytes);
    for (std::size_t i = 0; i < bytes; ++i) {
        // A byte 0xA7 picks digits 10 and 7, giving "a7". `bytes` must not exceed the digest's 32.
        out.push_back(kDigits[digest[i] >> 4]);
        out.push_back(kDigits[digest[i] & 0x0F]);
    }
    return out;
}

}  // namespace

Sha256Digest sha256(std::string_view bytes) {
    return Sha256().update(bytes).finish();
}

std::string hex32(const Sha256Digest& digest) {
    return hex_of_first(digest, 16);
}

std::string hex64(const Sha256Digest& digest) {
    return hex_of_first(digest, digest.size());
}

std::string doc_id_for(std::string_view vault_relative_path) {
    const std::string_view sep(&kUnitSeparator, 1);
    return "d_" + hex32(Sha256().update("doc").update(sep).update(vault_relative_path).finish());
}

std::string content_hash_for(std::string_view bytes) {
    return hex32(sha256(bytes));
}

std::string chunk_id_for(std::string_view doc_id, std::uint64_t chunk_index,
                         std::string_view chunk_content_hash) {
    const std::string_view sep(&kUnitSeparator, 1);
    char index_bytes[8];
    for (int i = 0; i < 8; ++i) {
        // Shifting fixes the byte order whatever the machine's own: index 258 becomes 02 01 and
        // six zero bytes. Another order or width would change the ids.
        index_bytes[i] = static_cast<char>((chunk_index >> (8 * i)) & 0xFF);
    }
    return "c_" + hex32(Sha256()
                            .update("chunk")
                            .update(sep)
                            .update(doc_id)
                            .update(sep)
                            .update(std::string_view(index_bytes, 8))
                            .update(sep)
                            .update(chunk_content_hash)
                            .finish());
}

}  // namespace lorvane::domain
