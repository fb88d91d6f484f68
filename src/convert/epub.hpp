#pragma once

#include <string>
#include <string_view>

namespace lorvane::convert {

// The text of every HTML chapter of an EPUB, in the byte order of the entry names (the
// book's own reading order is not consulted).
std::string epub_to_text(std::string_view bytes);

}  // namespace lorvane::convert
