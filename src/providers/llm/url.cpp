/*
 * Splits, redacts and validates the base URL of an LLM endpoint. split_url finds the user info and
 * the query or fragment by text search alone; redact_url cuts those parts out, and url_secrets
 * returns them. check_base_url uses the redacted form in its messages and leaves the real syntax
 * check to libcurl's URL parser.
 */
#include "providers/llm/url.hpp"

#include <memory>

#include <fmt/format.h>

#include "domain/error.hpp"
#include "domain/utf8.hpp"
#include "providers/curl/library.hpp"

namespace lorvane::providers::llm {

namespace {

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Length of the scheme including its ":", or 0.
std::size_t scheme_length(std::string_view url) {
    if (url.empty() || !is_alpha(url[0])) {
        return 0;
    }
    for (std::size_t i = 1; i < url.size(); ++i) {
        const char c = url[i];
        if (c == ':') {
            return i + 1;
        }
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') {
            return 0;
        }
    }
    return 0;
}

struct UrlDeleter {
    void operator()(curl::Url* url) const { curl::api().url_cleanup(url); }
};

// A failure to obtain the library surfaces as a Provider error, unlike the Config errors that
// check_base_url throws itself.
const curl::Api& url_parser() {
    try {
        return curl::api();
    } catch (const domain::AppError& e) {
        throw domain::AppError::provider("could not create the HTTP client: " + e.detail());
    }
}

}  // namespace

std::string url_scheme(std::string_view url) {
    const std::size_t n = scheme_length(url);
    return n == 0 ? std::string() : domain::utf8::ascii_lower(url.substr(0, n - 1));
}

namespace {

// Where a URL's parts lie, found by text alone so that it works on any input.
struct UrlParts {
    // Set even without user info; it is then the place where the authority or path begins.
    std::size_t userinfo_start = 0;
    std::size_t userinfo_length = 0;  // including the "@"
    std::size_t tail_start = 0;       // the "?" or "#" that starts query and fragment
};

UrlParts split_url(std::string_view url) {
    UrlParts parts;
    // The tail is cut off first, so that an "@" or "/" in the query is not taken for part of the
    // authority.
    parts.tail_start = std::min(url.find_first_of("?#"), url.size());
    const std::string_view head = url.substr(0, parts.tail_start);
    std::size_t start = scheme_length(head);
    if (head.substr(start).starts_with("//")) {
        start += 2;
    }
    const std::size_t end = std::min(head.find('/', start), head.size());
    // The last "@" ends the user info, so a password with a raw "@" is covered whole: "u:a@b@h"
    // yields "u:a@b@".
    const std::size_t at = head.substr(start, end - start).rfind('@');
    parts.userinfo_start = start;
    parts.userinfo_length = at == std::string_view::npos ? 0 : at + 1;
    return parts;
}

}  // namespace

std::string redact_url(std::string_view url) {
    const UrlParts parts = split_url(url);
    std::string out(url.substr(0, parts.tail_start));
    // The offsets still fit the shortened copy, because the user info lies before tail_start.
    out.erase(parts.userinfo_start, parts.userinfo_length);
    return out;
}

std::vector<std::string> url_secrets(std::string_view url) {
    const UrlParts parts = split_url(url);
    std::vector<std::string> secrets;
    auto add = [&](std::string_view part) {
        if (!part.empty()) {
            secrets.emplace_back(part);
        }
    };
    if (parts.userinfo_length > 0) {
        const std::string_view userinfo =
            url.substr(parts.userinfo_start, parts.userinfo_length - 1);
        // Only the first colon separates name from password; later ones belong to the password.
        const std::size_t colon = userinfo.find(':');
        add(userinfo.substr(0, colon));
        if (colon != std::string_view::npos) {
            add(userinfo.substr(colon + 1));
        }
    }
    // Query and fragment form one entry, as in "k=v#f". The clamp matters when there is no tail:
    // substr throws for a start beyond the end.
    add(url.substr(std::min(parts.tail_start + 1, url.size())));
    return secrets;
}

void check_base_url(std::string_view base_url) {
    const std::string shown = redact_url(base_url);
    const std::size_t n = scheme_length(base_url);
    if (n == 0) {
        throw domain::AppError::config(fmt::format("LLM_BASE_URL is not a valid URL ({}): {}",
                                                   shown, "relative URL without a base"));
    }
    const std::string scheme = url_scheme(base_url);
    // A text like "localhost:8080" is a URL whose scheme is "localhost"; only a
    // hierarchical URL has an authority worth parsing further.
    if (base_url.substr(n).starts_with("//") || scheme == "http" || scheme == "https") {
        const curl::Api& lib = url_parser();
        std::unique_ptr<curl::Url, UrlDeleter> parsed(lib.url());
        if (!parsed) {
            throw domain::AppError::config(
                fmt::format("LLM_BASE_URL is not a valid URL ({}): out of memory", shown));
        }
        // libcurl needs a null-terminated string, which a string_view does not promise.
        const std::string text(base_url);
        // The flag lets libcurl accept schemes it does not support, so a well-formed URL with
        // another scheme reaches the check below and gets the message that names http and https.
        if (const curl::UrlCode code = lib.url_set(parsed.get(), curl::kUrlPartUrl, text.c_str(),
                                                   curl::kUrlNonSupportScheme)) {
            throw domain::AppError::config(fmt::format("LLM_BASE_URL is not a valid URL ({}): {}",
                                                       shown, lib.url_strerror(code)));
        }
    }
    if (scheme != "http" && scheme != "https") {
        throw domain::AppError::config(
            fmt::format("LLM_BASE_URL must use http:// or https:// (got {}): {}", scheme, shown));
    }
}

}  // namespace lorvane::providers::llm
