#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace lorvane::test {

// One request as the endpoint received it.
struct Received {
    std::string path;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;

    // The body parsed; null when it is not JSON.
    nlohmann::json json() const;
};

// What the endpoint answers with when no test script takes over.
struct LlmAnswer {
    std::string text;
    std::string model = "served-model";
    // prompt / input and completion / output tokens; none leaves usage out.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> usage = std::pair{12u, 7u};
};

// An LLM endpoint on 127.0.0.1 that records every request. By default it answers
// POST .../chat/completions (OpenAI) and .../messages (Anthropic) in their real shapes,
// as one JSON body or, when the request's "stream" is true, as an event stream: an
// OpenAI stream of chunk events ending in "[DONE]" (usage in its own chunk only when
// "stream_options"."include_usage" asks for it), an Anthropic stream from message_start
// (model and input usage in its message) to message_stop. Answers come from the queue,
// one per request, the last one repeating; a test may instead script the raw reply.
// Handlers that wait do so until the server shuts down, so a test never waits out a
// stalled reply.
class LlmServer {
  public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    LlmServer();
    ~LlmServer();
    LlmServer(const LlmServer&) = delete;
    LlmServer& operator=(const LlmServer&) = delete;

    // "http://127.0.0.1:PORT" + path.
    std::string url(const std::string& path = "") const;
    int port() const { return port_; }

    // Real-shape answers, one per request in order; the last one keeps answering.
    void answer(LlmAnswer answer);
    void answers(std::vector<LlmAnswer> answers);
    // Waits this long before answering each request.
    void delay(std::chrono::milliseconds delay);
    // Holds each request without an answer until the server stops.
    void no_answer();
    // Holds requests until as many as the first group counts wait, answers those at one
    // moment, then the same for the next group; requests after the last group are answered
    // at once.
    void answer_together(std::vector<std::size_t> groups);

    // Raw scripts, in place of the real-shape answers.
    void on_post(Handler handler);
    void reply(int status, std::string body, std::string content_type = "application/json");
    // Sends each chunk on its own, a moment apart; then ends, or stalls when `stall`.
    void stream(int status, std::vector<std::string> chunks, bool stall = false,
                std::string content_type = "text/event-stream");
    // Blocks until the server shuts down (at most 30 s).
    void wait_for_stop();

    std::vector<Received> requests();
    Received last();
    std::size_t count();

  private:
    void answer_in_shape(const httplib::Request& req, httplib::Response& res);
    LlmAnswer next_answer();

    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable stopped_;
    bool stopping_ = false;
    std::optional<Handler> handler_;
    std::vector<LlmAnswer> answers_ = {LlmAnswer{"ok"}};
    std::size_t answered_ = 0;
    std::chrono::milliseconds delay_{0};
    bool hold_ = false;
    std::vector<std::size_t> groups_;  // counts of the groups still to come, in order
    std::size_t waiting_ = 0;          // requests waiting for the first group to fill
    std::size_t groups_released_ = 0;
    std::vector<Received> received_;
};

}  // namespace lorvane::test
