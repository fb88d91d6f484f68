#pragma once

#include <string>
#include <string_view>

namespace lorvane::convert {

// The text layer of every page of a PDF held in memory, pages joined by "\n". Failures
// are Config "PDF text-layer extraction failed: {}".
std::string pdf_to_text(std::string_view bytes);

}  // namespace lorvane::convert
