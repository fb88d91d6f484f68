#include "eval/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

#include <fmt/format.h>

#include "domain/error.hpp"
#include "domain/utf8.hpp"
#include "runtime/unique_fd.hpp"

namespace lorvane::eval {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int error) {
    return std::strerror(error);
}

// Removes the temporary unless it was renamed into place.
class TempFile {
  public:
    explicit TempFile(fs::path path) : path_(std::move(path)) {}
    ~TempFile() {
        if (!path_.empty()) {
            ::unlink(path_.c_str());
        }
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    void keep() { path_.clear(); }

  private:
    fs::path path_;
};

std::string random_suffix() {
    static thread_local std::mt19937_64 engine{std::random_device{}()};
    return fmt::format("{:016x}", engine());
}

// Where a write through `target` lands: the file a symlink points at, as truncating it
// would.
fs::path write_destination(const fs::path& target) {
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(target, ec))) {
        const fs::path resolved = fs::weakly_canonical(target, ec);
        if (!ec) {
            return resolved;
        }
    }
    return target;
}

void write_all(int fd, std::string_view content, const fs::path& target) {
    if (runtime::write_all(fd, content) != 0) {
        throw domain::AppError::io_errno(target);
    }
}

// Writes `content` into an existing file that is not a regular one (a FIFO, a terminal,
// /dev/null, /dev/stdout): there is no file to replace, and renaming over its path would
// put a regular file in place of the device or of the link to it.
void write_through(const fs::path& target, std::string_view content) {
    runtime::UniqueFd file(::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (file.get() < 0) {
        throw domain::AppError::io_errno(target);
    }
    write_all(file.get(), content, target);
    if (file.close() != 0) {
        throw domain::AppError::io_errno(target);
    }
}

}  // namespace

std::string read_text_file(const fs::path& path) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
        throw domain::AppError::io(path, errno_text(EISDIR));
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw domain::AppError::io_errno(path);
    }
    // Read by pieces up to one byte past the bound: /dev/zero or a runaway log has no end
    // worth waiting for, and its size may not be known beforehand.
    std::string text;
    char piece[64 * 1024];
    while (in.read(piece, sizeof piece) || in.gcount() > 0) {
        text.append(piece, static_cast<std::size_t>(in.gcount()));
        if (text.size() > kMaxTextFileBytes) {
            throw domain::AppError::io(
                path, fmt::format("the file is larger than {} MiB", kMaxTextFileBytes >> 20));
        }
    }
    if (in.bad()) {
        throw domain::AppError::io_errno(path);
    }
    if (!domain::utf8::is_valid(text)) {
        throw domain::AppError::io(path, "stream did not contain valid UTF-8");
    }
    return text;
}

bool same_file(const fs::path& a, const fs::path& b) {
    struct stat sa {};
    struct stat sb {};
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) {
        return false;
    }
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

void refuse_overwriting_input(const fs::path& input, const fs::path& out) {
    if (same_file(input, out)) {
        throw std::runtime_error(
            fmt::format("拒绝覆盖输入文件：{}（--out 请换一个文件名）", out.string()));
    }
}

void write_file_atomically(const fs::path& target, std::string_view content) {
    struct stat existing {};
    if (::stat(target.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode) &&
        !S_ISDIR(existing.st_mode)) {
        write_through(target, content);
        return;
    }
    const fs::path destination = write_destination(target);
    const fs::path folder = destination.has_parent_path() ? destination.parent_path() : ".";
    const std::string stem = destination.filename().string();

    fs::path temp;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        temp = folder / fmt::format(".{}.{}.tmp", stem, random_suffix());
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && (errno != EEXIST || attempt >= 16)) {
            throw domain::AppError::io_errno(target);
        }
    }
    runtime::UniqueFd file(fd);
    TempFile guard(temp);

    // A replaced file keeps its permissions, as a truncated one would.
    struct stat old {};
    if (::stat(destination.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        ::fchmod(file.get(), old.st_mode & 07777);
    }
    write_all(file.get(), content, target);
    if (::fsync(file.get()) != 0 || file.close() != 0) {
        throw domain::AppError::io_errno(target);
    }
    if (::rename(temp.c_str(), destination.c_str()) != 0) {
        throw domain::AppError::io_errno(target);
    }
    guard.keep();
}

}  // namespace lorvane::eval
