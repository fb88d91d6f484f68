/*
 * Carries the JSON-RPC handler over HTTP on one path, /mcp, next to a plain health check. The
 * service screens method and path first and then routes; a POST passes its header, encoding and
 * parse checks in turn before any message reaches handle_mcp_request. HTTP error statuses are kept
 * for requests refused at this layer, and an error from the handler itself travels inside a 200
 * reply. serve_mcp_http ties the life of the engine to that of the server and ends only by
 * throwing.
 */
#include "mcp/http.hpp"

#include <signal.h>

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

// U+FEFF in UTF-8, which some editors and clients put before the text.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool visible_ascii(std::string_view value) {
    for (char c : value) {
        // Works whether char is signed or not: byte 0xC3 is -61 and fails the lower bound, or 195
        // and fails the upper one.
        if ((c < 0x20 || c > 0x7e) && c != '\t') {
            return false;
        }
    }
    return true;
}

// The first "mcp-protocol-version" header passes when absent, when not visible ASCII (as if
// absent), or when it names one of the versions the handler speaks.
std::optional<std::string> refused_protocol_version(const runtime::HttpHeaders& headers) {
    const std::string* found = runtime::find_header(headers, "mcp-protocol-version");
    if (found == nullptr) {
        return std::nullopt;
    }
    const std::string& value = *found;
    // The same three versions that initialize accepts; keep both lists in step.
    if (!visible_ascii(value) || value == "2025-06-18" || value == "2025-03-26" ||
        value == "2024-11-05") {
        return std::nullopt;
    }
    return value;
}

}  // namespace

// Answers a POST that leaves nothing to send back, such as a notification, with a 202 and no body.
runtime::HttpResponse accepted_reply() {
    runtime::HttpResponse res;
    res.status = 202;
    res.set_header("access-control-allow-origin", "*");
    return res;
}

runtime::HttpResponse json_reply(int status, const nlohmann::json& value) {
    runtime::HttpResponse res;
    res.status = status;
    res.set_content(to_compact_json(value), "application/json");
    res.set_header("access-control-allow-origin", "*");
    return res;
}

// The id is always null, because these errors arise before a single message with an id has been
// taken up.
runtime::HttpResponse jsonrpc_http_error(int status, std::int64_t code,
                                         const std::string& message) {
    return json_reply(status, build_jsonrpc_reply(std::nullopt, RpcError{code, message}));
}

runtime::HttpResponse handle_mcp_post(ToolBackend& backend, const runtime::HttpHeaders& headers,
                                      const std::string& body) {
    // Comes first, so a request from a refused origin is never parsed and runs no tool.
    if (!runtime::origin_allowed(headers)) {
        return jsonrpc_http_error(403, kInvalidRequest,
                                  "requests from non-local origins are rejected");
    }
    if (const auto version = refused_protocol_version(headers)) {
        return jsonrpc_http_error(400, kInvalidRequest,
                                  "unsupported MCP-Protocol-Version: " + *version);
    }
    // Checked on the whole body before parsing, so bad bytes get their own message instead of a
    // JSON error.
    if (!domain::utf8::is_valid(body)) {
        return jsonrpc_http_error(400, kParseError, "request body is not UTF-8");
    }
    std::string_view text = body;
    // A loop, so several marks in a row are all dropped. Only the view moves; the body is not
    // copied.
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
        // An error reply from the handler is still a 200: the HTTP exchange worked, and the client
        // reads the error from the body.
        return reply ? json_reply(200, *reply) : accepted_reply();
    }
    if (message.empty()) {
        return jsonrpc_http_error(400, kInvalidRequest, "empty batch request");
    }
    nlohmann::json replies = nlohmann::json::array();
    // Elements run one after another, and one that fails does not stop the rest. Replies keep the
    // order of the batch but can be fewer: a request, a notification and a request give two. An
    // element that is not an object adds none, so the body [3] ends as a 202.
    for (const nlohmann::json& element : message) {
        if (std::optional<nlohmann::json> reply = handle_mcp_request(backend, element)) {
            replies.push_back(std::move(*reply));
        }
    }
    return replies.empty() ? accepted_reply() : json_reply(200, replies);
}

// A GET is how a client would ask for an event stream; the 405 tells it there is none.
runtime::HttpResponse handle_mcp_get() {
    return jsonrpc_http_error(405, kMethodNotFound,
                              "this server only provides POST /mcp (no server-sent stream)");
}

