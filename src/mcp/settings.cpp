/*
 * Builds the MCP settings in layers: defaults, then mcp.json, then environment variables, then
 * validation. Each layer works on the same settings object, and validation comes last because a
 * variable can bring in a bad value just as the file can. Bad values do not stop the start: they
 * are replaced, dropped or switched off, in several cases with a warning in the log. The helpers
 * parse lists, folders and addresses by strict rules and return nothing, or a reason, when a value
 * does not fit.
 */
#include "mcp/settings.hpp"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "config_store/env.hpp"
#include "domain/utf8.hpp"
#include "ingestion/vault/note_file.hpp"
#include "log/logger.hpp"
#include "mcp/settings_file.hpp"
#include "mcp/write_path.hpp"

namespace lorvane::mcp {

namespace fs = std::filesystem;

namespace {

// Kept as text because it is appended to an address before that is parsed.
constexpr std::string_view kDefaultPort = "3939";

std::shared_ptr<spdlog::logger> settings_log() {
    return log::logger("lorvane::mcp::settings");
}

// Only a regular file is read: a folder or a FIFO in its place counts as no file, never
// as a failed or stalled start.
std::optional<std::string> read_text_file(const fs::path& path) {
    ingestion::FileBytes read = ingestion::read_note_bytes(path);
    if (!read.error.empty()) {
        return std::nullopt;
    }
    return std::move(read.bytes);
}

std::string_view skip_byte_order_marks(std::string_view text) {
    // Loops because a file may carry more than one mark.
    while (text.starts_with("\xEF\xBB\xBF")) {
        text.remove_prefix(3);
    }
    return text;
}

// The flag rule of the overrides: only these four words mean true.
bool override_flag(std::string_view value) {
    const std::string_view v = domain::utf8::trim(value);
    // Any other word, such as "True" or "on", means false.
    return v == "true" || v == "TRUE" || v == "yes" || v == "1";
}

// An unset variable keeps the value from the file; a set one replaces it, even with a word that is
// not known, which turns the flag off.
void apply_flag(const char* key, bool& field) {
    if (const auto value = config_store::env::raw(key)) {
        field = override_flag(*value);
    }
}

// A value that is not a number leaves the field as it was.
void apply_number(const char* key, std::uint64_t& field) {
    if (const auto value = config_store::env::raw(key)) {
        const auto parsed = config_store::env::parse_unsigned(
            domain::utf8::trim(*value), std::numeric_limits<std::uint64_t>::max());
        if (parsed.value) {
            field = *parsed.value;
        }
    }
}

void apply_overrides(McpSettings& s) {
    apply_flag("LORVANE_MCP_ALLOW_WRITE", s.allow_write);
    if (const auto value = config_store::env::raw("LORVANE_MCP_WRITE_DIR")) {
        // A blank value keeps the folder already set.
        if (const std::string_view dir = domain::utf8::trim(*value); !dir.empty()) {
            s.write_dir = std::string(dir);
        }
    }
    apply_flag("LORVANE_MCP_INGEST_AFTER_WRITE", s.ingest_after_write);
    if (const auto value = config_store::env::raw("LORVANE_MCP_WRITE_ALLOW")) {
        // The variable replaces the whole list from the file and does not add to it. Two of the
        // separators are three bytes long, which is why the splitter takes strings and not single
        // characters.
        s.write_allow_paths = split_list_value(*value, {",", ";", "\xEF\xBC\x8C", "\xEF\xBC\x9B"});
    }
    apply_number("LORVANE_MCP_ASK_TIMEOUT_SECS", s.ask_timeout_secs);
    apply_number("LORVANE_MCP_DAILY_TOKENS", s.daily_token_budget);
    apply_number("LORVANE_MCP_WEEKLY_TOKENS", s.weekly_token_budget);
    apply_flag("LORVANE_MCP_READ_ONLY", s.read_only);
    apply_flag("LORVANE_MCP_ALLOW_MAINTENANCE", s.allow_maintenance);
    if (const auto value = config_store::env::raw("LORVANE_MCP_HTTP")) {
        // A blank value is taken as well, which turns off an address set in the file.
        s.http = std::string(domain::utf8::trim(*value));
    }
}

// "notes//" becomes "notes", and a text of separators alone becomes empty.
std::string_view strip_trailing_separators(std::string_view text) {
    while (!text.empty() && (text.back() == '/' || text.back() == '\\')) {
        text.remove_suffix(1);
    }
    return text;
}

// In "a//b" the second search starts at 2 and finds a separator at 2, so the segment is empty. A
// leading separator counts too, but a single trailing one does not: after "a/" the search starts
// at the end and finds nothing.
bool has_empty_segment(std::string_view path) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = path.find_first_of("/\\", start);
        if (end == start) {
            return true;
        }
        if (end == path.npos) {
            return false;
        }
        start = end + 1;
    }
}

