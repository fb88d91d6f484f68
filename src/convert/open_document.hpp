#pragma once

#include <vector>

#include "convert/cells.hpp"

#include "convert/zip_archive.hpp"

// OpenDocument spreadsheets (.ods): a ZIP whose content.xml holds the tables.
namespace lorvane::convert {

// Whether the archive's mimetype entry names an OpenDocument spreadsheet.
bool is_open_document_spreadsheet(ZipArchive& archive);

// The tables as sheets. Throws ZipError and XmlParseError for the caller to word, and
// too_many_cells() as soon as the tables' shown cells pass kMaxTableCells (repeated rows
// and cells let a small file describe billions).
std::vector<Sheet> read_open_document(ZipArchive& archive);

}  // namespace lorvane::convert
