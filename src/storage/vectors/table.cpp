/*
 * Keeps a vector table as a folder of immutable files behind one manifest that is replaced at each
 * commit. A Snapshot maps what one manifest names and starts again if a writer removes a file
 * meanwhile. A TableWriter holds the lock, writes new files beside the live ones and records them
 * in next_, a private copy of the manifest; commit() publishes it and removes what it no longer
 * names. A write that stops before commit() leaves readers on the old version, and the next writer
 * clears its files. On a table without a manifest, create() must come before any rows.
 */
#include "storage/vectors/table.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "storage/vectors/ann_index.hpp"

namespace lorvane::storage::vectors {

namespace {

constexpr std::string_view kTableSuffix = ".table";
// A reader that keeps losing the race against writers gives up after this many tries.
constexpr int kSnapshotTries = 64;
// 4,096 rows of 512 floats: 8 MB.
constexpr std::uint64_t kMaxMergedRows = 4096;
// A pass over every row of the table holds about this many bytes of vectors at once.
constexpr std::size_t kPieceBytes = std::size_t{16} << 20;

// `dim` must not be 0. For 512 floats a row takes 2,048 bytes and a piece is 8,192 rows; a row
// larger than the whole budget still gives a piece of one.
std::size_t piece_rows(std::size_t dim) {
    return std::max<std::size_t>(1, kPieceBytes / (dim * sizeof(float)));
}

// Without `create` this only builds the path and touches nothing on disk. With it, the database
// folder, its marker and the table folder are made in that order.
std::filesystem::path prepare_dir(const std::filesystem::path& database, std::string_view name,
                                  bool create) {
    auto dir = table_dir(database, name);
    if (!create) {
        return dir;
    }
    std::error_code ec;
    bool fresh_folder = !std::filesystem::exists(database, ec);
    if (!fresh_folder && std::filesystem::is_directory(database, ec) &&
        std::filesystem::is_empty(database, ec)) {
        fresh_folder = true;
    }
    // Only a folder that held nothing of anyone else's gets the marker, and it gets it
    // before the table: a crash in between leaves the folder empty, so fresh again.
    if (fresh_folder) {
        std::filesystem::create_directories(database, ec);
        if (ec) {
            throw TableError(fmt::format("cannot create {}: {}", database.string(), ec.message()));
        }
        if (!std::filesystem::exists(database / kFolderMarker, ec)) {
            try {
                write_durable(database / kFolderMarker, "lorvane vector database\n");
            } catch (const FileExists&) {
                // another writer marked it first
            }
            // Runs also when the other writer made the marker, so its directory entry is on disk
            // before the table folder is created.
            fsync_dir(database);
        }
    }
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        throw TableError(fmt::format("cannot create {}: {}", dir.string(), ec.message()));
    }
    return dir;
}

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.starts_with(prefix);
}

// remove_unreferenced() deletes matching files that the manifest does not name, so every new kind
// of data file must use one of these prefixes. Deletion lists do, as they start with "frag-".
bool is_data_file(std::string_view name) {
    return starts_with(name, "frag-") || starts_with(name, "ann-");
}

// Every table's first commit is an empty version made before any data file, so data files
// without a manifest mean the manifest was lost, not that a first write was cut short.
void check_not_orphaned(const std::filesystem::path& dir) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (is_data_file(it->path().filename().string())) {
            throw_damaged(dir / kManifestFile, "it is missing beside the table's data files");
        }
    }
}

}  // namespace

std::filesystem::path table_dir(const std::filesystem::path& database, std::string_view name) {
    return database / (std::string(name) + std::string(kTableSuffix));
}

