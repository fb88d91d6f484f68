/*
 * Wraps the POSIX file calls of the vector table and turns their failures into typed exceptions
 * through throw_errno. Reading goes either through a read-only mapping, whose pages can be handed
 * back range by range, or through a full copy into a string. Writing creates a new file, appends
 * to it and flushes it; replacing a file adds a rename over the old name and a flush of the
 * folder. A lock on a separate file keeps writers apart.
 */
#include "storage/vectors/file_io.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <utility>

#include <fmt/format.h>

namespace lorvane::storage::vectors {

void throw_errno(const std::filesystem::path& path, std::string_view what) {
    // Saved first, because the formatting and allocation below may overwrite errno.
    int err = errno;
    std::string message = fmt::format("{} {}: {}", what, path.string(), std::strerror(err));
    if (err == ENOENT) {
        throw VanishedFile(message);
    }
    if (err == EEXIST) {
        throw FileExists(message);
    }
    throw TableError(message);
}

void throw_damaged(const std::filesystem::path& path, std::string_view why) {
    throw TableError(fmt::format("{} is damaged: {}; run reindex to rebuild the vector table",
                                 path.string(), why));
}

namespace {

// `mode` matters only when the flags include O_CREAT. O_CLOEXEC keeps the descriptor from leaking
// into programs this process executes.
runtime::UniqueFd open_or_throw(const std::filesystem::path& path, int flags, mode_t mode = 0) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) {
        throw_errno(path, "cannot open");
    }
    return runtime::UniqueFd(fd);
}

void write_all(int fd, const std::filesystem::path& path, std::span<const std::byte> content) {
    const std::string_view bytes(reinterpret_cast<const char*>(content.data()), content.size());
    if (runtime::write_all(fd, bytes) != 0) {
        throw_errno(path, "cannot write");
    }
}

}  // namespace

MappedFile::MappedFile(const std::filesystem::path& path) {
    runtime::UniqueFd fd = open_or_throw(path, O_RDONLY);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        throw_errno(path, "cannot stat");
    }
    size_ = static_cast<std::size_t>(st.st_size);
    // mmap rejects a length of zero, so an empty file is represented by a null pointer and size 0.
    if (size_ == 0) {
        return;
    }
    void* p = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd.get(), 0);
    if (p == MAP_FAILED) {
        size_ = 0;
        throw_errno(path, "cannot map");
    }
    // The mapping stays valid after the descriptor is closed on return.
    data_ = static_cast<const std::byte*>(p);
}

MappedFile::~MappedFile() {
    if (data_ != nullptr) {
        ::munmap(const_cast<std::byte*>(data_), size_);
    }
}

MappedFile::MappedFile(MappedFile&& other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    // Without this check, self-assignment would unmap the pages and then keep their address.
    if (this != &other) {
        if (data_ != nullptr) {
            ::munmap(const_cast<std::byte*>(data_), size_);
        }
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

// Gives back only pages lying wholly inside the range, as the edge pages may hold neighbouring
// data still in use. With 4096-byte pages, offset 5000 and length 10000 in a larger file, the
// start rounds up to 8192 and the end down from 15000 to 12288, so one page goes. Released pages
// are read from the file again on the next access.
void MappedFile::release(std::size_t offset, std::size_t length) const {
    static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    if (data_ == nullptr || offset >= size_) {
        return;
    }
    std::size_t end = std::min(size_, offset + length);
    auto first = reinterpret_cast<std::uintptr_t>(data_) + offset;
    auto last = reinterpret_cast<std::uintptr_t>(data_) + end;
    first = (first + page - 1) / page * page;
    // The last page of the file may be partial; it is released with the range's end.
    if (end < size_) {
        last = last / page * page;
    }
    if (first < last) {
        // Advice only: a mapping that keeps its pages is still correct.
        ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
    }
}

std::string read_whole_file(const std::filesystem::path& path) {
    runtime::UniqueFd fd = open_or_throw(path, O_RDONLY);
    std::string out;
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_errno(path, "cannot read");
        }
        if (n == 0) {
            return out;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

// O_EXCL refuses a path that already exists, which surfaces as FileExists instead of overwriting
// it.
DurableFile::DurableFile(const std::filesystem::path& path)
    : path_(path), fd_(open_or_throw(path, O_WRONLY | O_CREAT | O_EXCL, 0644)) {}

void DurableFile::append(std::span<const std::byte> content) {
    write_all(fd_.get(), path_, content);
}

// Appended data counts as durable only once this has returned; a new file's name also needs
// fsync_dir on its folder.
void DurableFile::finish() {
    if (::fsync(fd_.get()) != 0) {
        throw_errno(path_, "cannot flush");
    }
}

void write_durable(const std::filesystem::path& path,
                   std::initializer_list<std::span<const std::byte>> parts) {
    DurableFile file(path);
    for (auto part : parts) {
        file.append(part);
    }
    file.finish();
}

void fsync_dir(const std::filesystem::path& dir) {
    runtime::UniqueFd fd = open_or_throw(dir, O_RDONLY | O_DIRECTORY);
    if (::fsync(fd.get()) != 0) {
        throw_errno(dir, "cannot flush");
    }
}

void replace_durable(const std::filesystem::path& path, std::string_view content) {
    std::random_device random;
    auto temp = path;
    temp += fmt::format(".tmp-{}-{:08x}", ::getpid(), random());
    try {
        // The content is flushed before the rename, so a crash cannot leave `path` naming a
        // half-written file. The temporary name sits in the same folder because rename cannot
        // cross file systems.
        write_durable(temp, content);
        if (::rename(temp.c_str(), path.c_str()) != 0) {
            throw_errno(path, "cannot replace");
        }
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
    // The rename has already happened, so an error here leaves the new content in place.
    fsync_dir(path.parent_path());
}

WriterLock::WriterLock(const std::filesystem::path& lock_file)
    : fd_(open_or_throw(lock_file, O_RDWR | O_CREAT, 0644)) {
    // Blocks until the lock is free, and retries when a signal interrupts the wait. flock ties the
    // lock to this open file description, so two locks within one process exclude each other too.
    while (::flock(fd_.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            throw_errno(lock_file, "cannot lock");
        }
    }
}

}  // namespace lorvane::storage::vectors
