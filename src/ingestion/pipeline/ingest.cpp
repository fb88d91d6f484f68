#include "ingestion/pipeline/ingest.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "config_store/app_config.hpp"
#include "domain/hash.hpp"
#include "domain/utf8.hpp"
#include "domain/uuid.hpp"
#include "ingestion/chunker/chunker.hpp"
#include "ingestion/frontmatter/front_matter.hpp"
#include "ingestion/pipeline/note_meta.hpp"
#include "ingestion/vault/note_file.hpp"
#include "storage/sqlite/chunks.hpp"
#include "storage/sqlite/documents.hpp"
#include "storage/sqlite/ingest_runs.hpp"
#include "storage/sqlite/note_writes.hpp"

namespace lorvane::ingestion {

namespace {

enum class NoteChange { Created, Replaced };

storage::NoteWrite build_note_rows(const NoteFile& file, std::string content_hash,
                                   const FrontMatter& front, const config_store::AppConfig& config,
                                   const IngestIdentity& identity) {
    storage::NoteWrite rows;
    storage::DocumentFields& doc = rows.document;
    doc.doc_id = domain::doc_id_for(file.rel_path);
    doc.source_path = file.rel_path;
    doc.source_uri = source_uri_for(file.rel_path);
    doc.source_title = note_title(front.body, file.rel_path, config.source_title_max_chars);
    doc.source_type = classify_source_type(file.rel_path, file.extension);
    doc.content_hash = std::move(content_hash);
    doc.file_size = static_cast<std::int64_t>(file.size);
    doc.file_mtime_ms = file.mtime_ms;
    doc.knowledge_stage = front.knowledge_stage.value_or(domain::KnowledgeStage::Raw);
    doc.importance = front.importance.value_or(3);
    doc.expire_at = front.expire_at;
    doc.tags = front.tags;
    doc.embedding_model = std::string(identity.embedding_model);
    doc.index_version = std::string(identity.index_version);

    const auto offset = static_cast<std::int64_t>(front.body_char_offset);
    for (ChunkDraft& draft : chunk_markdown(front.body, chunk_settings(config))) {
        storage::ChunkFields chunk;
        chunk.content_hash = domain::content_hash_for(draft.text);
        chunk.chunk_id = domain::chunk_id_for(doc.doc_id, draft.chunk_index, chunk.content_hash);
        chunk.doc_id = doc.doc_id;
        chunk.chunk_index = static_cast<std::int64_t>(draft.chunk_index);
        chunk.heading_path = std::move(draft.heading_path);
        chunk.token_count = static_cast<std::int64_t>(draft.token_count);
        chunk.start_char = static_cast<std::int64_t>(draft.start_char) + offset;
        chunk.end_char = static_cast<std::int64_t>(draft.end_char) + offset;
        chunk.chunk_text = std::move(draft.text);
        rows.chunks.push_back(std::move(chunk));
    }
    return rows;
}

std::optional<std::string> errors_json(const std::vector<std::string>& errors) {
    if (errors.empty()) {
        return std::nullopt;
    }
    try {
        return nlohmann::json(errors).dump();
    } catch (const nlohmann::json::exception&) {
        return std::string("[]");
    }
}

bool was_scanned(const std::vector<NoteFile>& files, std::string_view rel_path) {
    // The scan is sorted by the bytes of the paths, which is also std::string's order.
    const auto it = std::lower_bound(
        files.begin(), files.end(), rel_path,
        [](const NoteFile& file, std::string_view path) { return file.rel_path < path; });
    return it != files.end() && it->rel_path == rel_path;
}

// Notes read and chunked but not yet written. They go to the store together, so that the
// pages every note touches (the indexes' leaves, the tables' last pages) are written once
// per batch instead of once per note; the bounds keep the write lock short and the rows
// held small.
class PendingNotes {
  public:
    void add(storage::NoteWrite note, NoteChange change) {
        for (const storage::ChunkFields& chunk : note.chunks) {
            text_bytes_ += chunk.chunk_text.size();
        }
        notes_.push_back(std::move(note));
        changes_.push_back(change);
    }

