#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "mcp/tool_backend.hpp"

// The JSON-RPC 2.0 layer of the MCP server. It answers the protocol methods itself, reads
// and checks tool arguments, applies the write and maintenance gates, calls one backend
// operation per tool call and records one audit line per call. It never touches a
// transport, so replies are the same over stdio and HTTP, and it keeps nothing between
// requests.
namespace lorvane::mcp {

inline constexpr std::int64_t kParseError = -32700;
inline constexpr std::int64_t kInvalidRequest = -32600;
inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInvalidParams = -32602;

struct RpcError {
    std::int64_t code = 0;
    std::string message;
};

// {"id", "jsonrpc": "2.0", "result" or "error": {"code", "message"}}; no id is null.
nlohmann::json build_jsonrpc_reply(const std::optional<nlohmann::json>& id,
                                   const std::variant<nlohmann::json, RpcError>& outcome);

// The reply to one parsed message, or none: a request without an "id" member (a
// notification, or any value that is not an object) gets no reply, though its method
// still runs, so a tools/call notification runs its tool and is audited. Never throws on
// its input; every problem becomes an error reply or a failed tool result.
std::optional<nlohmann::json> handle_mcp_request(ToolBackend& backend,
                                                 const nlohmann::json& request);

}  // namespace lorvane::mcp
