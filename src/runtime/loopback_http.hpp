#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runtime/http_message.hpp"

namespace lorvane::runtime {

// The pieces every loopback HTTP server of the program shares. They exist because a
// loopback port is reachable from any web page the user opens: the Host and Origin tests
// keep pages of other sites (DNS rebinding, cross-site requests) out, and the listener
// must not let a second process bind the same port.

// True without an Origin header (clients that are not browsers send none), else only for
// "http://" + 127.0.0.1, localhost or [::1], an optional ":" and decimal port, nothing
// more; compared without ASCII case.
bool origin_allowed(const HttpHeaders& headers);

// True without a Host header, else only for 127.0.0.1, localhost or [::1] with an
// optional ":" and decimal port, without ASCII case.
bool host_allowed(const HttpHeaders& headers);

// The listening socket's only option: SO_REUSEADDR. (SO_REUSEPORT would let another
// process bind the same port and take connections.)
void reuse_address_only(int sock);

// Where a "host:port" text listens: its numeric addresses in the resolver's order and the
// port (0 asks for any free one).
struct ListenAddress {
    std::vector<std::string> hosts;
    int port = 0;
};

// Splits the text at its last ":" (a host in brackets loses them) and resolves the host.
// Throws domain::AppError Io naming the address text for a missing or bad port and when
// the host does not resolve.
ListenAddress resolve_listen_address(std::string_view address);

}  // namespace lorvane::runtime
