#pragma once

#include <cstddef>

#include "api/state.hpp"
#include "runtime/http_server.hpp"

namespace lorvane::api {

// The largest request body read, chunked or not; longer ones are answered 413.
inline constexpr std::size_t kMaxBodyBytes = 4 * 1024 * 1024;

// The thirteen routes, each bound to its own copy of `state`. Before any body is read a
// request naming a non-loopback Host or sent from a non-loopback Origin is answered 403; a
// path outside the table gets 404 with an empty body, a known path with another method
// 405. An exception escaping a handler becomes a 500 error record. Bodies are capped at
// kMaxBodyBytes.
runtime::HttpService api_http_service(const ApiState& state);

}  // namespace lorvane::api
