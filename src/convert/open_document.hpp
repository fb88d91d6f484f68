#pragma once

#include <string>

#include "convert/zip_archive.hpp"

// OpenDocument spreadsheets (.ods): a ZIP whose content.xml holds the tables.
namespace lorvane::convert {

// Whether the archive's mimetype entry names an OpenDocument spreadsheet.
bool is_open_document_spreadsheet(ZipArchive& archive);

// The tables as spreadsheet_to_markdown writes sheets. Throws ZipError and XmlParseError
// for the caller to word; a table that cannot be read ends the reading.
std::string open_document_to_markdown(ZipArchive& archive);

}  // namespace lorvane::convert
