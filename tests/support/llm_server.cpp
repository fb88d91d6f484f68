/*
 * Plays an LLM endpoint over real HTTP for tests. Each POST is recorded first and then goes either
 * to a scripted handler or to the built-in answers, which pass through hold, delay and grouping
 * before a body or event stream is built. The test thread and the server's worker threads share
 * the script, counters and records under one mutex. One condition variable wakes waiting requests,
 * both when a group fills and at shutdown.
 */
#include "support/llm_server.hpp"

#include "domain/utf8.hpp"

namespace lorvane::test {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The text in pieces of a few characters, as a model streams it.
std::vector<std::string> pieces_of(const std::string& text) {
    std::vector<std::string> pieces;
    for (std::size_t pos = 0; pos < text.size();) {
        // Each piece is up to four code points, so "hello world" gives "hell", "o wo" and "rld".
        // Stepping by code point keeps a multi-byte character whole, since dump() throws on broken
        // UTF-8. Empty text gives no pieces.
        const std::size_t from = pos;
        for (int n = 0; n < 4 && pos < text.size(); ++n)
            domain::utf8::decode(text, pos);
        pieces.push_back(text.substr(from, pos - from));
    }
    return pieces;
}

// The blank line ends the event. dump() escapes newlines inside strings, so the data stays on one
// line.
std::string event(const json& data) {
    return "data: " + data.dump() + "\n\n";
}

// Anthropic events carry a name line before the data; OpenAI chunks use the unnamed form above.
std::string event(const std::string& name, const json& data) {
    return "event: " + name + "\n" + event(data);
}

std::string openai_body(const LlmAnswer& a) {
    // The extra pair of braces around the choice makes an array with one object in it; without it
    // the library would build a plain object.
    json body = {{"id", "chatcmpl-1"},
                 {"object", "chat.completion"},
                 {"created", 1700000000},
                 {"model", a.model},
                 {"choices",
                  {{{"index", 0},
                    {"message", {{"role", "assistant"}, {"content", a.text}}},
                    {"finish_reason", "stop"}}}}};
    // The total is derived: the default 12 and 7 give 19.
    if (a.usage) {
        body["usage"] = {{"prompt_tokens", a.usage->first},
                         {"completion_tokens", a.usage->second},
                         {"total_tokens", a.usage->first + a.usage->second}};
    }
    return body.dump();
}

// The order matters to a client: the role with empty content, the text pieces, an empty delta with
// the finish reason, the usage if asked for, then the end mark.
std::vector<std::string> openai_stream(const LlmAnswer& a, bool include_usage) {
    // Each chunk repeats the same id and model; finish is JSON null until the closing chunk.
    const auto chunk = [&](json delta, json finish) {
        return json{{"id", "chatcmpl-1"},
                    {"object", "chat.completion.chunk"},
                    {"created", 1700000000},
                    {"model", a.model},
                    {"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}}}};
    };
    std::vector<std::string> events = {
        event(chunk({{"role", "assistant"}, {"content", ""}}, nullptr))};
    for (const std::string& piece : pieces_of(a.text))
        events.push_back(event(chunk({{"content", piece}}, nullptr)));
    events.push_back(event(chunk(json::object(), "stop")));
    // The usage chunk has an empty choices array, so a client that reads the first choice without
    // checking would trip here. It needs both the request's wish and an answer that has usage.
    if (include_usage && a.usage) {
        events.push_back(event(json{{"id", "chatcmpl-1"},
                                    {"object", "chat.completion.chunk"},
                                    {"model", a.model},
                                    {"choices", json::array()},
                                    {"usage",
                                     {{"prompt_tokens", a.usage->first},
                                      {"completion_tokens", a.usage->second},
                                      {"total_tokens", a.usage->first + a.usage->second}}}}));
    }
    // The end mark is not JSON, so it is written by hand instead of through event().
    events.push_back("data: [DONE]\n\n");
    return events;
}

// Unlike the OpenAI body, the content is a list of typed blocks and the usage has no total.
std::string anthropic_body(const LlmAnswer& a) {
    json body = {{"id", "msg_1"},
                 {"type", "message"},
                 {"role", "assistant"},
                 {"model", a.model},
                 {"content", {{{"type", "text"}, {"text", a.text}}}},
                 {"stop_reason", "end_turn"},
                 {"stop_sequence", nullptr}};
    if (a.usage)
        body["usage"] = {{"input_tokens", a.usage->first}, {"output_tokens", a.usage->second}};
    return body.dump();
}

std::vector<std::string> anthropic_stream(const LlmAnswer& a) {
    json message = {{"id", "msg_1"},           {"type", "message"},        {"role", "assistant"},
                    {"model", a.model},        {"content", json::array()}, {"stop_reason", nullptr},
                    {"stop_sequence", nullptr}};
    // Only the input count is final at this point. The output count is a placeholder of 1, and the
    // message_delta event near the end brings the real one.
    if (a.usage)
        message["usage"] = {{"input_tokens", a.usage->first}, {"output_tokens", 1}};
    std::vector<std::string> events = {
        event("message_start", {{"type", "message_start"}, {"message", message}}),
        event("content_block_start", {{"type", "content_block_start"},
                                      {"index", 0},
                                      {"content_block", {{"type", "text"}, {"text", ""}}}}),
        event("ping", {{"type", "ping"}}),
    };
    // Each piece goes to block 0, the one opened above, which must be closed before the message
    // ends.
    for (const std::string& piece : pieces_of(a.text)) {
        events.push_back(
            event("content_block_delta", {{"type", "content_block_delta"},
                                          {"index", 0},
                                          {"delta", {{"type", "text_delta"}, {"text", piece}}}}));
    }
    events.push_back(event("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}));
    json delta = {{"type", "message_delta"},
                  {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}}};
    // With the default usage a client sees 1 output token first and 7 here, so it must take the
    // later number and not add them.
    if (a.usage)
        delta["usage"] = {{"output_tokens", a.usage->second}};
    events.push_back(event("message_delta", delta));
    events.push_back(event("message_stop", {{"type", "message_stop"}}));
    return events;
}

void send_events(httplib::Response& res, std::vector<std::string> events) {
    res.status = 200;
    // The provider runs after the request handler has returned, so it owns the events instead of
    // referring to them.
    res.set_chunked_content_provider(
        "text/event-stream", [events = std::move(events)](std::size_t, httplib::DataSink& sink) {
            // One call writes the whole list. A failed write means the client is gone, and
            // returning false drops the connection.
            for (const std::string& e : events) {
                if (!sink.write(e.data(), e.size()))
                    return false;
            }
            sink.done();
            return true;
        });
}

}  // namespace

nlohmann::json Received::json() const {
    // Parsing without exceptions yields a discarded value on bad input, which is turned into an
    // ordinary null.
    nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
    return parsed.is_discarded() ? nlohmann::json() : parsed;
}

LlmServer::LlmServer() {
    // The pattern takes a POST to any path, so requests to a wrong path are recorded too.
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
        Received r{req.path, {}, req.body};
        for (const auto& [name, value] : req.headers) {
            // These four are added by the HTTP library and were not sent by the client.
            if (name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" &&
                name != "LOCAL_PORT") {
                // When a header is repeated, the last value seen stays.
                r.headers[domain::utf8::ascii_lower(name)] = value;
            }
        }
        // The handler is copied out and called without the lock. A handler that calls
        // wait_for_stop() or requests() would otherwise deadlock on the mutex, and slow replies
        // would block other requests.
        std::optional<Handler> handler;
        {
            std::lock_guard lock(mutex_);
            // Recorded before any waiting, so a test can see a held request through count() while
            // it is still unanswered.
            received_.push_back(std::move(r));
            handler = handler_;
        }
        if (handler)
            (*handler)(req, res);
        else
            answer_in_shape(req, res);
    });
    // Binding before the thread starts means the port is known, and url() works, as soon as the
    // constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() does nothing to a server that is not yet running.
    while (!server_.is_running())
        std::this_thread::sleep_for(1ms);
}

LlmServer::~LlmServer() {
    {
        // The flag is set and the waiters woken before the join, because the listening thread ends
        // only once its running handlers have returned.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stopped_.notify_all();
    server_.stop();
    thread_.join();
}

std::string LlmServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void LlmServer::answer(LlmAnswer answer) {
    answers({std::move(answer)});
}

// Restarts the queue at its first answer and drops a raw script. Delay, hold and groups stay as
// they were.
void LlmServer::answers(std::vector<LlmAnswer> answers) {
    std::lock_guard lock(mutex_);
    answers_ = std::move(answers);
    answered_ = 0;
    handler_.reset();
}

void LlmServer::delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    delay_ = delay;
}

void LlmServer::no_answer() {
    // Nothing clears this again, so it holds for the rest of the server's life.
    std::lock_guard lock(mutex_);
    hold_ = true;
}

void LlmServer::answer_together(std::vector<std::size_t> groups) {
    std::lock_guard lock(mutex_);
    groups_ = std::move(groups);
    waiting_ = 0;
}

// A raw handler replaces the whole built-in path, so delay, hold and groups do not apply to it. It
// stays until answer() or answers() is called.
void LlmServer::on_post(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

void LlmServer::reply(int status, std::string body, std::string content_type) {
    // Captured by copy, as the handler runs on server threads long after this call has returned.
    on_post([=](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_content(body, content_type);
    });
}

void LlmServer::stream(int status, std::vector<std::string> chunks, bool stall,
                       std::string content_type) {
    on_post([=, this](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        // The chunks are copied once more into the provider, which outlives the handler's own
        // copy.
        res.set_chunked_content_provider(content_type,
                                         [=, this](std::size_t, httplib::DataSink& sink) {
                                             for (const auto& chunk : chunks) {
                                                 std::this_thread::sleep_for(2ms);
                                                 if (!sink.write(chunk.data(), chunk.size()))
                                                     return false;
                                             }
                                             // The connection stays open with no end mark, so the
                                             // client sees a reply that has started but does not
                                             // finish.
                                             if (stall)
                                                 wait_for_stop();
                                             sink.done();
                                             return true;
                                         });
    });
}

void LlmServer::wait_for_stop() {
    std::unique_lock lock(mutex_);
    // The predicate ignores wake-ups meant for groups. The limit keeps a forgotten server from
    // hanging the test run.
    stopped_.wait_for(lock, 30s, [this] { return stopping_; });
}

std::vector<Received> LlmServer::requests() {
    std::lock_guard lock(mutex_);
    return received_;
}

// Gives an empty record when nothing has arrived yet.
Received LlmServer::last() {
    std::lock_guard lock(mutex_);
    return received_.empty() ? Received{} : received_.back();
}

std::size_t LlmServer::count() {
    std::lock_guard lock(mutex_);
    return received_.size();
}

LlmAnswer LlmServer::next_answer() {
    std::lock_guard lock(mutex_);
    if (answers_.empty())
        return {};
    // The index is capped at the last answer: with two answers, four requests get numbers 0, 1, 1
    // and 1. An empty queue gives a default answer with empty text.
    return answers_[std::min(answered_++, answers_.size() - 1)];
}

void LlmServer::answer_in_shape(const httplib::Request& req, httplib::Response& res) {
    std::chrono::milliseconds delay;
    bool hold;
    {
        // The settings are read once, so a change made while this request waits does not affect
        // it.
        std::lock_guard lock(mutex_);
        delay = delay_;
        hold = hold_;
    }
    if (hold) {
        wait_for_stop();
        // Reached at shutdown or when the wait times out.
        res.status = 503;
        return;
    }
    if (delay.count() > 0) {
        // Waiting on the condition instead of sleeping lets shutdown cut a long delay short.
        std::unique_lock lock(mutex_);
        stopped_.wait_for(lock, delay, [this] { return stopping_; });
    }
    {
        std::unique_lock lock(mutex_);
        if (!groups_.empty()) {
            // The number of groups released so far names the group this request joins. Waiters
            // compare against it, since waiting_ is back at 0 and may already be counting the next
            // group when they wake.
            const std::size_t group = groups_released_;
            // With groups 2 and 1, the first request waits, the second releases both, and the
            // third fills its group alone and goes straight on.
            if (++waiting_ == groups_.front()) {
                groups_.erase(groups_.begin());
                waiting_ = 0;
                ++groups_released_;
                stopped_.notify_all();
            } else {
                stopped_.wait(lock, [&] { return stopping_ || groups_released_ != group; });
            }
        }
    }
    // Only the end of the path is compared, so any base path in front of it works.
    const bool openai = req.path.ends_with("/chat/completions");
    const bool anthropic = req.path.ends_with("/messages");
    const json body = json::parse(req.body, nullptr, false);
    // A known path with a body that is not a JSON object gets 400, an unknown path 404. Neither
    // uses up an answer, though both have already counted towards a group.
    if ((!openai && !anthropic) || !body.is_object()) {
        res.status = openai || anthropic ? 400 : 404;
        res.set_content(R"({"error":{"message":"bad request"}})", "application/json");
        return;
    }
    const LlmAnswer a = next_answer();
    if (body.value("stream", false)) {
        const bool include_usage =
            body.contains("stream_options") && body["stream_options"].value("include_usage", false);
        send_events(res, openai ? openai_stream(a, include_usage) : anthropic_stream(a));
        return;
    }
    res.status = 200;
    res.set_content(openai ? openai_body(a) : anthropic_body(a), "application/json");
}

}  // namespace lorvane::test
