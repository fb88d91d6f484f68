#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lorvane::providers::llm {

// The URL's scheme, lower-cased, when the text begins with one (letters, then letters,
// digits, "+", "-" or ".", then ":"); empty otherwise.
std::string url_scheme(std::string_view url);

// The URL with any user name and password and with its query and fragment removed, so
// that it can be named in a message.
std::string redact_url(std::string_view url);

// The parts of the URL that may hold secrets: user name, password, query and fragment,
// as written; the empty ones left out.
std::vector<std::string> url_secrets(std::string_view url);

// Checks the trimmed, slash-stripped LLM_BASE_URL: it must parse as a URL and use http
// or https. Throws AppError Config with the messages of the client's construction.
void check_base_url(std::string_view base_url);

}  // namespace lorvane::providers::llm
