/*
 * Keeps a BM25 keyword index in one SQLite FTS5 database, with at most one writer and many
 * concurrent readers. Opening checks or creates the schema, takes the folder's writer lock when
 * writing is wanted, and opens a first reader. Writes gather in one open transaction under a mutex
 * until a commit publishes them; closing the writer rolls back what is left. Searches and counts
 * borrow a connection from a pool and never touch the writer. Text is cut into words the same way
 * for documents and for queries, which is what lets the two match.
 */
#include "storage/bm25/bm25_index.hpp"

#include <fmt/core.h>
#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <mutex>
#include <optional>

#include "domain/error.hpp"
#include "storage/bm25/fts5_ext.hpp"
#include "storage/bm25/query.hpp"
#include "storage/segment/cut.hpp"
#include "storage/sqlite/connection.hpp"
#include "storage/sqlite/query.hpp"
#include "storage/writer_lock.hpp"

namespace lorvane::storage::bm25 {

namespace fs = std::filesystem;
using sqlite::Connection;
using sqlite::Statement;

namespace {

constexpr const char* kLibrary = "SQLite FTS5";
constexpr const char* kDatabaseFile = "bm25.sqlite";
constexpr const char* kLockFile = "writer.lock";
// kSchema writes this same '1' as a literal, so the two must change together; otherwise a newly
// created index would fail the check at the end of ensure_schema.
constexpr const char* kFormat = "1";
// Limits the readers kept idle, not the searches running: with 10 searches at once 10 connections
// are open, and when all are returned 8 stay and 2 are closed.
constexpr std::size_t kMaxIdleReaders = 8;
constexpr int kBusyTimeoutMs = 5'000;

constexpr const char* kReadOnlyMessage =
    "this BM25 index was opened **read-only** (to coexist with another writer); reopen it with "
    "Bm25Index::open_or_create for writing";

// Only the chunk id is returned by a search; FTS5 keeps the segmented fields because
// deleting a document re-tokenizes them.
constexpr const char* kSchema = R"sql(
BEGIN IMMEDIATE;
CREATE TABLE IF NOT EXISTS bm25_meta(key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;
INSERT OR IGNORE INTO bm25_meta(key, value) VALUES ('format', '1');
CREATE TABLE IF NOT EXISTS bm25_ids(doc INTEGER PRIMARY KEY, chunk_id TEXT NOT NULL UNIQUE);
CREATE VIRTUAL TABLE IF NOT EXISTS bm25_docs USING fts5(content, title, heading,
    tokenize = 'lorvane');
COMMIT;
)sql";

// The limit ?4 is also passed to the ranking function, which gives minus infinity to a row that
// cannot reach the best ?4 scores. It does so only once ?4 rows have real scores, so such rows
// sort behind them and the LIMIT cuts them off. The outer ORDER BY is needed because a join does
// not promise to keep the order of its subquery. Equal scores go by ascending rowid.
constexpr const char* kSearchSql = R"sql(
SELECT i.chunk_id AS chunk_id, h.score AS score
FROM (SELECT rowid AS doc, lorvane_bm25(bm25_docs, ?1, ?2, ?4) AS score
      FROM bm25_docs WHERE bm25_docs MATCH ?3
      ORDER BY score DESC, rowid LIMIT ?4) AS h
LEFT JOIN bm25_ids AS i ON i.doc = h.doc
ORDER BY h.score DESC, h.doc
)sql";

// A connection to the index file with the index's tokenizer and ranking function.
Connection open_index_file(const fs::path& file) {
    Connection connection(file, sqlite::OpenMode::Writable);
    connection.set_busy_timeout(kBusyTimeoutMs);
    // SQLite holds tokenizers and ranking functions per connection, not in the file, so each
    // connection that touches bm25_docs has to come through here. An empty string means success.
    if (std::string error = register_bm25_extensions(connection.handle()); !error.empty()) {
        throw domain::AppError::storage(std::move(error));
    }
    return connection;
}

// A kept statement, ready to run again with new parameters.
template <class... P>
Statement& rebind(Statement& statement, const P&... params) {
    // The reset must come first: SQLite refuses to bind parameters on a statement that has been
    // stepped and not reset.
    statement.reset();
    statement.bind_all(params...);
    return statement;
}

// Creates the tables in a new database, or checks that an existing one is this index.
void ensure_schema(const fs::path& file) {
    Connection connection = open_index_file(file);
    // Only a database without a single table is set up. Two processes may both see it empty; the
    // IF NOT EXISTS and OR IGNORE clauses in kSchema make the second run harmless.
    if (sqlite::query_count(connection, "SELECT count(*) FROM sqlite_master") == 0) {
        // Must run before kSchema, because SQLite cannot switch to WAL inside a transaction. The
        // mode is stored in the file, so later connections need not set it.
        connection.exec("PRAGMA journal_mode = WAL");
        connection.exec(kSchema);
    }
    // A database with other tables, or with only some of these three, is left untouched: `format`
    // stays empty, compares unequal to kFormat and ends in the error below.
    const bool complete = sqlite::query_count(connection,
                                              "SELECT count(*) FROM sqlite_master WHERE name IN "
                                              "('bm25_meta', 'bm25_ids', 'bm25_docs')") == 3;
    std::optional<std::string> format;
    if (complete) {
        format = sqlite::query_optional(
            connection, "SELECT value FROM bm25_meta WHERE key = 'format'",
            [](const sqlite::Row& row) {
                return std::string(row.text_if_readable("value").value_or(""));
            });
    }
    if (format != kFormat) {
        throw domain::AppError::index(
            fmt::format("{} does not hold a BM25 index of format {}", file.string(), kFormat));
    }
}

// One search connection with its two statements prepared once. The connection is declared first,
// so it is built before the statements that need it and destroyed after them.
struct Reader {
    explicit Reader(const fs::path& file)
        : connection(open_index_file(file)),
          count(connection.prepare("SELECT count(*) FROM bm25_ids")),
          search(connection.prepare(kSearchSql)) {
        // From here on SQLite rejects any change to the database made through this connection.
        connection.exec("PRAGMA query_only = ON");
    }
    Connection connection;
    Statement count;
    Statement search;
};

// Connections for searches: one per concurrent search, kept for reuse.
class ReaderPool {
  public:
    ReaderPool(fs::path file, std::unique_ptr<Reader> first) : file_(std::move(file)) {
        idle_.push_back(std::move(first));
    }

