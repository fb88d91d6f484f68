/*
 * Derives a note's title, link and source type from its relative path and body text alone, without
 * touching the disk or the store. The title is a chain: a heading is looked for, then cleaned, and
 * the file name stands in when either step gives nothing. The link and the source type depend on
 * the path, not on the title. The functions share no changing state, so they may be called in any
 * order.
 */
#include "ingestion/pipeline/note_meta.hpp"

#include <utility>

#include "domain/unicode.hpp"
#include "domain/utf8.hpp"

namespace lorvane::ingestion {

namespace {

constexpr std::size_t kTitleLines = 40;

bool is_emphasis(char c) {
    return c == '*' || c == '_' || c == '`' || c == '~';
}

// The marks need not pair up or match: both "**Plan" and "_Plan*" give "Plan", while marks inside
// the text stay.
std::string_view strip_emphasis(std::string_view text) {
    while (!text.empty() && is_emphasis(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_emphasis(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

}  // namespace

// The result is a view into `body`, so it must not outlive that text.
std::optional<std::string_view> first_heading_title(std::string_view body) {
    std::size_t pos = 0;
    for (std::size_t line_no = 0; line_no < kTitleLines && pos < body.size(); ++line_no) {
        const std::size_t lf = body.find('\n', pos);
        std::string_view line =
            body.substr(pos, lf == std::string_view::npos ? body.npos : lf - pos);
        // Moved on before any `continue` below; otherwise a line without a heading would be looked
        // at again and again.
        pos = lf == std::string_view::npos ? body.size() : lf + 1;
        // With CRLF line ends the search for '\n' leaves the '\r' on the line.
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        line = domain::utf8::trim_start(line);
        std::size_t hashes = 0;
        while (hashes < line.size() && line[hashes] == '#') {
            ++hashes;
        }
        // No space is asked for after the run, so "#plan" gives "plan"; seven or more '#' make an
        // ordinary line.
        if (hashes < 1 || hashes > 6) {
            continue;
        }
        const std::string_view text = domain::utf8::trim(line.substr(hashes));
        // A bare "##" has no title to offer, so the search goes on with the next line.
        if (!text.empty()) {
            return text;
        }
    }
    return std::nullopt;
}

// Trims twice because the marks may hide spaces: "** Plan **" loses its stars first, then the
// spaces that stood inside them.
std::optional<std::string> clean_heading_title(std::string_view candidate, std::size_t max_chars) {
    const std::string_view title =
        domain::utf8::trim(strip_emphasis(domain::utf8::trim(candidate)));
    if (title.empty() || domain::utf8::length(title) > max_chars || contains(title, "```") ||
        contains(title, "~~~")) {
        return std::nullopt;
    }
    // The words end in a space so that "classes" or "important" still pass. Case matters: "import
    // notes" is refused, "Import notes" is kept.
    for (std::string_view code : {"//", "/*", "#", "def ", "import ", "fn ", "class "}) {
        if (title.starts_with(code)) {
            return std::nullopt;
        }
    }
    return std::string(title);
}

// The folders are cut off before the dot is searched, so a dot in a folder name does no harm:
// "v1.2/plan.draft.md" gives "plan.draft".
std::string file_stem_title(std::string_view rel_path) {
    const std::size_t slash = rel_path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        name = name.substr(0, dot);
    }
    return std::string(name);
}

// Only the first heading is tried; when it is refused, later headings are not considered.
std::string note_title(std::string_view body, std::string_view rel_path, std::size_t max_chars) {
    if (const auto candidate = first_heading_title(body)) {
        if (auto title = clean_heading_title(*candidate, max_chars)) {
            return std::move(*title);
        }
    }
    return file_stem_title(rel_path);
}

std::string source_uri_for(std::string_view rel_path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string uri = "obsidian://open?file=";
    // Room for the worst case, in which each byte becomes three characters.
    uri.reserve(uri.size() + rel_path.size() * 3);
    for (const char c : rel_path) {
        // A plain char may be signed; a byte from 0x80 up would then be negative and index outside
        // `kHex`.
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                           (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '/' ||
                           c == '_' || c == '~';
        if (plain) {
            uri += c;
        } else {
            uri += '%';
            // High half first: a space, 0x20, becomes "%20".
            uri += kHex[byte >> 4];
            uri += kHex[byte & 0x0F];
        }
    }
    return uri;
}

// Keywords match anywhere in the path, folder names and parts of words included. The table's order
// settles ties: "projects/daily.md" is Journal, whose group stands before Project.
domain::SourceType classify_source_type(std::string_view rel_path, std::string_view extension) {
    // In group order, so the first hit is also the first group with a hit.
    static constexpr std::pair<domain::SourceType, std::string_view> kKeywords[] = {
        {domain::SourceType::Chat, "聊天记录"},     {domain::SourceType::Chat, "chat"},
        {domain::SourceType::Chat, "conversation"}, {domain::SourceType::Chat, "对话"},
        {domain::SourceType::Journal, "日记"},      {domain::SourceType::Journal, "journal"},
        {domain::SourceType::Journal, "daily"},     {domain::SourceType::Journal, "周记"},
        {domain::SourceType::Meeting, "会议"},      {domain::SourceType::Meeting, "meeting"},
        {domain::SourceType::Meeting, "纪要"},      {domain::SourceType::Webclip, "剪藏"},
        {domain::SourceType::Webclip, "webclip"},   {domain::SourceType::Webclip, "clipping"},
        {domain::SourceType::Webclip, "网页"},      {domain::SourceType::Reading, "读书"},
        {domain::SourceType::Reading, "reading"},   {domain::SourceType::Reading, "书摘"},
        {domain::SourceType::Reading, "摘录"},      {domain::SourceType::Project, "项目"},
        {domain::SourceType::Project, "project"},
    };
    const std::string lower = domain::unicode::to_lower(rel_path);
    for (const auto& [type, keyword] : kKeywords) {
        if (contains(lower, keyword)) {
            return type;
        }
    }
    // Compared exactly, so the extension must come in lower case and without its dot, as the vault
    // scan supplies it.
    return extension == "md" || extension == "markdown" ? domain::SourceType::Note
                                                        : domain::SourceType::Other;
}

}  // namespace lorvane::ingestion
