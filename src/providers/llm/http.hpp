#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lorvane::providers::llm {

struct HttpHead {
    long status = 0;
    std::string content_type;
};

// The status with its standard reason phrase: "500 Internal Server Error", or
// "599 <unknown status code>" for a number without one.
std::string status_text(long status);

// How far a failed exchange got.
enum class HttpStage {
    Build,  // the request could not be formed (bad URL, bad header)
    Send,   // no response head arrived: connection, TLS, time-out, ...
    Read,   // the head arrived, the body did not
};

struct HttpFailure {
    HttpStage stage;
    std::string message;
};

struct HttpResult {
    std::optional<HttpHead> head;
    std::optional<HttpFailure> failure;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Gets the response head and one piece of body as it arrives; returning false stops
// reading (the exchange then counts as complete).
using BodyReader = std::function<bool(const HttpHead& head, std::string_view chunk)>;

// A POST-only HTTP client over libcurl. One handle is shared by every call of an LLM
// client; calls may run concurrently and reuse each other's connections. The time-out
// bounds each exchange from its start until the whole body has been read.
class HttpClient {
  public:
    // Throws AppError Provider "could not create the HTTP client: ...".
    static std::shared_ptr<HttpClient> create(std::chrono::seconds total_timeout);

    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends exactly the given headers (names as given) besides the ones HTTP itself needs.
    // A stop request aborts the transfer within about a second (libcurl's progress
    // interval), with the failure "aborted: the caller stopped waiting".
    HttpResult post(const std::string& url, const HttpHeaders& headers, std::string_view body,
                    const BodyReader& reader, std::stop_token stop = {}) const;

  private:
    struct Shared;
    explicit HttpClient(std::unique_ptr<Shared> shared, long timeout_ms);

    std::unique_ptr<Shared> shared_;
    long timeout_ms_;
};

}  // namespace lorvane::providers::llm