    // Returns its reader to the pool when it goes out of scope, also when a search throws. It
    // cannot be copied, so a reader is given back exactly once; acquire can still return one
    // because the result is built directly in the caller. The pool must outlive it.
    class Lease {
      public:
        Lease(ReaderPool& pool, std::unique_ptr<Reader> reader)
            : pool_(pool), reader_(std::move(reader)) {}
        ~Lease() { pool_.give_back(std::move(reader_)); }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Reader* operator->() const { return reader_.get(); }

      private:
        ReaderPool& pool_;
        std::unique_ptr<Reader> reader_;
    };

    Lease acquire() {
        {
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                std::unique_ptr<Reader> reader = std::move(idle_.back());
                idle_.pop_back();
                return Lease(*this, std::move(reader));
            }
        }
        // Reached with the mutex released, so opening a new connection does not hold up other
        // searches. Nothing bounds how many are opened this way.
        return Lease(*this, std::make_unique<Reader>(file_));
    }

  private:
    void give_back(std::unique_ptr<Reader> reader) {
        // A statement left on a row, as a search that failed midway leaves it, would pin the
        // reader to an old snapshot for whoever takes it next.
        reader->count.reset();
        reader->search.reset();
        std::lock_guard lock(mutex_);
        // A reader beyond the limit is not stored; it is destroyed on return, after the mutex has
        // been released.
        if (idle_.size() < kMaxIdleReaders) {
            idle_.push_back(std::move(reader));
        }
    }

    fs::path file_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Reader>> idle_;
};