// A database folder that does not exist yet has no tables and gives an empty list; any other
// failure to read it throws.
std::vector<std::string> list_tables(const std::filesystem::path& database) {
    std::error_code ec;
    std::vector<std::string> names;
    std::filesystem::directory_iterator it(database, ec);
    if (ec == std::errc::no_such_file_or_directory) {
        return names;
    }
    if (ec) {
        throw TableError(fmt::format("cannot read {}: {}", database.string(), ec.message()));
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops and the check
    // after it reports the error.
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        auto file = it->path().filename().string();
        // The length test drops a folder called just ".table", which would give a table with an
        // empty name.
        if (file.size() <= kTableSuffix.size() || !file.ends_with(kTableSuffix)) {
            continue;
        }
        if (std::filesystem::exists(it->path() / kManifestFile)) {
            names.push_back(file.substr(0, file.size() - kTableSuffix.size()));
        } else {
            // A folder with neither manifest nor data files belongs to a table whose first commit
            // has not happened, and is passed over.
            check_not_orphaned(it->path());
        }
    }
    if (ec) {
        throw TableError(fmt::format("cannot read {}: {}", database.string(), ec.message()));
    }
    std::sort(names.begin(), names.end());
    return names;
}

Snapshot::Snapshot(const std::filesystem::path& dir) : dir_(dir) {
    for (int attempt = 1;; ++attempt) {
        try {
            load();
            return;
        } catch (const VanishedFile&) {
            // A file that vanished while the manifest is still there means a newer version was
            // committed, so another try can succeed. If the manifest itself is gone there is no
            // table to read, and trying again is pointless.
            if (attempt == kSnapshotTries || !std::filesystem::exists(dir_ / kManifestFile)) {
                throw;
            }
        }
    }
}

void Snapshot::load() {
    // An earlier try may have stopped halfway, so its fragments and index must not mix with those
    // of the new manifest.
    fragments_.clear();
    ann_.reset();
    manifest_ = read_manifest(dir_);
    std::unordered_set<std::uint32_t> in_ann;
    if (manifest_.ann) {
        in_ann.insert(manifest_.ann->fragments.begin(), manifest_.ann->fragments.end());
    }
    fragments_.reserve(manifest_.fragments.size());
    for (const auto& entry : manifest_.fragments) {
        // The deletion mask starts empty and stays so for a fragment without deletions, which is
        // then fully live.
        SnapshotFragment f{FragmentReader(dir_, entry.id, entry.rows, manifest_.dim),
                           {},
                           entry.rows,
                           in_ann.contains(entry.id)};
        if (!entry.deletion_file.empty()) {
            auto rows = read_deletions(dir_ / entry.deletion_file, entry.rows);
            if (rows.size() != entry.deleted) {
                throw TableError(fmt::format("{} does not hold the {} deletions the manifest names",
                                             (dir_ / entry.deletion_file).string(), entry.deleted));
            }
            // One bit per row, rounded up to whole bytes: 10 rows take 2 bytes, and deleted row 9
            // sets bit 1 of byte 1.
            f.deleted.assign((entry.rows + 7) / 8, 0);
            for (auto row : rows) {
                f.deleted[row >> 3] |= static_cast<std::uint8_t>(1u << (row & 7));
            }
            // Exact because read_deletions() accepts no row twice.
            f.live = entry.rows - rows.size();
        }
        fragments_.push_back(std::move(f));
    }
    ann_ = manifest_.ann ? load_ann_index(dir_ / manifest_.ann->file) : nullptr;
}

std::uint64_t Snapshot::live_rows() const {
    std::uint64_t total = 0;
    for (const auto& f : fragments_) {
        total += f.live;
    }
    return total;
}

// Returns null when this version has no such fragment. The pointer leads into the snapshot's own
// list and must not outlive it.
const SnapshotFragment* Snapshot::find(std::uint32_t id) const {
    for (const auto& f : fragments_) {
        if (f.reader.fragment() == id) {
            return &f;
        }
    }
    return nullptr;
}

// The folder is prepared first because the lock file lies in it. The manifest is read only under
// the lock, so it cannot change before commit(), and the clean-up below cannot hit files that
// another writer is still working on.
TableWriter::TableWriter(const std::filesystem::path& database, std::string_view name, bool create)
    : dir_(prepare_dir(database, name, create)), lock_(dir_ / kTableLockFile) {
    try {
        committed_ = read_manifest(dir_);
        next_ = *committed_;
    } catch (const VanishedFile&) {
        // A table without a manifest is either new or has lost it; the second case throws here,
        // before a new manifest could hide the loss.
        check_not_orphaned(dir_);
        committed_.reset();
        return;
    }
    // Files of a write that never committed; new files must not find them in the way.
    remove_unreferenced();
}

