#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "domain/enums.hpp"

// What a note's path and first heading say about it: its title, link and source type.
namespace lorvane::ingestion {

// The text after the '#' run of the first heading-like line (1 to 6 '#', any text)
// among the body's first 40 lines; none without one.
std::optional<std::string_view> first_heading_title(std::string_view body);

// The candidate trimmed and stripped of emphasis marks at both ends; none when that
// leaves nothing, more than `max_chars` characters, a code fence, or a line that reads
// like a comment or code.
std::optional<std::string> clean_heading_title(std::string_view candidate, std::size_t max_chars);

// The file name of a vault-relative path without its last extension.
std::string file_stem_title(std::string_view rel_path);

// The accepted first heading, else the file name.
std::string note_title(std::string_view body, std::string_view rel_path, std::size_t max_chars);

// "obsidian://open?file=" and the path with every byte but [A-Za-z0-9-./_~] percent-encoded.
std::string source_uri_for(std::string_view rel_path);

// The first keyword group found in the lower-cased path, else note for Markdown and
// other for text files.
domain::SourceType classify_source_type(std::string_view rel_path, std::string_view extension);

}  // namespace lorvane::ingestion
