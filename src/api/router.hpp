#pragma once

#include <cstddef>

#include <httplib.h>

#include "api/state.hpp"

namespace lorvane::api {

// The largest request body read, chunked or not; longer ones are answered 413.
inline constexpr std::size_t kMaxBodyBytes = 4 * 1024 * 1024;

// Mounts the thirteen routes on `server`, each bound to its own copy of `state`. Before
// routing (and before any body is read) a request naming a non-loopback Host or sent from
// a non-loopback Origin is answered 403; a path outside the table gets 404 with an empty
// body, a known path with another method 405. An exception escaping a handler becomes a
// 500 error record. Also applies the shared listener rules (socket option, body cap).
void build_api_router(httplib::Server& server, const ApiState& state);

}  // namespace lorvane::api
