#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lorvane::secret {

inline constexpr std::string_view kLlmApiKeyTarget = "lorvane:llm_api_key";
inline constexpr std::string_view kLocalApiPasswordTarget = "lorvane:local_api_password";

// The stored credential of `target` as clean text (possibly empty), or none when nothing
// is stored. Throws AppError Config when the entry cannot be read or decoded.
std::optional<std::string> read_credential(std::string_view target);

}  // namespace lorvane::secret
