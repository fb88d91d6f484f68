#include "main/derived_folders.hpp"

#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "domain/error.hpp"

namespace lorvane::main {

namespace fs = std::filesystem;

bool check_deletable(const DerivedFolder& folder) {
    std::error_code ec;
    const fs::file_status status = fs::status(folder.path, ec);
    if (ec || !fs::exists(status)) {
        return false;
    }
    if (!fs::is_directory(status) || !folder.is_ours(folder.path)) {
        throw domain::AppError::config(fmt::format(
            "refusing to delete {}: it does not hold an index made by lorvane (no {} marker "
            "file in it); point {} at a folder of its own",
            folder.path.string(), folder.marker, folder.setting));
    }
    return true;
}

void delete_folder(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) {
        // The message already names the path and the system's reason, so the report shows
        // it alone, without a cause chain that repeats it.
        throw std::runtime_error(fmt::format(
            "could not delete {}: {} (is another process using it?)", path.string(), ec.message()));
    }
}

}  // namespace lorvane::main
