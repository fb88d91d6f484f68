/*
 * Collects the HTML entries of an EPUB archive, sorts them by name and joins their text with blank
 * lines between. An archive that cannot be opened or an entry past a size bound ends the whole
 * conversion, while other unreadable chapters are left out.
 */
#include "convert/epub.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "convert/html_text.hpp"
#include "convert/text_shape.hpp"
#include "convert/zip_archive.hpp"
#include "domain/error.hpp"
#include "domain/utf8.hpp"

namespace lorvane::convert {

std::string epub_to_text(std::string_view bytes) {
    ZipArchive archive = open_zip(bytes, "could not open the EPUB");
    struct Chapter {
        std::string name;
        std::string content;
    };
    std::vector<Chapter> chapters;
    for (std::size_t i = 0; i < archive.size(); ++i) {
        const std::string& name = archive.name(i);
        // Lower case serves the suffix test alone; the name kept for sorting retains its case.
        const std::string lower = domain::utf8::ascii_lower(name);
        if (!lower.ends_with(".html") && !lower.ends_with(".htm") && !lower.ends_with(".xhtml")) {
            continue;
        }
        std::string content;
        try {
            content = archive.read(i);
        } catch (const ZipError& error) {
            if (error.opening()) {
                throw domain::AppError::config(
                    fmt::format("could not read an EPUB entry: {}", error.what()));
            }
            // Only the size bounds end the book; a damaged chapter is passed over.
            if (error.over_limit()) {
                throw domain::AppError::config(
                    fmt::format("could not read {}: {}", name, error.what()));
            }
            continue;
        }
        // A chapter that is not valid UTF-8 is dropped without an error rather than repaired.
        if (domain::utf8::is_valid(content)) {
            chapters.push_back({name, std::move(content)});
        }
    }
    // Plain string comparison puts "ch10.html" before "ch2.html". The stable sort keeps entries
    // with equal names in archive order.
    std::stable_sort(chapters.begin(), chapters.end(),
                     [](const Chapter& a, const Chapter& b) { return a.name < b.name; });
    std::string out;
    for (const Chapter& chapter : chapters) {
        out += html_to_text(chapter.content);
        out += "\n\n";
    }
    return collapse_blank_lines(out);
}

}  // namespace lorvane::convert
