#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/error.hpp"

// The cell model every workbook reader fills, and the Markdown tables made from it: one
// "## {sheet}" section per sheet, the sheet's used range row by row, at most kMaxSheetRows
// rows each. The tables of one workbook hold at most kMaxTableCells cells together; a
// workbook past that is refused before any table is written.
namespace lorvane::convert {

inline constexpr std::size_t kMaxSheetRows = 300;
inline constexpr std::uint64_t kMaxTableCells = 1'000'000;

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

// A cell with its place in the sheet, counted from 0.
struct PlacedCell {
    std::uint32_t row;
    std::uint32_t column;
    Cell cell;
};

// One sheet: its name and its non-empty cells, in any order.
struct Sheet {
    std::string name;
    std::vector<PlacedCell> cells;
};

// The cells the sheet's table shows: the rows written (at most kMaxSheetRows) times the
// used range's width.
std::uint64_t shown_cells(const std::vector<PlacedCell>& cells);

// The Invalid error of a workbook whose tables would pass kMaxTableCells.
domain::AppError too_many_cells();

// The workbook's sections, through collapse_blank_lines. Throws too_many_cells() before
// writing anything when the sheets' shown cells together pass kMaxTableCells.
std::string sheets_to_markdown(std::vector<Sheet> sheets);

// Appends one sheet's section: its heading, then the used range of `cells` (the non-empty
// ones) row by row, cut after kMaxSheetRows rows.
void append_sheet(std::string& out, std::string_view name, std::vector<PlacedCell> cells);

}  // namespace lorvane::convert