// The write folder, cleaned, or the reason it is refused.
WritePathCheck check_write_dir(std::string_view value) {
    // Trailing separators go first, so "notes/" is accepted as "notes".
    WritePathCheck check =
        check_relative_write_path(strip_trailing_separators(domain::utf8::trim(value)));
    if (check.path && has_empty_segment(*check.path)) {
        return {std::nullopt, "the write path must not contain an empty segment (e.g. a//b)"};
    }
    return check;
}

std::vector<std::string> clean_allow_paths(const std::vector<std::string>& entries) {
    std::vector<std::string> kept;
    for (const std::string& entry : entries) {
        const std::string_view cleaned = strip_trailing_separators(domain::utf8::trim(entry));
        // Blank entries are dropped without a warning; only entries that were refused are logged.
        if (cleaned.empty()) {
            continue;
        }
        WritePathCheck check = check_relative_write_path(cleaned);
        if (!check.path) {
            settings_log()->warn("mcp.json write_allow_paths entry {} is invalid ({}); ignored",
                                 entry, check.message);
            continue;
        }
        // Linux paths are case-sensitive, so only the same bytes name the same folder.
        if (std::find(kept.begin(), kept.end(), *check.path) == kept.end()) {
            kept.push_back(std::move(*check.path));
        }
    }
    return kept;
}

// Digits only, fitting `max`; leading zeros allowed when `zero_prefix`.
template <class T>
std::optional<T> parse_decimal(std::string_view text, T max, bool zero_prefix) {
    // A single "0" passes in either mode; "01" only with zero_prefix.
    if (text.empty() || (!zero_prefix && text.size() > 1 && text[0] == '0')) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checking after each digit keeps the value small, so with the 8-bit and 16-bit limits
        // used here it cannot wrap however long the text is. "65536" fails on its last digit
        // against 65535.
        if (value > max) {
            return std::nullopt;
        }
    }
    return static_cast<T>(value);
}

// Four decimal octets, no leading zeros.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text) {
    std::array<std::uint8_t, 4> octets{};
    for (std::size_t i = 0; i < 4; ++i) {
        // The fourth round takes all that is left, so "1.2.3.4.5" fails there on "4.5", which is
        // not a number. Short forms such as "127.1" fail earlier for want of a dot.
        const std::size_t dot = i < 3 ? text.find('.') : text.npos;
        if (i < 3 && dot == text.npos) {
            return std::nullopt;
        }
        const auto octet =
            parse_decimal<std::uint8_t>(text.substr(0, dot), 255, /*zero_prefix=*/false);
        if (!octet) {
            return std::nullopt;
        }
        octets[i] = *octet;
        text = dot == text.npos ? std::string_view() : text.substr(dot + 1);
    }
    return octets;
}

}  // namespace

// Cuts at whichever separator matches first at each position, trims the pieces and drops blank
// ones: "a, b;;c" with "," and ";" gives a, b and c. Order and duplicates are kept.
std::vector<std::string> split_list_value(std::string_view text,
                                          const std::vector<std::string_view>& separators) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    std::size_t at = 0;
    const auto take = [&](std::size_t end) {
        const std::string_view piece = domain::utf8::trim(text.substr(start, end - start));
        if (!piece.empty()) {
            pieces.emplace_back(piece);
        }
    };
    while (at < text.size()) {
        bool split = false;
        for (std::string_view separator : separators) {
            if (!separator.empty() && text.substr(at).starts_with(separator)) {
                take(at);
                at += separator.size();
                start = at;
                split = true;
                break;
            }
        }
        if (!split) {
            // Moves on by a whole character, so a separator is looked for only where a character
            // starts.
            domain::utf8::decode(text, at);
        }
    }
    // The last piece has no separator after it and must be taken separately.
    take(text.size());
    return pieces;
}

