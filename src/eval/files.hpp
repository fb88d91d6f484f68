#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

// The evaluation commands' files. Their one rule: an output never replaces its own input,
// and a target is never left half-written.
namespace lorvane::eval {

// The most a labels, worksheet or audit file may hold.
inline constexpr std::size_t kMaxTextFileBytes = std::size_t{64} << 20;

// The whole file as UTF-8 text; an unreadable file, one past kMaxTextFileBytes or one that
// is not UTF-8 is an Io error with the path.
std::string read_text_file(const std::filesystem::path& path);

// True when both paths name one existing file (same device and inode), so a symlink or a
// hard link to the input counts as the input.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// Throws the refusal "拒绝覆盖输入文件：{out}（--out 请换一个文件名）" when `out` is `input`.
void refuse_overwriting_input(const std::filesystem::path& input, const std::filesystem::path& out);

// Writes `content` to a new temporary file beside `target` and renames it over the
// target, so readers see the old file or the whole new one. On failure the temporary is
// removed, the old target stays, and an Io error with the target's path is thrown. The
// target's folder is not created. An existing target that is not a regular file (a FIFO,
// a device, what /dev/stdout names) is written through in place: there is nothing to
// replace.
void write_file_atomically(const std::filesystem::path& target, std::string_view content);

}  // namespace lorvane::eval