runtime::HttpResponse handle_mcp_delete() {
    return jsonrpc_http_error(405, kMethodNotFound,
                              "this server keeps no session; DELETE is meaningless");
}

runtime::HttpResponse handle_mcp_preflight() {
    runtime::HttpResponse res;
    res.status = 204;
    // Names what a browser may send in the real request; mcp-protocol-version is listed because
    // handle_mcp_post reads it. The answer may be cached for 600 seconds.
    res.set_header("access-control-allow-methods", "POST, GET, DELETE, OPTIONS");
    res.set_header("access-control-allow-headers", "content-type, mcp-protocol-version, accept");
    res.set_header("access-control-max-age", "600");
    res.set_header("access-control-allow-origin", "*");
    return res;
}

// Does not touch the backend, so "ok" shows that the server answers HTTP and says nothing about
// the engine.
runtime::HttpResponse handle_healthz() {
    runtime::HttpResponse res;
    res.status = 200;
    res.set_content("ok", "text/plain; charset=utf-8");
    return res;
}

// The service keeps a pointer to the backend, which must outlive it and the server built from it.
runtime::HttpService mcp_http_service(ToolBackend& backend) {
    runtime::HttpService service;
    service.body_cap = kMaxHttpBodyBytes;
    service.body_too_large =
        fmt::format("request body is larger than the limit of {} bytes", kMaxHttpBodyBytes);
    // Unknown routes are refused before their body is read.
    service.screen = [](const runtime::HttpRequest& req) -> std::optional<runtime::HttpResponse> {
        runtime::HttpResponse refusal;
        if (req.path == "/mcp") {
            if (req.method == "POST" || req.method == "GET" || req.method == "DELETE" ||
                req.method == "OPTIONS") {
                return std::nullopt;
            }
            // The path exists but the method does not, hence 405 with the allowed methods. Other
            // combinations, such as POST /healthz, fall to the 404 below.
            refusal.status = 405;
            refusal.set_header("Allow", "GET, POST, DELETE, OPTIONS");
            return refusal;
        }
        if (req.path == "/healthz" && (req.method == "GET" || req.method == "HEAD")) {
            return std::nullopt;
        }
        refusal.status = 404;
        return refusal;
    };
    ToolBackend* shared = &backend;
    service.handle = [shared](const runtime::HttpRequest& req) {
        // The path is tested before the method; otherwise a GET of /healthz would get the 405
        // meant for /mcp.
        if (req.path == "/healthz") {
            return handle_healthz();
        }
        if (req.method == "POST") {
            return handle_mcp_post(*shared, req.headers, req.body);
        }
        if (req.method == "GET") {
            return handle_mcp_get();
        }
        if (req.method == "DELETE") {
            return handle_mcp_delete();
        }
        // Only OPTIONS is left here, because the screen has refused the other methods. A method
        // newly admitted there needs its own branch above.
        return handle_mcp_preflight();
    };
    return service;
}

void serve_mcp_http(EngineTools& tools, const McpSettings& settings) {
    // The engine a request opened is closed however serving ends.
    struct CloseEngine {
        EngineTools& tools;
        ~CloseEngine() { shutdown_mcp_engine(tools); }
    } close_engine{tools};

    // A client that goes away mid-reply must not kill the server.
    ::signal(SIGPIPE, SIG_IGN);
    // Declared after close_engine, so it is destroyed first: the server is gone before the engine
    // is shut down.
    runtime::HttpServer server(mcp_http_service(tools));
    try {
        server.bind(settings.http);
    } catch (const domain::AppError& e) {
        // Rethrown with the address, which the user needs to find a port conflict.
        throw std::runtime_error(fmt::format("could not listen on {} (is the port in use?): {}",
                                             settings.http, e.detail()));
    }
    // Printed only after the bind has worked, and to stderr, flushed at once so that whoever waits
    // for it sees it.
    std::cerr << fmt::format(
                     "[lorvane mcp] HTTP transport ready at http://{}/mcp (loopback only)\n",
                     settings.http)
              << std::flush;
    try {
        server.run();
    } catch (const domain::AppError& e) {
        throw std::runtime_error(fmt::format("HTTP server exited unexpectedly: {}", e.detail()));
    }
    // A normal return from run is treated as a failure too, so the caller never sees this function
    // return.
    throw std::runtime_error("HTTP server exited unexpectedly: the listener stopped");
}

}  // namespace lorvane::mcp