// Commits the empty version at once, which is what lets check_not_orphaned() treat data files
// without a manifest as damage. On an existing table this drops all rows, but the version still
// counts on from the committed one.
void TableWriter::create(std::uint32_t dim) {
    next_ = Manifest{};
    next_.dim = dim;
    commit();
}

// next_.version stays at the committed version until commit(), so adding 1 gives the version being
// written: at version 7, "frag-3" and ".del" give "frag-3-8.del". The same arguments give the same
// name until then.
std::string TableWriter::new_file_name(std::string_view prefix, std::string_view suffix) const {
    return fmt::format("{}-{}{}", prefix, next_.version + 1, suffix);
}

// The id is taken in next_ only. If the write is never committed, the next writer takes the same
// id again, after its constructor has removed the leftover files.
std::uint32_t TableWriter::write_rows(const RowSet& rows) {
    std::uint32_t id = next_.next_fragment++;
    write_fragment(dir_, id, next_.dim, rows.ids, rows.vectors);
    return id;
}

// Keeps the table in few fragments, like a binary counter: the new rows absorb the newest
// fragment while it holds no more live rows than they do, so sizes at least halve along the
// tail, a table of n rows has about log2(n / batch) fragments, and each row is rewritten
// about as often. A merge stops at kMaxMergedRows, so a write holds and rewrites a bounded
// number of rows however large the table is; beyond that the table grows by fragments of
// about that size. A merged fragment that the approximate index holds leaves it with the
// merge: searches scan the new fragment exactly until the index is brought up to date.
void TableWriter::append(std::span<const std::string> ids, std::span<const float> vectors) {
    if (ids.empty()) {
        return;
    }
    RowSet rows{{ids.begin(), ids.end()}, {vectors.begin(), vectors.end()}};
    auto& frags = next_.fragments;
    // Deleted rows do not count. With live sizes 100 and 40 and 50 new rows, the 40 are absorbed
    // to make 90, and the 100 stay, being more than 90.
    while (!frags.empty() && frags.back().rows - frags.back().deleted <= rows.ids.size() &&
           frags.back().rows - frags.back().deleted + rows.ids.size() <= kMaxMergedRows) {
        RowSet merged;
        // The older rows go in front of the new ones, so merging does not change the order of rows
        // in the table.
        read_live_rows(frags.back(), merged);
        merged.ids.insert(merged.ids.end(), std::make_move_iterator(rows.ids.begin()),
                          std::make_move_iterator(rows.ids.end()));
        merged.vectors.insert(merged.vectors.end(), rows.vectors.begin(), rows.vectors.end());
        rows = std::move(merged);
        // Only the entry goes; the files stay for readers of the committed version until commit()
        // removes them.
        frags.pop_back();
    }
    std::uint32_t id = write_rows(rows);
    frags.push_back({id, rows.ids.size(), 0, {}});
}

// Appends to `into`, copying the floats because the mapping ends with this call. Rows and
// deletions both ascend, so one cursor is enough: with 4 rows and deletions 1 and 3, rows 0 and 2
// are kept.
void TableWriter::read_live_rows(const FragmentEntry& entry, RowSet& into) const {
    FragmentReader reader(dir_, entry.id, entry.rows, next_.dim);
    const auto deleted = deleted_rows(entry);
    auto ids = reader.all_ids();
    std::size_t next_deleted = 0;
    for (std::size_t row = 0; row < entry.rows; ++row) {
        if (next_deleted < deleted.size() && deleted[next_deleted] == row) {
            ++next_deleted;
            continue;
        }
        into.ids.push_back(std::move(ids[row]));
        into.vectors.insert(into.vectors.end(), reader.row(row), reader.row(row) + next_.dim);
    }
}

