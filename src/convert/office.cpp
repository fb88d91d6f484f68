/*
 * Extracts plain text from the XML parts of Word and PowerPoint archives. Each converter opens the
 * ZIP, decodes the parts it needs as UTF-8, and walks their XML events with an `in_text` flag that
 * lets through character data from text elements alone, so whitespace and other content between
 * them is dropped. Word text comes from one fixed entry; slides come from the matching entries,
 * sorted by the number in their names. Both results pass through collapse_blank_lines, and XML
 * errors are reworded as Config errors.
 */
#include "convert/office.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "convert/text_shape.hpp"
#include "convert/xml_events.hpp"
#include "convert/zip_archive.hpp"
#include "domain/error.hpp"
#include "domain/utf8.hpp"

namespace lorvane::convert {

namespace {

// What remains after every leading "ppt/slides/slide" and every trailing ".xml", read as a
// decimal u32 with one optional "+"; 0 otherwise.
std::uint32_t slide_number(std::string_view name) {
    constexpr std::string_view kPrefix = "ppt/slides/slide";
    constexpr std::string_view kSuffix = ".xml";
    while (name.starts_with(kPrefix)) {
        name.remove_prefix(kPrefix.size());
    }
    while (name.ends_with(kSuffix)) {
        name.remove_suffix(kSuffix.size());
    }
    if (name.starts_with('+')) {
        name.remove_prefix(1);
    }
    std::uint32_t number = 0;
    // For example "ppt/slides/slide12.xml" is down to "12" here and gives 12, while
    // "slide4294967296.xml" in the same folder does not fit 32 bits, fails in from_chars and gives
    // 0.
    if (name.empty() ||
        !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return 0;
    }
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), number);
    return ec == std::errc{} && end == name.data() + name.size() ? number : 0;
}

}  // namespace

std::string docx_to_text(std::string_view bytes) {
    ZipArchive archive = open_zip(bytes, "could not open the ZIP");
    constexpr std::string_view kCandidates[] = {"word/document.xml"};
    std::optional<std::string> xml;
    for (const std::string_view candidate : kCandidates) {
        if (const auto index = archive.find(candidate)) {
            xml = read_utf8_entry(archive, *index, fmt::format("could not read {}", candidate));
            break;
        }
    }
    if (!xml) {
        std::string names;
        for (const std::string_view candidate : kCandidates) {
            names += names.empty() ? "" : " / ";
            names += candidate;
        }
        throw domain::AppError::config(
            fmt::format("none of these entries exist in the archive: {}", names));
    }

    std::string out;
    bool in_text = false;
    try {
        for_each_xml_event(*xml, [&](XmlEvent event, std::string_view value) {
            switch (event) {
                case XmlEvent::Start:
                case XmlEvent::Empty:
                    if (value == "w:tab") {
                        out += '\t';
                    } else if (value == "w:t" && event == XmlEvent::Start) {
                        // A self-closed w:t brings no End event to clear the flag, so it must not
                        // set it.
                        in_text = true;
                    }
                    break;
                case XmlEvent::End:
                    if (value == "w:t") {
                        in_text = false;
                    } else if (value == "w:p" || value == "w:tr") {
                        // A cell's own paragraphs end in newlines before its separator: a row of
                        // cells A and B, one paragraph each, gives "A\n | B\n | \n" before blank
                        // lines are collapsed.
                        out += '\n';
                    } else if (value == "w:tc") {
                        out += " | ";
                    }
                    break;
                case XmlEvent::Text:
                    if (in_text) {
                        out += value;
                    }
                    break;
            }
        });
    } catch (const XmlParseError& error) {
        throw domain::AppError::config(fmt::format("could not parse DOCX XML: {}", error.what()));
    }
    return collapse_blank_lines(out);
}

std::string pptx_to_text(std::string_view bytes) {
    ZipArchive archive = open_zip(bytes, "could not open the PPTX");
    struct Slide {
        std::uint32_t number;
        std::string text;
    };
    std::vector<Slide> slides;
    for (std::size_t i = 0; i < archive.size(); ++i) {
        const std::string& name = archive.name(i);
        if (!name.starts_with("ppt/slides/slide") || !name.ends_with(".xml")) {
            continue;
        }
        const std::string xml = read_utf8_entry(archive, i, "could not read a PPTX entry");
        Slide slide{slide_number(name), {}};
        bool in_text = false;
        try {
            for_each_xml_event(xml, [&](XmlEvent event, std::string_view value) {
                if (event == XmlEvent::Start && value == "a:t") {
                    in_text = true;
                } else if (event == XmlEvent::End && value == "a:t") {
                    // Each a:t run ends its own line, so a paragraph split into two runs gives two
                    // lines.
                    slide.text += '\n';
                    in_text = false;
                } else if (event == XmlEvent::Text && in_text) {
                    slide.text += value;
                }
            });
        } catch (const XmlParseError& error) {
            throw domain::AppError::config(fmt::format("could not parse XML: {}", error.what()));
        }
        slides.push_back(std::move(slide));
    }
    // Sorting by value puts slide2.xml before slide10.xml whatever the archive's order. Slides
    // with equal numbers, such as names that read as 0, keep their archive order because the sort
    // is stable.
    std::stable_sort(slides.begin(), slides.end(),
                     [](const Slide& a, const Slide& b) { return a.number < b.number; });
    std::string out;
    for (std::size_t i = 0; i < slides.size(); ++i) {
        // The heading shows the position after sorting, then the number from the name: a deck
        // holding only slide2.xml and slide10.xml gets "Slide 1 (2)" and "Slide 2 (10)".
        out += fmt::format("## Slide {} ({})\n\n{}\n\n", i + 1, slides[i].number,
                           domain::utf8::trim(slides[i].text));
    }
    return collapse_blank_lines(out);
}

}  // namespace lorvane::convert
