#pragma once

#include <filesystem>

namespace lorvane::test {

// Sets or clears the immutable flag of a file or folder, so that even root cannot change
// it; false when the file system or the process's rights do not allow it.
bool set_immutable(const std::filesystem::path& path, bool on);

}  // namespace lorvane::test
