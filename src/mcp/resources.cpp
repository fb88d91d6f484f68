/*
 * Lists the vault's notes as pages of resource entries and reads one note back from its URI.
 * Listing walks the folders afresh on each call, sorts what it found and cuts the page out, so no
 * state is kept between pages. An entry's URI is the doc prefix plus the percent-encoded path;
 * reading strips the prefix, decodes, and hands the path to the vault check before the file is
 * opened.
 */
#include "mcp/resources.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "domain/utf8.hpp"
#include "mcp/vault_path.hpp"

namespace lorvane::mcp {

namespace {

namespace fs = std::filesystem;

// Depth 0 is the vault root, so folders at depth 8 are still read. The walk holds one open
// directory per level, nine at most.
constexpr std::size_t kMaxFolderDepth = 8;
// Tested on entering a folder and not per file: a folder begun below the cap is read to its end,
// so the list can grow past this number.
constexpr std::size_t kMaxCollectedPaths = 5000;

// A successful fdopendir hands the descriptor to the DIR, so closedir releases both.
struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Only the part after the last dot counts: "a.b.MD" gives "md" and is a note, while a name without
// a dot is not.
bool is_note_name(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) {
        return false;
    }
    const std::string extension = domain::utf8::ascii_lower(name.substr(dot + 1));
    return extension == "md" || extension == "markdown" || extension == "txt";
}

// Appends notes in the order readdir returns them, which is unspecified, so the caller has to
// sort. folder holds the real bytes used for opening; rel is the path shown to clients, made valid
// UTF-8 and joined with "/".
void walk(const fs::path& folder, const std::string& rel, std::size_t depth, bool is_root,
          std::vector<std::string>& paths) {
    if (depth > kMaxFolderDepth || paths.size() >= kMaxCollectedPaths) {
        return;
    }
    // Below the root a folder replaced by a link after it was listed is not followed.
    const int fd =
        ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (is_root ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        return;
    }
    const DirHandle dir(::fdopendir(fd));
    // A failed fdopendir does not take over the descriptor, so it still has to be closed here.
    if (!dir) {
        ::close(fd);
        return;
    }
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view raw = entry->d_name;
        if (raw == "." || raw == "..") {
            continue;
        }
        const std::string name = domain::utf8::to_valid(raw);
        if (name.starts_with('.') || name.starts_with("~$")) {
            continue;
        }
        bool is_folder = entry->d_type == DT_DIR;
        // Some file systems do not report entry types, so the entry itself is asked. A link counts
        // as no folder either way: a linked folder is not entered, but a link with a note's name
        // is listed.
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                continue;
            }
            is_folder = S_ISDIR(st.st_mode);
        }
        std::string path = rel.empty() ? name : rel + "/" + name;
        if (is_folder) {
            // Opens by the raw name, because the repaired one may differ from the bytes on disk.
            walk(folder / std::string(raw), path, depth + 1, false, paths);
        } else if (is_note_name(name)) {
            std::replace(path.begin(), path.end(), '\\', '/');
            paths.push_back(std::move(path));
        }
    }
}

// "/" is kept so that the folders of a path stay readable in its URI. The explicit ranges do not
// depend on the locale.
bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '/' || c == '_' || c == '~';
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

nlohmann::json markdown_entry(std::string_view uri, std::string_view name, std::string_view title) {
    return {{"uri", uri}, {"name", name}, {"title", title}, {"mimeType", "text/markdown"}};
}

}  // namespace

ResourcePage list_vault_resources(const fs::path& vault, std::uint64_t offset, std::size_t limit) {
    std::vector<std::string> paths;
    walk(vault, {}, 0, true, paths);
    // Without a fixed order, two calls could see the notes in different sequences and pages would
    // repeat or miss some.
    std::stable_sort(paths.begin(), paths.end());
    ResourcePage page;
    const std::uint64_t count = paths.size();
    // Comparing i - offset with the limit avoids the sum offset + limit, which could wrap.
    for (std::uint64_t i = offset; i < count && i - offset < limit; ++i) {
        page.entries.push_back(vault_resource_entry(paths[i]));
    }
    // Near the top of the range the sums saturate rather than wrap.
    const std::uint64_t end = offset > UINT64_MAX - limit ? UINT64_MAX : offset + limit;
    // With 450 notes and a limit of 200, offset 200 gives end 400 and more; offset 400 gives 50
    // entries, end 600 and no more.
    page.more = end < count;
    page.next_offset = end;
    return page;
}

nlohmann::json vault_resource_entry(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    return markdown_entry(std::string(kDocUriPrefix) + percent_encode_path(path), name, path);
}

nlohmann::json guide_resource_entry() {
    nlohmann::json entry = markdown_entry(kGuideUri, "agent-guide", "Lorvane agent guide");
    entry["description"] =
        "Where the data is, what gets indexed, inbox conversion rules, and retrieval/write "
        "conventions";
    return entry;
}

nlohmann::json doc_resource_template() {
    return {{"uriTemplate", "lorvane://doc/{path}"},
            {"name", "vault-doc"},
            {"title", "Knowledge base note"},
            {"description", "Read a note by its path inside the vault (Markdown / txt)"},
            {"mimeType", "text/markdown"}};
}

std::string percent_encode_path(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (const char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_unreserved(c)) {
            out += ch;
        } else {
            // Works byte by byte, so a character of several bytes becomes several escapes; a space
            // becomes %20.
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // An escape needs three bytes, "%" included; "%4" at the end fails the whole text.
        if (text.size() - i < 3) {
            return std::nullopt;
        }
        const char first = text[i + 1];
        const int low = hex_digit(text[i + 2]);
        const int high = first == '+' ? 0 : hex_digit(first);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        // "%2F" gives 2 * 16 + 15 = 47, which is "/".
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

ResourceRead read_resource(const fs::path& vault, std::string_view uri) {
    // kGuideUri does not begin with the note prefix, so this function does not serve it.
    if (!uri.starts_with(kDocUriPrefix)) {
        return {std::nullopt, fmt::format("unsupported URI: {} (expected {}... or {})", uri,
                                          kDocUriPrefix, kGuideUri)};
    }
    const auto path = percent_decode(uri.substr(kDocUriPrefix.size()));
    // Escapes can produce any bytes, for example a lone %FF, so the text is checked only after
    // decoding.
    if (!path || !domain::utf8::is_valid(*path)) {
        return {std::nullopt, "could not decode the URI"};
    }
    const VaultPathCheck check = resolve_vault_path(vault, *path);
    if (!check.path) {
        return {std::nullopt, check.message};
    }
    VaultFileRead read = read_vault_file(*check.path);
    if (!read.file) {
        return {std::nullopt, fmt::format("read failed: {}", read.error)};
    }
    // A view into the file's text; the JSON item below copies it before the file data goes away.
    const std::string_view text = domain::utf8::prefix(read.file->text, kResourceReadChars);
    return {nlohmann::json{{"uri", uri}, {"mimeType", "text/markdown"}, {"text", text}}, {}};
}

}  // namespace lorvane::mcp
