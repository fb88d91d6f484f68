/*
 * Saves a note sent by an agent as a Markdown file inside the vault and logs the write beside it.
 * write_agent_note runs the sequence: check the text, tags and path, render, check the size, open
 * the folder, write a temporary file, give it a free name, add the audit line. Once the folder is
 * open, file calls go through the descriptor in VaultFolder, so a path changed later cannot
 * redirect them. Refusals and failures come back as a message beside an empty optional.
 */
#include "mcp/agent_notes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "domain/error.hpp"
#include "domain/hash.hpp"
#include "domain/utf8.hpp"
#include "domain/uuid.hpp"
#include "mcp/write_path.hpp"
#include "runtime/unique_fd.hpp"

namespace lorvane::mcp {

namespace fs = std::filesystem;

namespace {

// Takes the errno as a value, so callers must capture it before another system call can change it.
std::string system_text(int error) {
    return std::error_code(error, std::system_category()).message();
}

OpenedFolder cannot_create(const std::string& reason) {
    return {std::nullopt, fmt::format("could not create the write directory: {}", reason)};
}

OpenedFolder escapes() {
    return {std::nullopt, std::string(kEscapesVault)};
}

// The folder an open descriptor names now, links resolved by the kernel.
std::optional<fs::path> path_of_descriptor(int fd) {
    // On Linux this link names what the descriptor refers to. It cannot be read where /proc is not
    // mounted, and open_write_folder then refuses the folder.
    std::error_code ec;
    fs::path path = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
    if (ec) {
        return std::nullopt;
    }
    return path;
}

// The deepest of `path` and its parents that exists (a dangling link counts), or the
// system's reason it cannot be told.
std::optional<fs::path> deepest_existing(fs::path path, std::error_code& error) {
    // Climbs one name at a time: for /v/a/b with only /v present it tries /v/a/b, then /v/a, and
    // returns /v.
    while (true) {
        std::error_code ec;
        // symlink_status does not follow links, so a dangling one is returned as existing.
        // open_write_folder then fails to canonicalize it and creates nothing through it.
        const fs::file_status status = fs::symlink_status(path, ec);
        // The type is tested before ec because a missing name may set ec too; here ec matters only
        // for other failures, such as denied permission.
        if (status.type() != fs::file_type::not_found) {
            if (ec) {
                error = ec;
                return std::nullopt;
            }
            return path;
        }
        // The parent of the root is the root itself, so without this stop the loop would never
        // end.
        if (!path.has_relative_path()) {
            error = std::make_error_code(std::errc::no_such_file_or_directory);
            return std::nullopt;
        }
        path = path.parent_path();
    }
}

// Writes the note to a new hidden file in the folder and syncs it; 0 or the errno.
int write_temporary(int dir_fd, const std::string& name, std::string_view note) {
    // O_EXCL makes the call fail if the name exists, so an existing file is never opened or
    // truncated. The umask narrows the 0666.
    const int fd =
        ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        return errno;
    }
    // The first error wins; close can still report a late one. The sync comes before the rename so
    // that the final name is not given to data that has yet to reach the disk. On failure the
    // caller removes the file.
    int error = runtime::write_all(fd, note);
    if (error == 0 && ::fsync(fd) != 0) {
        error = errno;
    }
    if (::close(fd) != 0 && error == 0) {
        error = errno;
    }
    return error;
}

// Gives the temporary file the name, never replacing anything there; 0 or the errno
// (EEXIST when the name is taken).
int place_without_replacing(int dir_fd, const std::string& temporary, const std::string& name) {
    // The kernel tests the name and renames in one step, so no other writer can slip in between.
    if (::renameat2(dir_fd, temporary.c_str(), dir_fd, name.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    // These three codes are taken to mean that the flag is unsupported. Others, EEXIST among them,
    // go back to the caller.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
        return errno;
    }
    // A file system without the flag: a hard link fails on a taken name just the same.
    if (::linkat(dir_fd, temporary.c_str(), dir_fd, name.c_str(), 0) != 0) {
        return errno;
    }
    ::unlinkat(dir_fd, temporary.c_str(), 0);
    return 0;
}

// The names of a path, without the empty one a trailing separator leaves.
std::vector<fs::path> names_of(const fs::path& path) {
    std::vector<fs::path> names;
    for (const fs::path& name : path) {
        if (!name.empty()) {
            names.push_back(name);
        }
    }
    return names;
}

// The names of `inner` after those of `outer`, or none when `outer` is not a prefix of it.
std::optional<std::vector<fs::path>> remainder_below(const fs::path& inner, const fs::path& outer) {
    std::vector<fs::path> in = names_of(inner);
    const std::vector<fs::path> out = names_of(outer);
    // Compares whole names, so /v/notes2 is not below /v/notes. Equal paths give an empty list,
    // not nullopt, and so count as within.
    if (out.size() > in.size() || !std::equal(out.begin(), out.end(), in.begin())) {
        return std::nullopt;
    }
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(out.size()));
    return in;
}

// A line break, quote or colon could change how the YAML front matter reads, so each becomes a
// space: `a:b` turns into `a b`. A tag made only of these ends up empty, and render_agent_note
// skips it.
std::string clean_tag(std::string_view tag) {
    std::string cleaned(tag);
    for (char& c : cleaned) {
        if (c == '\n' || c == '"' || c == '\'' || c == ':') {
            c = ' ';
        }
    }
    return std::string(domain::utf8::trim(cleaned));
}

}  // namespace

