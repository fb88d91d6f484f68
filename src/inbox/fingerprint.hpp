#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace lorvane::inbox {

// Files hashed at most; the rest of a large inbox goes unnoticed.
inline constexpr std::uint64_t kFingerprintFiles = 5'000;

// A cheap 64-bit summary of the inbox (SipHash-1-3 over the accepted files' paths, sizes
// and last-write times, as the folder listing gives them; no file is opened): any file
// added, removed, renamed, resized or rewritten among the first 5,000 of the walk changes
// it. None when the inbox is absent. Comparable only within one process; never fails.
std::optional<std::uint64_t> inbox_fingerprint(const std::filesystem::path& vault);

}  // namespace lorvane::inbox
