/*
 * Decides whether a request's Origin and Host headers name this machine, and turns a "host:port"
 * text into numeric addresses to listen on. Both header checks lower-case the value first,
 * refusing anything outside visible ASCII, then share one matcher that compares text and resolves
 * nothing. Address lookup is separate from them and reports its failures as an AppError carrying
 * the original text.
 */
#include "runtime/loopback_http.hpp"

#include <memory>
#include <optional>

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
        // A prefix match alone would accept "localhost.test"; its rest starts with "." and is
        // refused here. "localhost:" is refused too, while "localhost:8080" goes on to the digit
        // test.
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
        // Bytes from 0x80 up fail whether char is signed (negative, so below 0x21) or unsigned
        // (above 0x7e).
        if (c < 0x21 || c > 0x7e) {
            return std::nullopt;
        }
        out += ascii_lower(c);
    }
    return out;
}

}  // namespace

bool origin_allowed(const HttpHeaders& headers) {
    const std::string* value = find_header(headers, "Origin");
    if (value == nullptr) {
        return true;
    }
    std::optional<std::string> origin = visible_ascii_lower(*value);
    if (!origin) {
        return false;
    }
    constexpr std::string_view scheme = "http://";
    return origin->starts_with(scheme) &&
           loopback_authority(std::string_view(*origin).substr(scheme.size()));
}

bool host_allowed(const HttpHeaders& headers) {
    const std::string* value = find_header(headers, "Host");
    if (value == nullptr) {
        return true;
    }
    std::optional<std::string> host = visible_ascii_lower(*value);
    return host && loopback_authority(*host);
}

void reuse_address_only(int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

ListenAddress resolve_listen_address(std::string_view address) {
    const std::string text(address);
    // Searching from the end keeps IPv6 colons in the host: "[::1]:80" splits into "[::1]" and
    // "80".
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
    // Five digits at most reach stoi, so it cannot overflow. Other text leaves -1, and "70000"
    // parses but fails the range test below.
    if (!port_text.empty() && port_text.size() <= 5 &&
        port_text.find_first_not_of("0123456789") == std::string::npos) {
        port = std::stoi(port_text);
    }
    if (port < 0 || port > 65535) {
        throw domain::AppError::io(text, "invalid port value");
    }

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // With no socket type set, the resolver may list the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
        throw domain::AppError::io(
            text, std::string("failed to look up address information: ") + ::gai_strerror(rc));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);

    ListenAddress out;
    out.port = port;
    for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
        char numeric[NI_MAXHOST];
        // Formats without a reverse name lookup. An address that fails here is skipped, and only
        // an empty result is an error.
        if (::getnameinfo(entry->ai_addr, entry->ai_addrlen, numeric, sizeof(numeric), nullptr, 0,
                          NI_NUMERICHOST) == 0) {
            out.hosts.emplace_back(numeric);
        }
    }
    if (out.hosts.empty()) {
        throw domain::AppError::io(text, "could not resolve to any address");
    }
    return out;
}

}  // namespace lorvane::runtime
