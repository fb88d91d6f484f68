/*
 * Reads the tables of an OpenDocument spreadsheet into sheets of placed cells. read_open_document
 * streams the events of content.xml into a TableReader, which keeps the current row, column and
 * cell as state: an opening cell fixes its type and value, its paragraphs gather text, and its end
 * places it and moves the column on. Row and column repeats are expanded while placing, with a
 * running count of shown cells that stops oversized files. Errors from the archive, the parser and
 * that count are left to the caller.
 */
#include "convert/open_document.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "convert/xml_events.hpp"

namespace lorvane::convert {

namespace {

constexpr std::uint64_t kMaxRows = 1'048'576;
constexpr std::uint64_t kMaxColumns = 16'384;

// The repeat count held by `attribute`, at least 1: a missing, zero, non-numeric or overflowing
// value counts as 1. Callers clamp the result, since it can be as large as 64 bits allow.
std::uint64_t repeat(const XmlElement& element, const char* attribute) {
    const auto text = element.attribute(attribute);
    std::uint64_t count = 1;
    if (text &&
        std::from_chars(text->data(), text->data() + text->size(), count).ec == std::errc{} &&
        count >= 1) {
        return count;
    }
    return 1;
}

// Reads the tables of content.xml. Repeated rows and cells are laid out as the file
// says, but only as far as the output can show: past the first kMaxSheetRows rows of a
// table's content, a row adds at most its outermost cells, which keep the used range right.
class TableReader {
  public:
    std::vector<Sheet> tables;

    void on(XmlEvent event, std::string_view name, const XmlElement& element) {
        if (event == XmlEvent::Text) {
            if (in_paragraph_ > 0 && cell_) {
                text_.append(name);
            }
            return;
        }
        // A self-closed element arrives as one Empty event, so for rows and cells Empty runs both
        // the opening and the closing steps below.
        const bool opens = event != XmlEvent::End;
        if (name == "table:table") {
            if (opens) {
                tables.push_back({element.attribute("table:name").value_or(""), {}});
                row_ = 0;
                // The shown window is measured from each table's own first content row, but
                // shown_cells_ is not reset, as its limit spans the tables.
                first_row_.reset();
            }
        } else if (name == "table:table-row") {
            if (opens) {
                row_repeat_ = std::min(repeat(element, "table:number-rows-repeated"), kMaxRows);
                column_ = 0;
            }
            if (event != XmlEvent::Start) {
                // Advancing waits for the row's end because its cells are placed at row_. A row at
                // 4 repeated 3 times covers 4 to 6 and leaves row_ at 7.
                row_ += row_repeat_;
            }
        } else if (name == "table:table-cell" || name == "table:covered-table-cell") {
            if (opens) {
                start_cell(element);
            }
            if (event != XmlEvent::Start) {
                finish_cell();
            }
        } else if (cell_ && name == "text:p") {
            if (event == XmlEvent::Start) {
                // A newline goes between paragraphs, never before the first; an empty paragraph
                // counts too, so "a", empty, "b" gives "a\n\nb".
                if (paragraphs_++ > 0) {
                    text_ += '\n';
                }
                ++in_paragraph_;
            } else if (event == XmlEvent::End) {
                --in_paragraph_;
            } else if (paragraphs_++ > 0) {
                text_ += '\n';
            }
        } else if (cell_ && in_paragraph_ > 0 && opens) {
            if (name == "text:s") {
                // The cap keeps a huge text:c from filling memory with spaces.
                text_.append(std::min<std::uint64_t>(repeat(element, "text:c"), 1024), ' ');
            } else if (name == "text:tab") {
                text_ += '\t';
            } else if (name == "text:line-break") {
                text_ += '\n';
            }
        }
    }

  private:
    void start_cell(const XmlElement& element) {
        column_repeat_ = std::min(repeat(element, "table:number-columns-repeated"), kMaxColumns);
        text_.clear();
        paragraphs_ = 0;
        in_paragraph_ = 0;
        const std::string type = element.attribute("office:value-type").value_or("");
        // An unknown or missing type leaves cell_ empty: the text inside is then ignored and
        // nothing is placed, yet the columns are still skipped.
        cell_.reset();
        if (type == "float" || type == "percentage" || type == "currency") {
            cell_ = number_cell(element.attribute("office:value").value_or(""));
        } else if (type == "boolean") {
            cell_ = CellBool{element.attribute("office:boolean-value").value_or("") == "true"};
        } else if (type == "date") {
            cell_ = CellIsoText{element.attribute("office:date-value").value_or("")};
        } else if (type == "time") {
            cell_ = CellIsoText{element.attribute("office:time-value").value_or("")};
        } else if (type == "string") {
            string_value_ = element.attribute("office:string-value");
            cell_ = CellText{};
        }
    }

