#include "providers/llm/http.hpp"

#include <array>
#include <cstring>
#include <limits>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "domain/error.hpp"
#include "domain/utf8.hpp"

namespace lorvane::providers::llm {

namespace {

void global_init() {
    static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) {
        throw domain::AppError::provider(
            fmt::format("could not create the HTTP client: {}", curl_easy_strerror(code)));
    }
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Errors that mean the request itself was unusable, before anything was sent. Not
// CURLE_UNSUPPORTED_PROTOCOL: the scheme is checked before the transfer, so at that point
// it means a server answered in something other than HTTP.
bool is_build_error(CURLcode code) {
    switch (code) {
        case CURLE_URL_MALFORMAT:
        case CURLE_BAD_FUNCTION_ARGUMENT:
        case CURLE_NOT_BUILT_IN:
            return true;
        default:
            return false;
    }
}

// One exchange: the state the callbacks of a transfer write into.
struct Exchange {
    const BodyReader* reader = nullptr;
    HttpHead head;
    bool head_done = false;
    bool stopped = false;
    std::stop_token stop;
};

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // Non-zero aborts the transfer.
    return static_cast<Exchange*>(user)->stop.stop_requested() ? 1 : 0;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& ex = *static_cast<Exchange*>(user);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new response (an interim one or the next after a redirect) starts afresh.
        ex.head = HttpHead{};
        ex.head_done = false;
        const std::size_t sp = line.find(' ');
        if (sp != std::string_view::npos) {
            ex.head.status = std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
        }
    } else if (line == "\r\n" || line == "\n") {
        ex.head_done = ex.head.status >= 200;
    } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
        if (domain::utf8::ascii_lower(domain::utf8::trim(line.substr(0, colon))) ==
            "content-type") {
            ex.head.content_type = std::string(domain::utf8::trim(line.substr(colon + 1)));
        }
    }
    return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& ex = *static_cast<Exchange*>(user);
    ex.head_done = true;
    if (!(*ex.reader)(ex.head, std::string_view(data, size * count))) {
        ex.stopped = true;
        return 0;
    }
    return size * count;
}

}  // namespace

std::string status_text(long status) {
    static constexpr std::pair<long, const char*> kReasons[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non-Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    for (const auto& [code, reason] : kReasons) {
        if (code == status) {
            return fmt::format("{} {}", status, reason);
        }
    }
    return fmt::format("{} <unknown status code>", status);
}

// The share handle lets every transfer of one client reuse connections, DNS answers
// and TLS sessions; libcurl asks for a lock per kind of shared data.
struct HttpClient::Shared {
    CURLSH* handle = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    ~Shared() {
        if (handle) {
            curl_share_cleanup(handle);
        }
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Shared*>(user)->locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Shared*>(user)->locks[data].unlock();
    }
};

std::shared_ptr<HttpClient> HttpClient::create(std::chrono::seconds total_timeout) {
    global_init();
    auto shared = std::make_unique<Shared>();
    shared->handle = curl_share_init();
    if (!shared->handle) {
        throw domain::AppError::provider(
            "could not create the HTTP client: curl_share_init failed");
    }
    for (const curl_lock_data data :
         {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
        if (const CURLSHcode code = curl_share_setopt(shared->handle, CURLSHOPT_SHARE, data);
            code != CURLSHE_OK) {
            throw domain::AppError::provider(
                fmt::format("could not create the HTTP client: {}", curl_share_strerror(code)));
        }
    }
    curl_share_setopt(shared->handle, CURLSHOPT_USERDATA, shared.get());
    curl_share_setopt(shared->handle, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(shared->handle, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);

    // libcurl reads 0 as "no time-out"; a zero budget must still expire at once.
    constexpr auto max_ms = std::numeric_limits<long>::max();
    const auto secs = static_cast<unsigned long long>(total_timeout.count());
    const long timeout_ms = secs == 0 ? 1 : secs >= max_ms / 1000 ? max_ms : long(secs) * 1000;
    return std::shared_ptr<HttpClient>(new HttpClient(std::move(shared), timeout_ms));
}

HttpClient::HttpClient(std::unique_ptr<Shared> shared, long timeout_ms)
    : shared_(std::move(shared)), timeout_ms_(timeout_ms) {}

HttpClient::~HttpClient() = default;

HttpResult HttpClient::post(const std::string& url, const HttpHeaders& headers,
                            std::string_view body, const BodyReader& reader,
                            std::stop_token stop) const {
    HttpResult result;
    auto fail = [&](HttpStage stage, std::string message) {
        result.failure = HttpFailure{stage, std::move(message)};
        return result;
    };

    // libcurl takes almost any text as a URL; parse it first so that a malformed one is
    // reported as such and not as a failure to connect.
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    if (!parsed) {
        return fail(HttpStage::Build, "out of memory");
    }
    if (const CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0)) {
        return fail(HttpStage::Build, curl_url_strerror(code));
    }
    char* scheme = nullptr;
    if (const CURLUcode code = curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0)) {
        return fail(HttpStage::Build, curl_url_strerror(code));
    }
    const bool web = std::strcmp(scheme, "http") == 0 || std::strcmp(scheme, "https") == 0;
    curl_free(scheme);
    if (!web) {
        return fail(HttpStage::Build, "only http and https URLs are supported");
    }

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) {
        return fail(HttpStage::Build, "curl_easy_init failed");
    }
    std::unique_ptr<curl_slist, SlistDeleter> header_list;
    auto add_header = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
        if (!next) {
            return false;
        }
        header_list.release();
        header_list.reset(next);
        return true;
    };
    for (const auto& [name, value] : headers) {
        // "name;" is libcurl's way to send a header with an empty value.
        if (!add_header(value.empty() ? name + ";" : name + ": " + value)) {
            return fail(HttpStage::Build, "out of memory");
        }
    }
    // No "Expect: 100-continue" round trip for larger bodies.
    if (!add_header("Expect:")) {
        return fail(HttpStage::Build, "out of memory");
    }

    Exchange ex;
    ex.reader = &reader;
    ex.stop = std::move(stop);
    char error_buffer[CURL_ERROR_SIZE] = {};
    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_CURLU, parsed.get());
    curl_easy_setopt(h, CURLOPT_SHARE, shared_->handle);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms_);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    if (ex.stop.stop_possible()) {
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    }

    const CURLcode code = curl_easy_perform(h);
    if (ex.head_done) {
        result.head = ex.head;
    }
    if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && ex.stopped)) {
        if (!result.head) {
            // A response without body still has its head.
            long status = 0;
            curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
            result.head = HttpHead{status, ex.head.content_type};
        }
        return result;
    }
    if (code == CURLE_ABORTED_BY_CALLBACK) {
        return fail(result.head ? HttpStage::Read : HttpStage::Send,
                    "aborted: the caller stopped waiting");
    }
    std::string message = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
    if (is_build_error(code)) {
        return fail(HttpStage::Build, std::move(message));
    }
    return fail(result.head ? HttpStage::Read : HttpStage::Send, std::move(message));
}

}  // namespace lorvane::providers::llm