// Prepared once per writer and rebound for each document. bm25_ids.doc and bm25_docs.rowid carry
// the same number, which ties a chunk id to its indexed text.
struct WriterStatements {
    explicit WriterStatements(Connection& c)
        : find_id(c.prepare("SELECT doc FROM bm25_ids WHERE chunk_id = ?1")),
          delete_doc(c.prepare("DELETE FROM bm25_docs WHERE rowid = ?1")),
          delete_id(c.prepare("DELETE FROM bm25_ids WHERE doc = ?1")),
          insert_id(c.prepare("INSERT INTO bm25_ids(chunk_id) VALUES (?1)")),
          insert_doc(c.prepare(
              "INSERT INTO bm25_docs(rowid, content, title, heading) VALUES (?1, ?2, ?3, ?4)")) {}
    Statement find_id;
    Statement delete_doc;
    Statement delete_id;
    Statement insert_id;
    Statement insert_doc;
};

struct Writer {
    // Takes over a lock that is already held, so the database is opened for writing only under it.
    // If opening throws, the lock is let go with the half-built object.
    Writer(const fs::path& file, WriterLock held)
        : lock(std::move(held)), connection(open_index_file(file)) {
        connection.exec("PRAGMA synchronous = NORMAL");
        // A quarter of the indexing memory budget of 64,000,000 bytes, in KiB: the cache
        // fills as the index grows, and the writer's memory should not grow with the
        // library.
        connection.exec("PRAGMA cache_size = -15625");
        statements = std::make_unique<WriterStatements>(connection);
    }

    // Drops what was not committed, reporting a failure.
    void close() {
        // SQLite reports an error for a ROLLBACK outside a transaction, hence the check.
        if (connection.in_transaction()) {
            connection.exec("ROLLBACK");
        }
    }

    // Declared in this order so that the statements go first and the lock last.
    WriterLock lock;
    Connection connection;
    std::unique_ptr<WriterStatements> statements;
};

}  // namespace

// What one handle owns. Members are destroyed in reverse order, so the pooled readers close before
// the writer gives up its connection and the lock.
struct Bm25Index::State {
    fs::path folder;
    bool writable = false;
    // Guards `writer` and `poisoned`. `writable` is set once while opening and can be read without
    // it; the reader pool has a mutex of its own.
    std::mutex writer_mutex;
    std::unique_ptr<Writer> writer;
    // Set when a failed write could not be undone, so the writer's state is unknown.
    bool poisoned = false;
    // Optional because the pool holds a mutex and cannot be moved: it is built in place once the
    // first reader could be opened.
    std::optional<ReaderPool> readers;
};

