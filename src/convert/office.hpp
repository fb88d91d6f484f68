#pragma once

#include <string>
#include <string_view>

// The text of Word documents and PowerPoint decks, read from the file's bytes. Failures
// are Config errors with the format's message.
namespace lorvane::convert {

// The document body: paragraphs as lines, table cells closed by " | ", tabs kept.
std::string docx_to_text(std::string_view bytes);

// Every slide under "## Slide {position} ({number})", in slide-number order.
std::string pptx_to_text(std::string_view bytes);

}  // namespace lorvane::convert