std::string local_time_text(Instant instant, const char* format) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(instant);
    std::tm tm{};
    localtime_r(&seconds, &tm);
    char buffer[64];
    // strftime returns 0 when the result does not fit the 64 bytes, which gives an empty string.
    const std::size_t size = std::strftime(buffer, sizeof buffer, format, &tm);
    return std::string(buffer, size);
}

JoinedWritePath join_write_path(const fs::path& base, std::string_view text) {
    std::string_view trimmed = domain::utf8::trim(text);
    while (!trimmed.empty() && (trimmed.back() == '/' || trimmed.back() == '\\')) {
        trimmed.remove_suffix(1);
    }
    WritePathCheck check = check_relative_write_path(trimmed);
    if (!check.path) {
        return {std::nullopt, std::move(check.message)};
    }
    std::string relative = std::move(*check.path);
    // Looks at neighbouring pairs before backslashes are converted, so both kinds count: `a//b`
    // and `a\/b` are refused alike. Trailing separators were already cut, so `notes/` passes as
    // `notes`.
    for (std::size_t i = 1; i < relative.size(); ++i) {
        const auto separator = [](char c) { return c == '/' || c == '\\'; };
        if (separator(relative[i]) && separator(relative[i - 1])) {
            return {std::nullopt, "the write path must not contain an empty segment (e.g. a//b)"};
        }
    }
    // A backslash is an ordinary file name character on Linux; unconverted, `a\b` would name one
    // folder instead of two.
    for (char& c : relative) {
        if (c == '\\') {
            c = '/';
        }
    }
    return {base / relative, {}};
}

// Puts YAML front matter before the trimmed text. The tags `a:b`, a blank one and `c` give `tags:
// [a b, c]`; if none survives cleaning the line reads `tags: []`, and with no tags given it is
// left out.
std::string render_agent_note(std::string_view text, const std::vector<std::string>& tags,
                              Instant instant) {
    std::string note = "---\nknowledge_stage: raw\nsource: agent-mcp\ncreated_at: ";
    note += local_time_text(instant, "%Y-%m-%d %H:%M:%S");
    note += '\n';
    if (!tags.empty()) {
        note += "tags: [";
        bool first = true;
        for (const std::string& tag : tags) {
            std::string cleaned = clean_tag(tag);
            if (cleaned.empty()) {
                continue;
            }
            if (!first) {
                note += ", ";
            }
            note += cleaned;
            first = false;
        }
        note += "]\n";
    }
    note += "---\n\n";
    note += domain::utf8::trim(text);
    note += '\n';
    return note;
}

VaultFolder::VaultFolder(VaultFolder&& other) noexcept
    : fd_(other.fd_),
      real_path_(std::move(other.real_path_)),
      real_vault_(std::move(other.real_vault_)) {
    // Without this, the moved-from object's destructor would close the descriptor the new object
    // now owns.
    other.fd_ = -1;
}

VaultFolder::~VaultFolder() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// Compares names only and resolves neither links nor `..`, so both paths should be canonical, as
// they are in open_write_folder.
bool lies_within(const fs::path& inner, const fs::path& outer) {
    return remainder_below(inner, outer).has_value();
}

