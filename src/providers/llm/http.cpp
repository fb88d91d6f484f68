/*
 * Posts one request through libcurl and hands the response body to the caller's reader piece by
 * piece. create() loads the library, sets up a share handle with its locks and fixes the time-out;
 * each post() then makes its own easy handle, so concurrent calls meet only in the share. During a
 * transfer libcurl calls on_header, on_body and, if a stop can be requested, on_progress, all
 * working on one Exchange on post()'s stack. Afterwards post() weighs that Exchange and the
 * libcurl code together to tell success, a wanted stop and the stage of a failure apart.
 */
#include "providers/llm/http.hpp"

#include <array>
#include <cstring>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "domain/error.hpp"
#include "domain/utf8.hpp"
#include "providers/curl/library.hpp"

namespace lorvane::providers::llm {

namespace {

// For the first use, in create(): a library that does not load surfaces as a Provider error, like
// the other failures there.
const curl::Api& library() {
    try {
        return curl::api();
    } catch (const domain::AppError& e) {
        throw domain::AppError::provider("could not create the HTTP client: " + e.detail());
    }
}

struct EasyDeleter {
    void operator()(curl::Easy* easy) const { curl::api().easy_cleanup(easy); }
};
struct SlistDeleter {
    void operator()(curl::Slist* list) const { curl::api().slist_free_all(list); }
};
struct UrlDeleter {
    void operator()(curl::Url* url) const { curl::api().url_cleanup(url); }
};

// Errors that mean the request itself was unusable, before anything was sent. Not
// CURLE_UNSUPPORTED_PROTOCOL: the scheme is checked before the transfer, so at that point
// it means a server answered in something other than HTTP.
bool is_build_error(curl::Code code) {
    switch (code) {
        case curl::kUrlMalformat:
        case curl::kBadFunctionArgument:
        case curl::kNotBuiltIn:
            return true;
        default:
            return false;
    }
}

// One exchange: the state the callbacks of a transfer write into.
struct Exchange {
    const BodyReader* reader = nullptr;
    HttpHead head;
    // Set once a final head (status 200 or above) is complete or body data arrives; decides
    // between Send and Read when the transfer fails.
    bool head_done = false;
    // Set when the reader asked to stop, to tell that apart from a real write error.
    bool stopped = false;
    std::stop_token stop;
};

int on_progress(void* user, curl::Offset, curl::Offset, curl::Offset, curl::Offset) {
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
            // Takes the three characters after the first space: "HTTP/1.1 404 Not Found" gives
            // 404. The copy supplies the terminating NUL that strtol needs. A line without a space
            // leaves the status at 0.
            ex.head.status = std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
        }
    } else if (line == "\r\n" || line == "\n") {
        // The blank line closes a head. After an interim 100 this stays false, so a connection
        // lost then still counts as Send.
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
        // Returning less than was offered makes libcurl end the transfer with a write error, which
        // post() turns into success when stopped is set.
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
    curl::Share* handle = nullptr;
    // Indexed by curl_lock_data, whose kinds stay below this.
    std::array<std::mutex, 16> locks;

    // The mutexes are destroyed after this body, so they still exist if libcurl takes a lock
    // during the cleanup. A handle that could not be made is skipped.
    ~Shared() {
        if (handle) {
            curl::api().share_cleanup(handle);
        }
    }

    // Each kind of data has its own mutex, so transfers wait for each other only over the same
    // kind. The access mode is ignored: shared readers exclude each other too.
    static void lock(curl::Easy*, int data, int, void* user) {
        static_cast<Shared*>(user)->locks.at(static_cast<std::size_t>(data)).lock();
    }
    static void unlock(curl::Easy*, int data, void* user) {
        static_cast<Shared*>(user)->locks.at(static_cast<std::size_t>(data)).unlock();
    }
};

std::shared_ptr<HttpClient> HttpClient::create(std::chrono::seconds total_timeout) {
    const curl::Api& lib = library();
    // Owned from the start, so the throws below release the share handle.
    auto shared = std::make_unique<Shared>();
    shared->handle = lib.share_init();
    if (!shared->handle) {
        throw domain::AppError::provider(
            "could not create the HTTP client: curl_share_init failed");
    }
    for (const int data : {curl::kLockConnect, curl::kLockDns, curl::kLockSslSession}) {
        if (const curl::ShareCode code = lib.share_setopt(shared->handle, curl::kShareShare, data);
            code != 0) {
            throw domain::AppError::provider(
                fmt::format("could not create the HTTP client: {}", lib.share_strerror(code)));
        }
    }
    // The callbacks keep this raw address; it stays valid because moving the unique_ptr into the
    // client does not move the Shared itself.
    lib.share_setopt(shared->handle, curl::kShareUserData, static_cast<void*>(shared.get()));
    lib.share_setopt(shared->handle, curl::kShareLockFunction,
                     static_cast<curl::LockFunction>(&Shared::lock));
    lib.share_setopt(shared->handle, curl::kShareUnlockFunction,
                     static_cast<curl::UnlockFunction>(&Shared::unlock));

    // libcurl reads 0 as "no time-out"; a zero budget must still expire at once.
    constexpr auto max_ms = std::numeric_limits<long>::max();
    const auto secs = static_cast<unsigned long long>(total_timeout.count());
    // 30 seconds gives 30000. From max_ms / 1000 on the product could overflow, so it is capped at
    // max_ms; a negative count turns huge in the unsigned cast and lands there too.
    const long timeout_ms = secs == 0 ? 1 : secs >= max_ms / 1000 ? max_ms : long(secs) * 1000;
    return std::shared_ptr<HttpClient>(new HttpClient(std::move(shared), timeout_ms));
}

HttpClient::HttpClient(std::unique_ptr<Shared> shared, long timeout_ms)
    : shared_(std::move(shared)), timeout_ms_(timeout_ms) {}

// Defined here, where Shared is complete, because the header only declares it and unique_ptr needs
// the full type to delete it.
HttpClient::~HttpClient() = default;

HttpResult HttpClient::post(const std::string& url, const HttpHeaders& headers,
                            std::string_view body, const BodyReader& reader,
                            std::stop_token stop) const {
    const curl::Api& lib = curl::api();  // loaded by create()
    HttpResult result;
    auto fail = [&](HttpStage stage, std::string message) {
        // Sets only the failure, so a head already stored in the result goes back with it.
        result.failure = HttpFailure{stage, std::move(message)};
        return result;
    };

    // libcurl takes almost any text as a URL; parse it first so that a malformed one is
    // reported as such and not as a failure to connect.
    std::unique_ptr<curl::Url, UrlDeleter> parsed(lib.url());
    if (!parsed) {
        return fail(HttpStage::Build, "out of memory");
    }
    // Flags of 0 leave scheme guessing off, so a URL without a scheme fails here.
    if (const curl::UrlCode code = lib.url_set(parsed.get(), curl::kUrlPartUrl, url.c_str(), 0)) {
        return fail(HttpStage::Build, lib.url_strerror(code));
    }
    char* scheme = nullptr;
    if (const curl::UrlCode code = lib.url_get(parsed.get(), curl::kUrlPartScheme, &scheme, 0)) {
        return fail(HttpStage::Build, lib.url_strerror(code));
    }
    const bool web = std::strcmp(scheme, "http") == 0 || std::strcmp(scheme, "https") == 0;
    // libcurl allocated the text; it is freed before the return below, and web keeps the verdict.
    lib.free(scheme);
    if (!web) {
        return fail(HttpStage::Build, "only http and https URLs are supported");
    }

    std::unique_ptr<curl::Easy, EasyDeleter> easy(lib.easy_init());
    if (!easy) {
        return fail(HttpStage::Build, "curl_easy_init failed");
    }
    std::unique_ptr<curl::Slist, SlistDeleter> header_list;
    auto add_header = [&](const std::string& line) {
        curl::Slist* next = lib.slist_append(header_list.get(), line.c_str());
        if (!next) {
            return false;
        }
        // slist_append returns the head of the list, for a non-empty list the same pointer as
        // before; release() first keeps reset() from freeing the list just extended. On failure
        // the old list stays owned.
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
    // Zeroed, so an empty first byte later means libcurl left no detail.
    char error_buffer[curl::kErrorSize] = {};
    curl::Easy* h = easy.get();
    using curl::Option;
    // libcurl's setopt is variadic and reads each argument by the option's expected type, hence
    // the long literals and casts below. The body is not copied and need not end in NUL, so its
    // size is set as well and its bytes must last until easy_perform returns.
    const auto set = [&](Option option, auto value) { lib.easy_setopt(h, option, value); };
    using WriteFunction = size_t (*)(char*, size_t, size_t, void*);
    using ProgressFunction = int (*)(void*, curl::Offset, curl::Offset, curl::Offset, curl::Offset);
    set(curl::kOptCurlu, static_cast<void*>(parsed.get()));
    set(curl::kOptShare, static_cast<void*>(shared_->handle));
    set(curl::kOptProtocolsStr, "http,https");
    set(curl::kOptNoSignal, 1L);
    set(curl::kOptTimeoutMs, timeout_ms_);
    set(curl::kOptErrorBuffer, static_cast<char*>(error_buffer));
    set(curl::kOptPost, 1L);
    set(curl::kOptPostFieldSizeLarge, static_cast<curl::Offset>(body.size()));
    set(curl::kOptPostFields, body.data());
    set(curl::kOptHttpHeader, static_cast<void*>(header_list.get()));
    set(curl::kOptHeaderFunction, static_cast<WriteFunction>(&on_header));
    set(curl::kOptHeaderData, static_cast<void*>(&ex));
    set(curl::kOptWriteFunction, static_cast<WriteFunction>(&on_body));
    set(curl::kOptWriteData, static_cast<void*>(&ex));
    // Without a possible stop request the callback is left off, as libcurl's progress reporting is
    // by default.
    if (ex.stop.stop_possible()) {
        set(curl::kOptXferInfoFunction, static_cast<ProgressFunction>(&on_progress));
        set(curl::kOptXferInfoData, static_cast<void*>(&ex));
        set(curl::kOptNoProgress, 0L);
    }

    const curl::Code code = lib.easy_perform(h);
    // Stored before the checks, because the choice between Read and Send below depends on it.
    if (ex.head_done) {
        result.head = ex.head;
    }
    if (code == curl::kOk || (code == curl::kWriteError && ex.stopped)) {
        // Covers a transfer that ended well without marking a head as done. Callers dereference
        // head whenever there is no failure, so it has to be filled.
        if (!result.head) {
            // A response without body still has its head.
            long status = 0;
            lib.easy_getinfo(h, curl::kInfoResponseCode, &status);
            result.head = HttpHead{status, ex.head.content_type};
        }
        return result;
    }
    if (code == curl::kAbortedByCallback) {
        return fail(result.head ? HttpStage::Read : HttpStage::Send,
                    "aborted: the caller stopped waiting");
    }
    // The buffer usually holds more detail than the generic text for the code.
    std::string message = error_buffer[0] ? error_buffer : lib.easy_strerror(code);
    if (is_build_error(code)) {
        return fail(HttpStage::Build, std::move(message));
    }
    return fail(result.head ? HttpStage::Read : HttpStage::Send, std::move(message));
}

}  // namespace lorvane::providers::llm
