#pragma once

#include <string>
#include <string_view>

namespace lorvane::secret {

// Turns the stored bytes of a credential into clean text. Tools write these secrets as
// UTF-8 or UTF-16LE, with or without a byte-order mark or a terminating NUL; anything
// that could not be used as a key (inner NULs, control characters, broken UTF-16) throws
// AppError Config with a message telling the user how to re-save it.
std::string decode_credential_blob(std::string_view blob);

}  // namespace lorvane::secret
