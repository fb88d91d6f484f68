#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// Workbooks as Markdown tables: one "## {sheet}" section per sheet, the sheet's used range
// row by row, at most kMaxSheetRows rows each.
namespace lorvane::convert {

inline constexpr std::size_t kMaxSheetRows = 300;

// One cell as the workbook reader delivers it.
struct CellEmpty {};
struct CellInt {
    std::int64_t value;
};
struct CellFloat {
    double value;
};
struct CellText {
    std::string value;
};
struct CellBool {
    bool value;
};
struct CellDateTime {  // a number with a date format: its serial number
    double serial;
};
struct CellIsoText {  // an ISO date-time or duration, kept as written
    std::string value;
};
struct CellError {
    std::string code;
};
using Cell = std::variant<CellEmpty, CellInt, CellFloat, CellText, CellBool, CellDateTime,
                          CellIsoText, CellError>;

// The cell's table text: numbers in their shortest exact decimal form without exponent,
// text with line breaks as spaces and "|" escaped.
std::string cell_to_text(const Cell& cell);

// A number as written in a workbook part: an integer when it is one, else a float; text
// that is neither stays text.
Cell number_cell(std::string_view text);

// The shortest decimal that reads back as `value`, never with an exponent; a whole number
// has no decimal point.
std::string float_text(double value);

// Reads a workbook from its bytes, recognising the format by its content: XLSX (a ZIP of
// SpreadsheetML parts), OpenDocument spreadsheet or legacy XLS. Failures are Config errors: "could
// not open the XLSX: {}", "could not read sheet {}: {}".
std::string spreadsheet_to_markdown(std::string_view bytes);

// A cell with its place in the sheet, counted from 0.
struct PlacedCell {
    std::uint32_t row;
    std::uint32_t column;
    Cell cell;
};

// Appends one sheet's section: its heading, then the used range of `cells` (the non-empty
// ones) row by row, cut after kMaxSheetRows rows.
void append_sheet(std::string& out, std::string_view name, std::vector<PlacedCell> cells);

}  // namespace lorvane::convert
