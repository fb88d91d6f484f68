#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// How agents write into the user's vault: new notes in the write folder, never replacing a
// file, each write recorded in the folder's `_mcp_audit.jsonl`.
//
// Every file is created or opened relative to a folder that was opened and checked to lie
// inside the real (link-resolved) vault, so no link, in the write path or swapped in later,
// can send a write outside it. A new note appears whole or not at all: it is written to a
// hidden temporary file and only then moved onto a name that is still free.
namespace lorvane::mcp {

// The one moment of a tool call: the file name, created_at, the append marker and the audit
// line all come from it, in local time.
using Instant = std::chrono::system_clock::time_point;

// The instant in local time through a strftime `format`.
std::string local_time_text(Instant instant, const char* format);

// What every writer reports: the file vault-relative with "/" separators, and exactly the
// bytes this call wrote.
struct NoteWriteResult {
    std::string path;
    std::string sha256;  // 64 lower-case hexadecimal digits
    std::uint64_t bytes = 0;
};

// A writer's result or its failure text; exactly one is meaningful.
struct NoteWrite {
    std::optional<NoteWriteResult> result;
    std::string failure;
};

inline constexpr std::string_view kEscapesVault = "path escapes the vault and was rejected";

// The base joined with a write path, or the message that refuses it; exactly one is set.
struct JoinedWritePath {
    std::optional<std::filesystem::path> path;
    std::string message;
};

// Trims the text and drops its trailing separators, applies the write path rules, refuses
// an empty segment ("a//b"), and joins it to `base` ("\" separates as "/" does).
JoinedWritePath join_write_path(const std::filesystem::path& base, std::string_view text);

// The new note: front matter marking it as an agent's raw material, created_at, a tags line
// when any tag was passed (even if every tag cleans to nothing), a blank line, the body with
// its trailing white space removed and one final line feed.
std::string render_agent_note(std::string_view text, const std::vector<std::string>& tags,
                              Instant instant);

// A folder opened inside the vault, held open so that files are made relative to it.
class VaultFolder {
  public:
    VaultFolder(int fd, std::filesystem::path real_path, std::filesystem::path real_vault)
        : fd_(fd), real_path_(std::move(real_path)), real_vault_(std::move(real_vault)) {}
    VaultFolder(VaultFolder&& other) noexcept;
    VaultFolder& operator=(VaultFolder&&) = delete;
    VaultFolder(const VaultFolder&) = delete;
    ~VaultFolder();

    int fd() const { return fd_; }
    const std::filesystem::path& real_path() const { return real_path_; }
    const std::filesystem::path& real_vault() const { return real_vault_; }

  private:
    int fd_;
    std::filesystem::path real_path_;
    std::filesystem::path real_vault_;
};

struct OpenedFolder {
    std::optional<VaultFolder> folder;
    std::string failure;
};

// `folder` (under `vault`) created with its missing parents and opened. Before anything is
// created, the deepest part of it that exists must resolve inside the real vault; the
// opened folder is checked again. Failures: `kEscapesVault`, or "could not create the write
// directory: {}" with the system's reason.
OpenedFolder open_write_folder(const std::filesystem::path& vault,
                               const std::filesystem::path& folder);

// Whether the link-free path `inner` is `outer` or lies below it.
bool lies_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

// Candidate file names in order of preference: 0 is the local stamp "%Y-%m-%d-%H%M%S.md",
// 1 to 998 add the counters 2 to 999, and the last adds the Unix milliseconds.
inline constexpr std::size_t kLastNoteName = 999;
std::string note_file_name(Instant instant, std::size_t attempt);

struct NoteName {
    std::string name;
    std::size_t attempt = 0;
};

// The first candidate from `from` on with nothing (file, folder or link) of its name in the
// open folder; the last form without a test.
NoteName unique_note_name(const VaultFolder& folder, Instant instant, std::size_t from = 0);

// The refusal of an agent's `what` ("text", "tag") holding a control character other than
// a line feed or a tab: a note is read in editors and terminals, where a NUL, an escape or
// a carriage return would cut, hide or rewrite what the user sees. None when clean.
std::optional<std::string> control_character_refusal(std::string_view what, std::string_view text);

// The remember tool's writer. In order: a blank text or one with control characters (the
// tags too) is refused, the write folder is checked
// and joined, the note rendered and held to `max_write_bytes` (front matter included; equal
// is allowed), the folder created and opened inside the vault, the note written whole to a
// hidden temporary file and moved onto the first free name (a name taken meanwhile moves on
// to the next), the audit line appended. Any failure leaves no file behind.
NoteWrite write_agent_note(const std::filesystem::path& vault, std::string_view write_dir,
                           std::string_view text, const std::vector<std::string>& tags,
                           std::uint64_t max_write_bytes, Instant instant);

struct WriteAuditRecord {
    std::string at;    // local "%Y-%m-%d %H:%M:%S"
    std::string tool;  // "remember", "append_note" or "append_to_doc"
    std::string path;
    std::uint64_t bytes = 0;
    std::string sha256;
};

// Appends the record as one compact JSON line (members in key order) to the folder's
// `_mcp_audit.jsonl` with a single write. Never fails: the write it records has happened.
void write_audit_entry(const VaultFolder& folder, const WriteAuditRecord& record);

// The SHA-256 of the bytes, 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// The path after the vault when it lies under it (by whole components), else the whole
// path; ill-formed UTF-8 as U+FFFD and every "\" as "/".
std::string vault_relative_text(const std::filesystem::path& vault,
                                const std::filesystem::path& path);

}  // namespace lorvane::mcp
