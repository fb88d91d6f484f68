/*
 * Picks the converter for a document by comparing its extension exactly, so "PDF" in capitals is
 * refused as unsupported.
 */
#include "convert/extract.hpp"

#include <fmt/format.h>

#include "convert/csv_table.hpp"
#include "convert/epub.hpp"
#include "convert/html_text.hpp"
#include "convert/office.hpp"
#include "convert/pdf_text.hpp"
#include "convert/spreadsheet.hpp"
#include "domain/error.hpp"
#include "domain/utf8.hpp"

namespace lorvane::convert {

std::string extract_text(std::string_view extension, std::string_view bytes, int fd) {
    if (extension == "pdf") {
        return pdf_to_text(bytes);
    }
    if (extension == "docx") {
        return docx_to_text(bytes);
    }
    if (extension == "pptx") {
        return pptx_to_text(bytes);
    }
    if (extension == "xlsx") {
        // The one format here that also needs the descriptor, beside the bytes.
        return spreadsheet_to_markdown(bytes, fd);
    }
    if (extension == "csv") {
        return csv_to_markdown(bytes);
    }
    if (extension == "html" || extension == "htm") {
        // Invalid bytes are repaired here because html_to_text receives its input as UTF-8; the
        // CSV converter does this itself, so its bytes go in raw.
        return html_to_text(domain::utf8::to_valid(bytes));
    }
    if (extension == "epub") {
        return epub_to_text(bytes);
    }
    throw domain::AppError::config(fmt::format("unsupported format: {}", extension));
}

}  // namespace lorvane::convert
