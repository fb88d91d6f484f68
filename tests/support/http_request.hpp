#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lorvane::test {

struct HttpReply {
    long status = 0;
    std::string body;
    std::map<std::string, std::string> headers;  // names lower-cased
};

// One raw request with libcurl to 127.0.0.1:`port`, no proxy, no "Expect:" pause; `body`
// none sends no body at all, `chunked` sends it with chunked transfer encoding. Fails the
// test when the transfer itself fails.
HttpReply send_http(int port, const std::string& method, const std::string& path,
                    const std::vector<std::string>& headers = {},
                    const std::optional<std::string>& body = std::nullopt, bool chunked = false);

}  // namespace lorvane::test
