#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <faiss/IndexIVF.h>

#include "storage/vectors/file_io.hpp"
#include "storage/vectors/fragment.hpp"
#include "storage/vectors/manifest.hpp"

// A table of the vector database: a folder `<name>.table` inside the database folder
// with its manifest, its fragment, deletion and index files and the writers' lock file.
// Readers take no lock: they read the manifest and map what it names. Writers hold the
// lock from reading the manifest until the new one is in place.
namespace lorvane::storage::vectors {

// Written into a database folder that this system created, so that a rebuild may delete
// the folder knowing it holds nothing else.
inline constexpr std::string_view kFolderMarker = ".lorvane-vectors";

// The lock file in a table folder that its writers hold.
inline constexpr std::string_view kTableLockFile = ".lock";

std::filesystem::path table_dir(const std::filesystem::path& database, std::string_view name);

// The names of the committed tables; none when the folder does not exist.
std::vector<std::string> list_tables(const std::filesystem::path& database);

// One fragment as a reader sees it in one version.
struct SnapshotFragment {
    FragmentReader reader;
    std::vector<std::uint8_t> deleted;  // bitmap of deleted rows; empty when none is
    std::uint64_t live = 0;
    bool in_ann = false;

    bool is_deleted(std::size_t row) const {
        return !deleted.empty() && ((deleted[row >> 3] >> (row & 7)) & 1) != 0;
    }
};

// One committed version of a table, mapped.
class Snapshot {
  public:
    explicit Snapshot(const std::filesystem::path& dir);

    const std::filesystem::path& dir() const { return dir_; }
    const Manifest& manifest() const { return manifest_; }
    const std::vector<SnapshotFragment>& fragments() const { return fragments_; }
    std::uint64_t live_rows() const;
    // The fragment of a manifest fragment id, or null when this version has none.
    const SnapshotFragment* find(std::uint32_t id) const;
    // The approximate index of this version, or null when it has none.
    const faiss::IndexIVF* ann() const { return ann_.get(); }

  private:
    void load();

    std::filesystem::path dir_;
    Manifest manifest_;
    std::vector<SnapshotFragment> fragments_;
    std::shared_ptr<const faiss::IndexIVF> ann_;
};

// Rows read out of fragments, to be written again as one fragment.
struct RowSet {
    std::vector<std::string> ids;
    std::vector<float> vectors;
};

class TableWriter {
  public:
    // Takes the table's writer lock (creating the table folder when `create` is set) and
    // reads the committed manifest, if any.
    TableWriter(const std::filesystem::path& database, std::string_view name, bool create);

    const std::filesystem::path& dir() const { return dir_; }
    bool exists() const { return committed_.has_value(); }
    const Manifest& manifest() const { return next_; }

    // Commits an empty version of a new table, before any data file is written.
    void create(std::uint32_t dim);
    void append(std::span<const std::string> ids, std::span<const float> vectors);
    // Marks the live rows of `ids` deleted; how many there were.
    std::uint64_t delete_ids(const std::unordered_set<std::string_view>& ids);
    // The live rows of the table, counted from the manifest.
    std::uint64_t live_rows() const;
    // The vectors of the live rows at these positions (ascending) in the order of the
    // table's live rows, one after the other.
    std::vector<float> live_vectors_at(std::span<const std::uint64_t> positions) const;

    // Receives the rows of a compacted fragment in order, a bounded piece at a time: the
    // fragment's id, the first row's number and the rows' vectors.
    using RowSink =
        std::function<void(std::uint32_t fragment, std::uint64_t first, std::span<const float>)>;
    // Rewrites every fragment as one without its deleted rows, passing each piece of it to
    // `sink` as it is written; returns its entry, or none when the table has no live row.
    // A table that is already one fragment without deletions is passed on as it is.
    std::optional<FragmentEntry> compact_all(const RowSink& sink);
    // Passes the live rows of one fragment to `sink` a bounded piece at a time: their row
    // numbers and their vectors.
    using LiveSink =
        std::function<void(std::span<const std::uint32_t> rows, std::span<const float> vectors)>;
    void read_live(const FragmentEntry& entry, const LiveSink& sink) const;
    // The deleted rows of a fragment, ascending.
    std::vector<std::uint32_t> deleted_rows(const FragmentEntry& entry) const;
    void set_ann(AnnEntry ann) { next_.ann = std::move(ann); }
    std::string new_file_name(std::string_view prefix, std::string_view suffix) const;

    // Publishes the new version, then removes the files no version after it names.
    void commit();

  private:
    std::uint32_t write_rows(const RowSet& rows);
    void read_live_rows(const FragmentEntry& entry, RowSet& into) const;
    std::vector<std::uint32_t> rows_of(const FragmentEntry& entry,
                                       const std::unordered_set<std::string_view>& ids,
                                       const std::vector<std::uint32_t>& deleted) const;
    void remove_unreferenced() const;

    std::filesystem::path dir_;
    WriterLock lock_;
    std::optional<Manifest> committed_;
    Manifest next_;
};

}  // namespace lorvane::storage::vectors