OpenedFolder open_write_folder(const fs::path& vault, const fs::path& folder) {
    std::error_code ec;
    const fs::path real_vault = fs::canonical(vault, ec);
    if (ec) {
        return cannot_create(ec.message());
    }
    const std::optional<fs::path> existing = deepest_existing(folder, ec);
    if (!existing) {
        return cannot_create(ec.message());
    }
    const fs::path real_existing = fs::canonical(*existing, ec);
    if (ec) {
        return cannot_create(ec.message());
    }
    // Checked before anything is created. If /v/link points to /tmp, the folder /v/link/new
    // resolves to /tmp at its deepest existing part and is refused before `new` is made.
    if (!lies_within(real_existing, real_vault)) {
        return escapes();
    }
    fs::create_directories(folder, ec);
    if (ec) {
        return cannot_create(ec.message());
    }
    const fs::path real_folder = fs::canonical(folder, ec);
    if (ec) {
        return cannot_create(ec.message());
    }
    if (!lies_within(real_folder, real_vault)) {
        return escapes();
    }
    // O_NOFOLLOW guards only the last name of the path, not its parents, so the opened descriptor
    // is checked again below.
    const int fd = ::open(real_folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return cannot_create(system_text(errno));
    }
    // From here the object owns the descriptor, so the refusal below closes it too.
    VaultFolder opened(fd, real_folder, real_vault);
    // A link swapped in between the checks and the open would show here.
    const std::optional<fs::path> now = path_of_descriptor(fd);
    if (!now || !lies_within(*now, real_vault)) {
        return escapes();
    }
    return {std::move(opened), {}};
}

// Attempt 0 gives the plain time stamp, attempt 1 ends in `-2`, attempt 2 in `-3`. From
// kLastNoteName on, the suffix is the milliseconds since the epoch.
std::string note_file_name(Instant instant, std::size_t attempt) {
    const std::string stamp = local_time_text(instant, "%Y-%m-%d-%H%M%S");
    if (attempt == 0) {
        return stamp + ".md";
    }
    if (attempt < kLastNoteName) {
        return fmt::format("{}-{}.md", stamp, attempt + 1);
    }
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(instant.time_since_epoch()).count();
    return fmt::format("{}-{}.md", stamp, millis);
}

// Only suggests a name, since another writer may take it before the rename;
// place_without_replacing decides. A retry passes `from` to skip names already tried.
NoteName unique_note_name(const VaultFolder& folder, Instant instant, std::size_t from) {
    for (std::size_t attempt = from; attempt < kLastNoteName; ++attempt) {
        std::string name = note_file_name(instant, attempt);
        struct stat st {};
        // Only ENOENT counts as free. Any other error, or a dangling link, makes the name count as
        // taken.
        if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
            errno == ENOENT) {
            return {std::move(name), attempt};
        }
    }
    return {note_file_name(instant, kLastNoteName), kLastNoteName};
}

std::optional<std::string> control_character_refusal(std::string_view what, std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        // decode moves pos forward itself, which is why the loop header has no step.
        const char32_t cp = domain::utf8::decode(text, pos);
        const bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
        // A carriage return is refused as U+000D, so text with CRLF line ends does not pass. Line
        // feeds in tags do pass and become spaces in clean_tag.
        if (control && cp != U'\n' && cp != U'\t') {
            return fmt::format(
                "refusing to write a {} holding the control character U+{:04X}: only line feeds "
                "and tabs are allowed",
                what, static_cast<unsigned>(cp));
        }
    }
    return std::nullopt;
}

