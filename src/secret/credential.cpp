/*
 * Chains the store lookup and the blob decoder; errors from either pass through, and a missing
 * entry skips decoding.
 */
#include "secret/credential.hpp"

#include "secret/blob.hpp"
#include "secret/secret_store.hpp"

namespace lorvane::secret {

std::optional<std::string> read_credential(std::string_view target) {
    std::optional<std::string> blob = read_stored_secret(target);
    if (!blob) {
        return std::nullopt;
    }
    return decode_credential_blob(*blob);
}

}  // namespace lorvane::secret
