/*
 * Performs one blocking HTTP exchange with libcurl. send_http() sets up the request, and while it
 * runs the two callbacks fill the body and header map of the reply through the pointers registered
 * with them.
 */
#include "support/http_request.hpp"

#include <cctype>

#include <curl/curl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace lorvane::test {

namespace {

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    // Returning any other number than the bytes received makes libcurl abort the transfer.
    return size * count;
}

// Called once per header line. "Content-Type: text/html\r\n" is stored as "content-type" with
// value "text/html"; the status line and the closing blank line have no colon and are skipped. A
// repeated header keeps its last value.
std::size_t collect_header(char* data, std::size_t size, std::size_t count, void* out) {
    const std::string line(data, size * count);
    if (const std::size_t colon = line.find(':'); colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& c : name) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        // For an empty value nothing is found, and npos + 1 wraps to 0, so the whole remainder is
        // erased.
        value.erase(value.find_last_not_of("\r\n") + 1);
        (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
    }
    return size * count;
}

}  // namespace

HttpReply send_http(int port, const std::string& method, const std::string& path,
                    const std::vector<std::string>& headers, const std::optional<std::string>& body,
                    bool chunked) {
    HttpReply reply;
    CURL* curl = curl_easy_init();
    const std::string url = fmt::format("http://127.0.0.1:{}{}", port, path);
    // A name with nothing after the colon tells libcurl to leave out that header.
    curl_slist* list = curl_slist_append(nullptr, "Expect:");
    for (const std::string& header : headers) {
        list = curl_slist_append(list, header.c_str());
    }
    if (chunked) {
        list = curl_slist_append(list, "Transfer-Encoding: chunked");
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // This changes only the method word, not how libcurl handles the exchange, so HEAD would still
    // wait for a body.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (body) {
        // libcurl keeps the pointer without copying, so the body must outlive the transfer. The
        // explicit size lets it contain NUL bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    const CURLcode rc = curl_easy_perform(curl);
    EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
    // Stays 0 when no response arrived.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    // The list must not be freed before the transfer has ended.
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return reply;
}

}  // namespace lorvane::test
