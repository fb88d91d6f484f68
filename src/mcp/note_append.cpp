/*
 * Appends one timestamped block to an existing note, with one entry point for the write folder and
 * one for the wider vault. Both test the text and the path as given, resolve the path through
 * links, test the real place, and hand the real path to a shared step that opens, locks, checks
 * again and writes. A failed test returns its text before anything is written. The audit entry
 * comes after a successful append and does not affect its result.
 */
#include "mcp/note_append.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <system_error>

#include <fmt/format.h>

#include "domain/utf8.hpp"
#include "mcp/write_path.hpp"
#include "runtime/unique_fd.hpp"

namespace lorvane::mcp {

namespace fs = std::filesystem;

namespace {

constexpr const char* kOnlyNotes = "only .md notes can be appended to";

NoteWrite refused(std::string text) {
    return {std::nullopt, std::move(text)};
}

std::string system_text(int error) {
    return std::error_code(error, std::system_category()).message();
}

std::string with_slashes(std::string text) {
    for (char& c : text) {
        if (c == '\\') {
            c = '/';
        }
    }
    return text;
}

// A part beginning with "." anywhere along a path ("/" or "\\" separated).
bool has_hidden_part(std::string_view path) {
    // The loop still runs at start == size, so an empty path or a trailing separator yields an
    // empty last part, which is not hidden. min turns npos into the path's end. "a/.git/b.md" is
    // hidden at its second part and "./a.md" is not, but "../a.md" is, because ".." also begins
    // with a dot.
    for (std::size_t start = 0; start <= path.size();) {
        const std::size_t end = std::min(path.find_first_of("/\\", start), path.size());
        const std::string_view part = path.substr(start, end - start);
        if (part.starts_with('.') && part != ".") {
            return true;
        }
        start = end + 1;
    }
    return false;
}

bool ends_with_md_any_case(std::string_view path) {
    return domain::utf8::ascii_lower(path).ends_with(".md");
}

std::string content_too_large(std::size_t size, std::uint64_t limit) {
    return fmt::format("content too large ({} bytes > {} bytes)", size, limit);
}

// Run on the opened, locked note before anything is written; a text refuses the append.
using OpenedCheck = std::function<std::optional<std::string>(const struct stat&)>;

// Appends the block to the note at its real path, all or nothing; a failure text, or none.
std::optional<std::string> append_block(const fs::path& real_target, std::string_view block,
                                        const OpenedCheck& check) {
    // Without blocking: opening a FIFO for writing would wait for a reader forever.
    const int fd =
        ::open(real_target.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // O_NONBLOCK makes a FIFO without a reader fail here; one with a reader opens and is left to
    // `check`. O_NOFOLLOW fails the open if the last part of the path is a link, which a resolved
    // path should no longer have.
    if (fd < 0) {
        return fmt::format("open failed: {}", system_text(errno));
    }
    // Every return after the open goes through here. The failure text is built as the argument, so
    // errno has been read before close can change it. Closing also gives up the flock; there is no
    // separate unlock.
    const auto close_with = [fd](std::optional<std::string> failure) {
        ::close(fd);
        return failure;
    };
    // Our own appenders queue here, so the size noted below stays the note's own.
    while (::flock(fd, LOCK_EX) != 0) {
        // A signal may interrupt the wait, and then the lock is simply asked for again.
        if (errno != EINTR) {
            return close_with(fmt::format("append failed: {}", system_text(errno)));
        }
    }
    // Read after the lock, because an append that finished while this call waited has changed both
    // size and modification time. The size is the point to cut back to, and the time is what
    // `check` may compare.
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return close_with(fmt::format("append failed: {}", system_text(errno)));
    }
    if (check) {
        if (std::optional<std::string> failure = check(st)) {
            return close_with(std::move(failure));
        }
    }
    // The write's error number is kept in `error`, so whatever ftruncate does to errno stays out
    // of the message. If a 500-byte note gets 20 bytes before the write fails, st_size is 500 and
    // the cut drops those 20.
    if (const int error = runtime::write_all(fd, block); error != 0) {
        // Back to the note as it was: half a block would stay in it for good.
        while (::ftruncate(fd, st.st_size) != 0 && errno == EINTR) {
        }
        return close_with(fmt::format("append failed: {}", system_text(error)));
    }
    return close_with(std::nullopt);
}

// Whole milliseconds since the Unix epoch; 0 before it.
std::int64_t mtime_ms(const struct stat& st) {
    if (st.st_mtim.tv_sec < 0) {
        return 0;
    }
    // The division drops the unfinished millisecond: 10 s and 7900000 ns give 10007.
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

// The slash test keeps a key from covering a sibling with the same beginning: "Notes" covers
// "Notes" and "Notes/a.md" but not "Notes2/a.md". Equality lets an allowlist entry name a single
// note. An empty key covers nothing, so an entry such as "./" does not open the whole vault.
bool key_covers(std::string_view target, std::string_view key) {
    return !key.empty() &&
           (target == key ||
            (target.starts_with(key) && target.size() > key.size() && target[key.size()] == '/'));
}

// The audit line of an append, in the write folder; left out when that folder is not
// usable, since the append itself has happened.
void audit_append(const fs::path& vault, std::string_view write_dir, const char* tool,
                  std::string_view block, const NoteWriteResult& result, Instant instant) {
    // The folder is joined and opened from `write_dir` again, since a note elsewhere in the vault
    // is still audited there. The entry carries the block's size and hash, not the whole note's.
    const JoinedWritePath folder = join_write_path(vault, write_dir);
    if (!folder.path) {
        return;
    }
    const OpenedFolder opened = open_write_folder(vault, *folder.path);
    if (!opened.folder) {
        return;
    }
    write_audit_entry(*opened.folder, {local_time_text(instant, "%Y-%m-%d %H:%M:%S"), tool,
                                       result.path, block.size(), result.sha256});
}

// The first line feed ends a last line that has none, and the second leaves a blank line before
// the marker. A 2-byte body marked "mcp append" with a 19-character time makes a block of 45
// bytes.
std::string block_of(const char* marker, std::string_view body, Instant instant) {
    return fmt::format("\n\n<!-- {} {} -->\n{}\n", marker,
                       local_time_text(instant, "%Y-%m-%d %H:%M:%S"), body);
}

}  // namespace

std::string allow_path_key(std::string_view text) {
    // Backslashes are turned first so that ".\Notes\" loses its prefix and suffix too and becomes
    // "Notes". Only the ends are reduced: a leading "/" and any inner ".." stay.
    std::string key = with_slashes(std::string(domain::utf8::trim(text)));
    std::string_view view = key;
    while (view.starts_with("./")) {
        view.remove_prefix(2);
    }
    while (view.ends_with('/')) {
        view.remove_suffix(1);
    }
    return std::string(view);
}

NoteWrite append_inbox_note(const fs::path& vault, std::string_view write_dir,
                            std::string_view path, std::string_view text,
                            std::uint64_t max_write_bytes, Instant instant) {
    const std::string_view body = domain::utf8::trim(text);
    if (body.empty()) {
        return refused("content must not be empty");
    }
    if (auto refusal = control_character_refusal("text", body)) {
        return refused(std::move(*refusal));
    }
    const JoinedWritePath folder = join_write_path(vault, write_dir);
    if (!folder.path) {
        return refused(folder.message);
    }
    const WritePathCheck accepted = check_relative_write_path(path);
    if (!accepted.path) {
        return refused(accepted.message);
    }
    const fs::path target = *folder.path / with_slashes(*accepted.path);
    const std::string missing = fmt::format(
        "target does not exist: {} (append_note only appends to existing notes; use remember to "
        "create one)",
        path);
    std::error_code ec;
    // status follows links, so a link whose target is gone counts as missing.
    if (!fs::exists(fs::status(target, ec))) {
        return refused(missing);
    }
    if (target.extension() != ".md") {
        return refused(kOnlyNotes);
    }
    const fs::path real_vault = fs::canonical(vault, ec);
    // Each step runs only if the one before succeeded; a later success would otherwise clear `ec`
    // and hide the earlier failure.
    const fs::path real_folder = ec ? fs::path() : fs::canonical(*folder.path, ec);
    const fs::path real_target = ec ? fs::path() : fs::canonical(target, ec);
    if (ec) {
        return refused(missing);
    }
    // Both tests are needed: the write folder may itself be a link out of the vault, and the note
    // may be a link out of the write folder.
    if (!lies_within(real_folder, real_vault) || !lies_within(real_target, real_folder)) {
        return refused(std::string(kEscapesVault));
    }
    // A link named a.md can lead to b.txt, so the resolved name has to pass as well.
    if (real_target.extension() != ".md") {
        return refused(kOnlyNotes);
    }
    // The limit applies to the trimmed body alone; the marker and line feeds come on top and are
    // included in the byte count of the result.
    if (body.size() > max_write_bytes) {
        return refused(content_too_large(body.size(), max_write_bytes));
    }
    const std::string block = block_of("mcp append", body, instant);
    // The earlier tests went by name; this one looks at the descriptor that is about to be
    // written.
    const OpenedCheck regular = [](const struct stat& st) -> std::optional<std::string> {
        if (!S_ISREG(st.st_mode)) {
            return "open failed: not a regular file";
        }
        return std::nullopt;
    };
    if (std::optional<std::string> failure = append_block(real_target, block, regular)) {
        return refused(std::move(*failure));
    }
    NoteWriteResult result{vault_relative_text(real_vault, real_target), sha256_hex(block),
                           block.size()};
    audit_append(vault, write_dir, "append_note", block, result, instant);
    return {std::move(result), {}};
}

NoteWrite append_vault_note(const fs::path& vault, std::string_view write_dir,
                            const std::vector<std::string>& allow_paths, std::string_view path,
                            std::string_view text, std::optional<std::int64_t> expected_mtime_ms,
                            std::uint64_t max_write_bytes, Instant instant) {
    const std::string_view body = domain::utf8::trim(text);
    if (body.empty()) {
        return refused("content must not be empty");
    }
    if (auto refusal = control_character_refusal("text", body)) {
        return refused(std::move(*refusal));
    }
    const WritePathCheck accepted = check_relative_write_path(path);
    if (!accepted.path) {
        return refused(accepted.message);
    }
    // Hidden files and folders are the editor's and the inbox's, never notes to extend.
    const auto hidden = [](std::string_view shown) {
        return refused(fmt::format("hidden files and folders are not writable: {}", shown));
    };
    // Tested before the allowlist, so an entry naming a hidden folder does not make it writable,
    // and neither does a write folder that is hidden itself.
    if (has_hidden_part(*accepted.path)) {
        return hidden(*accepted.path);
    }
    if (!ends_with_md_any_case(*accepted.path)) {
        return refused(kOnlyNotes);
    }
    std::vector<std::string_view> areas{write_dir};
    areas.insert(areas.end(), allow_paths.begin(), allow_paths.end());
    const auto not_allowed = [&](std::string_view shown) {
        return refused(fmt::format(
            "refusing to write {}: it is neither inside the inbox {}/ nor listed in mcp.json "
            "write_allow_paths. Add its directory to the allowlist first",
            shown, write_dir));
    };
    // Both sides are reduced to the same form, so "./Notes/a.md" matches the entry "Notes/". This
    // pass compares text only and does not look at the disk.
    const std::string key = allow_path_key(*accepted.path);
    if (std::none_of(areas.begin(), areas.end(), [&](std::string_view area) {
            return key_covers(key, allow_path_key(area));
        })) {
        return not_allowed(*accepted.path);
    }

    const fs::path target = vault / with_slashes(*accepted.path);
    std::error_code ec;
    const fs::file_status status = fs::status(target, ec);
    if (ec) {
        return refused(fmt::format(
            "target does not exist or is unreadable: {} (append_to_doc only appends, never "
            "creates): {}",
            *accepted.path, ec.message()));
    }
    const std::string not_a_file = fmt::format("target is not a file: {}", *accepted.path);
    if (!fs::is_regular_file(status)) {
        return refused(not_a_file);
    }
    const fs::path real_vault = fs::canonical(vault, ec);
    const fs::path real_target = ec ? fs::path() : fs::canonical(target, ec);
    if (ec || !lies_within(real_target, real_vault)) {
        return refused(std::string(kEscapesVault));
    }
    // The note's real place decides: a link inside an allowed folder may point elsewhere.
    const std::string real_path = vault_relative_text(real_vault, real_target);
    if (has_hidden_part(real_path)) {
        return hidden(*accepted.path);
    }
    if (!ends_with_md_any_case(real_path)) {
        return refused(kOnlyNotes);
    }
    const std::string real_key = allow_path_key(real_path);
    // The area is resolved too, so that links compare fairly. If "shared" is allowed and links to
    // "Archive", then shared/a.md is really Archive/a.md and the area becomes "Archive", which
    // covers it. A link from Notes/ to Private/a.md is refused unless some area covers Private.
    // weakly_canonical accepts an area that does not exist, so a stale entry merely fails to
    // match.
    const auto covers_real_place = [&](std::string_view area) {
        const std::string area_key = allow_path_key(area);
        if (area_key.empty()) {
            return false;
        }
        std::error_code area_error;
        const fs::path real_area = fs::weakly_canonical(vault / area_key, area_error);
        return !area_error && lies_within(real_area, real_vault) &&
               key_covers(real_key, allow_path_key(vault_relative_text(real_vault, real_area)));
    };
    if (std::none_of(areas.begin(), areas.end(), covers_real_place)) {
        return not_allowed(real_path);
    }

    const std::string block = block_of("mcp append_to_doc", body, instant);
    // Runs inside append_block under the lock, so the captured references are still alive and the
    // time compared is the note's current one. A stale note is reported before an oversized body.
    const OpenedCheck check = [&](const struct stat& st) -> std::optional<std::string> {
        if (!S_ISREG(st.st_mode)) {
            return not_a_file;
        }
        if (expected_mtime_ms) {
            // actual is far from the integer limits, so neither bound overflows.
            const std::int64_t actual = mtime_ms(st);
            // With an actual time of 1000, expected values from 998 to 1002 pass and 1003 is
            // refused.
            if (*expected_mtime_ms < actual - 2 || *expected_mtime_ms > actual + 2) {
                return fmt::format(
                    "the file changed (expected mtime={}, actual {}). Call read_doc again for "
                    "the latest content and mtime before appending",
                    *expected_mtime_ms, actual);
            }
        }
        if (body.size() > max_write_bytes) {
            return content_too_large(body.size(), max_write_bytes);
        }
        return std::nullopt;
    };
    if (std::optional<std::string> failure = append_block(real_target, block, check)) {
        return refused(std::move(*failure));
    }
    NoteWriteResult result{real_path, sha256_hex(block), block.size()};
    audit_append(vault, write_dir, "append_to_doc", block, result, instant);
    return {std::move(result), {}};
}

}  // namespace lorvane::mcp