namespace {

// Keep this in a named variable for the whole operation: the mutex is held only as long as it
// lives, and the reference may be used only while it is held.
struct WriterAccess {
    std::unique_lock<std::mutex> lock;
    Writer& writer;
};

WriterAccess lock_bm25_writer(Bm25Index::State& state) {
    if (!state.writable) {
        throw domain::AppError::index(kReadOnlyMessage);
    }
    std::unique_lock lock(state.writer_mutex);
    // A null writer means wait_bm25_merge has already taken it away; it is refused with the same
    // message as a writer whose failed write could not be undone.
    if (state.poisoned || state.writer == nullptr) {
        throw domain::AppError::index("BM25 writer lock is poisoned");
    }
    return {std::move(lock), *state.writer};
}

bool folder_is_empty(const fs::path& folder) {
    try {
        return fs::directory_iterator(folder) == fs::directory_iterator();
    } catch (const fs::filesystem_error& e) {
        throw domain::AppError::index(
            fmt::format("could not open the {} directory: {}", kLibrary, e.code().message()));
    }
}

void write_marker(const fs::path& folder) {
    const fs::path marker = folder / kBm25MarkerFile;
    // The "x" makes creation exclusive: if another opener has written the marker in the meantime,
    // fopen fails with EEXIST, which counts as success.
    std::FILE* file = std::fopen(marker.c_str(), "wx");
    if (file == nullptr) {
        if (errno == EEXIST) {
            return;
        }
        throw domain::AppError::io_errno(marker);
    }
    const bool ok = std::fputs("lorvane BM25 index\n", file) >= 0;
    // fclose comes first in the condition so that the file is closed even when fputs failed. It
    // can also fail itself, since buffered text may be written only then.
    if (std::fclose(file) != 0 || !ok) {
        throw domain::AppError::io_errno(marker);
    }
}

// The retry message only where another holder kept the lock; any other failure is the
// system's own, at once.
domain::AppError writer_failure(const std::string& cause, bool held_by_another) {
    const std::string text = cause.empty() ? "unknown error" : cause;
    if (held_by_another) {
        return domain::AppError::index(fmt::format(
            "could not create the {} writer (the directory lock was still held after 2s; is "
            "another process writing?): {}",
            kLibrary, text));
    }
    return domain::AppError::index(
        fmt::format("could not create the {} writer: {}", kLibrary, text));
}

std::unique_ptr<Writer> create_writer(const fs::path& folder, const fs::path& file) {
    // Stays outside the try because lock_bm25_folder already words its error through
    // writer_failure; caught below, it would get the same prefix twice.
    WriterLock lock = lock_bm25_folder(folder);
    try {
        return std::make_unique<Writer>(file, std::move(lock));
    } catch (const domain::AppError& e) {
        // Passes false because the folder lock was obtained; a lock conflict inside the database
        // still travels on in the error's flag.
        throw writer_failure(e.detail(), false).with_lock_conflict(e.lock_conflict());
    }
}

std::shared_ptr<Bm25Index> open_bm25_index(const fs::path& folder, bool writable) {
    std::error_code ec;
    // Has to be asked before create_directories, after which the folder exists either way.
    const bool existed = fs::exists(folder, ec);
    if (ec) {
        throw domain::AppError::io(folder, ec);
    }
    fs::create_directories(folder, ec);
    if (ec) {
        throw domain::AppError::io(folder, ec);
    }
    if (!fs::is_directory(folder, ec)) {
        throw domain::AppError::io(folder, std::make_error_code(std::errc::not_a_directory));
    }
    // Only a folder this index starts from scratch gets the marker, so a rebuild never
    // deletes a folder that held something else.
    if (!existed || folder_is_empty(folder)) {
        // Must precede ensure_schema: once the database file is there the folder no longer counts
        // as empty, and a later open would not add the marker.
        write_marker(folder);
    }

    const fs::path file = folder / kDatabaseFile;
    try {
        ensure_schema(file);
    } catch (const domain::AppError& e) {
        throw domain::AppError::index(
            fmt::format("could not open/create the {} index: {}", kLibrary, e.detail()))
            .with_lock_conflict(e.lock_conflict());
    }

    auto state = std::make_unique<Bm25Index::State>();
    state->folder = folder;
    state->writable = writable;
    if (writable) {
        // If the reader below cannot be opened, `state` is destroyed on the way out and the writer
        // lock is released with it.
        state->writer = create_writer(folder, file);
    }
    try {
        state->readers.emplace(file, std::make_unique<Reader>(file));
    } catch (const domain::AppError& e) {
        throw domain::AppError::index(
            fmt::format("could not create the {} reader: {}", kLibrary, e.detail()))
            .with_lock_conflict(e.lock_conflict());
    }
    return std::make_shared<Bm25Index>(std::move(state));
}

std::vector<Bm25Hit> run_search(Bm25Index::State& state, const Bm25Query& query,
                                const std::string& match, std::size_t k) {
    std::vector<Bm25Hit> hits;
    try {
        auto reader = state.readers->acquire();
        // Binds ?1 to ?4 of kSearchSql in order. k is capped before the cast because the largest
        // 64-bit size_t, 18446744073709551615, would turn into -1, and SQLite reads a negative
        // LIMIT as no limit.
        Statement& search = rebind(reader->search, static_cast<double>(query.title_boost),
                                   static_cast<double>(query.heading_boost), match,
                                   static_cast<std::int64_t>(std::min<std::size_t>(
                                       k, std::numeric_limits<std::int64_t>::max())));
        while (search.step()) {
            const sqlite::Row row = search.row();
            // A hit whose chunk id cannot be read is skipped, so fewer than k hits can come back
            // even when more rows match.
            if (auto chunk_id = row.text_if_readable("chunk_id")) {
                hits.push_back({std::string(*chunk_id), static_cast<float>(row.real("score"))});
            }
        }
    } catch (const domain::AppError& e) {
        throw domain::AppError::index(fmt::format("BM25 search failed: {}", e.detail()));
    }
    return hits;
}

}  // namespace

