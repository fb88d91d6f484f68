#pragma once

#include <string>
#include <string_view>

// The converter's readings, chosen by the file's extension.
namespace lorvane::convert {

// The text (or Markdown) of a document given its bytes and its extension in lower case
// without the dot: pdf, docx, pptx, xlsx, csv, html, htm, epub. `fd`, when given, is the
// descriptor the bytes were read from, for a reader that takes only a path. Every failure
// is a domain::AppError of kind Config (another extension is "unsupported format: {}"),
// except a workbook too large to show, which is Invalid.
std::string extract_text(std::string_view extension, std::string_view bytes, int fd = -1);

}  // namespace lorvane::convert
