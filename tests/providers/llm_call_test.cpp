#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "domain/error.hpp"
#include "domain/utf8.hpp"
#include "providers/llm/client.hpp"
#include "support/env_guard.hpp"
#include "support/llm_server.hpp"

namespace lorvane::providers::llm {
namespace {

using namespace std::chrono_literals;

using test::LlmServer;
using test::Received;

// Every call test runs without the caller's proxy settings, which libcurl would follow
// even to 127.0.0.1.
class LlmCall : public ::testing::Test {
    test::IsolatedEnv env_;
};

std::shared_ptr<LlmClient> client_for(const std::string& base_url, std::string style = "openai",
                                      std::optional<std::string> key = {},
                                      std::uint64_t timeout_secs = 20) {
    config_store::AppConfig config = config_store::default_config();
    config.llm_base_url = base_url;
    config.llm_model = "test-model";
    config.llm_api_style = std::move(style);
    config.llm_api_key = std::move(key);
    config.llm_timeout_secs = timeout_secs;
    return build_llm_client(config);
}

LlmRequest question() {
    LlmRequest r;
    r.system = "S";
    r.messages = {{"user", "Q"}};
    r.max_tokens = 100;
    r.temperature = 0.2f;
    return r;
}

// The pieces a streamed call sent, read after the call has released the sink.
struct StreamRun {
    LlmResponse response;
    std::vector<std::string> pieces;
};

StreamRun run_stream(const LlmClient& client) {
    auto [tx, rx] = runtime::channel<std::string>();
    StreamRun run;
    run.response = client.complete_stream(question(), std::move(tx));
    while (auto piece = rx.recv()) {  // ends because the call dropped its sender
        run.pieces.push_back(std::move(*piece));
    }
    return run;
}

std::string failure(const std::function<void()>& call) {
    try {
        call();
    } catch (const domain::AppError& e) {
        EXPECT_EQ(e.kind(), domain::ErrorKind::Provider);
        return e.detail();
    }
    return "no failure";
}

// A loopback port that nobody listens on any more.
int closed_port() {
    LlmServer gone;
    return gone.port();
}

std::string openai_event(const std::string& content) {
    return "data: {\"choices\":[{\"delta\":{\"content\":\"" + content + "\"}}]}\n\n";
}

// One exchange on a bare socket, so that the request is seen byte for byte (the HTTP
// server library drops headers with empty values).
class RawEndpoint {
  public:
    explicit RawEndpoint(std::string response) : response_(std::move(response)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len), 0);
        EXPECT_EQ(::listen(listener_, 1), 0);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~RawEndpoint() {
        thread_.join();
        ::close(listener_);
    }

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // The request as received; complete once the client has its answer.
    const std::string& request() const { return request_; }

  private:
    void serve() {
        const int conn = ::accept(listener_, nullptr, nullptr);
        char buffer[4096];
        while (true) {
            const std::size_t head_end = request_.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                const std::size_t at = request_.find("Content-Length: ");
                const std::size_t length =
                    at == std::string::npos ? 0 : std::stoul(request_.substr(at + 16));
                if (request_.size() >= head_end + 4 + length) {
                    break;
                }
            }
            const ssize_t n = ::recv(conn, buffer, sizeof buffer, 0);
            if (n <= 0) {
                break;
            }
            request_.append(buffer, static_cast<std::size_t>(n));
        }
        ::send(conn, response_.data(), response_.size(), MSG_NOSIGNAL);
        ::close(conn);
    }

    std::string response_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::string request_;
};

