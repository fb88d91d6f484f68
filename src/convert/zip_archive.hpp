#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// A ZIP archive held in memory, read entry by entry. It bounds what an archive may cost:
// at most kMaxEntries entries, and unpacked bytes counted while reading, at most
// kMaxEntryBytes per entry and kMaxArchiveBytes for the whole archive, so a small
// crafted archive cannot unpack into gigabytes.
namespace lorvane::convert {

inline constexpr std::size_t kMaxZipEntries = 10'000;
inline constexpr std::uint64_t kMaxEntryBytes = 128ull << 20;
inline constexpr std::uint64_t kMaxArchiveBytes = 512ull << 20;

// A failure of the ZIP reader; `opening` tells an entry that could not be opened from one
// that could not be read to its end.
class ZipError : public std::runtime_error {
  public:
    ZipError(const std::string& what, bool opening, bool over_limit = false)
        : std::runtime_error(what), opening_(opening), over_limit_(over_limit) {}
    bool opening() const noexcept { return opening_; }
    // The entry or the archive would unpack past its bound.
    bool over_limit() const noexcept { return over_limit_; }

  private:
    bool opening_;
    bool over_limit_;
};

class ZipArchive {
  public:
    // Borrows `bytes`, which must outlive the archive. Throws ZipError.
    explicit ZipArchive(std::string_view bytes);
    ~ZipArchive();
    ZipArchive(ZipArchive&&) noexcept;
    ZipArchive& operator=(ZipArchive&&) noexcept;

    std::size_t size() const { return names_.size(); }
    // The entry's name: its raw bytes when they are UTF-8, else decoded from code page 437.
    const std::string& name(std::size_t index) const { return names_[index]; }
    // The first entry of that exact name.
    std::optional<std::size_t> find(std::string_view name) const;
    // The entry's unpacked bytes. Throws ZipError (also past the size bounds).
    std::string read(std::size_t index);

  private:
    struct Handle;
    std::unique_ptr<Handle> handle_;
    std::vector<std::string> names_;
    std::uint64_t unpacked_ = 0;
};

// The archive, or the Config error "{open_message}: {cause}".
ZipArchive open_zip(std::string_view bytes, std::string_view open_message);

// The entry's bytes as UTF-8 text, or a Config error: "{open_message}: {cause}" when the
// entry cannot be opened, "could not read {entry}: {cause}" when it cannot be read.
std::string read_utf8_entry(ZipArchive& archive, std::size_t index, std::string_view open_message);

}  // namespace lorvane::convert
