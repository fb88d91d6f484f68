#pragma once

#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

namespace lorvane::test {

// Every line of a JSON-lines file, each parsed on its own; a line that does not parse (two
// writers mixed, a line cut short) fails the test and is left out.
std::vector<nlohmann::json> read_json_lines(const std::filesystem::path& path);

}  // namespace lorvane::test
