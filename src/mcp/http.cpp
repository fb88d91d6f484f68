#include "mcp/http.hpp"

#include <signal.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

#include "domain/error.hpp"
#include "domain/utf8.hpp"
#include "mcp/handler.hpp"
#include "mcp/json_message.hpp"
#include "runtime/loopback_http.hpp"

namespace lorvane::mcp {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool visible_ascii(std::string_view value) {
    for (char c : value) {
        if ((c < 0x20 || c > 0x7e) && c != '\t') {
            return false;
        }
    }
    return true;
}

// The first "mcp-protocol-version" header passes when absent, when not visible ASCII (as if
// absent), or when it names one of the versions the handler speaks.
std::optional<std::string> refused_protocol_version(const httplib::Headers& headers) {
    const auto [first, end] = headers.equal_range("mcp-protocol-version");
    if (first == end) {
        return std::nullopt;
    }
    const std::string& value = first->second;
    if (!visible_ascii(value) || value == "2025-06-18" || value == "2025-03-26" ||
        value == "2024-11-05") {
        return std::nullopt;
    }
    return value;
}

void send(httplib::Response& res, httplib::Response reply) {
    res.status = reply.status;
    res.body = std::move(reply.body);
    for (auto& [name, value] : reply.headers) {
        res.set_header(name, value);
    }
}

void send_plain(httplib::Response& res, int status, const std::string& text) {
    res.status = status;
    res.set_content(text, "text/plain; charset=utf-8");
    res.set_header("Connection", "close");
}

// The request body with the cap applied to chunked bodies too. False when a refusal was
// sent instead.
bool read_capped_body(const httplib::Request& req, const httplib::ContentReader& reader,
                      httplib::Response& res, std::string& body) {
    // A request that declares no length and is not chunked carries no body.
    if (!req.has_header("Content-Length") &&
        req.get_header_value("Transfer-Encoding").find("chunked") == std::string::npos) {
        return true;
    }
    const std::string too_large =
        fmt::format("request body is larger than the limit of {} bytes", kMaxHttpBodyBytes);
    switch (runtime::read_body(reader, kMaxHttpBodyBytes, body)) {
        case runtime::BodyRead::Ok:
            return true;
        case runtime::BodyRead::TooLarge:
            send_plain(res, 413, too_large);
            return false;
        case runtime::BodyRead::Failed:
            if (res.status == 413) {
                send_plain(res, 413, too_large);
            } else {
                send_plain(res, 400, "could not read the request body");
            }
            return false;
    }
    return false;
}

}  // namespace

httplib::Response accepted_reply() {
    httplib::Response res;
    res.status = 202;
    res.set_header("access-control-allow-origin", "*");
    return res;
}

httplib::Response json_reply(int status, const nlohmann::json& value) {
    httplib::Response res;
    res.status = status;
    res.set_content(to_compact_json(value), "application/json");
    res.set_header("access-control-allow-origin", "*");
    return res;
}

httplib::Response jsonrpc_http_error(int status, std::int64_t code, const std::string& message) {
    return json_reply(status, build_jsonrpc_reply(std::nullopt, RpcError{code, message}));
}

httplib::Response handle_mcp_post(ToolBackend& backend, const httplib::Headers& headers,
                                  const std::string& body) {
    if (!runtime::origin_allowed(headers)) {
        return jsonrpc_http_error(403, kInvalidRequest,
                                  "requests from non-local origins are rejected");
    }
    if (const auto version = refused_protocol_version(headers)) {
        return jsonrpc_http_error(400, kInvalidRequest,
                                  "unsupported MCP-Protocol-Version: " + *version);
    }
    if (!domain::utf8::is_valid(body)) {
        return jsonrpc_http_error(400, kParseError, "request body is not UTF-8");
    }
    std::string_view text = body;
    while (text.starts_with(kByteOrderMark)) {
        text.remove_prefix(kByteOrderMark.size());
    }
    ParsedMessage parsed = parse_message(text);
    if (!parsed.value) {
        return jsonrpc_http_error(400, kParseError, "JSON parse failed: " + parsed.error);
    }
    const nlohmann::json& message = *parsed.value;
    if (!message.is_array()) {
        std::optional<nlohmann::json> reply = handle_mcp_request(backend, message);
        return reply ? json_reply(200, *reply) : accepted_reply();
    }
    if (message.empty()) {
        return jsonrpc_http_error(400, kInvalidRequest, "empty batch request");
    }
    nlohmann::json replies = nlohmann::json::array();
    for (const nlohmann::json& element : message) {
        if (std::optional<nlohmann::json> reply = handle_mcp_request(backend, element)) {
            replies.push_back(std::move(*reply));
        }
    }
    return replies.empty() ? accepted_reply() : json_reply(200, replies);
}