    void finish_cell() {
        if (cell_ && std::holds_alternative<CellText>(*cell_)) {
            // The string-value attribute takes precedence over the text of the paragraphs.
            std::get<CellText>(*cell_).value = string_value_ ? *string_value_ : text_;
        }
        if (cell_ && !tables.empty()) {
            place();
        }
        column_ += column_repeat_;
        cell_.reset();
        string_value_.reset();
    }

    void place() {
        if (!first_row_) {
            first_row_ = row_;
        }
        // The shown cells this element adds are counted before any is laid out.
        const std::uint64_t shown_end = std::min(*first_row_ + kMaxSheetRows + 1, kMaxRows);
        // The comparisons keep the unsigned subtractions from wrapping. With column_ at 16380 and
        // a repeat of 10, only the 4 columns left before kMaxColumns count.
        const std::uint64_t shown_rows =
            row_ < shown_end ? std::min(row_repeat_, shown_end - row_) : 0;
        const std::uint64_t columns =
            column_ < kMaxColumns ? std::min(column_repeat_, kMaxColumns - column_) : 0;
        shown_cells_ += shown_rows * columns;
        if (shown_cells_ > kMaxTableCells) {
            throw too_many_cells();
        }
        std::vector<PlacedCell>& cells = tables.back().cells;
        for (std::uint64_t r = 0; r < row_repeat_ && row_ + r < kMaxRows; ++r) {
            const std::uint64_t row = row_ + r;
            const bool shown = row < *first_row_ + kMaxSheetRows + 1;
            for (std::uint64_t c = 0; c < column_repeat_ && column_ + c < kMaxColumns; ++c) {
                const bool outermost = c == 0 || c + 1 == column_repeat_;
                if (shown || outermost) {
                    cells.push_back({static_cast<std::uint32_t>(row),
                                     static_cast<std::uint32_t>(column_ + c), *cell_});
                }
            }
            if (!shown) {
                break;  // the rows below change nothing that is shown but the range's end
            }
        }
        // The loop stopped at its first row past the shown window, so a single cell on the last
        // repeated row marks how far down the content reaches.
        if (row_repeat_ > 1 && row_ + row_repeat_ - 1 < kMaxRows &&
            row_ + row_repeat_ - 1 >= *first_row_ + kMaxSheetRows + 1) {
            cells.push_back({static_cast<std::uint32_t>(row_ + row_repeat_ - 1),
                             static_cast<std::uint32_t>(column_), *cell_});
        }
    }

    std::uint64_t row_ = 0;
    std::uint64_t row_repeat_ = 1;
    std::uint64_t column_ = 0;
    std::uint64_t column_repeat_ = 1;
    // Row of the current table's first typed cell; blank rows above it do not use up the shown
    // window.
    std::optional<std::uint64_t> first_row_;
    std::uint64_t shown_cells_ = 0;  // over all tables
    std::optional<Cell> cell_;
    std::optional<std::string> string_value_;
    std::string text_;
    int paragraphs_ = 0;
    int in_paragraph_ = 0;
};

}  // namespace

bool is_open_document_spreadsheet(ZipArchive& archive) {
    const auto mimetype = archive.find("mimetype");
    if (!mimetype) {
        return false;
    }
    // The comparison is exact: a trailing newline in the entry would make this false.
    return archive.read(*mimetype) == "application/vnd.oasis.opendocument.spreadsheet";
}

std::vector<Sheet> read_open_document(ZipArchive& archive) {
    const auto content = archive.find("content.xml");
    if (!content) {
        throw ZipError("the archive has no content.xml", true);
    }
    std::string xml = archive.read(*content);
    TableReader reader;
    for_each_xml_event(xml, [&](XmlEvent event, std::string_view value, const XmlElement& element) {
        reader.on(event, value, element);
    });
    return std::move(reader.tables);
}

}  // namespace lorvane::convert
