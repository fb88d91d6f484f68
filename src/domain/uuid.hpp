#pragma once

#include <string>

namespace lorvane::domain {

// A random (version 4) UUID in its 36-character hyphenated lower-case form, from the
// system's cryptographic random source. Throws AppError Io when that source fails.
std::string uuid_v4();

}  // namespace lorvane::domain