httplib::Response handle_mcp_get() {
    return jsonrpc_http_error(405, kMethodNotFound,
                              "this server only provides POST /mcp (no server-sent stream)");
}

httplib::Response handle_mcp_delete() {
    return jsonrpc_http_error(405, kMethodNotFound,
                              "this server keeps no session; DELETE is meaningless");
}

httplib::Response handle_mcp_preflight() {
    httplib::Response res;
    res.status = 204;
    res.set_header("access-control-allow-methods", "POST, GET, DELETE, OPTIONS");
    res.set_header("access-control-allow-headers", "content-type, mcp-protocol-version, accept");
    res.set_header("access-control-max-age", "600");
    res.set_header("access-control-allow-origin", "*");
    return res;
}

httplib::Response handle_healthz() {
    httplib::Response res;
    res.status = 200;
    res.set_content("ok", "text/plain; charset=utf-8");
    return res;
}

void mount_mcp_routes(httplib::Server& server, ToolBackend& backend) {
    runtime::prepare_server(server, kMaxHttpBodyBytes);
    ToolBackend* shared = &backend;
    // Requests with a body come through the content reader (so chunked ones meet the cap),
    // those without through the plain route: the framework routes them apart.
    server.Post("/mcp", [shared](const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader& reader) {
        std::string body;
        if (read_capped_body(req, reader, res, body)) {
            send(res, handle_mcp_post(*shared, req.headers, body));
        }
    });
    server.Post("/mcp", [shared](const httplib::Request& req, httplib::Response& res) {
        send(res, handle_mcp_post(*shared, req.headers, req.body));
    });
    server.Get("/mcp", [](const httplib::Request&, httplib::Response& res) {
        send(res, handle_mcp_get());
    });
    server.Delete("/mcp", [](const httplib::Request&, httplib::Response& res) {
        send(res, handle_mcp_delete());
    });
    server.Options("/mcp", [](const httplib::Request&, httplib::Response& res) {
        send(res, handle_mcp_preflight());
    });
    server.Get("/healthz", [](const httplib::Request&, httplib::Response& res) {
        send(res, handle_healthz());
    });
}

void serve_mcp_http(EngineTools& tools, const McpSettings& settings) {
    // The engine a request opened is closed however serving ends.
    struct CloseEngine {
        EngineTools& tools;
        ~CloseEngine() { shutdown_mcp_engine(tools); }
    } close_engine{tools};

    // A client that goes away mid-reply must not kill the server.
    ::signal(SIGPIPE, SIG_IGN);
    httplib::Server server;
    mount_mcp_routes(server, tools);
    try {
        runtime::bind_address(server, settings.http);
    } catch (const domain::AppError& e) {
        throw std::runtime_error(fmt::format("could not listen on {} (is the port in use?): {}",
                                             settings.http, e.detail()));
    }
    std::cerr << fmt::format(
                     "[lorvane mcp] HTTP transport ready at http://{}/mcp (loopback only)\n",
                     settings.http)
              << std::flush;
    errno = 0;
    if (!server.listen_after_bind()) {
        const int error = errno;
        throw std::runtime_error(
            fmt::format("HTTP server exited unexpectedly: {}",
                        error != 0 ? std::strerror(error) : "the listener stopped"));
    }
}

}  // namespace lorvane::mcp
