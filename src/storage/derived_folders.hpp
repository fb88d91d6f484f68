#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "storage/writer_lock.hpp"

// The folders of the derived indexes, as a rebuild throws them away. A configured path may
// point anywhere (the vault, a home folder), so only a folder that carries the marker file
// its index wrote when it was created is ever deleted.
namespace lorvane::storage {

struct DerivedFolder {
    std::filesystem::path path;
    std::string_view setting;  // the configuration key that names it, for messages
    std::string_view marker;   // the marker file inside it
    bool (*is_ours)(const std::filesystem::path& folder);
};

// The vector table's folder, then the BM25 index's: the order a rebuild deletes them in.
std::array<DerivedFolder, 2> derived_folders(const std::filesystem::path& lance_path,
                                             const std::filesystem::path& tantivy_path);

// False when the path cannot be found (nothing to delete); true when it is one of our
// index folders; Config error when something else stands there.
bool check_deletable(const DerivedFolder& folder);

// Deletes the folder with everything in it. Index error "could not delete {}: {} (is
// another process using it?)" with the path and the system's reason.
void delete_folder(const std::filesystem::path& path);

// Both folders checked and both writer locks held, the BM25 index's first, then the vector
// table's (the order every indexing writer takes them in): while it lives no writer in
// another process can be running or start, so the folders can be cleared safely.
class DerivedIndexGuard {
  public:
    // Deletes each folder that is present, in order, calling `deleted` after each. The
    // first failed delete ends it and leaves the rest alone.
    void delete_folders(const std::function<void(const std::filesystem::path&)>& deleted) const;

  private:
    friend DerivedIndexGuard guard_derived_indexes(const std::filesystem::path&,
                                                   const std::filesystem::path&);
    explicit DerivedIndexGuard(std::array<DerivedFolder, 2> folders) : folders_(folders) {}

    std::array<DerivedFolder, 2> folders_;
    std::optional<WriterLock> bm25_lock_;
    std::optional<WriterLock> vector_lock_;
};

// Checks both folders (Config error for one that is not ours), then takes the locks of
// those present, each 20 tries 100 ms apart (Index error when one stays held).
DerivedIndexGuard guard_derived_indexes(const std::filesystem::path& lance_path,
                                        const std::filesystem::path& tantivy_path);

}  // namespace lorvane::storage
