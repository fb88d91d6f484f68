#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "runtime/unique_fd.hpp"

// The small file-system layer under the vector table: descriptors, read-only mappings,
// durable writes and the writer's lock. Failures throw `TableError` with the path and
// the system's message; the table's operations turn them into their own messages.
namespace lorvane::storage::vectors {

struct TableError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A file that vanished between reading the manifest and opening it: a writer replaced
// the version being read, so the reader starts again from the new manifest.
struct VanishedFile : TableError {
    using TableError::TableError;
};

// A data file that a fresh write found already there: no write replaces a data file.
struct FileExists : TableError {
    using TableError::TableError;
};

[[noreturn]] void throw_errno(const std::filesystem::path& path, std::string_view what);
// A file of the table that cannot be what the manifest says; only a rebuild mends it.
[[noreturn]] void throw_damaged(const std::filesystem::path& path, std::string_view why);

// A read-only mapping of a whole file (empty files map to an empty span).
class MappedFile {
  public:
    MappedFile() = default;
    // Throws VanishedFile when the file does not exist.
    explicit MappedFile(const std::filesystem::path& path);
    ~MappedFile();
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    std::span<const std::byte> bytes() const { return {data_, size_}; }
    // Lets the pages wholly inside [offset, offset + length) go from this process's memory;
    // they are read again from the file when touched. A pass over a large file keeps its
    // resident set to what it reads at once.
    void release(std::size_t offset, std::size_t length) const;

  private:
    const std::byte* data_ = nullptr;
    std::size_t size_ = 0;
};

// Reads a whole file; throws VanishedFile when it does not exist.
std::string read_whole_file(const std::filesystem::path& path);

inline std::span<const std::byte> as_bytes(std::string_view text) {
    return std::as_bytes(std::span(text.data(), text.size()));
}

// A new file written piece by piece and flushed to disk by finish(). Throws FileExists
// when the file is already there.
class DurableFile {
  public:
    explicit DurableFile(const std::filesystem::path& path);
    void append(std::span<const std::byte> content);
    void finish();

  private:
    std::filesystem::path path_;
    runtime::UniqueFd fd_;
};

// Writes the parts, one after the other, to a new file and flushes it to disk; throws
// FileExists when the file is already there.
void write_durable(const std::filesystem::path& path,
                   std::initializer_list<std::span<const std::byte>> parts);
inline void write_durable(const std::filesystem::path& path, std::string_view content) {
    write_durable(path, {as_bytes(content)});
}

// Replaces `path` atomically: readers see the old content or the new one, never a part.
void replace_durable(const std::filesystem::path& path, std::string_view content);

void fsync_dir(const std::filesystem::path& dir);

// An exclusive flock on a lock file, held for the life of the guard. Unlike fcntl locks
// it also excludes other handles of the same process.
class WriterLock {
  public:
    explicit WriterLock(const std::filesystem::path& lock_file);

  private:
    runtime::UniqueFd fd_;
};

}  // namespace lorvane::storage::vectors
