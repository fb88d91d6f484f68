#pragma once

#include <string>
#include <string_view>

#include "convert/cells.hpp"

// Workbooks as Markdown tables (convert/cells.hpp), whatever the workbook's format.
namespace lorvane::convert {

// Reads a workbook from its bytes, recognising the format by its content: XLSX (a ZIP of
// SpreadsheetML parts), OpenDocument spreadsheet or legacy XLS. Failures are Config errors, "could
// not open the XLSX: {}" and "could not read sheet {}: {}", and too_many_cells(). A legacy workbook
// is read from `fd` when it is given (the reader takes only a path), else from a copy of the bytes
// in memory.
std::string spreadsheet_to_markdown(std::string_view bytes, int fd = -1);

}  // namespace lorvane::convert
