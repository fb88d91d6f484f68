#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lorvane::runtime {

// The plain request and reply records the loopback HTTP servers hand their routes. Header
// values are kept as the client sent them: nothing is trimmed and an empty value is a
// header that is present.

struct HttpHeader {
    std::string name;
    std::string value;
};

using HttpHeaders = std::vector<HttpHeader>;

// The first header called `name` (ASCII case ignored), or null.
const std::string* find_header(const HttpHeaders& headers, std::string_view name);

struct HttpRequest {
    std::string method;
    std::string target;  // as on the request line
    std::string path;    // the target up to any "?", its %XX escapes decoded
    HttpHeaders headers;
    std::string body;

    const std::string* header(std::string_view name) const { return find_header(headers, name); }
};

struct HttpResponse {
    int status = 200;
    HttpHeaders headers;  // framing (length, connection) is the server's own
    std::string body;
    bool close = false;  // end the connection once this reply is out

    // Replaces every header of that name with this one.
    void set_header(std::string_view name, std::string value);
    void set_content(std::string content, std::string_view content_type);
};

// The reason phrase of a status code ("" for one without).
std::string_view reason_phrase(int status);

}  // namespace lorvane::runtime
