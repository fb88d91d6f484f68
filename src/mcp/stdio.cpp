/*
 * Runs the server over a pair of descriptors: raw bytes are gathered into lines, each line is
 * checked, stripped and parsed, and the answer is written back before the next line is taken. A
 * line that is not JSON gets an error reply and the loop goes on, while bad UTF-8 or a failed read
 * or write ends it with an exception.
 */
#include "mcp/stdio.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "domain/error.hpp"
#include "domain/utf8.hpp"
#include "mcp/handler.hpp"
#include "mcp/json_message.hpp"
#include "runtime/unique_fd.hpp"

namespace lorvane::mcp {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Blocking line reads on a descriptor; the last line may lack its line break.
class LineReader {
  public:
    explicit LineReader(int fd) : fd_(fd) {}

    // The next line without its "\n", or none at end of input.
    std::optional<std::string> next() {
        // Each pass looks for a line break in what is buffered and reads more only when there is
        // none, so several lines that arrive in one read are handed out without touching the
        // descriptor.
        for (;;) {
            if (const std::size_t newline = buffer_.find('\n', scanned_);
                newline != std::string::npos) {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                scanned_ = 0;
                return line;
            }
            // What has been searched is not searched again. After "abc", scanned_ is 3; when
            // "d\ne" arrives the search starts there, returns "abcd" and leaves "e" buffered.
            scanned_ = buffer_.size();
            if (at_end_) {
                if (buffer_.empty()) {
                    return std::nullopt;
                }
                std::string line = std::move(buffer_);
                // A moved-from string has no specified content; the clear makes the next call see
                // an empty buffer and report the end.
                buffer_.clear();
                scanned_ = 0;
                return line;
            }
            char chunk[8192];
            const ssize_t got = ::read(fd_, chunk, sizeof chunk);
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                throw domain::AppError::io_errno("stdin").context("could not read stdin");
            }
            if (got == 0) {
                at_end_ = true;
            }
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }

  private:
    int fd_;
    std::string buffer_;
    std::size_t scanned_ = 0;
    bool at_end_ = false;
};

void write_line(int fd, const std::string& line) {
    if (runtime::write_all(fd, line) != 0) {
        throw domain::AppError::io_errno("stdout");
    }
}

}  // namespace

void serve_mcp_stdio(ToolBackend& backend, int in_fd, int out_fd) {
    // A reader that goes away must end the server with the write's error, not kill it.
    ::signal(SIGPIPE, SIG_IGN);
    LineReader reader(in_fd);
    while (std::optional<std::string> line = reader.next()) {
        // Checked on the whole line before anything is cut off or parsed, since the steps below
        // work on UTF-8 text.
        if (!domain::utf8::is_valid(*line)) {
            throw domain::AppError::io("stdin", "stream did not contain valid UTF-8")
                .context("could not read stdin");
        }
        std::string_view text = *line;
        if (text.ends_with('\r')) {
            text.remove_suffix(1);
        }
        // The marks go before the trim, so white space behind them is trimmed too.
        while (text.starts_with(kByteOrderMark)) {
            text.remove_prefix(kByteOrderMark.size());
        }
        text = domain::utf8::trim(text);
        if (text.empty()) {
            continue;
        }
        std::optional<nlohmann::json> reply;
        if (ParsedMessage parsed = parse_message(text); parsed.value) {
            reply = handle_mcp_request(backend, *parsed.value);
        } else {
            reply = build_jsonrpc_reply(
                std::nullopt, RpcError{kParseError, "JSON parse failed: " + parsed.error});
        }
        // No reply means no output at all, not even an empty line. The line break is the only
        // thing that separates messages, so the JSON must stay in its one-line form.
        if (reply) {
            write_line(out_fd, to_compact_json(*reply) + "\n");
        }
    }
}

}  // namespace lorvane::mcp