// The live rows of `entry` whose id is one of `ids`, in row order. The hash file names the
// candidate rows, so only their id blocks are read; a fragment written before hash files
// existed has all its ids read instead.
std::vector<std::uint32_t> TableWriter::rows_of(const FragmentEntry& entry,
                                                const std::unordered_set<std::string_view>& ids,
                                                const std::vector<std::uint32_t>& deleted) const {
    std::vector<std::uint32_t> rows;
    FragmentReader reader(dir_, entry.id, entry.rows, next_.dim);
    std::optional<IdHashes> hashes;
    try {
        hashes.emplace(dir_, entry.id, entry.rows);
    } catch (const VanishedFile&) {
        auto all = reader.all_ids();
        for (std::uint32_t row = 0; row < all.size(); ++row) {
            if (ids.contains(all[row])) {
                rows.push_back(row);
            }
        }
    }
    if (hashes) {
        std::vector<std::uint32_t> candidates;
        for (std::string_view id : ids) {
            hashes->candidates(id, candidates);
        }
        // Candidates arrive grouped by id. Sorting restores row order, which the merge in
        // delete_ids() needs, and makes repeats adjacent; a row is repeated when two of the ids
        // share a hash.
        std::sort(candidates.begin(), candidates.end());
        candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
        auto found = reader.ids_at(candidates);
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            // The real id decides, since a candidate may only share the hash.
            if (ids.contains(found[i])) {
                rows.push_back(candidates[i]);
            }
        }
    }
    // Rows deleted earlier still have their ids in the files; dropping them here keeps them from
    // being counted or listed a second time.
    std::erase_if(rows, [&](std::uint32_t row) {
        return std::binary_search(deleted.begin(), deleted.end(), row);
    });
    return rows;
}

// Returns the number of rows removed, which exceeds the number of ids when an id is held by
// several rows. Fragments without a hit keep their entry and their deletion file.
std::uint64_t TableWriter::delete_ids(const std::unordered_set<std::string_view>& ids) {
    std::vector<FragmentEntry> kept;
    std::uint64_t removed = 0;
    for (auto& entry : next_.fragments) {
        const auto deleted = deleted_rows(entry);
        const std::vector<std::uint32_t> hits = rows_of(entry, ids, deleted);
        if (hits.empty()) {
            kept.push_back(std::move(entry));
            continue;
        }
        removed += hits.size();
        std::vector<std::uint32_t> merged;
        // Both lists ascend and share no row, so the result is strictly ascending, as
        // read_deletions() demands: deletions 2 and 5 with hit 3 give 2, 3, 5.
        std::merge(deleted.begin(), deleted.end(), hits.begin(), hits.end(),
                   std::back_inserter(merged));
        if (merged.size() == entry.rows) {
            continue;  // nothing left to read: the fragment leaves the table
        }
        // The grown list goes to a new file because readers of the committed version may still
        // open the old one.
        entry.deletion_file = new_file_name(fmt::format("frag-{}", entry.id), ".del");
        entry.deleted = merged.size();
        write_deletions(dir_ / entry.deletion_file, merged);
        kept.push_back(std::move(entry));
    }
    next_.fragments = std::move(kept);
    return removed;
}

std::vector<std::uint32_t> TableWriter::deleted_rows(const FragmentEntry& entry) const {
    if (entry.deletion_file.empty()) {
        return {};
    }
    return read_deletions(dir_ / entry.deletion_file, entry.rows);
}

// Counts from next_ alone, so it includes uncommitted changes and opens no file.
std::uint64_t TableWriter::live_rows() const {
    std::uint64_t live = 0;
    for (const auto& entry : next_.fragments) {
        live += entry.rows - entry.deleted;
    }
    return live;
}

