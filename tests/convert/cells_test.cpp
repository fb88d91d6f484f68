/*
 * Pins the cell bound for spreadsheet conversion from two sides. The fixture workbooks go through
 * extract_text, which has to throw an Invalid AppError above 1,000,000 cells and return the full
 * table below it. shown_cells is then checked directly on small cell lists, because its product of
 * rows and columns is the kind of figure the fixtures' sizes are built around.
 */
#include "convert/cells.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "convert/extract.hpp"
#include "domain/error.hpp"
#include "support/fixture_documents.hpp"
#include "support/temp_dir.hpp"

namespace lorvane::convert {
namespace {

TEST(CellBound, WorkbooksPastTheBoundAreRefusedBeforeTheirText) {
    const struct {
        const char* name;
        bool refused;
    } cases[] = {
        {"repeated-rows.xlsx", true},  // 50 × 301 × 16,384 cells from 655 bytes
        {"corner.xlsx", true},         // 301 × 16,384
        {"many-sheets.xlsx", true},    // 40 × 300 × 100
        {"just-fits.xlsx", false},     // 300 × 3,333 = 999,900
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = test::read_file(test::fixture_documents_dir() / c.name);
        if (!c.refused) {
            const std::string text = extract_text("xlsx", bytes);
            EXPECT_TRUE(text.starts_with("## S1\n\n| 1 | ")) << text.substr(0, 40);
            EXPECT_TRUE(text.ends_with(" | 2 |")) << text.substr(text.size() - 40);
            continue;
        }
        // ADD_FAILURE does not throw, so a workbook that converts by mistake is recorded and the
        // loop goes on to the next case.
        try {
            extract_text("xlsx", bytes);
            ADD_FAILURE() << "converted";
        } catch (const domain::AppError& error) {
            EXPECT_EQ(error.kind(), domain::ErrorKind::Invalid);
            EXPECT_EQ(error.detail(),
                      "the spreadsheet is too large to convert: its tables would hold more than "
                      "1000000 cells");
        }
    }
}

TEST(CellBound, ShownCellsCountTheWrittenRowsTimesTheRangesWidth) {
    const auto at = [](std::uint32_t row, std::uint32_t column) {
        return PlacedCell{row, column, CellInt{1}};
    };
    EXPECT_EQ(shown_cells({}), 0u);
    EXPECT_EQ(shown_cells({at(4, 7)}), 1u);
    // Rows 2 to 5 make 4 and columns 1 to 3 make 3, so two cells far apart count as 12.
    EXPECT_EQ(shown_cells({at(2, 3), at(5, 1)}), 4u * 3u);
    // The cells span 1,048,576 rows, yet the row factor is expected to be kMaxSheetRows while the
    // width counts in full.
    EXPECT_EQ(shown_cells({at(0, 0), at(1'048'575, 16'383)}), kMaxSheetRows * 16'384u);
}

}  // namespace
}  // namespace lorvane::convert