std::string http_ok(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(LlmCall, SendsEachStyleAsTheEndpointExpects) {
    const struct {
        std::string style;
        std::optional<std::string> key;
        std::string request_line;
        std::string key_headers;
        std::string body;
        std::string reply;
        std::string model;
        std::optional<LlmUsage> usage;
    } cases[] = {
        {"openai", "sk-1", "POST /v1/chat/completions HTTP/1.1", "authorization: Bearer sk-1\r\n",
         R"({"max_tokens":100,"messages":[{"content":"S","role":"system"},{"content":"Q","role":"user"}],"model":"test-model","stream":false,"temperature":0.20000000298023224})",
         R"({"model":"served","choices":[{"message":{"content":"<think>hmm</think>答案"}}],"usage":{"prompt_tokens":3,"completion_tokens":4}})",
         "served", LlmUsage{3, 4}},
        {"openai",
         {},
         "POST /v1/chat/completions HTTP/1.1",
         "authorization: Bearer not-needed\r\n",
         R"({"max_tokens":100,"messages":[{"content":"S","role":"system"},{"content":"Q","role":"user"}],"model":"test-model","stream":false,"temperature":0.20000000298023224})",
         R"({"choices":[{"message":{"content":"答案"}}]})",
         "test-model",
         {}},
        {"anthropic",
         {},
         "POST /v1/messages HTTP/1.1",
         "anthropic-version: 2023-06-01\r\nx-api-key:\r\n",
         R"({"max_tokens":100,"messages":[{"content":"Q","role":"user"}],"model":"test-model","system":"S","temperature":0.20000000298023224})",
         R"({"content":[{"type":"text","text":"答案"}],"usage":{"input_tokens":8,"output_tokens":9}})",
         "test-model",
         LlmUsage{8, 9}},
    };
    for (const auto& c : cases) {
        RawEndpoint endpoint(http_ok(c.reply));
        const auto client = client_for(endpoint.url("/v1///"), c.style, c.key);
        const LlmResponse response = client->complete(question());
        EXPECT_EQ(response.text, "答案");
        EXPECT_EQ(response.model, c.model);
        EXPECT_EQ(response.usage, c.usage);

        const std::string host = endpoint.url("").substr(7);
        EXPECT_EQ(endpoint.request(),
                  c.request_line + "\r\nHost: " + host +
                      "\r\nAccept: */*\r\ncontent-type: application/json\r\n" + c.key_headers +
                      "Content-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body)
            << c.style;
    }
}

TEST_F(LlmCall, ReportsErrorStatusesAndBadBodies) {
    LlmServer server;
    const auto client = client_for(server.url());
    std::string long_body;
    for (int i = 0; i < 1000; ++i) {
        long_body += "错";
    }
    std::string first_300;
    for (int i = 0; i < 300; ++i) {
        first_300 += "错";
    }
    const struct {
        int status;
        std::string body;
        std::string content_type;
        std::string message;
    } cases[] = {
        {500, long_body, "text/plain", "LLM returned HTTP 500 Internal Server Error: " + first_300},
        {599, "x", "text/plain", "LLM returned HTTP 599 <unknown status code>: x"},
        {404, "caf\xE9 \xFF", "text/plain; charset=ISO-8859-1",
         "LLM returned HTTP 404 Not Found: caf\u00E9 \u00FF"},
        {429, "\xFFok", "text/plain", "LLM returned HTTP 429 Too Many Requests: \uFFFDok"},
        {401, "", "text/plain", "LLM returned HTTP 401 Unauthorized: "},
    };
    for (const auto& c : cases) {
        server.reply(c.status, c.body, c.content_type);
        EXPECT_EQ(failure([&] { client->complete(question()); }), c.message);
        server.stream(c.status,
                      {c.body.substr(0, 7), c.body.substr(std::min<size_t>(7, c.body.size()))},
                      false, c.content_type);
        EXPECT_EQ(failure([&] { run_stream(*client); }), c.message) << "streamed";
    }

    server.reply(200, "<html>busy</html>", "text/html");
    const std::string not_json = failure([&] { client->complete(question()); });
    EXPECT_TRUE(not_json.starts_with("LLM response is not valid JSON: ")) << not_json;

    server.reply(200, R"({"choices":[]})");
    EXPECT_EQ(
        failure([&] { client->complete(question()); }),
        R"(OpenAI-compatible response is missing choices[0].message.content: {"choices":[]})");
}

TEST_F(LlmCall, TimeOutBoundsTheWholeExchange) {
    LlmServer server;
    const auto client = client_for(server.url(), "openai", {}, 1);
    const std::string endpoint = server.url("/chat/completions");

    server.on_post([&](const httplib::Request&, httplib::Response& res) {
        server.wait_for_stop();
        res.set_content("{}", "application/json");
    });
    std::string message = failure([&] { client->complete(question()); });
    EXPECT_TRUE(message.starts_with("LLM request failed (" + endpoint + "): ")) << message;
    message = failure([&] { run_stream(*client); });
    EXPECT_TRUE(message.starts_with("LLM streaming request failed (" + endpoint + "): "))
        << message;

    server.stream(200, {R"({"choices":[{"message":)"}, true);
    message = failure([&] { client->complete(question()); });
    EXPECT_TRUE(message.starts_with("could not read the LLM response: ")) << message;

    server.stream(200, {openai_event("first")}, true);
    auto [tx, rx] = runtime::channel<std::string>();
    message = failure([&] { client->complete_stream(question(), std::move(tx)); });
    EXPECT_TRUE(message.starts_with("could not read the LLM stream: ")) << message;
    EXPECT_EQ(rx.recv(), "first");  // what was sent stays sent
    EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST_F(LlmCall, AStopRequestAbortsACallInFlight) {
    LlmServer server;
    server.no_answer();
    const auto client = client_for(server.url(), "openai", {}, 60);
    for (const bool streamed : {false, true}) {
        std::stop_source stop;
        LlmRequest request = question();
        request.stop = stop.get_token();
        std::jthread stopper([&stop] {
            std::this_thread::sleep_for(300ms);
            stop.request_stop();
        });
        const auto started = std::chrono::steady_clock::now();
        const std::string message = failure([&] {
            if (streamed) {
                client->complete_stream(std::move(request), std::nullopt);
            } else {
                client->complete(std::move(request));
            }
        });
        const auto waited = std::chrono::steady_clock::now() - started;
        EXPECT_NE(message.find("aborted: the caller stopped waiting"), std::string::npos)
            << message;
        // libcurl asks its progress callback about once a second while it waits.
        EXPECT_LT(waited, 5s);
    }
}

TEST_F(LlmCall, ReportsEndpointsThatCannotBeReachedAsSendFailures) {
    for (const bool streamed : {false, true}) {
        // Nobody listens (the scheme's case does not matter); or a server answers in
        // another protocol, so the request itself was fine and got sent.
        const std::string port = std::to_string(closed_port());
        RawEndpoint other("SSH-2.0-OpenSSH_9.2\r\n");
        for (const std::string& base :
             {"http://127.0.0.1:" + port, "HTTP://127.0.0.1:" + port, other.url("")}) {
            const auto client = client_for(base);
            const std::string expected =
                std::string(streamed ? "LLM streaming request failed (" : "LLM request failed (") +
                base + "/chat/completions): ";
            const std::string message = failure([&] {
                streamed ? (void)client->complete_stream(question(), std::nullopt)
                         : (void)client->complete(question());
            });
            EXPECT_TRUE(message.starts_with(expected)) << message;
        }
    }
}

// Deltas that split both tags, in a body cut inside "你" (E4 BD A0), inside "<think" and
// inside "</think".
std::vector<std::string> awkward_openai_stream() {
    const std::string body =
        ": ping\n\ndata: {\"model\":\"served\",\"choices\":[{\"delta\":{\"content\":"
        "\"你好 <thi\"}}]}\n\n" +
        openai_event("nk>secret</thi") + openai_event("nk> there") + openai_event("!") +
        "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":11,\"completion_tokens\":5}}\r\n\r\n"
        "data: [DONE]\n\n";
    const std::size_t cuts[] = {body.find("你") + 2, body.find("<thi") + 3, body.find("</th") + 2,
                                body.size()};
    std::vector<std::string> chunks;
    std::size_t from = 0;
    for (const std::size_t cut : cuts) {
        chunks.push_back(body.substr(from, cut - from));
        from = cut;
    }
    return chunks;
}

TEST_F(LlmCall, StreamsVisibleTextAndTheSameAnswerAsACompleteCall) {
    LlmServer server;
    const auto client = client_for(server.url("/v1"));
    server.stream(200, awkward_openai_stream());
    const StreamRun run = run_stream(*client);
    EXPECT_EQ(run.response.text, "你好  there!");
    EXPECT_EQ(run.response.model, "served");
    EXPECT_EQ(run.response.usage, (LlmUsage{11, 5}));
    std::string shown;
    for (const auto& piece : run.pieces) {
        EXPECT_EQ(piece.find("secret"), std::string::npos);
        shown += piece;
    }
    EXPECT_EQ(shown, "你好  there!");
    EXPECT_EQ(
        server.last().body,
        R"({"max_tokens":100,"messages":[{"content":"S","role":"system"},{"content":"Q","role":"user"}],"model":"test-model","stream":true,"temperature":0.20000000298023224})");

    server.reply(
        200,
        R"({"model":"served","choices":[{"message":{"content":"你好 <think>secret</think> there!"}}]})");
    EXPECT_EQ(client->complete(question()).text, run.response.text);
}

TEST_F(LlmCall, AnthropicStreamEndsAtMessageStop) {
    LlmServer server;
    const auto client = client_for(server.url(), "anthropic", "sk-a");
    server.stream(200, {
                           "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{"
                           "\"model\":\"inner\",\"usage\":{\"input_tokens\":9}}}\n\n",
                           "event: content_block_delta\ndata: {\"type\":\"content_block_delta\","
                           "\"delta\":{\"type\":\"text_delta\",\"text\":\"Hello\"}}\n\n",
                           "data: {\"delta\":{\"text\":\" x <\"}}\n\n",
                           "data: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":12}}\n",
                           "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n",
                           "data: {\"delta\":{\"text\":\"after the end\"}}\n\n",
                       });
    const StreamRun run = run_stream(*client);
    EXPECT_EQ(run.response.text, "Hello x <");
    EXPECT_EQ(run.response.model, "test-model");
    EXPECT_EQ(run.response.usage, (LlmUsage{0, 12}));
    std::string shown;
    for (const auto& piece : run.pieces) {
        shown += piece;
    }
    EXPECT_EQ(shown, "Hello x ");
    const Received got = server.last();
    EXPECT_EQ(got.path, "/messages");
    EXPECT_EQ(got.headers.at("x-api-key"), "sk-a");
    EXPECT_EQ(
        got.body,
        R"({"max_tokens":100,"messages":[{"content":"Q","role":"user"}],"model":"test-model","stream":true,"system":"S","temperature":0.20000000298023224})");
}

// A streamed call that did not get a whole stream fails and says what came instead; the
// pieces already shown stay shown.
TEST_F(LlmCall, StreamedCallFailsWithoutAWholeStream) {
    const std::string cut_off =
        "the LLM stream ended before its end event; the answer may be cut off";
    const std::string whole_reply = R"({"choices":[{"message":{"content":"whole"}}]})";
    const std::string anthropic_delta =
        "event: content_block_delta\ndata: {\"type\":\"content_block_delta\","
        "\"delta\":{\"type\":\"text_delta\",\"text\":\"Hel\"}}\n\n";
    const struct {
        std::string name;
        std::string style;
        std::vector<std::string> chunks;
        std::string content_type;
        std::string message;
        std::string shown;
    } cases[] = {
        {"openai without [DONE]",
         "openai",
         {openai_event("Hel"), openai_event("lo")},
         "text/event-stream",
         cut_off,
         "Hello"},
        {"anthropic without message_stop",
         "anthropic",
         {anthropic_delta},
         "text/event-stream",
         cut_off,
         "Hel"},
        {"last event without its line feed",
         "openai",
         {openai_event("Hel"), "data: [DONE]"},
         "text/event-stream",
         cut_off,
         "Hel"},
        {"empty body", "openai", {""}, "text/event-stream", cut_off, ""},
        {"html page", "openai", {"<html>busy</html>"}, "text/html", cut_off, ""},
        {"openai error event",
         "openai",
         {openai_event("Hel"),
          "data: {\"error\":{\"message\":\"upstream overloaded\",\"type\":\"server_error\"}}\n\n",
          openai_event("never"), "data: [DONE]\n\n"},
         "text/event-stream",
         "the LLM stream reported an error: upstream overloaded",
         "Hel"},
        {"error as a string",
         "openai",
         {"data: {\"error\":\"quota exhausted\"}\n\n"},
         "text/event-stream",
         "the LLM stream reported an error: quota exhausted",
         ""},
        {"anthropic error event",
         "anthropic",
         {anthropic_delta,
          "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\","
          "\"message\":\"Overloaded\"}}\n\n"},
         "text/event-stream",
         "the LLM stream reported an error: Overloaded",
         "Hel"},
        {"json reply",
         "openai",
         {whole_reply},
         "application/json",
         "the LLM sent a JSON body where an event stream was asked for: " + whole_reply,
         ""},
        {"json reply named a stream",
         "openai",
         {"\n  " + whole_reply.substr(0, 9), whole_reply.substr(9)},
         "text/event-stream",
         "the LLM sent a JSON body where an event stream was asked for: " + whole_reply,
         ""},
    };
    LlmServer server;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto client = client_for(server.url(), c.style);
        server.stream(200, c.chunks, false, c.content_type);
        auto [tx, rx] = runtime::channel<std::string>();
        EXPECT_EQ(failure([&] { client->complete_stream(question(), std::move(tx)); }), c.message);
        std::string shown;
        while (auto piece = rx.recv()) {
            shown += *piece;
        }
        EXPECT_EQ(shown, c.shown);
    }
}

