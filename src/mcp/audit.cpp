/*
 * Writes one JSON line per tool call to an append-only log. The record is stamped with local time,
 * serialised and sent in one write, and each failure ends quietly so that the tool call is
 * unaffected.
 */
#include "mcp/audit.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <system_error>

#include "mcp/json_message.hpp"

namespace lorvane::mcp {

namespace {

std::string local_time_now() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (::localtime_r(&now, &local) == nullptr) {
        // An empty time still lets the record be written, with "at" as "".
        return {};
    }
    char text[32];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(text, n);
}

}  // namespace

nlohmann::json audit_record_json(std::string_view local_time, const ToolAuditRecord& record) {
    return {{"at", local_time},
            {"tool", record.tool},
            {"ok", record.ok},
            {"elapsed_ms", record.elapsed_ms},
            {"detail", record.detail}};
}

void append_audit_line(const std::optional<std::filesystem::path>& path,
                       const ToolAuditRecord& record) {
    if (!path) {
        return;
    }
    try {
        std::error_code ec;
        // The error code overload does not throw on a file system error; a folder that is still
        // missing makes open fail below.
        std::filesystem::create_directories(path->parent_path(), ec);
        const std::string line =
            to_compact_json(audit_record_json(local_time_now(), record)) + "\n";
        const int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            return;
        }
        ssize_t written;
        do {
            // Only a write interrupted by a signal before any byte went out is repeated, so no
            // line is doubled.
            written = ::write(fd, line.data(), line.size());
        } while (written < 0 && errno == EINTR);
        ::close(fd);
    } catch (const std::exception&) {
        // Out of memory building the line: the line is left out, the call goes on.
    }
}

}  // namespace lorvane::mcp
