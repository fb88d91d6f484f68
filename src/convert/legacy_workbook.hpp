#pragma once

#include <string>
#include <string_view>

// Legacy Excel workbooks (BIFF inside an OLE compound file), read through FreeXL.
namespace lorvane::convert {

// Whether the bytes start with the compound file's signature.
bool is_legacy_workbook(std::string_view bytes);

// The workbook's sheets as spreadsheet_to_markdown writes them.
std::string legacy_workbook_to_markdown(std::string_view bytes);

}  // namespace lorvane::convert