TEST_F(LlmCall, DroppedReceiverDoesNotStopTheAnswer) {
    LlmServer server;
    const auto client = client_for(server.url());
    std::vector<std::string> chunks;
    for (int i = 0; i < 20; ++i) {
        chunks.push_back(openai_event(std::to_string(i) + " "));
    }
    chunks.push_back("data: [DONE]\n\n");
    server.stream(200, chunks);
    auto [tx, rx] = runtime::channel<std::string>();
    std::thread listener([rx = std::move(rx)]() mutable {
        EXPECT_EQ(rx.recv(), "0 ");
        auto gone = std::move(rx);  // stops listening after the first piece
    });
    const LlmResponse response = client->complete_stream(question(), std::move(tx));
    listener.join();
    EXPECT_EQ(response.text, "0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19");
}

TEST_F(LlmCall, SecretsStayOutOfMessages) {
    LlmServer server;
    // An endpoint that echoes what it was sent, the key included.
    server.on_post([](const httplib::Request& req, httplib::Response& res) {
        res.status = 401;
        res.set_content(
            "invalid credentials " + req.get_header_value("authorization") + " for " + req.target,
            "text/plain");
    });
    const std::string base =
        "http://alice-x:pa55w0rd@127.0.0.1:" + std::to_string(server.port()) + "/v1?token=qq9";
    const auto client = client_for(base, "openai", "sk-SECRET-1");
    const std::vector<std::string> messages = {
        failure([&] { client->complete(question()); }),
        failure([&] { run_stream(*client); }),
    };
    EXPECT_GT(server.count(), 0u);
    EXPECT_EQ(server.last().headers["authorization"], "Bearer sk-SECRET-1");

    const int port = closed_port();
    const auto unreachable =
        client_for("https://alice-x:pa55w0rd@127.0.0.1:" + std::to_string(port) + "/v1?token=qq9",
                   "openai", "sk-SECRET-1");
    const std::string refused = failure([&] { unreachable->complete(question()); });
    EXPECT_TRUE(refused.starts_with(
        "LLM request failed (https://127.0.0.1:" + std::to_string(port) + "/v1): "))
        << refused;

    for (const std::string& m : messages) {
        EXPECT_TRUE(m.starts_with("LLM returned HTTP 401 Unauthorized: invalid credentials")) << m;
    }
    for (const std::string& m : {messages[0], messages[1], refused}) {
        for (const char* secret : {"sk-SECRET-1", "pa55w0rd", "alice-x", "qq9"}) {
            EXPECT_EQ(m.find(secret), std::string::npos) << secret << " in " << m;
        }
    }
}

