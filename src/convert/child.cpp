/*
 * Runs one conversion from argument check to process exit. serve_one_document parses the two
 * limits, applies them, reads standard input whole, hands the bytes to the caller's reader and
 * turns the outcome into one tagged frame on standard output. The limits must be in force before
 * the document is read or parsed. Bad arguments and exhausted memory show only in the exit status,
 * while errors thrown during the reading travel to the parent as frames.
 */
#include "convert/child.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <new>

#include "convert/reply.hpp"
#include "domain/error.hpp"
#include "runtime/unique_fd.hpp"

namespace lorvane::convert {

namespace {

// Also the status when a resource limit cannot be set.
constexpr int kExitUsage = 2;
constexpr int kExitReplyLost = 4;

// Succeeds only when strtoull consumes the text to its end: "12" gives 12, while "", "12k" and a
// number too large for the type return false and leave `value` untouched.
bool parse_count(const char* text, std::uint64_t& value) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long parsed = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0') {
        return false;
    }
    value = parsed;
    return true;
}

bool limit(int resource, rlim_t soft, rlim_t hard) {
    const rlimit value{soft, hard};
    return ::setrlimit(resource, &value) == 0;
}

// The limits go on before the document is read, so nothing it holds runs without them.
bool limit_self(std::uint64_t address_space, std::uint64_t cpu_seconds) {
    // A write past the limit fails with EFBIG instead of ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
    // RLIMIT_FSIZE bounds regular files, not pipes, so the reply can still be written.
    bool ok = limit(RLIMIT_CORE, 0, 0) && limit(RLIMIT_FSIZE, 0, 0);
    // The soft limit sends SIGXCPU; the hard one, a second later, SIGKILL.
    ok = ok && limit(RLIMIT_CPU, cpu_seconds, cpu_seconds + 1);
#if !defined(__SANITIZE_ADDRESS__)
    if (address_space != 0) {
        ok = ok && limit(RLIMIT_AS, address_space, address_space);
    }
#else
    (void)address_space;
#endif
    return ok;
}

// The document as the parent opened it, read from its start whatever the offset.
std::string read_document() {
    struct stat info {};
    if (::fstat(STDIN_FILENO, &info) != 0) {
        throw domain::AppError::io_errno("standard input");
    }
    if (!S_ISREG(info.st_mode)) {
        throw domain::AppError::io("standard input", "not a regular file");
    }
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(info.st_size), kMaxDocumentBytes)));
    char buffer[64 * 1024];
    off_t offset = 0;
    // A document of exactly kMaxDocumentBytes passes, because the loop runs once more and that
    // read returns 0. A single byte beyond it ends the loop and reaches the throw below.
    while (bytes.size() <= kMaxDocumentBytes) {
        // pread leaves the descriptor's own offset where it was, so the reader that later receives
        // the same descriptor sees it unmoved.
        const ssize_t got = ::pread(STDIN_FILENO, buffer, sizeof buffer, offset);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw domain::AppError::io_errno("standard input");
        }
        if (got == 0) {
            return bytes;
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
        offset += got;
    }
    throw domain::AppError::invalid("the document grew past its size limit while being read");
}

// Kinds other than Invalid and Io are all reported to the parent as ConfigError.
ReplyTag tag_of(const domain::AppError& error) {
    switch (error.kind()) {
        case domain::ErrorKind::Invalid:
            return ReplyTag::InvalidError;
        case domain::ErrorKind::Io:
            return ReplyTag::IoError;
        default:
            return ReplyTag::ConfigError;
    }
}

[[noreturn]] void reply(ReplyTag tag, std::string_view payload) {
    const bool sent = runtime::write_all(STDOUT_FILENO, reply_header(tag, payload.size())) == 0 &&
                      runtime::write_all(STDOUT_FILENO, payload) == 0;
    // _exit: the reply is all the parent needs, and nothing may run after it.
    ::_exit(sent ? 0 : kExitReplyLost);
}

}  // namespace

void serve_one_document(int argc, char** argv, const DocumentReader& read) {
    std::uint64_t address_space = 0;
    std::uint64_t cpu_seconds = 0;
    if (argc != 4 || !parse_count(argv[2], address_space) || !parse_count(argv[3], cpu_seconds) ||
        cpu_seconds == 0 || !limit_self(address_space, cpu_seconds)) {
        ::_exit(kExitUsage);
    }
    // An ignored signal stays ignored across exec, so the default action is restored here whatever
    // the parent had set.
    std::signal(SIGPIPE, SIG_DFL);
    try {
        const std::string bytes = read_document();
        const std::string text = read(argv[1], bytes, STDIN_FILENO);
        reply(ReplyTag::Text, text);
    } catch (const domain::AppError& error) {
        reply(tag_of(error), error.detail());
    } catch (const std::bad_alloc&) {
        ::_exit(kExitOutOfMemory);
    } catch (const std::exception& error) {
        reply(ReplyTag::ConfigError, error.what());
    }
}

}  // namespace lorvane::convert