// Positions number the live rows through all fragments in manifest order: if the first fragment
// has 3 live rows, position 4 is the second live row of the next. They must be strictly ascending,
// since a repeated or smaller one is never matched and holds up those after it. Positions past the
// end add nothing, so the result can be shorter than asked.
std::vector<float> TableWriter::live_vectors_at(std::span<const std::uint64_t> positions) const {
    const std::size_t dim = next_.dim;
    const std::size_t piece = piece_rows(dim);
    std::vector<float> out;
    out.reserve(positions.size() * dim);
    auto next = positions.begin();
    std::uint64_t base = 0;  // the position of the fragment's first live row
    for (const auto& entry : next_.fragments) {
        const std::uint64_t live = entry.rows - entry.deleted;
        // A fragment that holds no wanted position is passed over without being opened; the
        // manifest's counts are enough to move `base` on.
        if (next != positions.end() && *next < base + live) {
            FragmentReader reader(dir_, entry.id, entry.rows, dim);
            const auto deleted = deleted_rows(entry);
            std::uint64_t position = base;
            std::size_t next_deleted = 0;
            for (std::size_t row = 0; row < entry.rows && next != positions.end(); ++row) {
                if (next_deleted < deleted.size() && deleted[next_deleted] == row) {
                    ++next_deleted;
                    continue;
                }
                // The position advances for every live row, wanted or not, while deleted rows have
                // already been skipped above.
                if (position++ == *next) {
                    out.insert(out.end(), reader.row(row), reader.row(row) + dim);
                    ++next;
                }
                if ((row + 1) % piece == 0) {
                    reader.release_rows(row + 1 - piece, piece);
                }
            }
        }
        base += live;
    }
    return out;
}

// Hands the live rows to `sink` piece by piece, with their row numbers inside the fragment. Both
// buffers are refilled for the next piece, so their contents last only for the call.
void TableWriter::read_live(const FragmentEntry& entry, const LiveSink& sink) const {
    const std::size_t dim = next_.dim;
    const std::size_t piece = piece_rows(dim);
    FragmentReader reader(dir_, entry.id, entry.rows, dim);
    const auto deleted = deleted_rows(entry);
    // Lives outside the loop over pieces, because the deletion list is walked once for the whole
    // fragment.
    std::size_t next_deleted = 0;
    std::vector<std::uint32_t> rows;
    std::vector<float> vectors;
    for (std::size_t first = 0; first < entry.rows; first += piece) {
        std::size_t end = std::min<std::size_t>(entry.rows, first + piece);
        rows.clear();
        vectors.clear();
        for (std::size_t row = first; row < end; ++row) {
            if (next_deleted < deleted.size() && deleted[next_deleted] == row) {
                ++next_deleted;
                continue;
            }
            rows.push_back(static_cast<std::uint32_t>(row));
            vectors.insert(vectors.end(), reader.row(row), reader.row(row) + dim);
        }
        // The live floats have been copied by now, so the mapped pages can go before the sink
        // starts its work.
        reader.release_rows(first, end - first);
        if (!rows.empty()) {
            sink(rows, vectors);
        }
    }
}

