/*
 * Builds the application's errors through named factories over one constructor and renders them
 * for reports. Kind, detail and path stay as they were given, while added contexts pile up beside
 * them and replace only the cached outer message. The variant's own text can therefore be rebuilt
 * at any time, which `causes` relies on once a context hides it.
 */
#include "domain/error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace lorvane::domain {

const char* kind_name(ErrorKind kind) noexcept {
    switch (kind) {
        case ErrorKind::Config:
            return "Config";
        case ErrorKind::Storage:
            return "Storage";
        case ErrorKind::Migrate:
            return "Migrate";
        case ErrorKind::Io:
            return "Io";
        case ErrorKind::Invalid:
            return "Invalid";
        case ErrorKind::Provider:
            return "Provider";
        case ErrorKind::Index:
            return "Index";
    }
    // Reached only by a value outside the enumerators; with no default case, a compiler can warn
    // when a new kind is not handled above.
    return "Unknown";
}

// The message is set in the body because text() reads the kind, detail and path, which must be
// initialized first. Storing it lets what() return a pointer that lives as long as the error.
AppError::AppError(ErrorKind kind, std::string detail, std::filesystem::path path)
    : kind_(kind), detail_(std::move(detail)), path_(std::move(path)) {
    message_ = text();
}

AppError AppError::config(std::string message) {
    return AppError(ErrorKind::Config, std::move(message));
}
AppError AppError::storage(std::string driver_error) {
    return AppError(ErrorKind::Storage, std::move(driver_error));
}
AppError AppError::migrate(std::string migrator_error) {
    return AppError(ErrorKind::Migrate, std::move(migrator_error));
}
AppError AppError::io(std::filesystem::path path, std::string source) {
    return AppError(ErrorKind::Io, std::move(source), std::move(path));
}
AppError AppError::io(std::filesystem::path path, std::error_code ec) {
    return io(std::move(path), ec.message());
}
// Call this before anything else can overwrite errno.
AppError AppError::io_errno(std::filesystem::path path) {
    return io(std::move(path), std::string(std::strerror(errno)));
}
AppError AppError::invalid(std::string message) {
    return AppError(ErrorKind::Invalid, std::move(message));
}
AppError AppError::provider(std::string message) {
    return AppError(ErrorKind::Provider, std::move(message));
}
AppError AppError::index(std::string message) {
    return AppError(ErrorKind::Index, std::move(message));
}

std::string AppError::text() const {
    switch (kind_) {
        case ErrorKind::Config:
            return "Config error: " + detail_;
        case ErrorKind::Storage:
            return "Storage error: " + detail_;
        case ErrorKind::Migrate:
            return "Migration failed: " + detail_;
        case ErrorKind::Io:
            return "I/O error (" + path_.string() + "): " + detail_;
        case ErrorKind::Invalid:
            return "Invalid data: " + detail_;
        case ErrorKind::Provider:
            return "Provider error: " + detail_;
        case ErrorKind::Index:
            return "Index error: " + detail_;
    }
    return detail_;
}

// With contexts "a" then "b" on a Storage error "locked", what() is "b" and the causes are "a",
// "Storage error: locked" and "locked". With no context, what() already is the variant's text, so
// only "locked" is listed.
std::vector<std::string> AppError::causes() const {
    std::vector<std::string> out;
    if (!contexts_.empty()) {
        // The + 1 skips the newest context, which what() shows; the check for an empty list keeps
        // that step in range.
        for (auto it = contexts_.rbegin() + 1; it != contexts_.rend(); ++it) {
            out.push_back(*it);
        }
        out.push_back(text());
    }
    if (kind_ == ErrorKind::Storage || kind_ == ErrorKind::Migrate || kind_ == ErrorKind::Io) {
        out.push_back(detail_);
    }
    return out;
}

// The std::move selects the overload below; without it this function would call itself forever.
AppError AppError::context(std::string message) const& {
    AppError copy = *this;
    return std::move(copy).context(std::move(message));
}

AppError AppError::context(std::string message) && {
    contexts_.push_back(std::move(message));
    message_ = contexts_.back();
    return std::move(*this);
}

AppError AppError::with_lock_conflict(bool conflict) && {
    lock_conflict_ = conflict;
    return std::move(*this);
}

// Leaves out the contexts and does not escape quotes inside the values. The doubled braces are
// fmt's way of printing single ones.
std::string AppError::debug() const {
    if (kind_ == ErrorKind::Io) {
        return fmt::format("Io {{ path: \"{}\", source: \"{}\" }}", path_.string(), detail_);
    }
    return fmt::format("{}(\"{}\")", kind_name(kind_), detail_);
}

}  // namespace lorvane::domain
