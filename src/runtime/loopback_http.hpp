#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <httplib.h>

namespace lorvane::runtime {

// The pieces every loopback HTTP server of the program shares. They exist because a
// loopback port is reachable from any web page the user opens: the Host and Origin tests
// keep pages of other sites (DNS rebinding, cross-site requests) out, and the listener
// must not let a second process bind the same port.

// True without an Origin header (clients that are not browsers send none), else only for
// "http://" + 127.0.0.1, localhost or [::1], an optional ":" and decimal port, nothing
// more; compared without ASCII case.
bool origin_allowed(const httplib::Headers& headers);

// True without a Host header, else only for 127.0.0.1, localhost or [::1] with an
// optional ":" and decimal port, without ASCII case.
bool host_allowed(const httplib::Headers& headers);

// The listening socket's only option: SO_REUSEADDR. (The framework's default adds
// SO_REUSEPORT, which lets another process bind the same port and take connections.)
void reuse_address_only(int sock);

// Applies the socket option above, turns Nagle's delay off and caps Content-Length bodies at
// `body_cap` bytes (the framework answers 413 to longer ones).
void prepare_server(httplib::Server& server, std::size_t body_cap);

// How reading a request body ended.
enum class BodyRead { Ok, TooLarge, Failed };

// Reads a whole request body into `body` through `reader`, which the framework hands over
// for chunked bodies as well as Content-Length ones (its own cap sees only the latter).
// TooLarge once the body passes `body_cap` bytes; up to 64 KiB beyond it are read and
// dropped so that the refusal reaches the client, the rest is left unread, so the reply
// should close the connection.
BodyRead read_body(const httplib::ContentReader& reader, std::size_t body_cap, std::string& body);

// Binds `server` to "host:port" text: the text is split at its last ":" (a host in
// brackets loses them), resolved to socket addresses, and each is tried in the order
// given until one binds. Throws domain::AppError Io naming the address text with the last
// operating-system error when none binds, or with "could not resolve to any address".
// Returns the port bound.
int bind_address(httplib::Server& server, std::string_view address);

}  // namespace lorvane::runtime
