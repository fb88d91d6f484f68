#pragma once

#include <string>

#include "api/errors.hpp"
#include "api/records.hpp"
#include "api/state.hpp"
#include "runtime/http_message.hpp"

namespace lorvane::api {

inline constexpr std::int64_t kSessionListLimit = 200;
inline constexpr std::int64_t kSessionMessageLimit = 500;

// The chat-session routes. Each checks the login token first; store failures answer 500
// through `api_error_from_app` (they throw domain::AppError Storage, which the router maps).
ApiReply handle_list_sessions(const ApiState& state, const runtime::HttpHeaders& headers);
ApiReply handle_create_session(const ApiState& state, const runtime::HttpHeaders& headers,
                               const CreateSessionRequest& request);
ApiReply handle_get_session(const ApiState& state, const runtime::HttpHeaders& headers,
                            const std::string& id);
ApiReply handle_delete_session(const ApiState& state, const runtime::HttpHeaders& headers,
                               const std::string& id);

}  // namespace lorvane::api