std::optional<std::string> is_loopback_addr(std::string_view text) {
    std::string address(domain::utf8::trim(text));
    if (address.empty()) {
        return std::nullopt;
    }
    for (std::size_t at = 0; (at = address.find("localhost", at)) != std::string::npos;) {
        // The name is resolved by text and not by a lookup, so the system's host table has no say
        // in it.
        address.replace(at, 9, "127.0.0.1");
        at += 9;
    }
    // The default port is added only when there is no colon at all. An IPv6 address therefore
    // needs brackets and its own port: "[::1]" alone is split at its last colon, leaves "1]" as
    // the port and is refused.
    if (address.find(':') == std::string::npos) {
        address += ':';
        address += kDefaultPort;
    }
    const std::string_view a = address;
    const std::size_t colon = a.rfind(':');
    // Leading zeros are accepted here and vanish in the result: ":080" becomes ":80".
    const auto port = parse_decimal<std::uint16_t>(a.substr(colon + 1), 65535, true);
    if (!port) {
        return std::nullopt;
    }
    const std::string_view host = a.substr(0, colon);
    if (host.starts_with('[') && host.ends_with(']') && host.size() > 2) {
        // inet_pton needs a terminated string, hence the copy.
        const std::string inner(host.substr(1, host.size() - 2));
        in6_addr ip{};
        // Only ::1 passes, in any spelling, and all spellings come out as [::1]. An IPv4 loopback
        // address mapped into IPv6 is refused.
        if (inet_pton(AF_INET6, inner.c_str(), &ip) != 1 || !IN6_IS_ADDR_LOOPBACK(&ip)) {
            return std::nullopt;
        }
        return fmt::format("[::1]:{}", *port);
    }
    const auto ip = parse_ipv4(host);
    if (!ip || (*ip)[0] != 127) {
        return std::nullopt;
    }
    return fmt::format("{}.{}.{}.{}:{}", (*ip)[0], (*ip)[1], (*ip)[2], (*ip)[3], *port);
}

// The vault's drop folder and its archive, or a folder inside either: the watcher files
// whatever lands there, so notes written there would be moved back and forth.
bool in_inbox_folders(std::string_view path) {
    std::size_t start = 0;
    std::string_view first;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find_first_of("/\\", start), path.size());
        first = path.substr(start, end - start);
        // Leading "." segments are skipped, so "./.inbox/x" is recognised by ".inbox". Only the
        // first real segment decides: "notes/.inbox" is not a match.
        if (first != ".") {
            break;
        }
        start = end + 1;
    }
    return first == ".inbox" || first == ".inbox-archive";
}

void validate_mcp_settings(McpSettings& s) {
    WritePathCheck dir = check_write_dir(s.write_dir);
    const bool inbox = dir.path && in_inbox_folders(*dir.path);
    if (!dir.path || inbox) {
        if (inbox) {
            settings_log()->warn(
                "mcp.json write_dir is invalid ({}): .inbox and .inbox-archive are the vault's "
                "drop folder and its archive, which the watcher files away; falling back to {}; "
                "write tools disabled",
                s.write_dir, kDefaultWriteDir);
        } else {
            settings_log()->warn(
                "mcp.json write_dir is invalid ({}): falling back to {}; write tools "
                "disabled",
                s.write_dir, kDefaultWriteDir);
        }
        s.write_dir = std::string(kDefaultWriteDir);
        // Writing is switched off together with the fallback, so notes do not land in a folder the
        // user did not choose.
        s.allow_write = false;
        return;
    }
    s.write_dir = std::string(domain::utf8::trim(*dir.path));
    // Zero stands for the default limit, not for unlimited or for no writing.
    if (s.max_write_bytes == 0) {
        s.max_write_bytes = kDefaultMaxWriteBytes;
    }
    s.write_allow_paths = clean_allow_paths(s.write_allow_paths);
    // A blank address is the normal way to leave HTTP off, so it gives no warning.
    if (domain::utf8::trim(s.http).empty()) {
        return;
    }
    if (auto canonical = is_loopback_addr(s.http)) {
        // The canonical form replaces what was typed, so later readers see a numeric address with
        // a port.
        s.http = std::move(*canonical);
        return;
    }
    settings_log()->warn(
        "mcp.json http address is invalid ({}): only loopback addresses are accepted; HTTP "
        "disabled",
        s.http);
    s.http.clear();
}

McpSettings load_mcp_settings(const fs::path& config_dir) {
    McpSettings settings;
    const fs::path file = config_dir / "mcp.json";
    // A file that is missing, not UTF-8 or not accepted by the reader leaves the defaults in
    // place, and the overrides below still apply.
    if (const auto text = read_text_file(file); text && domain::utf8::is_valid(*text)) {
        if (auto read = read_mcp_settings(skip_byte_order_marks(*text))) {
            settings = std::move(*read);
        }
    }
    // Set after the file is read, because the assignment above replaces the whole object.
    settings.file = file;
    apply_overrides(settings);
    validate_mcp_settings(settings);
    return settings;
}

}  // namespace lorvane::mcp
