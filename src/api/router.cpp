#include "api/router.hpp"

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

void send(httplib::Response& res, ApiReply reply) {
    res.status = reply.status;
    res.set_content(std::move(reply.body), reply.content_type.c_str());
}

void send_error(httplib::Response& res, const ApiError& error) {
    send(res, api_error_response(error));
}

void send_plain(httplib::Response& res, int status, std::string text) {
    res.status = status;
    res.set_content(std::move(text), "text/plain; charset=utf-8");
}

// Runs a handler, answering its store failures through `api_error_from_app`.
template <class Handler>
void answer(httplib::Response& res, Handler&& handler) {
    try {
        send(res, handler());
    } catch (const domain::AppError& e) {
        send_error(res, api_error_from_app(e));
    }
}

// The body of a POST or DELETE, read with the cap. False when a reply was sent instead.
bool read_capped_body(const httplib::Request& req, const httplib::ContentReader& reader,
                      httplib::Response& res, std::string& body) {
    // A request that declares no length and is not chunked carries no body.
    if (!req.has_header("Content-Length") &&
        req.get_header_value("Transfer-Encoding").find("chunked") == std::string::npos) {
        return true;
    }
    switch (runtime::read_body(reader, kMaxBodyBytes, body)) {
        case runtime::BodyRead::Ok:
            return true;
        case runtime::BodyRead::TooLarge:
            send_plain(res, 413, "request body is larger than the limit of 4 MiB");
            res.set_header("Connection", "close");
            return false;
        case runtime::BodyRead::Failed:
            if (res.status == 413) {
                send_plain(res, 413, "request body is larger than the limit of 4 MiB");
            } else {
                send_plain(res, 400, "could not read the request body");
            }
            res.set_header("Connection", "close");
            return false;
    }
    return false;
}

// Mounts a POST route twice: with a content reader for requests that carry a body, and
// plain for those that carry none (the framework routes them apart).
template <class Handler>
void post_route(httplib::Server& server, const std::string& path, Handler handler) {
    server.Post(path, [handler](const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader& reader) {
        std::string body;
        if (read_capped_body(req, reader, res, body)) {
            handler(req, res, body);
        }
    });
    server.Post(path, [handler](const httplib::Request& req, httplib::Response& res) {
        handler(req, res, req.body);
    });
}

// Reads the route's record, or answers the reader's plain-text rejection.
template <class Record>
bool accept_body(const BodyResult<Record>& result, httplib::Response& res) {
    if (const auto* rejection = std::get_if<BodyRejection>(&result)) {
        send_plain(res, rejection->status, rejection->text);
        return false;
    }
    return true;
}

httplib::Server::HandlerResponse screen_request(const httplib::Request& req,
                                                httplib::Response& res) {
    using Response = httplib::Server::HandlerResponse;
    if (!runtime::host_allowed(req.headers)) {
        send_error(res, {ApiErrorKind::Forbidden, "requests for non-local hosts are rejected"});
        res.set_header("Connection", "close");
        return Response::Handled;
    }
    if (!runtime::origin_allowed(req.headers)) {
        send_error(res, {ApiErrorKind::Forbidden, "requests from non-local origins are rejected"});
        res.set_header("Connection", "close");
        return Response::Handled;
    }
    for (const KnownPath& known : known_paths()) {
        if (std::regex_match(req.path, known.pattern)) {
            if (method_listed(known.methods, req.method)) {
                return Response::Unhandled;
            }
            res.status = 405;
            res.set_header("Allow", std::string(known.methods));
            res.set_header("Connection", "close");
            return Response::Handled;
        }
    }
    res.status = 404;
    res.set_header("Connection", "close");
    return Response::Handled;
}

}  // namespace

void build_api_router(httplib::Server& server, const ApiState& state) {
    runtime::prepare_server(server, kMaxBodyBytes);
    server.set_pre_routing_handler(screen_request);
    server.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr failure) {
            std::string message = "internal error";
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                message = e.what();
            } catch (...) {
            }
            res.headers.clear();
            send_error(res, {ApiErrorKind::Internal, std::move(message)});
        });

    server.Get("/", [](const httplib::Request&, httplib::Response& res) {
        send(res, handle_index_page());
    });
    post_route(
        server, "/api/login",
        [state](const httplib::Request& req, httplib::Response& res, const std::string& body) {
            auto request = read_login_request(req.get_header_value("Content-Type"), body);
            if (accept_body(request, res)) {
                answer(res, [&] { return handle_login(state, std::get<LoginRequest>(request)); });
            }
        });
    server.Get("/api/health", [state](const httplib::Request& req, httplib::Response& res) {
        answer(res, [&] { return handle_health(state, req.headers); });
    });
    server.Get("/api/stats", [state](const httplib::Request& req, httplib::Response& res) {
        answer(res, [&] { return handle_stats(state, req.headers); });
    });
    server.Get("/api/collections", [state](const httplib::Request& req, httplib::Response& res) {
        answer(res, [&] { return handle_collections(state, req.headers); });
    });
    server.Get("/api/sessions", [state](const httplib::Request& req, httplib::Response& res) {
        answer(res, [&] { return handle_list_sessions(state, req.headers); });
    });
    post_route(
        server, "/api/sessions",
        [state](const httplib::Request& req, httplib::Response& res, const std::string& body) {
            auto request = read_create_session_request(req.get_header_value("Content-Type"), body);
            if (accept_body(request, res)) {
                answer(res, [&] {
                    return handle_create_session(state, req.headers,
                                                 std::get<CreateSessionRequest>(request));
                });
            }
        });
    const std::string session_path = R"(/api/sessions/([^/]+))";
    server.Get(session_path, [state](const httplib::Request& req, httplib::Response& res) {
        answer(res, [&] { return handle_get_session(state, req.headers, req.matches[1].str()); });
    });
    const auto delete_session = [state](const httplib::Request& req, httplib::Response& res) {
        answer(res,
               [&] { return handle_delete_session(state, req.headers, req.matches[1].str()); });
    };
    server.Delete(session_path,
                  [delete_session](const httplib::Request& req, httplib::Response& res,
                                   const httplib::ContentReader& reader) {
                      std::string ignored;
                      if (read_capped_body(req, reader, res, ignored)) {
                          delete_session(req, res);
                      }
                  });
    server.Delete(session_path, delete_session);
    post_route(server, "/api/ingest",
               [state](const httplib::Request& req, httplib::Response& res, const std::string&) {
                   answer(res, [&] { return handle_ingest(state, req.headers); });
               });
    server.Get("/api/ingest/status", [state](const httplib::Request& req, httplib::Response& res) {
        answer(res, [&] { return handle_ingest_status(state, req.headers); });
    });
    post_route(
        server, "/v1/chat/completions",
        [state](const httplib::Request& req, httplib::Response& res, const std::string& body) {
            auto request =
                read_chat_completions_request(req.get_header_value("Content-Type"), body);
            if (accept_body(request, res)) {
                answer(res, [&] {
                    return handle_chat_completions(state, req.headers,
                                                   std::get<ChatCompletionsRequest>(request));
                });
            }
        });
    post_route(server, "/api/reindex",
               [state](const httplib::Request& req, httplib::Response& res, const std::string&) {
                   answer(res, [&] { return handle_reindex(state, req.headers); });
               });
}

}  // namespace lorvane::api
