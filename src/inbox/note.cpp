/*
 * Turns an inbox document into a Markdown note, filed in a folder chosen by extension, and moves
 * the original to a monthly archive. The document is read here for its hash and size, and the same
 * open descriptor then goes to the converter. A note already in the folder with the same source
 * name and hash means that only the archiving is done. Otherwise the original is moved after its
 * note is in place, so an earlier failure leaves the document in the inbox.
 */
#include "inbox/note.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "convert/text_shape.hpp"
#include "domain/error.hpp"
#include "domain/hash.hpp"
#include "domain/utf8.hpp"
#include "inbox/safe_files.hpp"
#include "runtime/unique_fd.hpp"

namespace lorvane::inbox {

namespace fs = std::filesystem;

namespace {

// Candidates are the plain name, then "-2" up to "-999"; the byte limit for names below reserves
// room for that longest suffix, so the two must change together.
constexpr std::size_t kMaxNameCandidates = 999;
constexpr std::size_t kTitleLines = 40;
constexpr std::size_t kMaxTitleChars = 80;
constexpr std::string_view kTooMany = "too many files with the same name";
// A file name holds at most 255 bytes here, and the longest candidate adds "-999.md":
// eighty characters of four bytes each would never fit.
constexpr std::size_t kMaxNameBytes = 255 - std::string_view("-999.md").size();

struct Category {
    std::string_view extension;
    std::string_view folder;
    std::string_view tag;
};

// Extensions are compared exactly, so they must arrive in lower case and without the dot.
constexpr Category kCategories[] = {
    {"pdf", "资料/论文", "PDF"},   {"docx", "资料/文档", "DOCX"},   {"pptx", "资料/演示", "PPTX"},
    {"xlsx", "资料/表格", "表格"}, {"csv", "资料/表格", "表格"},    {"html", "资料/网页", "HTML"},
    {"htm", "资料/网页", "HTML"},  {"epub", "资料/电子书", "EPUB"},
};

// The ranges are U+0000 to U+001F, then U+007F to U+009F, which takes in DEL and the C1 controls.
bool is_control(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// A file name may hold line breaks; in the front matter they would start new keys.
std::string controls_to_spaces(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t c = domain::utf8::decode(text, pos);
        domain::utf8::append(out, is_control(c) ? U' ' : c);
    }
    return out;
}

// The document's descriptor, which the converter reads too, and its bytes.
struct Source {
    runtime::UniqueFd fd;
    std::string bytes;
};

// The checks are made on the open descriptor rather than the path, so the file checked is the file
// read. O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
Source read_source(const fs::path& source) {
    // Non-blocking, so a FIFO dropped into the inbox cannot hang the open.
    runtime::UniqueFd owned(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!owned) {
        throw domain::AppError::io_errno(source);
    }
    const int fd = owned.get();
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        throw domain::AppError::io_errno(source);
    }
    if (!S_ISREG(info.st_mode)) {
        throw domain::AppError::io(source, "not a regular file");
    }
    auto too_large = [](std::uint64_t size) {
        return domain::AppError::config(
            fmt::format("file too large to convert ({} bytes > {} bytes)", size, kMaxSourceBytes));
    };
    // Refused before the reserve below, so that a huge file does not cost a huge allocation first.
    if (static_cast<std::uint64_t>(info.st_size) > kMaxSourceBytes) {
        throw too_large(static_cast<std::uint64_t>(info.st_size));
    }
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(info.st_size));
    std::array<char, 64 * 1024> buffer;
    while (true) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw domain::AppError::io_errno(source);
        }
        // The descriptor is returned with its offset at the end of the file, so whoever reads it
        // next has to start from the beginning explicitly.
        if (got == 0) {
            return {std::move(owned), std::move(bytes)};
        }
        bytes.append(buffer.data(), static_cast<std::size_t>(got));
        if (bytes.size() > kMaxSourceBytes) {  // it grew while being read
            throw too_large(bytes.size());
        }
    }
}

std::string local_time(const std::tm& tm, const char* format) {
    char buffer[64];
    // strftime returns the length written; the longest format used here needs 19 characters, well
    // within the buffer.
    const std::size_t size = std::strftime(buffer, sizeof buffer, format, &tm);
    return std::string(buffer, size);
}

std::tm local_now() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return tm;
}

// The whole characters at the start of `text` that fit in `bytes` bytes.
std::string_view prefix_within(std::string_view text, std::size_t bytes) {
    std::size_t end = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        domain::utf8::decode(text, pos);
        // The character just decoded would pass the limit, so the cut stays at the end of the one
        // before: two 2-byte characters with a limit of 3 leave 2 bytes.
        if (pos > bytes) {
            break;
        }
        end = pos;
    }
    return text.substr(0, end);
}

