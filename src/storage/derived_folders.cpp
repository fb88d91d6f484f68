/*
 * Clears the folders of the vector table and the BM25 index for a rebuild. guard_derived_indexes
 * checks the folders and takes their locks, then returns a guard that holds them while
 * delete_folders runs. check_deletable decides by the marker test stored in each DerivedFolder,
 * and it runs again just before each deletion.
 */
#include "storage/derived_folders.hpp"

#include <system_error>

#include <fmt/format.h>

#include "domain/error.hpp"
#include "storage/bm25/bm25_index.hpp"
#include "storage/vectors/table.hpp"
#include "storage/vectors/vector_store.hpp"

namespace lorvane::storage {

namespace fs = std::filesystem;

namespace {

// A writer in another process holds the table's lock only while it writes; a table that
// does not exist has no writer to wait for.
std::optional<WriterLock> lock_vector_table(const fs::path& lance_path) {
    const fs::path table = vectors::table_dir(lance_path, kVectorTableName);
    std::error_code ec;
    if (!fs::is_directory(table, ec)) {
        return std::nullopt;
    }
    WriterLock::Failure failure;
    if (auto taken = WriterLock::acquire_patiently(table / vectors::kTableLockFile, failure)) {
        return taken;
    }
    // Without a conflict the cause is a system error, so the message must not blame another
    // writer; the 2s below are 20 tries 100 ms apart.
    if (!failure.conflict) {
        throw domain::AppError::index(
            fmt::format("could not lock the vector table {}: {}", table.string(), failure.text));
    }
    throw domain::AppError::index(fmt::format(
        "could not lock the vector table {} (its writer lock was still held after 2s; is "
        "another process writing?): {}",
        table.string(), failure.text));
}

}  // namespace

std::array<DerivedFolder, 2> derived_folders(const fs::path& lance_path,
                                             const fs::path& tantivy_path) {
    // guard_derived_indexes unpacks this array by position, so the vector folder must stay first.
    return {{
        {lance_path, "LANCE_PATH", vectors::kFolderMarker, is_vector_database_folder},
        {tantivy_path, "TANTIVY_PATH", bm25::kBm25MarkerFile, bm25::has_bm25_marker},
    }};
}

bool check_deletable(const DerivedFolder& folder) {
    std::error_code ec;
    const fs::file_status status = fs::status(folder.path, ec);
    // A path whose status cannot be read counts as absent too, so it is left alone without an
    // error.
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
    // A path that is already gone is no error for remove_all; a failure partway can leave the
    // folder half deleted.
    fs::remove_all(path, ec);
    if (ec) {
        throw domain::AppError::index(fmt::format(
            "could not delete {}: {} (is another process using it?)", path.string(), ec.message()));
    }
}

DerivedIndexGuard guard_derived_indexes(const fs::path& lance_path, const fs::path& tantivy_path) {
    DerivedIndexGuard guard(derived_folders(lance_path, tantivy_path));
    const auto& [vector_folder, bm25_folder] = guard.folders_;
    // Checked before the BM25 lock is taken, though its own lock comes second: a foreign folder
    // then ends the call with no lock held.
    const bool vectors_present = check_deletable(vector_folder);
    if (check_deletable(bm25_folder)) {
        guard.bm25_lock_.emplace(bm25::lock_bm25_folder(bm25_folder.path));
    }
    if (vectors_present) {
        // Without a table directory no lock comes back, and vector_lock_ stays empty.
        if (std::optional<WriterLock> lock = lock_vector_table(vector_folder.path)) {
            guard.vector_lock_.emplace(std::move(*lock));
        }
    }
    return guard;
}

void DerivedIndexGuard::delete_folders(const std::function<void(const fs::path&)>& deleted) const {
    for (const DerivedFolder& folder : folders_) {
        if (check_deletable(folder)) {
            delete_folder(folder.path);
            if (deleted) {
                deleted(folder.path);
            }
        }
    }
}

}  // namespace lorvane::storage