    bool full() const { return notes_.size() >= kMaxNotes || text_bytes_ >= kMaxTextBytes; }

    // Writes the batch and counts each note as its write turned out.
    void write(const storage::SqliteStore& store, IngestStats& stats) {
        const std::vector<std::optional<std::uint64_t>> old_rows =
            storage::write_documents_with_chunks(store, notes_);
        for (std::size_t i = 0; i < notes_.size(); ++i) {
            if (!old_rows[i]) {
                ++stats.documents_skipped;  // another writer got there meanwhile
                continue;
            }
            (notes_[i].archive_old ? stats.chunks_archived : stats.chunks_dropped) += *old_rows[i];
            ++(changes_[i] == NoteChange::Created ? stats.documents_created
                                                  : stats.documents_replaced);
            stats.chunks_written += notes_[i].chunks.size();
        }
        notes_.clear();
        changes_.clear();
        text_bytes_ = 0;
    }

  private:
    // Past about a thousand notes a batch saves little more, and holds the write lock for
    // a few tenths of a second.
    static constexpr std::size_t kMaxNotes = 1024;
    static constexpr std::size_t kMaxTextBytes = std::size_t{16} << 20;

    std::vector<storage::NoteWrite> notes_;
    std::vector<NoteChange> changes_;
    std::size_t text_bytes_ = 0;
};

const storage::DocumentState* find_stored(const std::vector<storage::DocumentState>& stored,
                                          std::string_view rel_path) {
    const auto it = std::lower_bound(stored.begin(), stored.end(), rel_path,
                                     [](const storage::DocumentState& doc, std::string_view path) {
                                         return doc.source_path < path;
                                     });
    return it != stored.end() && it->source_path == rel_path ? &*it : nullptr;
}

// One note of the scan: skipped when unchanged or excluded, else read, parsed, chunked and
// (unless a dry run) queued for writing; a note that cannot be read or is not UTF-8 adds
// an error.
void ingest_note(const NoteFile& file, const storage::DocumentState* stored,
                 const config_store::AppConfig& config, const IngestIdentity& identity,
                 PendingNotes* pending, IngestStats& stats) {
    if (is_document_unchanged(stored, file, identity)) {
        ++stats.documents_skipped;
        return;
    }
    // A note the user archived or forgot stays as it is until restored: rewriting it
    // would queue chunks that the indexer never takes while the exclusion holds.
    if (stored && stored->excluded_reason) {
        ++stats.documents_skipped;
        return;
    }

    FileBytes file_bytes = read_note_bytes(file.abs_path);
    if (!file_bytes.error.empty()) {
        stats.errors.push_back(fmt::format("{}: read failed: {}", file.rel_path, file_bytes.error));
        return;
    }
    const std::string& bytes = file_bytes.bytes;
    std::string content_hash = domain::content_hash_for(bytes);

    NoteChange change = NoteChange::Created;
    if (stored && stored->lifecycle == domain::Lifecycle::Active) {
        if (stored->content_hash == content_hash &&
            stored->embedding_model == identity.embedding_model &&
            stored->index_version == identity.index_version) {
            ++stats.documents_skipped;
            return;
        }
        change = NoteChange::Replaced;
    }

    if (!domain::utf8::is_valid(bytes)) {
        stats.errors.push_back(fmt::format("{}: not UTF-8 or read failed: {}", file.rel_path,
                                           "stream did not contain valid UTF-8"));
        return;
    }

    const FrontMatter front = parse_front_matter(bytes);
    stats.frontmatter_warnings += front.warnings.size();
    storage::NoteWrite rows =
        build_note_rows(file, std::move(content_hash), front, config, identity);
    // Old chunks are deleted only when nothing but the identity changed; otherwise
    // they stay as history. A returning note's leftovers are archived too, so it never
    // holds two active versions.
    rows.archive_old =
        change == NoteChange::Created || stored->content_hash != rows.document.content_hash;

    if (pending == nullptr) {  // a dry run counts the note as if it had been written
        ++(change == NoteChange::Created ? stats.documents_created : stats.documents_replaced);
        stats.chunks_written += rows.chunks.size();
        return;
    }
    pending->add(std::move(rows), change);
}

}  // namespace

bool is_document_unchanged(const storage::DocumentState* stored, const NoteFile& file,
                           const IngestIdentity& identity) {
    return stored && stored->lifecycle == domain::Lifecycle::Active &&
           stored->file_size == static_cast<std::int64_t>(file.size) &&
           stored->file_mtime_ms == file.mtime_ms &&
           stored->embedding_model == identity.embedding_model &&
           stored->index_version == identity.index_version;
}

IngestStats run_ingest(const storage::SqliteStore& store, const config_store::AppConfig& config,
                       const IngestOptions& options, const ProgressCallback& progress) {
    const std::vector<NoteFile> files = scan_vault(config.obsidian_vault);
    const IngestIdentity identity{config.embedding_model, INDEX_VERSION};

    IngestStats stats;
    stats.dry_run = options.dry_run;
    const std::string run_id = domain::uuid_v4();
    if (!options.dry_run) {
        storage::start_ingest_run(store, run_id, "manual");
    }

    const std::uint64_t n =
        options.limit ? std::min<std::uint64_t>(*options.limit, files.size()) : files.size();
    stats.files_scanned = n;
    stats.notes_found = files.size();
    // Read once: an unchanged note then costs nothing beyond its entry in the listing.
    const std::vector<storage::DocumentState> stored = storage::list_document_states(store);
    report_progress(progress,
                    {fmt::format("scanned {} Markdown file(s)", n), 0, n, ProgressStage::Scan});

    PendingNotes pending;
    for (std::uint64_t i = 0; i < n; ++i) {
        const NoteFile& file = files[i];
        if (progress) {  // a line per note is worth formatting only for a listener
            progress({fmt::format("parsing {}/{}: {}", i + 1, n, file.rel_path), i, n,
                      ProgressStage::Ingest});
        }
        if (!file.error.empty()) {
            stats.errors.push_back(file.error);
            continue;
        }

        ingest_note(file, find_stored(stored, file.rel_path), config, identity,
                    options.dry_run ? nullptr : &pending, stats);
        if (pending.full()) {
            pending.write(store, stats);
        }
    }
    pending.write(store, stats);

    if (!options.limit) {
        std::vector<std::string> vanished;
        for (storage::DocumentPath& doc : storage::list_active_documents(store)) {
            if (!was_scanned(files, doc.source_path)) {
                vanished.push_back(std::move(doc.doc_id));
            }
        }
        if (!options.dry_run) {
            stats.chunks_archived += storage::archive_documents_with_chunks(store, vanished);
        }
        stats.documents_archived = vanished.size();
    }

    report_progress(progress,
                    {fmt::format("ingest complete: created {} / replaced {} / skipped {} / "
                                 "archived {}",
                                 stats.documents_created, stats.documents_replaced,
                                 stats.documents_skipped, stats.documents_archived),
                     n, n, ProgressStage::Ingest});

    if (!options.dry_run) {
        storage::IngestRunCounters counters;
        counters.files_scanned = stats.files_scanned;
        counters.documents_added = stats.documents_created;
        counters.documents_updated = stats.documents_replaced;
        counters.documents_deleted = stats.documents_archived;
        counters.chunks_added = stats.chunks_written;
        counters.chunks_removed = stats.chunks_archived;
        counters.error_count = stats.errors.size();
        const std::optional<std::string> error_json = errors_json(stats.errors);
        storage::finish_ingest_run(store, run_id, stats.errors.empty() ? "success" : "partial",
                                   counters, error_json);
    }
    return stats;
}

}  // namespace lorvane::ingestion
