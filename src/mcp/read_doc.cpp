/*
 * Serves one window of a note: the path is resolved inside the vault, the file is read, and the
 * requested range is clamped to its length in characters. A failed path check or read ends the
 * call early with its message. The readable report and the structured object are built from the
 * same start, end and total.
 */
#include "mcp/read_doc.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "domain/utf8.hpp"
#include "mcp/vault_path.hpp"

namespace lorvane::mcp {

ToolOutcome tool_read_doc(const std::filesystem::path& vault, const ReadDocArgs& args) {
    const VaultPathCheck check = resolve_vault_path(vault, args.path);
    if (!check.path) {
        return ToolOutcome::failure(check.message);
    }
    const VaultFileRead read = read_vault_file(*check.path);
    if (!read.file) {
        return ToolOutcome::failure(fmt::format("read failed: {}", read.error));
    }
    const std::string& text = read.file->text;
    const std::uint64_t total = domain::utf8::length(text);
    // An offset past the end becomes the total, which gives an empty window and no next offset
    // instead of a failure.
    const std::uint64_t start = std::min(args.offset, total);
    // limit is at most 40,000, so the sum cannot wrap.
    const std::uint64_t reach = start + args.limit;
    const std::uint64_t end = std::min(reach, total);
    // With 100 characters, offset 90 and limit 5 give reach 95 and a next offset of 95; limit 20
    // gives reach 110, end 100 and no continuation.
    const bool truncated = reach < total;
    const std::string_view window = domain::utf8::slice(text, start, end);

    std::string report = fmt::format("file: {}\nchars: {}-{} / {}", args.path, start, end, total);
    if (truncated) {
        report += fmt::format("(truncated; pass offset={} to continue)", end);
    }
    report += "\n\n";
    report += window;

    nlohmann::json structured = {
        {"path", args.path},
        {"mtime_ms", read.file->mtime_ms ? nlohmann::json(*read.file->mtime_ms) : nullptr},
        {"total_chars", total},
        {"offset", start},
        {"returned_chars", end - start},
        {"next_offset", truncated ? nlohmann::json(end) : nullptr},
        {"truncated", truncated},
        {"text", window},
    };
    return ToolOutcome::success(std::move(report), std::move(structured));
}

}  // namespace lorvane::mcp
