#pragma once

#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace lorvane::domain {

// The variants of AppError, in their fixed order.
enum class ErrorKind { Config, Storage, Migrate, Io, Invalid, Provider, Index };

// The variant's name as the error's debug form shows it ("Config", "Io", ...).
const char* kind_name(ErrorKind kind) noexcept;

// The one error type that crosses module boundaries. It carries its variant, its detail
// and, for front ends that add context, outer messages; `causes()` lists everything
// beneath `what()` the way the error report prints it.
class AppError : public std::exception {
  public:
    static AppError config(std::string message);
    // `driver_error` is the SQLite driver's own message; it is also the error's cause.
    static AppError storage(std::string driver_error);
    // `migrator_error` is the migration runner's own message; it is also the error's cause.
    static AppError migrate(std::string migrator_error);
    // `source` is the operating system's message; it is also the error's cause.
    static AppError io(std::filesystem::path path, std::string source);
    static AppError io(std::filesystem::path path, std::error_code ec);
    // From the current errno.
    static AppError io_errno(std::filesystem::path path);
    static AppError invalid(std::string message);
    static AppError provider(std::string message);
    static AppError index(std::string message);

    ErrorKind kind() const noexcept { return kind_; }
    // The payload: the message of a message variant, the driver's, migrator's or
    // operating system's text otherwise.
    const std::string& detail() const noexcept { return detail_; }
    // The path of an Io error (empty for the other variants).
    const std::filesystem::path& path() const noexcept { return path_; }

    // The variant's printed text: prefix and detail, e.g. "Config error: ...".
    std::string text() const;

    // The outermost message: the latest context, or the variant's printed text.
    const char* what() const noexcept override { return message_.c_str(); }

    // Every message below `what()`, outermost first: older contexts, then the variant's
    // printed text, then the payload for Storage, Migrate and Io.
    std::vector<std::string> causes() const;

    // Wraps the error in an outer message, as a front end adds context.
    AppError context(std::string message) const&;
    AppError context(std::string message) &&;

    // The debug form: Config("..."), Io { path: "...", source: "..." }, ...
    std::string debug() const;

    // Marks a failure caused by another holder of a lock: a busy or locked SQLite database,
    // a writer lock still held after its retries. A caller may fall back to a mode that
    // needs no such lock; it tests the mark, never the wording. Kept through `context`; an
    // error rebuilt from another carries it over with `with_lock_conflict(e.lock_conflict())`.
    AppError with_lock_conflict(bool conflict = true) &&;
    bool lock_conflict() const noexcept { return lock_conflict_; }

  private:
    AppError(ErrorKind kind, std::string detail, std::filesystem::path path = {});

    ErrorKind kind_;
    std::string detail_;
    std::filesystem::path path_;
    std::vector<std::string> contexts_;  // outermost last
    std::string message_;
    bool lock_conflict_ = false;
};

}  // namespace lorvane::domain
