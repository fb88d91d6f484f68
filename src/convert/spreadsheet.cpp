#include "convert/spreadsheet.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "convert/legacy_workbook.hpp"
#include "convert/open_document.hpp"
#include "convert/text_shape.hpp"
#include "convert/xml_events.hpp"
#include "convert/zip_archive.hpp"
#include "domain/error.hpp"
#include "domain/utf8.hpp"

namespace lorvane::convert {

namespace {

template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// Line breaks as spaces and "|" escaped, so the text stays one table cell.
std::string table_cell_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '\n') {
            out += ' ';
        } else {
            if (c == '|') {
                out += '\\';
            }
            out += c;
        }
    }
    return out;
}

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

std::vector<std::string> read_shared_strings(std::string_view xml) {
    std::vector<std::string> strings;
    std::string current;
    bool in_item = false;
    bool in_text = false;
    int phonetic = 0;
    for_each_xml_event(xml, [&](XmlEvent event, std::string_view value) {
        if (event == XmlEvent::Text) {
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
        column = column * 26 + static_cast<std::uint64_t>(ref[i] - 'A' + 1);
        if (column > 16384) {
            return std::nullopt;
        }
        ++i;
    }
    std::uint64_t row = 0;
    const auto [end, ec] = std::from_chars(ref.data() + i, ref.data() + ref.size(), row);
    if (i == 0 || ec != std::errc{} || end != ref.data() + ref.size() || row == 0 ||
        row > 1048576) {
        return std::nullopt;
    }
    return std::pair{static_cast<std::uint32_t>(row - 1), static_cast<std::uint32_t>(column - 1)};
}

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
    std::optional<std::string> value;
    std::string inline_text;
    bool has_inline = false;
    enum class In { None, Value, InlineText } in = In::None;
    int phonetic = 0;

    auto finish_cell = [&]() {
        Cell cell = CellEmpty{};
        if (has_inline && (type == "inlineStr" || !value)) {
            cell = CellText{inline_text};
        } else if (value) {
            if (type == "s") {
                std::uint64_t index = 0;
                const auto [end, ec] =
                    std::from_chars(value->data(), value->data() + value->size(), index);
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
            cell_row = placed ? placed->first : row;
            cell_column = placed ? placed->second : next_column;
            next_column = cell_column + 1;
            type = element.attribute("t").value_or("n");
            value.reset();
            inline_text.clear();
            has_inline = false;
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

void append_sheet(std::string& out, std::string_view name, std::vector<PlacedCell> cells) {
    out += fmt::format("## {}\n\n", name);
    if (!cells.empty()) {
        std::uint32_t top = UINT32_MAX;
        std::uint32_t bottom = 0;
        std::uint32_t left = UINT32_MAX;
        std::uint32_t right = 0;
        for (const PlacedCell& cell : cells) {
            top = std::min(top, cell.row);
            bottom = std::max(bottom, cell.row);
            left = std::min(left, cell.column);
            right = std::max(right, cell.column);
        }
        std::stable_sort(cells.begin(), cells.end(), [](const PlacedCell& a, const PlacedCell& b) {
            return a.row != b.row ? a.row < b.row : a.column < b.column;
        });
        const std::size_t width = right - left + 1;
        std::size_t next = 0;
        for (std::uint64_t row = top; row <= bottom; ++row) {
            if (row - top == kMaxSheetRows) {
                out += fmt::format("\n(truncated after {} rows)\n", kMaxSheetRows);
                break;
            }
            std::vector<std::string> texts(width);
            while (next < cells.size() && cells[next].row == row) {
                texts[cells[next].column - left] = cell_to_text(cells[next].cell);
                ++next;
            }
            out += "| ";
            for (std::size_t i = 0; i < width; ++i) {
                out += i == 0 ? "" : " | ";
                out += texts[i];
            }
            out += " |\n";
        }
    }
    out += '\n';
}

Cell number_cell(std::string_view text) {
    std::int64_t integer = 0;
    const auto [iend, iec] = std::from_chars(text.data(), text.data() + text.size(), integer);
    if (iec == std::errc{} && iend == text.data() + text.size()) {
        return CellInt{integer};
    }
    double value = 0;
    const auto [fend, fec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (fec == std::errc{} && fend == text.data() + text.size()) {
        return CellFloat{value};
    }
    return CellText{std::string(text)};
}

std::string float_text(double value) {
    char buffer[512];
    const auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (ec != std::errc{}) {
        return std::isnan(value) ? "NaN" : (value < 0 ? "-inf" : "inf");
    }
    return std::string(buffer, end);
}

std::string cell_to_text(const Cell& cell) {
    return std::visit(Overload{
                          [](const CellEmpty&) { return std::string(); },
                          [](const CellInt& c) { return std::to_string(c.value); },
                          [](const CellFloat& c) { return float_text(c.value); },
                          [](const CellText& c) { return table_cell_text(c.value); },
                          [](const CellBool& c) { return std::string(c.value ? "true" : "false"); },
                          [](const CellDateTime& c) { return float_text(c.serial); },
                          [](const CellIsoText& c) { return c.value; },
                          [](const CellError& c) { return fmt::format("#ERR {}", c.code); },
                      },
                      cell);
}

std::string spreadsheet_to_markdown(std::string_view bytes) {
    if (is_legacy_workbook(bytes)) {
        return legacy_workbook_to_markdown(bytes);
    }
    std::optional<ZipArchive> archive;
    std::vector<SheetRef> sheets;
    std::vector<std::string> shared;
    try {
        archive.emplace(bytes);
        if (is_open_document_spreadsheet(*archive)) {
            return open_document_to_markdown(*archive);
        }
        sheets = read_sheets(*archive);
        if (const auto index = archive->find("xl/sharedStrings.xml")) {
            const std::string xml = read_part(*archive, *index);
            shared = read_shared_strings(xml);
        }
    } catch (const ZipError& error) {
        throw domain::AppError::config(fmt::format("could not open the XLSX: {}", error.what()));
    } catch (const XmlParseError& error) {
        throw domain::AppError::config(fmt::format("could not open the XLSX: {}", error.what()));
    }
    std::string out;
    for (const SheetRef& sheet : sheets) {
        std::vector<PlacedCell> cells;
        try {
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
        append_sheet(out, sheet.name, std::move(cells));
    }
    return collapse_blank_lines(out);
}

}  // namespace lorvane::convert
