#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "convert/cells.hpp"

// Legacy Excel workbooks (BIFF inside an OLE compound file), read through FreeXL.
namespace lorvane::convert {

// Whether the bytes start with the compound file's signature.
bool is_legacy_workbook(std::string_view bytes);

// The workbook's sheets. FreeXL reads only from a path: the workbook is read through `fd`'s
// own path when one is given, else from the bytes copied into an anonymous in-memory file.
std::vector<Sheet> read_legacy_workbook(std::string_view bytes, int fd);

}  // namespace lorvane::convert