// Looks for the marker anywhere in the ".md" files directly inside the folder. A folder that
// cannot be listed counts as holding no duplicate, and a note that cannot be opened is passed
// over.
bool is_duplicate(const fs::path& folder, std::string_view marker) {
    std::error_code ec;
    fs::directory_iterator entries(folder, ec);
    if (ec) {
        return false;
    }
    // On an error the increment turns the iterator into the end iterator, so a failing listing
    // ends the loop instead of throwing.
    for (; entries != fs::directory_iterator(); entries.increment(ec)) {
        const fs::directory_entry& entry = *entries;
        if (entry.path().extension() != ".md") {
            continue;
        }
        // Non-blocking and regular files only: a FIFO named like a note would hold the
        // conversion up.
        const int fd = ::open(entry.path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        struct stat info {};
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            ::close(fd);
            continue;
        }
        std::string text;
        std::array<char, 64 * 1024> buffer;
        ssize_t got = 0;
        while ((got = ::read(fd, buffer.data(), buffer.size())) > 0) {
            text.append(buffer.data(), static_cast<std::size_t>(got));
        }
        ::close(fd);
        // A final 0 means the file was read to its end; after a read error the partial text is not
        // searched.
        if (got == 0 && domain::utf8::is_valid(text) && text.find(marker) != std::string::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Escapes only backslashes and double quotes, in one pass, so added backslashes are not escaped
// again: a"b becomes "a\"b". Control characters must be replaced beforehand, as the conversion
// does for the source name.
std::string yaml_quote(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

// Replaces character for character, so "a/b: c" becomes "a-b- c". Without the slash among them, a
// title could name a subfolder.
std::string sanitize_file_name(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t c = domain::utf8::decode(text, pos);
        if (std::u32string_view(U"\"*/:<>?\\|").find(c) != std::u32string_view::npos) {
            out += '-';
        } else {
            domain::utf8::append(out, is_control(c) ? U' ' : c);
        }
    }
    return out;
}

// Takes the first usable line, be it a "# " heading or plain text, so a short plain line ahead of
// the heading wins. Lines over 80 characters are passed over, and the file's stem serves when
// nothing fits.
std::string choose_title(std::string_view text, const fs::path& source_path) {
    std::optional<std::string> title;
    std::size_t seen = 0;
    convert::for_each_line(text, [&](std::string_view raw) {
        // Blank lines count too; the walk stops on reaching the 41st line.
        if (seen++ == kTitleLines) {
            return false;
        }
        const std::string_view line = domain::utf8::trim(raw);
        if (line.empty()) {
            return true;
        }
        if (line.starts_with("# ")) {
            const std::string_view rest = domain::utf8::trim(line.substr(2));
            if (!rest.empty() && domain::utf8::length(rest) <= kMaxTitleChars) {
                title = std::string(rest);
            }
            // Returning false ends the walk, so it goes on only while no title has been found.
            return !title;
        }
        // Deeper headings, quotes, table rows and "---" rules make poor titles; a "#" without a
        // space after it is skipped here as well.
        if (line.starts_with('#') || line.starts_with('>') || line.starts_with('|') ||
            line.starts_with("---")) {
            return true;
        }
        if (domain::utf8::length(line) <= kMaxTitleChars) {
            title = std::string(line);
        }
        return !title;
    });
    if (!title) {
        const std::string stem = domain::utf8::to_valid(source_path.stem().string());
        title = stem.empty() ? "untitled" : stem;
    }
    return controls_to_spaces(*title);
}

// Trimming follows the replacement of control characters, which may leave spaces at the ends. Dots
// are then stripped from both ends, so "..." ends up empty and becomes "untitled".
std::string note_file_name(std::string_view title) {
    const std::string sanitized = sanitize_file_name(title);
    std::string_view name = domain::utf8::trim(sanitized);
    while (name.starts_with('.')) {
        name.remove_prefix(1);
    }
    while (name.ends_with('.')) {
        name.remove_suffix(1);
    }
    if (name.empty()) {
        return "untitled";
    }
    if (domain::utf8::length(name) > kMaxTitleChars) {
        name = domain::utf8::trim(domain::utf8::prefix(name, kMaxTitleChars));
    }
    // The character limit alone is not enough: 80 characters of four bytes take 320 bytes, and the
    // limit of 248 bytes cuts them to 62.
    if (name.size() > kMaxNameBytes) {
        name = domain::utf8::trim(prefix_within(name, kMaxNameBytes));
    }
    return std::string(name);
}

void archive_original(const fs::path& vault_root, const fs::path& source_path) {
    const fs::path month = vault_root / ".inbox-archive" / local_time(local_now(), "%Y-%m");
    std::error_code ec;
    fs::create_directories(month, ec);
    if (ec) {
        throw domain::AppError::io(month, ec);
    }
    std::string name = source_path.filename().string();
    if (name.empty()) {
        name = "file";
    }
    // The number goes before the last dot, so a second "a.tar.gz" is tried as "a.tar-2.gz"; a name
    // without a dot gets it at the end.
    const std::size_t dot = name.rfind('.');
    const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string extension = dot == std::string::npos ? "" : name.substr(dot);
    fs::path candidate;
    for (std::size_t n = 1; n <= kMaxNameCandidates; ++n) {
        candidate = month / (n == 1 ? name : fmt::format("{}-{}{}", stem, n, extension));
        // The name may be taken between the check and the move, so a move that returns false goes
        // on to the next number.
        if (!name_taken(candidate) && move_no_replace(source_path, candidate)) {
            return;
        }
    }
    throw domain::AppError::io(candidate, std::string(kTooMany));
}

// Returns the new note's path, or nothing when the document was a duplicate and was only archived.
// Failures are thrown as AppError.
std::optional<fs::path> convert_to_markdown(const fs::path& vault_root, const fs::path& source_path,
                                            std::string_view extension,
                                            const ConverterOptions& converter) {
    // Owns the descriptor until the function returns, so it stays open while the converter reads
    // from it.
    const Source source = read_source(source_path);
    const std::string& bytes = source.bytes;
    // The hash covers the original bytes, not the extracted text, so a change in the converter's
    // output does not hide a duplicate.
    const std::string short_hash = domain::hex32(domain::sha256(bytes)).substr(0, 16);
    const std::string source_name =
        controls_to_spaces(domain::utf8::to_valid(source_path.filename().string()));

    const std::string extracted =
        convert_in_child(converter, source.fd.get(), extension, source_path);
    // A view into the extracted string, which has to outlive the building of the note.
    const std::string_view text = domain::utf8::trim(extracted);
    if (text.empty()) {
        throw domain::AppError::config("no text extracted (possibly a scanned PDF; OCR it first)");
    }

    // Looked up after the conversion, so a refusal by the converter is reported ahead of an
    // unsupported format.
    const Category* category = nullptr;
    for (const Category& c : kCategories) {
        if (c.extension == extension) {
            category = &c;
        }
    }
    if (category == nullptr) {
        throw domain::AppError::config(fmt::format("unsupported format: {}", extension));
    }
    const fs::path folder = vault_root / fs::path(std::string(category->folder));
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        throw domain::AppError::io(folder, ec);
    }

    const std::string quoted_name = yaml_quote(source_name);
    // These two lines must match the note template below exactly, in order and quoting; changing
    // one without the other would stop duplicates from being found. The same content under another
    // file name is not a duplicate.
    if (is_duplicate(folder,
                     fmt::format("source_file: {}\ncontent_hash: {}", quoted_name, short_hash))) {
        archive_original(vault_root, source_path);
        return std::nullopt;
    }

    const std::string title = choose_title(text, source_path);
    const std::string file_name = note_file_name(title);
    const std::tm now = local_now();
    // The size is rounded up to whole KB, so 1 byte shows as 1 and 1025 bytes as 2. The title has
    // had its control characters replaced, which keeps the heading on one line.
    const std::string note = fmt::format(
        "---\nknowledge_stage: raw\nimportance: 3\ntags: [{}]\nexpire_at:\nsource_file: {}\n"
        "content_hash: {}\nconverted_at: {}\n---\n\n# {}\n\n> Source: {} ({}, {} KB) - converted "
        "{}\n\n{}\n",
        category->tag, quoted_name, short_hash, local_time(now, "%Y-%m-%dT%H:%M:%S"), title,
        source_name, category->tag, (bytes.size() + 1023) / 1024, local_time(now, "%Y-%m-%d %H:%M"),
        text);

    fs::path candidate = folder / fmt::format("{}.{}", file_name, "md");
    // The note's content is handed over once; the loop then only tries names for it.
    PendingFile pending(folder, note, candidate);
    for (std::size_t n = 1; n <= kMaxNameCandidates; ++n) {
        candidate = folder / (n == 1 ? fmt::format("{}.{}", file_name, "md")
                                     : fmt::format("{}-{}.{}", file_name, n, "md"));
        if (!name_taken(candidate) && pending.place(candidate)) {
            // Runs after the note is in place: if archiving throws, the document stays in the
            // inbox, and a later conversion finds the note as its duplicate and archives it then.
            archive_original(vault_root, source_path);
            return candidate;
        }
    }
    throw domain::AppError::io(candidate, std::string(kTooMany));
}

}  // namespace lorvane::inbox
