#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// The vault's notes and the agent guide as MCP resources: "lorvane://guide" and
// "lorvane://doc/" + the percent-encoded vault-relative path of a note.
namespace lorvane::mcp {

inline constexpr std::string_view kGuideUri = "lorvane://guide";
inline constexpr std::string_view kDocUriPrefix = "lorvane://doc/";
inline constexpr std::size_t kResourcePageSize = 200;
// A note read as a resource is cut after this many characters.
inline constexpr std::size_t kResourceReadChars = 200'000;

struct ResourcePage {
    std::vector<nlohmann::json> entries;
    bool more = false;
    std::uint64_t next_offset = 0;
};

// The vault's notes (md, markdown, txt in any case) in ascending byte order of their
// vault-relative paths, from `offset`, at most `limit` of them. The walk reads the root
// and up to 8 folder levels below it, enters no folder once 5,000 paths are collected,
// skips names beginning with "." or "~$" and follows no link to a folder. A folder that
// cannot be listed is left out silently.
ResourcePage list_vault_resources(const std::filesystem::path& vault, std::uint64_t offset,
                                  std::size_t limit);

// The resources/list entry of one note path ("/" separators).
nlohmann::json vault_resource_entry(std::string_view path);
// The fixed entry of the agent guide and the one URI template of notes.
nlohmann::json guide_resource_entry();
nlohmann::json doc_resource_template();

// Keeps A-Z a-z 0-9 - . / _ ~ and writes every other byte as %XX (upper-case hex).
std::string percent_encode_path(std::string_view path);

// The bytes behind the escapes, or none when an escape is cut short or not hexadecimal.
// Like the number parser it follows, an escape may carry a "+" before one digit ("%+A").
// The result is not checked to be UTF-8.
std::optional<std::string> percent_decode(std::string_view text);

// Exactly one is set: the content item {mimeType, text, uri}, or the refusal.
struct ResourceRead {
    std::optional<nlohmann::json> content;
    std::string error;
};

// Reads a note URI: decoded, checked with `resolve_vault_path`, read as UTF-8 and cut
// after kResourceReadChars characters. The item's uri is the URI as sent.
ResourceRead read_resource(const std::filesystem::path& vault, std::string_view uri);

}  // namespace lorvane::mcp
