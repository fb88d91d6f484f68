/*
 * Looks up and edits header lists and maps status codes to their standard phrases. Lookup and
 * replacement share one name comparison, so a header set as "content-type" replaces one stored as
 * "Content-Type".
 */
#include "runtime/http_message.hpp"

#include <algorithm>

namespace lorvane::runtime {

namespace {

// Folds A to Z only, independent of the locale; names of different length never match.
bool same_name(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        const auto lower = [](char c) {
            return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        };
        return lower(x) == lower(y);
    });
}

}  // namespace

// The pointer leads into `headers` and is invalid once that list is changed or destroyed. With
// duplicates the first one wins.
const std::string* find_header(const HttpHeaders& headers, std::string_view name) {
    for (const HttpHeader& header : headers) {
        if (same_name(header.name, name)) {
            return &header.value;
        }
    }
    return nullptr;
}

void HttpResponse::set_header(std::string_view name, std::string value) {
    // Removing before adding leaves exactly one header of that name, placed at the end of the
    // list.
    std::erase_if(headers, [&](const HttpHeader& header) { return same_name(header.name, name); });
    headers.push_back({std::string(name), std::move(value)});
}

// Replaces an earlier body and its content type together, so the two stay in step.
void HttpResponse::set_content(std::string content, std::string_view content_type) {
    body = std::move(content);
    set_header("Content-Type", std::string(content_type));
}

std::string_view reason_phrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 413:
            return "Payload Too Large";
        case 415:
            return "Unsupported Media Type";
        case 422:
            return "Unprocessable Content";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 503:
            return "Service Unavailable";
        // A status line built from such a code simply carries an empty phrase.
        default:
            return "";
    }
}

}  // namespace lorvane::runtime
