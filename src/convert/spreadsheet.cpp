/*
 * Renders a workbook's bytes as Markdown, choosing the reader by content: the legacy signature
 * first, then the ZIP's mimetype for OpenDocument, otherwise SpreadsheetML. For the last,
 * read_sheets lists the sheets with their part names, read_shared_strings loads the string table,
 * and read_sheet_cells turns each worksheet into placed cells, looking up shared text in that
 * table by index. The cells shown are totalled across sheets so that an oversized workbook stops
 * early. Helpers throw ZipError or XmlParseError, and spreadsheet_to_markdown rewords them as
 * Config errors, naming the sheet once one is being read.
 */
#include "convert/spreadsheet.hpp"

#include <charconv>
#include <map>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "convert/legacy_workbook.hpp"
#include "convert/open_document.hpp"
#include "convert/xml_events.hpp"
#include "convert/zip_archive.hpp"
#include "domain/error.hpp"
#include "domain/utf8.hpp"

namespace lorvane::convert {

namespace {

std::string read_part(ZipArchive& archive, std::size_t index) {
    std::string text = archive.read(index);
    if (!domain::utf8::is_valid(text)) {
        throw ZipError("stream did not contain valid UTF-8", false);
    }
    return text;
}

// The local part of a qualified name: SpreadsheetML parts are written with and without
// a prefix.
std::string_view local(std::string_view name) {
    const std::size_t colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The workbook's string table in file order. Cells refer to entries by position, so each si
// element must add exactly one string, even an empty one; dropping one would shift the text of the
// cells that point past it.
std::vector<std::string> read_shared_strings(std::string_view xml) {
    std::vector<std::string> strings;
    std::string current;
    bool in_item = false;
    bool in_text = false;
    int phonetic = 0;
    for_each_xml_event(xml, [&](XmlEvent event, std::string_view value) {
        if (event == XmlEvent::Text) {
            // Text inside rPh is a phonetic reading of the string, not part of its value. Runs of
            // one item are joined: t elements "ab" and "c" give "abc".
            if (in_item && in_text && phonetic == 0) {
                current += value;
            }
            return;
        }
        const std::string_view name = local(value);
        if (name == "si") {
            if (event == XmlEvent::End) {
                strings.push_back(std::move(current));
                current.clear();
                in_item = false;
            } else if (event == XmlEvent::Empty) {
                strings.emplace_back();
            } else {
                in_item = true;
            }
        } else if (name == "rPh") {
            phonetic += event == XmlEvent::Start ? 1 : (event == XmlEvent::End ? -1 : 0);
        } else if (name == "t") {
            in_text = event == XmlEvent::Start;
        }
    });
    return strings;
}

struct SheetRef {
    std::string name;
    std::string part;  // the worksheet's entry name
};

// A relationship target relative to the workbook part's folder, or absolute.
std::string resolve_target(std::string_view target) {
    if (target.starts_with('/')) {
        return std::string(target.substr(1));
    }
    // Starting from the folder "xl", "worksheets/sheet1.xml" gives "xl/worksheets/sheet1.xml" and
    // "../data/s.xml" gives "data/s.xml". A surplus ".." at the root is ignored.
    std::vector<std::string_view> parts = {"xl"};
    std::size_t start = 0;
    while (start <= target.size()) {
        std::size_t end = target.find('/', start);
        if (end == std::string_view::npos) {
            end = target.size();
        }
        const std::string_view piece = target.substr(start, end - start);
        if (piece == "..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (!piece.empty() && piece != ".") {
            parts.push_back(piece);
        }
        start = end + 1;
    }
    std::string path;
    for (const std::string_view piece : parts) {
        path += path.empty() ? "" : "/";
        path += piece;
    }
    return path;
}

// The sheets in workbook order, each with the entry that holds its cells. Relationships are read
// first because a sheet names its part only through a relationship id; a workbook without that
// entry still works through the fallback names.
std::vector<SheetRef> read_sheets(ZipArchive& archive) {
    const auto workbook = archive.find("xl/workbook.xml");
    if (!workbook) {
        throw ZipError("the archive has no xl/workbook.xml", true);
    }
    std::map<std::string, std::string> targets;
    if (const auto rels = archive.find("xl/_rels/workbook.xml.rels")) {
        for_each_xml_event(read_part(archive, *rels),
                           [&](XmlEvent event, std::string_view value, const XmlElement& element) {
                               if (event != XmlEvent::End && event != XmlEvent::Text &&
                                   local(value) == "Relationship") {
                                   const auto id = element.attribute("Id");
                                   const auto target = element.attribute("Target");
                                   if (id && target) {
                                       targets[*id] = resolve_target(*target);
                                   }
                               }
                           });
    }
    std::vector<SheetRef> sheets;
    for_each_xml_event(read_part(archive, *workbook), [&](XmlEvent event, std::string_view value,
                                                          const XmlElement& element) {
        if (event == XmlEvent::End || event == XmlEvent::Text || local(value) != "sheet") {
            return;
        }
        SheetRef sheet;
        sheet.name = element.attribute("name").value_or("");
        const auto id = element.attribute("r:id");
        const auto target = id ? targets.find(*id) : targets.end();
        // Without a usable relationship the part name follows from the position: the second sheet
        // falls back to xl/worksheets/sheet2.xml, since one sheet is already in the list.
        sheet.part = target != targets.end()
                         ? target->second
                         : fmt::format("xl/worksheets/sheet{}.xml", sheets.size() + 1);
        sheets.push_back(std::move(sheet));
    });
    return sheets;
}

// "AB12" -> column 27 (0-based 27), row 11; none when it is not a cell reference.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_reference(std::string_view ref) {
    std::uint64_t column = 0;
    std::size_t i = 0;
    while (i < ref.size() && ref[i] >= 'A' && ref[i] <= 'Z') {
        // Letters are digits from 1 to 26 rather than 0 to 25: "AB" is 1 * 26 + 2 = 28, brought to
        // 27 when 1 is subtracted at the end.
        column = column * 26 + static_cast<std::uint64_t>(ref[i] - 'A' + 1);
        // XFD, column 16384, is the last one accepted. Testing inside the loop also keeps a long
        // run of letters from overflowing.
        if (column > 16384) {
            return std::nullopt;
        }
        ++i;
    }
    std::uint64_t row = 0;
    const auto [end, ec] = std::from_chars(ref.data() + i, ref.data() + ref.size(), row);
    // Requiring a letter and a row of at least 1 keeps both subtractions below from wrapping;
    // "12", "A0", "$A$1" and "A1:B2" are refused.
    if (i == 0 || ec != std::errc{} || end != ref.data() + ref.size() || row == 0 ||
        row > 1048576) {
        return std::nullopt;
    }
    return std::pair{static_cast<std::uint32_t>(row - 1), static_cast<std::uint32_t>(column - 1)};
}

// The non-empty cells of one worksheet. Rows and cells may leave out their reference, so `row` and
// `next_column` track where an unplaced one belongs.
std::vector<PlacedCell> read_sheet_cells(std::string_view xml,
                                         const std::vector<std::string>& shared) {
    std::vector<PlacedCell> cells;
    std::uint32_t row = 0;
    std::uint32_t next_column = 0;
    bool row_seen = false;
    // The cell being read.
    bool in_cell = false;
    std::string type;
    std::uint32_t cell_row = 0;
    std::uint32_t cell_column = 0;
    // Unset until a v element with a body starts; a body without text leaves an empty string,
    // which finish_cell treats as a value.
    std::optional<std::string> value;
    std::string inline_text;
    bool has_inline = false;
    enum class In { None, Value, InlineText } in = In::None;
    int phonetic = 0;

    // Inline text is used when the type asks for it or when there is no value to prefer; otherwise
    // the value is read according to `type`. A cell with neither stays empty and is not stored.
    auto finish_cell = [&]() {
        Cell cell = CellEmpty{};
        if (has_inline && (type == "inlineStr" || !value)) {
            cell = CellText{inline_text};
        } else if (value) {
            if (type == "s") {
                std::uint64_t index = 0;
                const auto [end, ec] =
                    std::from_chars(value->data(), value->data() + value->size(), index);
                // A shared index must be a whole number inside the table: with 3 strings "2" is
                // the last one, while "3" or "2x" shows #REF!.
                if (ec == std::errc{} && end == value->data() + value->size() &&
                    index < shared.size()) {
                    cell = CellText{shared[index]};
                } else {
                    cell = CellError{"#REF!"};
                }
            } else if (type == "str" || type == "inlineStr") {
                cell = CellText{*value};
            } else if (type == "b") {
                cell = CellBool{*value == "1" || *value == "true"};
            } else if (type == "e") {
                cell = CellError{*value};
            } else if (type == "d") {
                cell = CellIsoText{*value};
            } else {
                // Type "n", the default, and unknown types are both handed to number_cell.
                cell = number_cell(*value);
            }
        }
        if (!std::holds_alternative<CellEmpty>(cell)) {
            cells.push_back({cell_row, cell_column, std::move(cell)});
        }
    };

    for_each_xml_event(xml, [&](XmlEvent event, std::string_view text, const XmlElement& element) {
        if (event == XmlEvent::Text) {
            if (in == In::Value && value) {
                *value += text;
            } else if (in == In::InlineText && phonetic == 0) {
                inline_text += text;
            }
            return;
        }
        const bool opens = event != XmlEvent::End;
        const bool has_body = event == XmlEvent::Start;
        const std::string_view name = local(text);
        if (name == "row" && opens) {
            const auto r = element.attribute("r");
            std::uint64_t number = 0;
            // A valid row number wins; otherwise the row follows the previous one. Rows numbered 5
            // and then unnumbered land at 4 and 5 (0-based), and a first unnumbered row stays at
            // 0.
            if (r && std::from_chars(r->data(), r->data() + r->size(), number).ec == std::errc{} &&
                number >= 1 && number <= 1048576) {
                row = static_cast<std::uint32_t>(number - 1);
            } else if (row_seen) {
                ++row;
            }
            row_seen = true;
            next_column = 0;
        } else if (name == "c") {
            if (!opens) {
                if (in_cell) {
                    finish_cell();
                }
                in_cell = false;
                return;
            }
            const auto reference = element.attribute("r");
            const auto placed = reference ? parse_reference(*reference) : std::nullopt;
            // The cell's own reference overrides the counters, and the next cell continues from
            // it: after "C3" an unreferenced cell takes column 3, which is D.
            cell_row = placed ? placed->first : row;
            cell_column = placed ? placed->second : next_column;
            next_column = cell_column + 1;
            type = element.attribute("t").value_or("n");
            value.reset();
            inline_text.clear();
            has_inline = false;
            // A self-closed cell has no End event and no content, so nothing is finished for it.
            in_cell = has_body;
        } else if (in_cell && name == "v") {
            in = has_body ? In::Value : In::None;
            if (has_body) {
                value = std::string();
            }
        } else if (in_cell && name == "is") {
            has_inline = has_inline || opens;
        } else if (in_cell && name == "rPh") {
            phonetic += has_body ? 1 : (opens ? 0 : -1);
        } else if (in_cell && name == "t") {
            in = has_body ? In::InlineText : In::None;
        }
    });
    return cells;
}

}  // namespace

std::string spreadsheet_to_markdown(std::string_view bytes, int fd) {
    // Tested before the ZIP is opened, because an OLE file is not a ZIP and would fail there.
    if (is_legacy_workbook(bytes)) {
        return sheets_to_markdown(read_legacy_workbook(bytes, fd));
    }
    std::optional<ZipArchive> archive;
    std::vector<SheetRef> sheets;
    std::vector<std::string> shared;
    try {
        archive.emplace(bytes);
        if (is_open_document_spreadsheet(*archive)) {
            return sheets_to_markdown(read_open_document(*archive));
        }
        sheets = read_sheets(*archive);
        // The string table is optional: without it `shared` stays empty and a cell of type "s"
        // shows #REF!.
        if (const auto index = archive->find("xl/sharedStrings.xml")) {
            const std::string xml = read_part(*archive, *index);
            shared = read_shared_strings(xml);
        }
    } catch (const ZipError& error) {
        throw domain::AppError::config(fmt::format("could not open the XLSX: {}", error.what()));
    } catch (const XmlParseError& error) {
        throw domain::AppError::config(fmt::format("could not open the XLSX: {}", error.what()));
    }
    std::vector<Sheet> read;
    std::uint64_t shown = 0;
    for (const SheetRef& sheet : sheets) {
        std::vector<PlacedCell> cells;
        try {
            // A listed sheet whose part is missing fails the whole conversion instead of being
            // skipped.
            const auto index = archive->find(sheet.part);
            if (!index) {
                throw ZipError(fmt::format("the archive has no {}", sheet.part), true);
            }
            cells = read_sheet_cells(read_part(*archive, *index), shared);
        } catch (const ZipError& error) {
            throw domain::AppError::config(
                fmt::format("could not read sheet {}: {}", sheet.name, error.what()));
        } catch (const XmlParseError& error) {
            throw domain::AppError::config(
                fmt::format("could not read sheet {}: {}", sheet.name, error.what()));
        }
        // Many sheets are refused as soon as they are too many, not once all are read.
        shown += shown_cells(cells);
        if (shown > kMaxTableCells) {
            throw too_many_cells();
        }
        read.push_back({sheet.name, std::move(cells)});
    }
    return sheets_to_markdown(std::move(read));
}

}  // namespace lorvane::convert
