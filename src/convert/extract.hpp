#pragma once

#include <string>
#include <string_view>

// The converter's readings, chosen by the file's extension.
namespace lorvane::convert {

// The text (or Markdown) of a document given its bytes and its extension in lower case
// without the dot: pdf, docx, pptx, xlsx, csv, html, htm, epub. Every failure is an
// domain::AppError of kind Config; another extension is "unsupported format: {}".
std::string extract_text(std::string_view extension, std::string_view bytes);

}  // namespace lorvane::convert
