#pragma once

#include <filesystem>
#include <string_view>

namespace lorvane::test {

// The output folder of the fixture generator `script` (a python3 script in `folder` that
// takes the output folder as its one argument), made on first use into a temporary
// folder named `prefix` + a hash of the folder's .py files, so a changed generator never
// meets an old output. Processes of one test run share it: one generates while the
// others wait. Treat it as read-only.
std::filesystem::path generated_fixture(const std::filesystem::path& folder,
                                        std::string_view script, std::string_view prefix);

}  // namespace lorvane::test
