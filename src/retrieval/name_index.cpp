#include "retrieval/name_index.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "domain/error.hpp"
#include "domain/utf8.hpp"
#include "storage/sqlite/connection.hpp"
#include "storage/sqlite/query.hpp"

namespace lorvane::retrieval {
namespace {

// Databases kept open at once; a process seldom reads more than one.
constexpr std::size_t kKeptDatabases = 4;

// Every candidate note's lower-cased path and title, newest file first. Names hold no line
// break, so the '\n' after each field keeps a match inside one field.
struct NameTable {
    std::string text;
    std::vector<std::size_t> starts;  // where each note begins in `text`, then text.size()
    std::vector<std::int64_t> rowids;

    std::size_t size() const { return rowids.size(); }
    std::size_t note_at(std::size_t offset) const {
        return static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), offset) -
                                        starts.begin()) -
               1;
    }
};

struct NoteName {
    std::int64_t rowid = 0;
    std::int64_t mtime_ms = 0;
    std::string path;
    std::string title;
};

NameTable read_name_table(storage::sqlite::Connection& connection) {
    std::vector<NoteName> notes = storage::sqlite::query_all(
        connection,
        // Nearly every note is active: one pass over the table beats a lookup per note.
        "SELECT d.rowid AS rowid, d.file_mtime_ms, d.source_path, d.source_title "
        "FROM documents d NOT INDEXED "
        "WHERE d.lifecycle = 'active' AND d.excluded_reason IS NULL",
        [](const storage::sqlite::Row& row) {
            return NoteName{row.integer("rowid"), row.integer("file_mtime_ms"),
                            row.text("source_path"), row.text("source_title")};
        });
    // Newest first; equal times keep the order of storage, as the sorter of an ORDER BY
    // over a scan in rowid order does.
    std::sort(notes.begin(), notes.end(), [](const NoteName& a, const NoteName& b) {
        return a.mtime_ms != b.mtime_ms ? a.mtime_ms > b.mtime_ms : a.rowid < b.rowid;
    });
    NameTable table;
    std::size_t bytes = 0;
    for (const NoteName& note : notes)
        bytes += note.path.size() + note.title.size() + 2;
    table.text.reserve(bytes);
    table.starts.reserve(notes.size() + 1);
    table.rowids.reserve(notes.size());
    for (const NoteName& note : notes) {
        table.starts.push_back(table.text.size());
        table.rowids.push_back(note.rowid);
        table.text += domain::utf8::ascii_lower(note.path);
        table.text += '\n';
        table.text += domain::utf8::ascii_lower(note.title);
        table.text += '\n';
    }
    table.starts.push_back(table.text.size());
    return table;
}

// The first `limit` notes of the table, in its order, that hold one of the names and are
// not marked in `skipped`.
std::vector<std::size_t> matching_notes(const NameTable& table, std::span<const std::string> names,
                                        std::size_t limit, const std::vector<bool>& skipped) {
    std::vector<std::size_t> found;  // ascending, at most `limit`
    for (const std::string& raw : names) {
        const std::string name = domain::utf8::ascii_lower(raw);
        // Notes past the last one kept cannot enter the list any more.
        std::size_t end = found.size() == limit ? table.starts[found.back()] : table.text.size();
        std::size_t from = 0;
        while (from < end) {
            const void* at = memmem(table.text.data() + from, table.text.size() - from, name.data(),
                                    name.size());
            if (at == nullptr)
                break;
            const auto offset =
                static_cast<std::size_t>(static_cast<const char*>(at) - table.text.data());
            if (offset >= end)
                break;
            const std::size_t note = table.note_at(offset);
            from = table.starts[note + 1];
            if (skipped[note])
                continue;
            const auto place = std::lower_bound(found.begin(), found.end(), note);
            if (place == found.end() || *place != note) {
                found.insert(place, note);
                if (found.size() > limit)
                    found.pop_back();
                if (found.size() == limit)
                    end = table.starts[found.back()];
            }
        }
    }
    return found;
}

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

FileIdentity identity_of(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        throw domain::AppError::storage(
            fmt::format("could not read {}: {}", path.string(), std::strerror(errno)));
    }
    return {info.st_dev, info.st_ino};
}