// The checks that need no disk come first, so a note refused for its text, tags, path or size
// leaves no new folder behind.
NoteWrite write_agent_note(const fs::path& vault, std::string_view write_dir, std::string_view text,
                           const std::vector<std::string>& tags, std::uint64_t max_write_bytes,
                           Instant instant) {
    const std::string_view body = domain::utf8::trim(text);
    if (body.empty()) {
        return {std::nullopt, "refusing to write an empty note"};
    }
    if (auto refusal = control_character_refusal("text", body)) {
        return {std::nullopt, std::move(*refusal)};
    }
    for (const std::string& tag : tags) {
        if (auto refusal = control_character_refusal("tag", tag)) {
            return {std::nullopt, std::move(*refusal)};
        }
    }
    const JoinedWritePath joined = join_write_path(vault, write_dir);
    if (!joined.path) {
        return {std::nullopt, joined.message};
    }
    const std::string note = render_agent_note(body, tags, instant);
    // Measured after rendering, so the front matter counts towards the limit; a note of exactly
    // max_write_bytes is accepted.
    if (note.size() > max_write_bytes) {
        return {std::nullopt,
                fmt::format("content too large ({} bytes > {} bytes). Split the write, or raise "
                            "max_write_bytes in mcp.json",
                            note.size(), max_write_bytes)};
    }
    OpenedFolder opened = open_write_folder(vault, *joined.path);
    if (!opened.folder) {
        return {std::nullopt, std::move(opened.failure)};
    }
    const VaultFolder& folder = *opened.folder;
    const auto failed = [](int error) {
        return NoteWrite{std::nullopt, fmt::format("write failed: {}", system_text(error))};
    };

    std::string temporary;
    try {
        // The random name keeps concurrent writers apart, and the leading dot hides the file until
        // it is renamed.
        temporary = fmt::format(".{}.remember.tmp", domain::uuid_v4());
    } catch (const domain::AppError& e) {
        return {std::nullopt, fmt::format("write failed: {}", e.detail())};
    }
    if (const int error = write_temporary(folder.fd(), temporary, note); error != 0) {
        ::unlinkat(folder.fd(), temporary.c_str(), 0);
        return failed(error);
    }
    NoteName name = unique_note_name(folder, instant);
    while (true) {
        const int error = place_without_replacing(folder.fd(), temporary, name.name);
        if (error == 0) {
            break;
        }
        // EEXIST means the name was taken after it was looked up, so the search resumes one
        // attempt later. The attempt number rises each time, which bounds the loop; at
        // kLastNoteName the temporary file is removed and the error reported.
        if (error != EEXIST || name.attempt >= kLastNoteName) {
            ::unlinkat(folder.fd(), temporary.c_str(), 0);
            return failed(error);
        }
        name = unique_note_name(folder, instant, name.attempt + 1);
    }
    ::fsync(folder.fd());  // the new name itself; the note is whole either way

    NoteWriteResult result{vault_relative_text(folder.real_vault(), folder.real_path() / name.name),
                           sha256_hex(note), note.size()};
    // The audit call returns nothing, so a log that cannot be written does not turn a stored note
    // into a failure.
    write_audit_entry(folder, {local_time_text(instant, "%Y-%m-%d %H:%M:%S"), "remember",
                               result.path, result.bytes, result.sha256});
    return {std::move(result), {}};
}

void write_audit_entry(const VaultFolder& folder, const WriteAuditRecord& record) {
    const nlohmann::json line = {{"at", record.at},
                                 {"tool", record.tool},
                                 {"path", record.path},
                                 {"bytes", record.bytes},
                                 {"sha256", record.sha256}};
    // dump puts the record on one line and escapes line breaks inside strings, so one line is one
    // record. Invalid UTF-8 is replaced instead of throwing.
    const std::string text =
        line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    // O_APPEND places each write at the current end of the file. If the log name is a link,
    // O_NOFOLLOW makes the open fail and the entry is skipped.
    const int fd = ::openat(folder.fd(), "_mcp_audit.jsonl",
                            O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        return;
    }
    // One write, so the lines of concurrent writers never interleave.
    [[maybe_unused]] const ssize_t written = ::write(fd, text.data(), text.size());
    ::close(fd);
}

std::string sha256_hex(std::string_view bytes) {
    return domain::hex64(domain::sha256(bytes));
}

// For the vault /v, /v/in/x.md becomes `in/x.md`. A path outside the vault is returned in full.
std::string vault_relative_text(const fs::path& vault, const fs::path& path) {
    std::string text;
    if (const auto rest = remainder_below(path, vault)) {
        for (const fs::path& name : *rest) {
            if (!text.empty()) {
                text += '/';
            }
            text += name.string();
        }
    } else {
        text = path.string();
    }
    text = domain::utf8::to_valid(text);
    for (char& c : text) {
        if (c == '\\') {
            c = '/';
        }
    }
    return text;
}

}  // namespace lorvane::mcp
