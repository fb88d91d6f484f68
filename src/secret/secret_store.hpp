#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lorvane::secret {

// The platform's store of secrets, read only. Returns the raw bytes of the secret stored
// under `target`, or none when there is no such entry (or no store to ask). Any other
// failure throws AppError Config "could not read the credential from the Secret Service: "
// with the platform's message.
std::optional<std::string> read_stored_secret(std::string_view target);

}  // namespace lorvane::secret
