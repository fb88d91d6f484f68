/*
 * Opens a ZIP archive through libzip and unpacks its entries into strings under fixed limits. The
 * constructor lists the names once, in libzip's order, so a position found by name is also the
 * index to read. Reading adds to a running total kept for the life of the archive, which makes the
 * archive limit span all calls. The two free functions at the end wrap this for callers and turn
 * ZIP failures into Config errors.
 */
#include "convert/zip_archive.hpp"

#include <zip.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "domain/error.hpp"
#include "domain/utf8.hpp"

namespace lorvane::convert {

namespace {

// Holds the characters for bytes 0x80 to 0xFF, indexed by the byte minus 0x80; lower bytes are
// taken as ASCII.
constexpr std::array<char32_t, 128> kCodePage437High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

std::string entry_name(const char* raw) {
    const std::string_view bytes = raw == nullptr ? std::string_view{} : std::string_view(raw);
    if (domain::utf8::is_valid(bytes)) {
        return std::string(bytes);
    }
    std::string out;
    for (const unsigned char byte : bytes) {
        // For example, byte 0x81 is not valid UTF-8 by itself, so it takes index 1 and becomes
        // U+00FC.
        domain::utf8::append(out, byte < 0x80 ? char32_t{byte} : kCodePage437High[byte - 0x80]);
    }
    return out;
}

std::string size_exceeded(std::uint64_t limit) {
    return fmt::format("unpacked size exceeds {} bytes", limit);
}

}  // namespace

// Owns the libzip archive and keeps its type out of the header. zip_discard closes without writing
// anything back.
struct ZipArchive::Handle {
    zip_t* archive = nullptr;
    ~Handle() {
        if (archive != nullptr) {
            zip_discard(archive);
        }
    }
};

ZipArchive::ZipArchive(std::string_view bytes) : handle_(std::make_unique<Handle>()) {
    zip_error_t error;
    zip_error_init(&error);
    // The 0 tells libzip not to free the buffer, which stays the caller's.
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (source != nullptr) {
        handle_->archive = zip_open_from_source(source, ZIP_RDONLY, &error);
        if (handle_->archive == nullptr) {
            // A successful open hands the source to the archive; only after a failed one is it
            // still ours to free.
            zip_source_free(source);
        }
    }
    if (handle_->archive == nullptr) {
        // The text belongs to `error`, so it is copied before zip_error_fini releases it.
        const std::string message = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw ZipError(message, true);
    }
    zip_error_fini(&error);

    const zip_int64_t count = zip_get_num_entries(handle_->archive, 0);
    // Checked before names are reserved and read. Throwing here still closes the archive, because
    // `handle_` is already built.
    if (count < 0 || static_cast<std::uint64_t>(count) > kMaxZipEntries) {
        throw ZipError(fmt::format("the archive has more than {} entries", kMaxZipEntries), true);
    }
    names_.reserve(static_cast<std::size_t>(count));
    for (zip_int64_t i = 0; i < count; ++i) {
        // The raw flag stops libzip from converting the name itself, leaving the choice of
        // encoding to entry_name.
        names_.push_back(entry_name(
            zip_get_name(handle_->archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW)));
    }
}

// These are defaulted here and not in the header because unique_ptr needs the complete Handle to
// destroy it.
ZipArchive::~ZipArchive() = default;
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;

std::optional<std::size_t> ZipArchive::find(std::string_view name) const {
    for (std::size_t i = 0; i < names_.size(); ++i) {
        if (names_[i] == name) {
            return i;
        }
    }
    return std::nullopt;
}

// Reading the same entry twice counts its bytes twice towards the archive limit.
std::string ZipArchive::read(std::size_t index) {
    zip_file_t* file = zip_fopen_index(handle_->archive, index, 0);
    if (file == nullptr) {
        throw ZipError(zip_strerror(handle_->archive), true);
    }
    struct Close {
        zip_file_t* file;
        ~Close() { zip_fclose(file); }
    } close{file};

    // The size the archive claims only sizes the first buffer; the bounds are checked on
    // what actually unpacks.
    zip_stat_t stat;
    zip_stat_init(&stat);
    // Stays 0 when the archive gives no size, and the buffer then starts at 64 KiB.
    std::uint64_t claimed = 0;
    if (zip_stat_index(handle_->archive, index, 0, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE)) {
        claimed = std::min<std::uint64_t>(stat.size, kMaxEntryBytes);
    }
    std::string out(static_cast<std::size_t>(std::max<std::uint64_t>(claimed, 64 * 1024)), '\0');
    std::size_t filled = 0;
    while (true) {
        if (filled == out.size()) {
            // The one byte above the limit separates a full entry from an oversized one: after
            // exactly 128 MiB the next read returns 0 and the entry is accepted, while one more
            // byte trips the check below.
            out.resize(std::min<std::size_t>(out.size() * 2, kMaxEntryBytes + 1));
        }
        const zip_int64_t got = zip_fread(file, out.data() + filled, out.size() - filled);
        if (got < 0) {
            throw ZipError(zip_file_strerror(file), false);
        }
        if (got == 0) {
            out.resize(filled);
            return out;
        }
        const auto size = static_cast<std::uint64_t>(got);
        if (filled + size > kMaxEntryBytes) {
            throw ZipError(size_exceeded(kMaxEntryBytes), false, true);
        }
        if (unpacked_ + size > kMaxArchiveBytes) {
            throw ZipError(size_exceeded(kMaxArchiveBytes), false, true);
        }
        unpacked_ += size;
        filled += static_cast<std::size_t>(size);
    }
}

ZipArchive open_zip(std::string_view bytes, std::string_view open_message) {
    try {
        return ZipArchive(bytes);
    } catch (const ZipError& error) {
        throw domain::AppError::config(fmt::format("{}: {}", open_message, error.what()));
    }
}

std::string read_utf8_entry(ZipArchive& archive, std::size_t index, std::string_view open_message) {
    std::string text;
    try {
        text = archive.read(index);
    } catch (const ZipError& error) {
        // An entry that cannot be opened is reported as a failure of the whole document, under the
        // caller's message; a failure part way through names the entry.
        if (error.opening()) {
            throw domain::AppError::config(fmt::format("{}: {}", open_message, error.what()));
        }
        throw domain::AppError::config(
            fmt::format("could not read {}: {}", archive.name(index), error.what()));
    }
    if (!domain::utf8::is_valid(text)) {
        throw domain::AppError::config(fmt::format(
            "could not read {}: stream did not contain valid UTF-8", archive.name(index)));
    }
    return text;
}

}  // namespace lorvane::convert
