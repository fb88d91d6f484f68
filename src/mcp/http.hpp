#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "mcp/engine_tools.hpp"
#include "mcp/settings.hpp"
#include "mcp/tool_backend.hpp"
#include "runtime/http_message.hpp"
#include "runtime/http_server.hpp"

// The loopback Streamable HTTP transport in its plain-JSON form: every message or batch is
// POSTed to /mcp and answered in the response; no event stream, no session.
namespace lorvane::mcp {

// Larger POST bodies get 413 before anything else looks at them.
inline constexpr std::size_t kMaxHttpBodyBytes = 2'097'152;

// Status 202, an empty body, no content type; "access-control-allow-origin: *".
runtime::HttpResponse accepted_reply();

// The value's compact JSON text as the body, with the JSON content type and the
// allow-origin header.
runtime::HttpResponse json_reply(int status, const nlohmann::json& value);

// json_reply of {"error":{"code","message"},"id":null,"jsonrpc":"2.0"}.
runtime::HttpResponse jsonrpc_http_error(int status, std::int64_t code, const std::string& message);

// One POST to /mcp: the Origin and protocol-version tests, then the body must be UTF-8 and,
// after any leading U+FEFF, one JSON value (a non-empty array for a batch). Batch elements
// run one after another in order. Nothing to answer gives 202; any reply, a JSON-RPC error
// from the handler included, goes out with 200.
runtime::HttpResponse handle_mcp_post(ToolBackend& backend, const runtime::HttpHeaders& headers,
                                      const std::string& body);

runtime::HttpResponse handle_mcp_get();
runtime::HttpResponse handle_mcp_delete();
runtime::HttpResponse handle_mcp_preflight();
runtime::HttpResponse handle_healthz();

// The five routes of /mcp and /healthz with the body cap; another method on /mcp gets 405,
// another path 404, both with no body. Requests may run at once; `backend` must outlive
// the server.
runtime::HttpService mcp_http_service(ToolBackend& backend);

// Binds settings.http (each resolved address in turn), announces the endpoint on stderr and
// serves until the server fails; there is no stop of its own. Closes the engine on every
// way out. Throws: "could not listen on {} (is the port in use?): {}", "HTTP server exited
// unexpectedly: {}".
void serve_mcp_http(EngineTools& tools, const McpSettings& settings);

}  // namespace lorvane::mcp
