#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "convert/reply.hpp"
#include "inbox/converter.hpp"

// One document of the inbox turned into a Markdown note with front matter in its category
// folder, and the document archived under .inbox-archive/YYYY-MM. A document whose note
// already exists (same name, same bytes) is only archived.
namespace lorvane::inbox {

inline constexpr std::uint64_t kMaxSourceBytes = convert::kMaxDocumentBytes;

// The note's path, or none for a duplicate; the source has been archived in both cases.
// The text comes from one converter process (inbox/converter.hpp). Throws domain::AppError:
// Io for file-system failures, Invalid for a document refused for its content (too many
// cells, a converter that stopped, too much text), Config otherwise. No note is ever written
// over or left half written, and nothing is archived when the conversion fails.
std::optional<std::filesystem::path> convert_to_markdown(const std::filesystem::path& vault_root,
                                                         const std::filesystem::path& source_path,
                                                         std::string_view extension,
                                                         const ConverterOptions& converter = {});

// Moves the source into this month's archive folder under a free name. Throws domain::AppError Io.
void archive_original(const std::filesystem::path& vault_root,
                      const std::filesystem::path& source_path);

// Backslashes doubled, quotes escaped, the whole in double quotes.
std::string yaml_quote(std::string_view text);

// Characters no file name may hold become "-", control characters spaces.
std::string sanitize_file_name(std::string_view text);

// The title of a note: the first usable line of the first 40 (a "# " heading or a plain
// line of at most 80 characters), else the file stem, else "untitled".
std::string choose_title(std::string_view text, const std::filesystem::path& source_path);

// The note's file name without ".md", from its title.
std::string note_file_name(std::string_view title);

}  // namespace lorvane::inbox
