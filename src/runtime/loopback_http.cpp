#include "runtime/loopback_http.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include <netdb.h>
#include <sys/socket.h>

#include "domain/error.hpp"

namespace lorvane::runtime {

namespace {

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// A loopback host, then nothing or ":" and one or more digits.
bool loopback_authority(std::string_view text) {
    for (std::string_view host : {"127.0.0.1", "localhost", "[::1]"}) {
        if (text.substr(0, host.size()) != host) {
            continue;
        }
        std::string_view rest = text.substr(host.size());
        if (rest.empty()) {
            return true;
        }
        if (rest.front() != ':' || rest.size() == 1) {
            return false;
        }
        for (char c : rest.substr(1)) {
            if (c < '0' || c > '9') {
                return false;
            }
        }
        return true;
    }
    return false;
}

// Lower-cased, or none when empty or holding anything but visible ASCII.
std::optional<std::string> visible_ascii_lower(const std::string& value) {
    if (value.empty()) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        if (c < 0x21 || c > 0x7e) {
            return std::nullopt;
        }
        out += ascii_lower(c);
    }
    return out;
}

}  // namespace

bool origin_allowed(const httplib::Headers& headers) {
    auto it = headers.find("Origin");
    if (it == headers.end()) {
        return true;
    }
    std::optional<std::string> origin = visible_ascii_lower(it->second);
    if (!origin) {
        return false;
    }
    constexpr std::string_view scheme = "http://";
    return origin->starts_with(scheme) &&
           loopback_authority(std::string_view(*origin).substr(scheme.size()));
}

bool host_allowed(const httplib::Headers& headers) {
    auto it = headers.find("Host");
    if (it == headers.end()) {
        return true;
    }
    std::optional<std::string> host = visible_ascii_lower(it->second);
    return host && loopback_authority(*host);
}

void reuse_address_only(int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

void prepare_server(httplib::Server& server, std::size_t body_cap) {
    server.set_socket_options(reuse_address_only);
    // Replies go out as head and body; without this the body waits for the client's
    // delayed acknowledgement.
    server.set_tcp_nodelay(true);
    server.set_payload_max_length(body_cap);
}

BodyRead read_body(const httplib::ContentReader& reader, std::size_t body_cap, std::string& body) {
    // Past the cap a little more is read and thrown away: closing a socket with input still
    // unread resets the connection, and the reset can destroy the 413 before the client
    // reads it. A body that runs on beyond this is cut off all the same.
    constexpr std::size_t kDrainAfterCap = 64 * 1024;
    bool too_large = false;
    std::size_t drained = 0;
    const bool read = reader([&](const char* data, std::size_t length) {
        if (!too_large && length > body_cap - body.size()) {
            too_large = true;
            body.clear();
        }
        if (too_large) {
            drained += length;
            return drained <= kDrainAfterCap;
        }
        body.append(data, length);
        return true;
    });
    if (too_large) {
        return BodyRead::TooLarge;
    }
    return read ? BodyRead::Ok : BodyRead::Failed;
}

int bind_address(httplib::Server& server, std::string_view address) {
    const std::string text(address);
    const std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) {
        throw domain::AppError::io(text, "invalid socket address");
    }
    std::string host(address.substr(0, colon));
    const std::string port_text(address.substr(colon + 1));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    int port = -1;
    if (!port_text.empty() && port_text.size() <= 5 &&
        port_text.find_first_not_of("0123456789") == std::string::npos) {
        port = std::stoi(port_text);
    }
    if (port < 0 || port > 65535) {
        throw domain::AppError::io(text, "invalid port value");
    }

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
        throw domain::AppError::io(
            text, std::string("failed to look up address information: ") + ::gai_strerror(rc));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);

    std::optional<std::error_code> last_error;
    for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
        char numeric[NI_MAXHOST];
        if (::getnameinfo(entry->ai_addr, entry->ai_addrlen, numeric, sizeof(numeric), nullptr, 0,
                          NI_NUMERICHOST) != 0) {
            continue;
        }
        // The framework reports only success; the failed bind's errno survives its close.
        errno = 0;
        if (port == 0) {
            if (int bound = server.bind_to_any_port(numeric); bound > 0) {
                return bound;
            }
        } else if (server.bind_to_port(numeric, port)) {
            return port;
        }
        last_error = std::error_code(errno != 0 ? errno : EADDRNOTAVAIL, std::generic_category());
    }
    if (!last_error) {
        throw domain::AppError::io(text, "could not resolve to any address");
    }
    throw domain::AppError::io(text, *last_error);
}

}  // namespace lorvane::runtime
