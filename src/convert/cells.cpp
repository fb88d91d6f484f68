/*
 * Turns sparse spreadsheet cells into Markdown text. sheets_to_markdown first adds up shown_cells
 * over the sheets and refuses oversized input, then has append_sheet write each one, and finally
 * collapses blank lines. append_sheet lays the cells out on the rectangle they span, filling gaps
 * with empty text, and cell_to_text renders each value by its type. Size check and output both
 * rely on used_range and the kMaxSheetRows cap, so a change to one must be matched in the other.
 */
#include "convert/cells.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "convert/text_shape.hpp"

namespace lorvane::convert {

namespace {

// Merges several lambdas into one callable for std::visit. A new Cell alternative stops
// cell_to_text from compiling until a lambda accepts it.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// Line breaks as spaces and "|" escaped, so the text stays one table cell.
std::string table_cell_text(std::string_view text) {
    // For example, "a|b", a line break and "c" become "a\|b c".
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

// Starts inverted, so the first cell sets all four bounds. Without cells it stays inverted, which
// is why both users of used_range test for empty input first.
struct Range {
    std::uint32_t top = UINT32_MAX;
    std::uint32_t bottom = 0;
    std::uint32_t left = UINT32_MAX;
    std::uint32_t right = 0;
};

Range used_range(const std::vector<PlacedCell>& cells) {
    Range range;
    for (const PlacedCell& cell : cells) {
        range.top = std::min(range.top, cell.row);
        range.bottom = std::max(range.bottom, cell.row);
        range.left = std::min(range.left, cell.column);
        range.right = std::max(range.right, cell.column);
    }
    return range;
}

}  // namespace

// Counts the whole rectangle, gaps included: cells at row 2, column 1 and row 4, column 3 give 3 *
// 3 = 9. The bounds are widened to 64 bits before 1 is added, so a full 32-bit span does not wrap
// to 0.
std::uint64_t shown_cells(const std::vector<PlacedCell>& cells) {
    if (cells.empty()) {
        return 0;
    }
    const Range range = used_range(cells);
    const std::uint64_t rows =
        std::min<std::uint64_t>(std::uint64_t{range.bottom} - range.top + 1, kMaxSheetRows);
    return rows * (std::uint64_t{range.right} - range.left + 1);
}

domain::AppError too_many_cells() {
    return domain::AppError::invalid(fmt::format(
        "the spreadsheet is too large to convert: its tables would hold more than {} cells",
        kMaxTableCells));
}

std::string sheets_to_markdown(std::vector<Sheet> sheets) {
    std::uint64_t total = 0;
    // All sheets are counted before any text is built, so oversized input fails before its rows
    // are allocated.
    for (const Sheet& sheet : sheets) {
        total += shown_cells(sheet.cells);
        if (total > kMaxTableCells) {
            throw too_many_cells();
        }
    }
    std::string out;
    for (Sheet& sheet : sheets) {
        append_sheet(out, sheet.name, std::move(sheet.cells));
    }
    return collapse_blank_lines(out);
}

// Does not check kMaxTableCells itself; sheets_to_markdown does that before calling it.
void append_sheet(std::string& out, std::string_view name, std::vector<PlacedCell> cells) {
    out += fmt::format("## {}\n\n", name);
    if (!cells.empty()) {
        const auto [top, bottom, left, right] = used_range(cells);
        // Filling the rows takes a single forward pass over the cells, which needs them in row
        // order. The stable sort keeps cells at the same position in input order, so the last one
        // wins.
        std::stable_sort(cells.begin(), cells.end(), [](const PlacedCell& a, const PlacedCell& b) {
            return a.row != b.row ? a.row < b.row : a.column < b.column;
        });
        const std::size_t width = right - left + 1;
        std::size_t next = 0;
        for (std::uint64_t row = top; row <= bottom; ++row) {
            // Reached only when a further row exists, so a sheet spanning exactly kMaxSheetRows
            // rows gets no note.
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

// Each parse must use up the whole text: "12" becomes an integer, "1.5" a float, and "12 kg" stays
// text. A whole number too large for 64 bits fails the first parse and is tried as a float.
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

// Gives the shortest digits that read back as the same double, without an exponent: 3.0 becomes
// "3". The buffer is large because fixed notation can be long; the largest double has 309 digits.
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

}  // namespace lorvane::convert
