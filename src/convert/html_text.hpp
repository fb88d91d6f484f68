#pragma once

#include <string>
#include <string_view>

namespace lorvane::convert {

inline constexpr std::size_t kHtmlLineWidth = 100;
// Deeper element nesting is refused before parsing: the HTML parser's cost grows with the
// square of the depth.
inline constexpr std::size_t kMaxHtmlDepth = 1000;

// HTML rendered as plain text wrapped at kHtmlLineWidth columns: blocks become
// paragraphs, headings "#" lines, list items "- " lines, table cells " | "-separated;
// scripts, styles and the head are dropped. A document that cannot be rendered gives the
// empty text.
std::string html_to_text(std::string_view html);

// The deepest nesting of elements that keep their end tag, found by a cheap scan of the
// tags (void elements and those whose end tag may be omitted are not counted).
std::size_t html_nesting_depth(std::string_view html);

}  // namespace lorvane::convert