TEST_F(LlmCall, OneClientServesConcurrentCalls) {
    LlmServer server;
    server.reply(200, R"({"choices":[{"message":{"content":"ok"}}]})");
    const auto client = client_for(server.url());
    std::vector<std::thread> threads;
    std::atomic<int> answered = 0;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                answered += client->complete(question()).text == "ok";
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(answered.load(), 30);
}

TEST_F(LlmCall, RealShapedEndpointAnswersBothStylesBothWays) {
    LlmServer server;
    server.answer({"你好，世界 [S1] and more", "served", std::pair{21u, 8u}});
    for (const std::string style : {"openai", "anthropic"}) {
        SCOPED_TRACE(style);
        const auto client = client_for(server.url("/v1"), style);
        const LlmResponse whole = client->complete(question());
        EXPECT_EQ(whole.text, "你好，世界 [S1] and more");
        EXPECT_EQ(whole.model, "served");
        EXPECT_EQ(whole.usage, (LlmUsage{21, 8}));

        const StreamRun run = run_stream(*client);
        EXPECT_EQ(run.response.text, whole.text);
        EXPECT_GT(run.pieces.size(), 1u);
        // An OpenAI stream reports usage only when asked to; an Anthropic stream gives its
        // input count inside message_start's message, which the stream reader does not
        // look into, so only a complete call has both counts.
        EXPECT_EQ(run.response.usage,
                  style == "openai" ? std::nullopt : std::optional(LlmUsage{0, 8}));
        EXPECT_EQ(server.last().json()["stream"], true);
    }
    EXPECT_EQ(server.count(), 4u);
}

}  // namespace
}  // namespace lorvane::providers::llm
