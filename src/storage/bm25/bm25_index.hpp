#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "storage/bm25/query_options.hpp"
#include "storage/writer_lock.hpp"

namespace lorvane::storage::bm25 {

// One chunk to index: its id (kept whole) and the three searchable fields.
struct Bm25Document {
    std::string chunk_id;
    std::string content;
    std::string title;
    std::string heading;
};

struct Bm25Hit {
    std::string chunk_id;
    float score = 0.0f;  // BM25 summed over content, title and heading; larger is better
};

// What a query text and its options come to: the match expressions the index runs and the
// boosts. Two searches with equal queries and k find the same hits in one committed state.
struct Bm25Query {
    std::string match;     // empty when the text holds nothing to search for
    std::string fallback;  // the words alone, run when `match` with required phrases finds nothing
    float title_boost = 2.0f;
    float heading_boost = 1.5f;
    bool operator==(const Bm25Query&) const = default;
};

// The file that marks a folder as one this index made; a rebuild deletes only such folders.
inline constexpr const char* kBm25MarkerFile = ".lorvane-bm25";
bool has_bm25_marker(const std::filesystem::path& folder);

// The folder's writer lock, taken as a writable open takes it (20 tries 100 ms apart) but
// without opening the index: a rebuild holds it while it clears the folder. Index error
// when it stays held.
WriterLock lock_bm25_folder(const std::filesystem::path& folder);

// The keyword index: an FTS5 database in its own folder. A writable handle holds the
// folder's writer lock until it is closed; read-only handles never take it, coexist with a
// writer in another process and see its commits. Handles are shared: the last owner to let
// go closes the index and frees the lock. All failures are AppError::Index unless noted.
class Bm25Index {
  public:
    // Creates the folder and an empty index when missing; takes the writer lock (20 tries
    // 100 ms apart).
    static std::shared_ptr<Bm25Index> open_or_create(const std::filesystem::path& folder);
    // Creates the folder and an empty index when missing, but never takes the lock.
    static std::shared_ptr<Bm25Index> open_read_only(const std::filesystem::path& folder);

    ~Bm25Index();
    Bm25Index(const Bm25Index&) = delete;
    Bm25Index& operator=(const Bm25Index&) = delete;

    bool writable() const;
    const std::filesystem::path& folder() const;

    struct State;
    explicit Bm25Index(std::unique_ptr<State> state);

  private:
    friend void write_bm25_documents(Bm25Index&, const Bm25Document&);
    friend void commit_bm25(Bm25Index&);
    friend void wait_bm25_merge(std::shared_ptr<Bm25Index>);
    friend std::uint64_t bm25_doc_count(const Bm25Index&);
    friend std::vector<Bm25Hit> bm25_search(const Bm25Index&, const Bm25Query&, std::size_t);
    std::unique_ptr<State> state_;
};

// Replaces the document with the same chunk id; invisible to every search until committed.
void write_bm25_documents(Bm25Index& index, const Bm25Document& document);
// Makes the pending writes durable and visible.
void commit_bm25(Bm25Index& index);
// Lets go of one owner. The last owner closes the writer (pending writes are dropped, not
// committed) and frees the lock; other owners keep the index open.
void wait_bm25_merge(std::shared_ptr<Bm25Index> index);
// Live documents in the last committed state.
std::uint64_t bm25_doc_count(const Bm25Index& index);
// The query of `text`: its words as alternatives, AND every required term as a phrase.
Bm25Query prepare_bm25_query(std::string_view text, const Bm25QueryOptions& options);
// The best `k` (at least 1) chunks for the query, best first; ties by the order of
// indexing. When required phrases leave no hit, the words alone are searched.
std::vector<Bm25Hit> bm25_search(const Bm25Index& index, const Bm25Query& query, std::size_t k);
// `bm25_search` of `prepare_bm25_query`.
std::vector<Bm25Hit> bm25_search(const Bm25Index& index, std::string_view query, std::size_t k,
                                 const Bm25QueryOptions& options);
// bm25_search with no required terms, title boost 2.0 and heading boost 1.5.
std::vector<Bm25Hit> bm25_search_default(const Bm25Index& index, std::string_view query,
                                         std::size_t k);

}  // namespace lorvane::storage::bm25