std::optional<storage::ChunkHit> first_chunk(storage::sqlite::Connection& connection,
                                             std::int64_t rowid) {
    return storage::sqlite::query_optional(
        connection,
        "SELECT c.*, d.source_title, d.source_path, d.source_uri, d.source_type, "
        "d.knowledge_stage, d.importance, d.expire_at, d.tags, "
        "d.lifecycle AS doc_lifecycle, d.file_mtime_ms AS doc_mtime_ms "
        "FROM documents d JOIN chunks c ON c.doc_id = d.doc_id "
        "WHERE d.rowid = ? AND c.lifecycle = 'active' ORDER BY c.chunk_index LIMIT 1",
        storage::read_chunk_hit_row, rowid);
}

// BEGIN on construction, so the data version and every read that follows see one state.
class ReadTransaction {
  public:
    explicit ReadTransaction(storage::sqlite::Connection& connection) : connection_(connection) {
        connection_.exec("BEGIN");
    }
    ~ReadTransaction() {
        try {
            connection_.exec("COMMIT");
        } catch (const domain::AppError&) {  // a read has nothing to lose
        }
    }
    ReadTransaction(const ReadTransaction&) = delete;
    ReadTransaction& operator=(const ReadTransaction&) = delete;

  private:
    storage::sqlite::Connection& connection_;
};

// One database file's names. The connection is this table's own and never writes (even
// when opened writable, like the store's), so its data version changes exactly when
// another connection commits; it also keeps the file's inode alive, so a file put in its
// place always shows a different identity.
class DatabaseNames {
  public:
    DatabaseNames(std::filesystem::path path, bool read_only)
        : path_(std::move(path)), read_only_(read_only) {}

    bool is(const std::filesystem::path& path, bool read_only) const {
        return path_ == path && read_only_ == read_only;
    }

    std::vector<storage::ChunkHit> find(std::span<const std::string> names, std::int64_t limit) {
        const std::lock_guard lock(mutex_);
        const FileIdentity identity = identity_of(path_);
        if (!connection_ || identity != identity_) {
            table_.reset();
            connection_.reset();
            connection_.emplace(path_, read_only_ ? storage::sqlite::OpenMode::ReadOnly
                                                  : storage::sqlite::OpenMode::Writable);
            connection_->set_busy_timeout(5000);
            identity_ = identity;
        }
        storage::sqlite::Connection& connection = *connection_;
        const ReadTransaction transaction(connection);
        const std::int64_t version =
            storage::sqlite::query_count(connection, "PRAGMA data_version");
        if (!table_ || version != version_) {
            table_ = read_name_table(connection);
            version_ = version;
        }
        if (limit <= 0)
            return {};
        // A note whose chunks are all archived has no first chunk: it is passed over and the
        // lookup goes on to the next one that matches.
        std::vector<bool> skipped(table_->size(), false);
        for (;;) {
            std::vector<storage::ChunkHit> hits;
            bool complete = true;
            for (const std::size_t note :
                 matching_notes(*table_, names, static_cast<std::size_t>(limit), skipped)) {
                std::optional<storage::ChunkHit> hit =
                    first_chunk(connection, table_->rowids[note]);
                if (hit) {
                    hits.push_back(std::move(*hit));
                } else {
                    skipped[note] = true;
                    complete = false;
                }
            }
            if (complete)
                return hits;
        }
    }

  private:
    const std::filesystem::path path_;
    const bool read_only_;
    std::mutex mutex_;
    std::optional<storage::sqlite::Connection> connection_;
    FileIdentity identity_;
    std::optional<NameTable> table_;
    std::int64_t version_ = 0;
};

std::shared_ptr<DatabaseNames> names_of(const std::filesystem::path& database, bool read_only) {
    static std::mutex mutex;
    static std::list<std::shared_ptr<DatabaseNames>> kept;  // most recently used first
    const std::lock_guard lock(mutex);
    auto it = std::find_if(kept.begin(), kept.end(),
                           [&](const auto& names) { return names->is(database, read_only); });
    if (it != kept.end()) {
        kept.splice(kept.begin(), kept, it);
    } else {
        kept.push_front(std::make_shared<DatabaseNames>(database, read_only));
        if (kept.size() > kKeptDatabases)
            kept.pop_back();
    }
    return kept.front();
}

}  // namespace

std::vector<storage::ChunkHit> find_first_chunks_by_name_cached(
    const std::filesystem::path& database, bool read_only, std::span<const std::string> names,
    std::int64_t limit) {
    if (names.empty())
        return {};
    return names_of(database, read_only)->find(names, limit);
}

}  // namespace lorvane::retrieval
