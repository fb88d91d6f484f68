/*
 * Turns a legacy Excel workbook into sheets of placed cells through FreeXL. The bytes are
 * recognised by their leading signature, then FreeXL is given a /proc/self/fd path, which leads
 * either to the caller's descriptor or to a MemoryFile holding a copy of the bytes. Each sheet is
 * selected before its size and cells are read, cell_of maps FreeXL's value types to Cell, and
 * empty cells are left out. A FreeXL failure while opening or reading cells is thrown as a Config
 * error.
 */
#include "convert/legacy_workbook.hpp"

#include <freexl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "domain/error.hpp"
#include "runtime/unique_fd.hpp"

namespace lorvane::convert {

namespace {

constexpr std::string_view kSignature = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";

std::string freexl_error(int code) {
    return fmt::format("FreeXL error {}", code);
}

// The bytes already read in an anonymous in-memory file, reached through its descriptor's
// path, so the source is never opened twice.
class MemoryFile {
  public:
    explicit MemoryFile(std::string_view bytes) : fd_(::memfd_create("workbook", MFD_CLOEXEC)) {
        if (!fd_ || runtime::write_all(fd_.get(), bytes) != 0) {
            throw domain::AppError::config(
                fmt::format("could not open the XLSX: {}", std::strerror(errno)));
        }
    }
    // The path resolves only while this object's descriptor is open. Opening it starts a fresh
    // file offset at zero, so the position left behind by writing the bytes does not matter.
    std::string path() const { return fmt::format("/proc/self/fd/{}", fd_.get()); }

  private:
    runtime::UniqueFd fd_;
};

Cell cell_of(const FreeXL_CellValue& value) {
    switch (value.type) {
        case FREEXL_CELL_INT:
            return CellInt{value.value.int_value};
        case FREEXL_CELL_DOUBLE:
            return CellFloat{value.value.double_value};
        case FREEXL_CELL_TEXT:
        case FREEXL_CELL_SST_TEXT:
            // A null text pointer becomes empty text, which is still a CellText and so is kept as
            // a placed cell, unlike CellEmpty.
            return CellText{value.value.text_value == nullptr ? "" : value.value.text_value};
        case FREEXL_CELL_DATE:
        case FREEXL_CELL_DATETIME:
        case FREEXL_CELL_TIME:
            return CellIsoText{value.value.text_value == nullptr ? "" : value.value.text_value};
        default:
            return CellEmpty{};
    }
}

}  // namespace

bool is_legacy_workbook(std::string_view bytes) {
    return bytes.starts_with(kSignature);
}

std::vector<Sheet> read_legacy_workbook(std::string_view bytes, int fd) {
    std::optional<MemoryFile> copy;
    if (fd < 0) {
        copy.emplace(bytes);
    }
    // `copy` is declared outside the branch because its descriptor must stay open for as long as
    // FreeXL reads through the path.
    const std::string path = copy ? copy->path() : fmt::format("/proc/self/fd/{}", fd);
    const void* handle = nullptr;
    const int opened = freexl_open(path.c_str(), &handle);
    if (opened != FREEXL_OK) {
        // A failed open can still have set a handle; it is closed here because the guard below
        // does not exist yet.
        if (handle != nullptr) {
            freexl_close(handle);
        }
        throw domain::AppError::config(
            fmt::format("could not open the XLSX: {}", freexl_error(opened)));
    }
    struct Close {
        const void* handle;
        ~Close() { freexl_close(handle); }
    } close{handle};

    unsigned int sheets = 0;
    if (const int rc = freexl_get_info(handle, FREEXL_BIFF_SHEET_COUNT, &sheets); rc != FREEXL_OK) {
        throw domain::AppError::config(
            fmt::format("could not open the XLSX: {}", freexl_error(rc)));
    }
    std::vector<Sheet> out;
    // FreeXL takes the sheet index as an unsigned short. Counting in a wider type lets the loop
    // stop after 0xFFFF; a 16-bit counter would wrap to 0 there.
    for (unsigned int index = 0; index < sheets && index <= 0xFFFF; ++index) {
        const auto sheet = static_cast<unsigned short>(index);
        const char* raw_name = nullptr;
        freexl_get_worksheet_name(handle, sheet, &raw_name);
        const std::string name = raw_name == nullptr ? "" : raw_name;
        unsigned int rows = 0;
        unsigned short columns = 0;
        // FreeXL's dimensions and cell values refer to the active worksheet, so the selection has
        // to come first.
        int rc = freexl_select_active_worksheet(handle, sheet);
        if (rc == FREEXL_OK) {
            rc = freexl_worksheet_dimensions(handle, &rows, &columns);
        }
        if (rc != FREEXL_OK) {
            throw domain::AppError::config(
                fmt::format("could not read sheet {}: {}", name, freexl_error(rc)));
        }
        std::vector<PlacedCell> cells;
        for (unsigned int row = 0; row < rows; ++row) {
            for (unsigned short column = 0; column < columns; ++column) {
                FreeXL_CellValue value{};
                rc = freexl_get_cell_value(handle, row, column, &value);
                if (rc != FREEXL_OK) {
                    throw domain::AppError::config(
                        fmt::format("could not read sheet {}: {}", name, freexl_error(rc)));
                }
                Cell cell = cell_of(value);
                if (!std::holds_alternative<CellEmpty>(cell)) {
                    cells.push_back({row, column, std::move(cell)});
                }
            }
        }
        out.push_back({name, std::move(cells)});
    }
    return out;
}

}  // namespace lorvane::convert
