/*
 * Turns an HTTP request into an API reply in two stages. The screen judges headers, path and
 * method against a fixed table and either refuses the request or lets it pass. The dispatcher then
 * picks a handler by path, first reading a record from the body where the route takes one. It
 * relies on the screen having run, since its last branch treats whatever path is left as a session
 * id. Store errors are caught around the handler call, and what still escapes is caught at the
 * service boundary.
 */
#include "api/router.hpp"

#include <optional>
#include <regex>
#include <string_view>
#include <variant>

#include "api/chat.hpp"
#include "api/ingest.hpp"
#include "api/records.hpp"
#include "api/sessions.hpp"
#include "api/system.hpp"
#include "runtime/loopback_http.hpp"

namespace lorvane::api {

namespace {

struct KnownPath {
    std::regex pattern;
    std::string_view methods;  // as the Allow header lists them
};

// Built on the first call and shared by later ones, so the expressions are compiled once; C++
// guards that initialization when threads race for it. Entries are matched against the whole path,
// so "/api/ingest" does not also take "/api/ingest/status" and the order of rows does not matter.
// A new row needs its own branch in `route` too.
const std::vector<KnownPath>& known_paths() {
    static const std::vector<KnownPath> paths = {
        {std::regex("/"), "GET,HEAD"},
        {std::regex("/api/login"), "POST"},
        {std::regex("/api/health"), "GET,HEAD"},
        {std::regex("/api/stats"), "GET,HEAD"},
        {std::regex("/api/collections"), "GET,HEAD"},
        {std::regex("/api/sessions"), "GET,HEAD,POST"},
        {std::regex("/api/sessions/[^/]+"), "GET,HEAD,DELETE"},
        {std::regex("/api/ingest"), "POST"},
        {std::regex("/api/ingest/status"), "GET,HEAD"},
        {std::regex("/api/reindex"), "POST"},
        {std::regex("/v1/chat/completions"), "POST"},
    };
    return paths;
}

// Compares whole comma-separated items, so a mere prefix such as "HEA" does not match. For "HEAD"
// in "GET,HEAD,POST" the first item is [0,3), the second [4,8), which matches. After the last item
// `comma` is the length, 13, so `start` becomes 14 and the loop ends.
bool method_listed(std::string_view methods, std::string_view method) {
    for (std::size_t start = 0; start <= methods.size();) {
        std::size_t comma = methods.find(',', start);
        if (comma == std::string_view::npos) {
            comma = methods.size();
        }
        if (methods.substr(start, comma - start) == method) {
            return true;
        }
        start = comma + 1;
    }
    return false;
}

runtime::HttpResponse send(ApiReply reply) {
    runtime::HttpResponse res;
    res.status = reply.status;
    res.set_content(std::move(reply.body), reply.content_type);
    return res;
}

runtime::HttpResponse send_error(const ApiError& error) {
    return send(api_error_response(error));
}

runtime::HttpResponse send_plain(int status, std::string text) {
    runtime::HttpResponse res;
    res.status = status;
    res.set_content(std::move(text), "text/plain; charset=utf-8");
    return res;
}

// Runs a handler, answering its store failures through `api_error_from_app`.
template <class Handler>
runtime::HttpResponse answer(Handler&& handler) {
    try {
        return send(handler());
    } catch (const domain::AppError& e) {
        return send_error(api_error_from_app(e));
    }
}

// Reads the route's record and runs `handler` on it, or answers the reader's plain-text
// rejection.
template <class Record, class Handler>
runtime::HttpResponse with_body(BodyResult<Record> result, Handler&& handler) {
    if (const auto* rejection = std::get_if<BodyRejection>(&result)) {
        return send_plain(rejection->status, rejection->text);
    }
    // `result` is this function's own parameter and the handler finishes before the return, so the
    // reference captures stay valid. The record was read while the argument was built, so an
    // exception from the reader bypasses `answer` and reaches the service's own catch.
    return answer([&] { return handler(std::get<Record>(result)); });
}

std::string content_type(const runtime::HttpRequest& req) {
    const std::string* value = req.header("Content-Type");
    return value ? *value : std::string();
}

// An empty optional means "go on"; a response ends the request here. Host and Origin come before
// the table, so a non-local caller gets 403 for unknown paths too.
std::optional<runtime::HttpResponse> screen_request(const runtime::HttpRequest& req) {
    if (!runtime::host_allowed(req.headers)) {
        return send_error({ApiErrorKind::Forbidden, "requests for non-local hosts are rejected"});
    }
    if (!runtime::origin_allowed(req.headers)) {
        return send_error(
            {ApiErrorKind::Forbidden, "requests from non-local origins are rejected"});
    }
    for (const KnownPath& known : known_paths()) {
        if (std::regex_match(req.path, known.pattern)) {
            if (method_listed(known.methods, req.method)) {
                return std::nullopt;
            }
            runtime::HttpResponse refusal;
            refusal.status = 405;
            refusal.set_header("Allow", std::string(known.methods));
            return refusal;
        }
    }
    runtime::HttpResponse refusal;
    refusal.status = 404;
    return refusal;
}

// The route of a request that passed the screen.
runtime::HttpResponse route(const ApiState& state, const runtime::HttpRequest& req) {
    const std::string& path = req.path;
    const bool get = req.method == "GET" || req.method == "HEAD";
    const auto& headers = req.headers;
    if (path == "/") {
        // The page is served without a token check, so it can be read before logging in.
        return send(handle_index_page());
    }
    if (path == "/api/login") {
        return with_body(read_login_request(content_type(req), req.body),
                         [&](const LoginRequest& login) { return handle_login(state, login); });
    }
    if (path == "/api/health") {
        return answer([&] { return handle_health(state, headers); });
    }
    if (path == "/api/stats") {
        return answer([&] { return handle_stats(state, headers); });
    }
    if (path == "/api/collections") {
        return answer([&] { return handle_collections(state, headers); });
    }
    if (path == "/api/sessions") {
        if (get) {
            return answer([&] { return handle_list_sessions(state, headers); });
        }
        // Only POST is left, because the table lists GET, HEAD and POST for this path. The body is
        // read before the handler checks the token, so a malformed body gets the reader's
        // rejection even when the token is missing.
        return with_body(read_create_session_request(content_type(req), req.body),
                         [&](const CreateSessionRequest& create) {
                             return handle_create_session(state, headers, create);
                         });
    }
    if (path == "/api/ingest") {
        return answer([&] { return handle_ingest(state, headers); });
    }
    if (path == "/api/ingest/status") {
        return answer([&] { return handle_ingest_status(state, headers); });
    }
    if (path == "/api/reindex") {
        return answer([&] { return handle_reindex(state, headers); });
    }
    if (path == "/v1/chat/completions") {
        return with_body(read_chat_completions_request(content_type(req), req.body),
                         [&](const ChatCompletionsRequest& chat) {
                             return handle_chat_completions(state, headers, chat);
                         });
    }
    // The screen let only "/api/sessions/{id}" through besides the routes above.
    const std::string id = path.substr(std::string_view("/api/sessions/").size());
    // The prefix cut off is 14 characters long: "/api/sessions/abc" gives "abc". The pattern
    // `[^/]+` guarantees an id that is not empty and holds no slash. DELETE is the only method
    // left after GET and HEAD.
    if (get) {
        return answer([&] { return handle_get_session(state, headers, id); });
    }
    return answer([&] { return handle_delete_session(state, headers, id); });
}

}  // namespace

runtime::HttpService api_http_service(const ApiState& state) {
    runtime::HttpService service;
    service.body_cap = kMaxBodyBytes;
    // The size is spelled out by hand, so it has to change together with kMaxBodyBytes (4 * 1024 *
    // 1024 = 4194304 bytes).
    service.body_too_large = "request body is larger than the limit of 4 MiB";
    service.screen = screen_request;
    service.handle = [state](const runtime::HttpRequest& req) {
        try {
            return route(state, req);
        } catch (const std::exception& e) {
            return send_error({ApiErrorKind::Internal, e.what()});
        } catch (...) {
            return send_error({ApiErrorKind::Internal, "internal error"});
        }
    };
    return service;
}

}  // namespace lorvane::api