// Leaves the table as one fragment without deletions, or with none at all, and passes every live
// vector to `sink` in row order with the fragment's id and the first row of the piece. The caller
// can thus process the vectors in the same pass that rewrites them. The result still needs
// commit().
std::optional<FragmentEntry> TableWriter::compact_all(const RowSink& sink) {
    auto& frags = next_.fragments;
    const std::size_t dim = next_.dim;
    const std::size_t piece = piece_rows(dim);
    // The table already has the wanted form, so nothing is rewritten and next_.ann is left as it
    // was.
    if (frags.size() == 1 && frags.front().deleted == 0) {
        const FragmentEntry entry = frags.front();
        FragmentReader reader(dir_, entry.id, entry.rows, dim);
        for (std::size_t first = 0; first < entry.rows; first += piece) {
            std::size_t count = std::min<std::size_t>(piece, entry.rows - first);
            // The sink reads straight from the mapping here, so the pages may be released only
            // after it returns.
            sink(entry.id, first, {reader.row(first), count * dim});
            reader.release_rows(first, count);
        }
        return entry;
    }
    const std::uint64_t live = live_rows();
    // The index refers to fragments that are about to leave the table, so it cannot stay in the
    // manifest.
    next_.ann.reset();
    // Returns before taking a fragment id or creating a file, so an empty table gets no empty
    // fragment.
    if (live == 0) {
        frags.clear();
        return std::nullopt;
    }
    const std::uint32_t id = next_.next_fragment++;
    // The live count comes from the manifest; if the deletion files lead to another number of
    // rows, append() or finish() throws and the old fragments stay in next_.
    FragmentWriter out(dir_, id, dim, live);
    RowSet rows;
    std::uint64_t written = 0;
    // `written` is the row in the new fragment where this piece begins, so it may advance only
    // after the sink has been told.
    auto flush = [&] {
        out.append(rows.ids, rows.vectors);
        sink(id, written, rows.vectors);
        written += rows.ids.size();
        rows.ids.clear();
        rows.vectors.clear();
    };
    for (const auto& entry : frags) {
        FragmentReader reader(dir_, entry.id, entry.rows, dim);
        const auto deleted = deleted_rows(entry);
        std::size_t next_deleted = 0;
        std::vector<std::uint32_t> kept;
        for (std::size_t first = 0; first < entry.rows; first += piece) {
            std::size_t end = std::min<std::size_t>(entry.rows, first + piece);
            kept.clear();
            for (std::size_t row = first; row < end; ++row) {
                if (next_deleted < deleted.size() && deleted[next_deleted] == row) {
                    ++next_deleted;
                } else {
                    kept.push_back(static_cast<std::uint32_t>(row));
                }
            }
            // Asks for the ids of this piece alone, so the ids of a large fragment are never all
            // in memory together.
            for (auto& chunk_id : reader.ids_at(kept)) {
                rows.ids.push_back(std::move(chunk_id));
            }
            for (auto row : kept) {
                rows.vectors.insert(rows.vectors.end(), reader.row(row), reader.row(row) + dim);
            }
            reader.release_rows(first, end - first);
            // Small fragments are gathered until a piece is full. As less than a piece is waiting
            // and at most one is added, the buffer stays below two pieces: 8,000 waiting rows and
            // 8,192 new ones make 16,192.
            if (rows.ids.size() >= piece) {
                flush();
            }
        }
    }
    if (!rows.ids.empty()) {
        flush();
    }
    // Must succeed before the old entries are cleared, since next_ may name the new fragment only
    // once all its files are written.
    out.finish();
    frags.clear();
    frags.push_back({id, live, 0, {}});
    return frags.front();
}

// The first commit of a table gets version 1. The order matters: if replacing the manifest throws,
// committed_ still matches the disk and no file has been removed.
void TableWriter::commit() {
    next_.version = committed_ ? committed_->version + 1 : 1;
    replace_durable(dir_ / kManifestFile, encode_manifest(next_));
    committed_ = next_;
    remove_unreferenced();
}

// Readers of older versions still holding a file keep their mapping; a reader that comes
// too late to open one reads the new manifest and starts again.
void TableWriter::remove_unreferenced() const {
    // Whatever next_ names is kept, so this may run only while next_ equals the committed
    // manifest, as it does right after opening and right after a commit. Earlier, it would delete
    // files that readers still need.
    std::unordered_set<std::string> keep;
    for (const auto& f : next_.fragments) {
        keep.insert(vector_file_name(f.id));
        keep.insert(id_file_name(f.id));
        // Kept by name even if the fragment has no hash file; a name without a file does no harm
        // in the set.
        keep.insert(hash_file_name(f.id));
        if (!f.deletion_file.empty()) {
            keep.insert(f.deletion_file);
        }
    }
    if (next_.ann) {
        keep.insert(next_.ann->file);
    }
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end;
         it.increment(ec)) {
        auto name = it->path().filename().string();
        // Besides data files, this covers temporary manifests left by an interrupted replacement.
        // The lock file, the manifest and foreign files match neither pattern and stay.
        bool ours = is_data_file(name) || starts_with(name, std::string(kManifestFile) + ".tmp-");
        if (ours && !keep.contains(name)) {
            std::error_code ignored;
            // A failed removal does not fail the write, which is already committed; the file is
            // tried again at the next commit or opening.
            std::filesystem::remove(it->path(), ignored);
        }
    }
}

}  // namespace lorvane::storage::vectors
