#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// The three prompt templates an MCP client can offer its user: each turns its argument
// into one user message that tells the agent which tools to call.
namespace lorvane::mcp {

// weekly-digest (since, optional), find-my-view (topic), summarize-note (path).
nlohmann::json build_prompt_list();

// The message text of the named prompt (matched exactly), with its argument trimmed and
// inserted as it is. None for another name or a required argument that is absent, not a
// text or blank; weekly-digest's since defaults to "the last 7 days".
std::optional<std::string> render_prompt(std::string_view name, const nlohmann::json& arguments);

}  // namespace lorvane::mcp
