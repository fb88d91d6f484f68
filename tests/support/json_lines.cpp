/*
 * Turns a JSON-lines file into a vector, reporting unparsable lines through gtest without
 * stopping, so the records after them are still returned.
 */
#include "support/json_lines.hpp"

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace lorvane::test {

std::vector<nlohmann::json> read_json_lines(const std::filesystem::path& path) {
    std::vector<nlohmann::json> records;
    std::istringstream in(read_file(path));
    // A final newline adds no extra line, but a blank line in between fails to parse.
    for (std::string line; std::getline(in, line);) {
        try {
            records.push_back(nlohmann::json::parse(line));
        } catch (const nlohmann::json::exception&) {
            ADD_FAILURE() << path.filename() << " holds a broken line: " << line;
        }
    }
    return records;
}

}  // namespace lorvane::test