WriterLock lock_bm25_folder(const fs::path& folder) {
    WriterLock::Failure failure;
    if (auto taken = WriterLock::acquire_patiently(folder / kLockFile, failure)) {
        return std::move(*taken);
    }
    throw writer_failure(failure.text, failure.conflict).with_lock_conflict(failure.conflict);
}

bool has_bm25_marker(const fs::path& folder) {
    std::error_code ec;
    // The error-code overload does not throw: a folder that cannot be examined counts as unmarked,
    // as does a directory with the marker's name.
    return fs::is_regular_file(folder / kBm25MarkerFile, ec);
}

Bm25Index::Bm25Index(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here because unique_ptr needs the complete State to delete it, and the header only
// declares that type.
Bm25Index::~Bm25Index() = default;

std::shared_ptr<Bm25Index> Bm25Index::open_or_create(const fs::path& folder) {
    return open_bm25_index(folder, true);
}

std::shared_ptr<Bm25Index> Bm25Index::open_read_only(const fs::path& folder) {
    return open_bm25_index(folder, false);
}

bool Bm25Index::writable() const {
    return state_->writable;
}
const fs::path& Bm25Index::folder() const {
    return state_->folder;
}

void write_bm25_documents(Bm25Index& index, const Bm25Document& document) {
    Bm25Index::State& state = *index.state_;
    WriterAccess access = lock_bm25_writer(state);
    Writer& writer = access.writer;
    // The tokenizer splits only at characters that are not letters or digits, so words written
    // without spaces must be separated beforehand. prepare_bm25_query applies the same cut;
    // changing one side alone would stop such words from matching.
    const std::string content = segment::cut_chinese_words(document.content);
    const std::string title = segment::cut_chinese_words(document.title);
    const std::string heading = segment::cut_chinese_words(document.heading);
    try {
        // The transaction opened by the first write stays open across calls until commit_bm25 or
        // the closing of the writer, so many documents share one commit.
        if (!writer.connection.in_transaction()) {
            writer.connection.exec("BEGIN IMMEDIATE");
        }
        // The delete and the add stand or fall together.
        writer.connection.exec("SAVEPOINT bm25_write");
        try {
            WriterStatements& s = *writer.statements;
            // A known chunk id loses its old rows in both tables first; chunk_id is UNIQUE, so the
            // insert below would fail otherwise. The new row gets the highest number plus one:
            // with rows 1, 2 and 3, replacing 2 gives it 4, and it then ranks last among equal
            // scores.
            if (rebind(s.find_id, document.chunk_id).step()) {
                const std::int64_t old = s.find_id.row().integer_at(0);
                rebind(s.delete_doc, old).run();
                rebind(s.delete_id, old).run();
            }
            rebind(s.insert_id, document.chunk_id).run();
            // Read before the insert into bm25_docs, because FTS5 writes to tables of its own and
            // may change the connection's last rowid.
            const std::int64_t doc = sqlite3_last_insert_rowid(writer.connection.handle());
            rebind(s.insert_doc, doc, content, title, heading).run();
            writer.connection.exec("RELEASE bm25_write");
        } catch (...) {
            try {
                // ROLLBACK TO undoes the changes but leaves the savepoint open, so RELEASE must
                // follow. Documents written earlier in the transaction survive: if the 11th fails,
                // the 10 before it are still pending.
                writer.connection.exec("ROLLBACK TO bm25_write");
                writer.connection.exec("RELEASE bm25_write");
            } catch (const domain::AppError&) {
                // Without a working undo a half-replaced document could be committed, so
                // lock_bm25_writer refuses every later write and commit on this handle.
                state.poisoned = true;
            }
            // Rethrows the first error, not one raised while undoing it.
            throw;
        }
    } catch (const domain::AppError& e) {
        throw domain::AppError::index(
            fmt::format("could not write BM25 documents: {}", e.detail()));
    }
}

void commit_bm25(Bm25Index& index) {
    WriterAccess access = lock_bm25_writer(*index.state_);
    Writer& writer = access.writer;
    // With nothing pending there is no transaction, and COMMIT would be an error.
    if (!writer.connection.in_transaction()) {
        return;
    }
    try {
        writer.connection.exec("COMMIT");
    } catch (const domain::AppError& e) {
        throw domain::AppError::index(fmt::format("BM25 commit failed: {}", e.detail()));
    }
    // Readers start a fresh snapshot with every statement, so they see the commit at once.
}

void wait_bm25_merge(std::shared_ptr<Bm25Index> index) {
    // The parameter is itself an owner, so a caller must move its pointer in; a copy kept by the
    // caller makes the count at least 2 and nothing is closed.
    if (index == nullptr || index.use_count() > 1) {
        return;
    }
    Bm25Index::State& state = *index->state_;
    std::unique_ptr<Writer> writer;
    bool poisoned = false;
    {
        std::lock_guard lock(state.writer_mutex);
        // Taken out of the state under the mutex, then closed without it. The local owner frees
        // the connection and the folder lock on every way out, also when close throws.
        writer = std::move(state.writer);
        poisoned = state.poisoned;
    }
    if (writer == nullptr || poisoned) {
        return;
    }
    try {
        writer->close();
    } catch (const domain::AppError& e) {
        throw domain::AppError::index(
            fmt::format("could not wait for the BM25 merge thread: {}", e.detail()));
    }
}

std::uint64_t bm25_doc_count(const Bm25Index& index) {
    try {
        auto reader = index.state_->readers->acquire();
        Statement& count = rebind(reader->count);
        // Counts bm25_ids, which agrees with the indexed documents because both tables change
        // under one savepoint.
        const std::int64_t documents = count.step() ? count.row().integer_at(0) : 0;
        return static_cast<std::uint64_t>(documents);
    } catch (const domain::AppError& e) {
        throw domain::AppError::index(
            fmt::format("could not count BM25 documents: {}", e.detail()));
    }
}

Bm25Query prepare_bm25_query(std::string_view text, const Bm25QueryOptions& options) {
    Bm25Query query;
    query.title_boost = options.title_boost;
    query.heading_boost = options.heading_boost;
    const std::string base = base_match_expression(segment::cut_chinese_words(text));
    // Without searchable words the match stays empty even when required terms were given, and
    // bm25_search then returns no hits without running a query.
    if (base.empty()) {
        return query;
    }
    std::vector<std::string> required;
    for (const std::string& term : options.required_terms) {
        // Only terms that yield a phrase count towards the limit; terms after it is reached are
        // ignored.
        if (required.size() == kMaxRequiredPhrases) {
            break;
        }
        if (std::string phrase = required_phrase_expression(term); !phrase.empty()) {
            required.push_back(std::move(phrase));
        }
    }
    query.match = combine_match_expression(base, required);
    // With no required phrase there is nothing to relax, so the fallback stays empty and a search
    // without hits is not run twice.
    if (!required.empty()) {
        query.fallback = base;
    }
    return query;
}

std::vector<Bm25Hit> bm25_search(const Bm25Index& index, const Bm25Query& query, std::size_t k) {
    // Checked before the empty query, so k = 0 is an error whatever the text.
    if (k == 0) {
        throw domain::AppError::index("BM25 search failed: the number of hits must be at least 1");
    }
    if (query.match.empty()) {
        return {};
    }
    std::vector<Bm25Hit> hits = run_search(*index.state_, query, query.match, k);
    // The fallback replaces an empty result and does not fill up a short one: with k = 10 and a
    // single hit for the required phrases, that one hit is returned.
    if (hits.empty() && !query.fallback.empty()) {
        hits = run_search(*index.state_, query, query.fallback, k);
    }
    return hits;
}

std::vector<Bm25Hit> bm25_search(const Bm25Index& index, std::string_view query, std::size_t k,
                                 const Bm25QueryOptions& options) {
    return bm25_search(index, prepare_bm25_query(query, options), k);
}

std::vector<Bm25Hit> bm25_search_default(const Bm25Index& index, std::string_view query,
                                         std::size_t k) {
    return bm25_search(index, query, k, Bm25QueryOptions{});
}

}  // namespace lorvane::storage::bm25
