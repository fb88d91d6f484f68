#pragma once

#include <optional>
#include <string_view>

#include "mcp/settings.hpp"

namespace lorvane::mcp {

// Reads the text of mcp.json (leading byte-order marks already skipped): an object of any
// of the settings' keys, or an array that fills the fields by position. Unknown keys are
// skipped with their values. A known key twice, a value of another JSON type (null
// included), a negative, fractional or too large integer, an array longer than the
// fields, or anything but white space after the value gives none.
std::optional<McpSettings> read_mcp_settings(std::string_view text);

}  // namespace lorvane::mcp
