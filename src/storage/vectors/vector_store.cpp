#include "storage/vectors/vector_store.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <faiss/impl/FaissException.h>
#include <fmt/format.h>
#include <omp.h>

#include "domain/bounded_heap.hpp"
#include "domain/error.hpp"
#include "domain/utf8.hpp"
#include "storage/vectors/ann_index.hpp"
#include "storage/vectors/distance.hpp"
#include "storage/vectors/table.hpp"

namespace lorvane::storage {

namespace {

using vectors::Snapshot;
using vectors::TableError;
using vectors::TableWriter;

constexpr std::string_view kDatabaseName = "the vector database";
// The approximate index proposes this many candidates per wanted hit; they are ranked
// again by their exact distance, so the hits and their distances are exact among them.
constexpr std::size_t kRefineFactor = 10;

std::filesystem::path table_path(const VectorStore& store) {
    return vectors::table_dir(store.folder, kVectorTableName);
}

// Runs one step of an operation, turning the table's failures into the step's message.
template <class F>
auto step(std::string_view message, F&& body) {
    try {
        return body();
    } catch (const TableError& e) {
        throw domain::AppError::index(fmt::format(fmt::runtime(message), e.what()));
    } catch (const std::filesystem::filesystem_error& e) {
        throw domain::AppError::index(fmt::format(fmt::runtime(message), e.what()));
    } catch (const faiss::FaissException& e) {
        throw domain::AppError::index(fmt::format(fmt::runtime(message), e.what()));
    }
}

Snapshot open_snapshot(const VectorStore& store) {
    return step("could not open the vector table: {}", [&] { return Snapshot(table_path(store)); });
}

struct Scored {
    float distance;
    std::uint32_t fragment;  // position in the snapshot
    std::uint32_t row;
};

bool nearer(const Scored& a, const Scored& b) {
    if (a.distance != b.distance) {
        return a.distance < b.distance;
    }
    return a.fragment != b.fragment ? a.fragment < b.fragment : a.row < b.row;
}

// Rows whose distances are computed in one call of the kernel.
constexpr std::size_t kBlockRows = 256;

// Exact scan of `rows` rows from `base`: their k nearest live rows, as a heap in `out`
// with the farthest first. Ties keep the earlier row, as the final ranking orders them.
void scan_rows(const vectors::SnapshotFragment& f, std::uint32_t position, std::size_t base,
               std::size_t rows, std::span<const float> query, std::size_t k,
               std::vector<Scored>& out) {
    std::size_t want = std::min(k, rows);
    out.reserve(want);
    std::array<float, kBlockRows> distances;
    for (std::size_t first = base; first < base + rows; first += kBlockRows) {
        std::size_t n = std::min(kBlockRows, base + rows - first);
        vectors::squared_l2_rows(query.data(), f.reader.row(first), query.size(), n,
                                 distances.data());
        for (std::size_t i = 0; i < n; ++i) {
            // A NaN distance has no rank; it would break the ordering of the heap.
            if (f.is_deleted(first + i) || std::isnan(distances[i])) {
                continue;
            }
            domain::offer_bounded(
                out, want, Scored{distances[i], position, static_cast<std::uint32_t>(first + i)},
                nearer);
        }
    }
}

// A scan is bound by memory bandwidth, which one core does not saturate: the rows of all
// scanned fragments are cut into slices of about this many floats, scanned in parallel.
constexpr std::size_t kSliceFloats = std::size_t{1} << 22;

struct Slice {
    std::uint32_t fragment;
    std::size_t base;
    std::size_t rows;
};

void scan_exactly(const Snapshot& snap, std::span<const float> query, std::size_t k,
                  std::vector<Scored>& out) {
    std::size_t slice_rows = std::max<std::size_t>(1, kSliceFloats / query.size());
    std::vector<Slice> slices;
    std::size_t scanned_rows = 0;
    const auto& frags = snap.fragments();
    for (std::uint32_t i = 0; i < frags.size(); ++i) {
        if (frags[i].in_ann || frags[i].live == 0) {
            continue;
        }
        scanned_rows += frags[i].reader.rows();
        for (std::size_t base = 0; base < frags[i].reader.rows(); base += slice_rows) {
            slices.push_back({i, base, std::min(slice_rows, frags[i].reader.rows() - base)});
        }
    }
    // Threads only for work worth them: a team that wakes for a small table costs more than
    // the scan, and its threads keep spinning after the region ends.
    int threads = static_cast<int>(std::clamp<std::size_t>(
        scanned_rows / slice_rows, 1, static_cast<std::size_t>(omp_get_max_threads())));
    std::vector<std::vector<Scored>> parts(slices.size());
    std::vector<std::exception_ptr> errors(slices.size());
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads) if (threads > 1)
    for (std::size_t s = 0; s < slices.size(); ++s) {
        try {
            const auto& slice = slices[s];
            scan_rows(frags[slice.fragment], slice.fragment, slice.base, slice.rows, query, k,
                      parts[s]);
        } catch (...) {
            errors[s] = std::current_exception();  // nothing may leave a parallel region
        }
    }
    for (const auto& error : errors) {
        if (error) {
            std::rethrow_exception(error);
        }
    }
    for (auto& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
}

std::vector<Scored> nearest_rows(const Snapshot& snap, std::span<const float> query,
                                 std::size_t k) {
    std::vector<Scored> found;
    const auto& frags = snap.fragments();
    if (snap.manifest().ann) {
        std::size_t count =
            k > std::numeric_limits<std::size_t>::max() / kRefineFactor ? k : k * kRefineFactor;
        for (auto ref : vectors::ann_candidates(snap, query, count)) {
            for (std::uint32_t i = 0; i < frags.size(); ++i) {
                if (frags[i].reader.fragment() == ref.fragment) {
                    float d = vectors::squared_l2(query.data(), frags[i].reader.row(ref.row),
                                                  query.size());
                    found.push_back({d, i, ref.row});
                    break;
                }
            }
        }
    }
    scan_exactly(snap, query, k, found);
    std::size_t keep = std::min(k, found.size());
    std::partial_sort(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(keep), found.end(),
                      nearer);
    found.resize(keep);
    return found;
}

std::vector<VectorHit> resolve_ids(const Snapshot& snap, const std::vector<Scored>& rows) {
    std::vector<VectorHit> hits(rows.size());
    const auto& frags = snap.fragments();
    for (std::uint32_t f = 0; f < frags.size(); ++f) {
        std::vector<std::uint32_t> wanted;
        std::vector<std::size_t> slots;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (rows[i].fragment == f) {
                wanted.push_back(rows[i].row);
                slots.push_back(i);
            }
        }
        if (wanted.empty()) {
            continue;
        }
        auto ids = frags[f].reader.ids_at(wanted);
        for (std::size_t j = 0; j < slots.size(); ++j) {
            hits[slots[j]] = {std::move(ids[j]), rows[slots[j]].distance};
        }
    }
    return hits;
}

// True when the committed index holds exactly the table's rows: it holds the fragments the
// table has now, and none of their rows was deleted since.
bool ann_covers_table(const TableWriter& writer) {
    const auto& manifest = writer.manifest();
    if (!manifest.ann || manifest.fragments.empty()) {
        return false;
    }
    std::vector<std::uint32_t> indexed = manifest.ann->fragments;
    std::vector<std::uint32_t> present;
    for (const auto& entry : manifest.fragments) {
        if (entry.deleted != 0) {
            return false;
        }
        present.push_back(entry.id);
    }
    std::sort(indexed.begin(), indexed.end());
    std::sort(present.begin(), present.end());
    std::error_code ec;
    return indexed == present &&
           std::filesystem::is_regular_file(writer.dir() / manifest.ann->file, ec);
}

// A trained index takes the rows written after it, encoded with its partitions and
// codebooks, until the table has doubled or halved since its training (the partitions then
// fit the rows poorly, and their count follows the table's size), or until deleted rows
// make up more than a fifth of the rows stored, which only a new build, over the compacted
// table, gives back.
constexpr std::uint64_t kRetrainFactor = 2;
constexpr std::uint64_t kMaxDeletedShare = 5;  // one row in this many

// A manifest from before the count was kept names 0: its index was trained on the rows of the
// fragments it holds, each of which a build left without deletions.
std::uint64_t trained_rows(const vectors::Manifest& manifest) {
    if (manifest.ann->trained_rows != 0) {
        return manifest.ann->trained_rows;
    }
    std::uint64_t trained = 0;
    for (const auto& entry : manifest.fragments) {
        if (std::find(manifest.ann->fragments.begin(), manifest.ann->fragments.end(), entry.id) !=
            manifest.ann->fragments.end()) {
            trained += entry.rows;
        }
    }
    return trained;
}

bool needs_training(const vectors::Manifest& manifest) {
    const std::uint64_t trained = trained_rows(manifest);
    std::uint64_t stored = 0;
    std::uint64_t deleted = 0;
    for (const auto& entry : manifest.fragments) {
        stored += entry.rows;
        deleted += entry.deleted;
    }
    const std::uint64_t live = stored - deleted;
    return trained == 0 || live >= kRetrainFactor * trained || kRetrainFactor * live < trained ||
           deleted * kMaxDeletedShare > stored;
}

faiss::Index::idx_t row_label(std::uint32_t fragment, std::uint64_t row) {
    return static_cast<faiss::Index::idx_t>((std::uint64_t{fragment} << 32) | row);
}

// The labels of an index that no longer name a live row: their fragment has left the
// table, or their row was deleted since. Called from FAISS's threads, so it only reads.
class StaleRows final : public faiss::IDSelector {
  public:
    void keep_fragment(std::uint32_t id, std::vector<std::uint32_t> deleted) {
        fragments_.emplace(id, std::move(deleted));
    }
    bool is_member(idx_t label) const override {
        auto bits = static_cast<std::uint64_t>(label);
        auto it = fragments_.find(static_cast<std::uint32_t>(bits >> 32));
        return it == fragments_.end() || std::binary_search(it->second.begin(), it->second.end(),
                                                            static_cast<std::uint32_t>(bits));
    }

  private:
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> fragments_;
};

// Brings the committed index up to date with the table without training it: the rows of
// fragments it does not hold are added, the rows that are no longer live are removed, and
// the new version names the new index file. Throws TableError when the index file cannot be
// read (VanishedFile when it is gone); the caller builds a new index then.
void update_ann_index(TableWriter& writer) {
    const auto& manifest = writer.manifest();
    vectors::AnnBuilder index(writer.dir() / manifest.ann->file);
    std::unordered_set<std::uint32_t> indexed(manifest.ann->fragments.begin(),
                                              manifest.ann->fragments.end());
    StaleRows stale;
    std::uint64_t indexed_live = 0;
    std::vector<const vectors::FragmentEntry*> fresh;
    std::size_t kept = 0;
    for (const auto& entry : manifest.fragments) {
        if (indexed.contains(entry.id)) {
            ++kept;
            indexed_live += entry.rows - entry.deleted;
            stale.keep_fragment(entry.id, writer.deleted_rows(entry));
        } else {
            fresh.push_back(&entry);
        }
    }
    const bool fragment_gone = kept < indexed.size();
    // The index holds exactly the live rows of its fragments when it is written, and rows only
    // leave them after; more rows than those mean some are stale.
    bool changed = false;
    if (fragment_gone || index.rows() != indexed_live) {
        changed = index.remove(stale) > 0;
    }
    std::vector<faiss::Index::idx_t> labels;
    std::vector<std::uint32_t> fragments;
    for (const auto* entry : fresh) {
        writer.read_live(*entry,
                         [&](std::span<const std::uint32_t> rows, std::span<const float> vectors) {
                             labels.resize(rows.size());
                             for (std::size_t i = 0; i < rows.size(); ++i) {
                                 labels[i] = row_label(entry->id, rows[i]);
                             }
                             index.add(vectors, labels);
                             changed = true;
                         });
    }
    if (!changed && !fragment_gone) {
        return;
    }
    for (const auto& entry : manifest.fragments) {
        fragments.push_back(entry.id);
    }
    const std::uint64_t trained = trained_rows(manifest);
    auto file = writer.new_file_name("ann", ".faiss");
    vectors::write_durable(writer.dir() / file, index.serialise());
    writer.set_ann({file, std::move(fragments), trained});
    writer.commit();
}

// Trains a new index on a sample of the table and fills it while the table is compacted
// into one fragment.
AnnIndexStatus build_ann_index(TableWriter& writer) {
    auto dim = writer.manifest().dim;
    auto live = writer.live_rows();
    std::optional<vectors::AnnBuilder> builder;
    if (live > 0) {
        builder.emplace(live, dim);
        builder->train(
            writer.live_vectors_at(vectors::training_sample(live, builder->sample_size())));
    }
    std::vector<faiss::Index::idx_t> labels;
    auto entry = writer.compact_all(
        [&](std::uint32_t fragment, std::uint64_t first, std::span<const float> rows) {
            labels.resize(rows.size() / dim);
            for (std::size_t i = 0; i < labels.size(); ++i) {
                labels[i] = row_label(fragment, first + i);
            }
            builder->add(rows, labels);
        });
    if (!entry) {
        writer.commit();
        return AnnIndexStatus::failed("the table has no rows to train on");
    }
    auto file = writer.new_file_name("ann", ".faiss");
    vectors::write_durable(writer.dir() / file, builder->serialise());
    writer.set_ann({file, {entry->id}, live});
    writer.commit();
    return AnnIndexStatus::created();
}

}  // namespace

VectorStore connect_vector_store(const std::filesystem::path& folder, std::size_t dim) {
    auto parent = folder.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) {
            throw domain::AppError::io(parent, ec);
        }
    }
    std::error_code ec;
    auto status = std::filesystem::status(folder, ec);
    if (std::filesystem::exists(status) && !std::filesystem::is_directory(status)) {
        throw domain::AppError::index(fmt::format("could not connect to {}: {} is not a folder",
                                                  kDatabaseName, folder.string()));
    }
    if (dim > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw domain::AppError::config("vector dimension exceeds the i32 range");
    }
    return VectorStore{folder, static_cast<std::int32_t>(dim)};
}

bool vector_table_exists(const VectorStore& store) {
    auto message = fmt::format("could not list {} tables: {{}}", kDatabaseName);
    auto names = step(message, [&] { return vectors::list_tables(store.folder); });
    return std::find(names.begin(), names.end(), kVectorTableName) != names.end();
}

std::uint64_t count_vector_rows(const VectorStore& store) {
    if (!vector_table_exists(store)) {
        return 0;
    }
    return open_snapshot(store).live_rows();
}

std::uint64_t open_vector_table(const VectorStore& store) {
    return count_vector_rows(store);
}

std::vector<VectorHit> vector_search(const VectorStore& store, std::span<const float> query,
                                     std::size_t k) {
    if (!vector_table_exists(store)) {
        return {};
    }
    Snapshot snap = open_snapshot(store);
    if (query.size() != snap.manifest().dim) {
        throw domain::AppError::index(fmt::format(
            "could not build the vector query: the query vector has dimension {} but the "
            "table's vectors have {}",
            query.size(), snap.manifest().dim));
    }
    if (k == 0 || snap.live_rows() == 0) {
        return {};
    }
    auto rows = step("vector query failed: {}", [&] { return nearest_rows(snap, query, k); });
    return step("could not read vector results: {}", [&] { return resolve_ids(snap, rows); });
}

void delete_chunk_vectors(const VectorStore& store, std::span<const std::string> chunk_ids) {
    if (!vector_table_exists(store)) {
        return;
    }
    auto writer = step("could not open the vector table: {}", [&] {
        auto w = std::make_unique<TableWriter>(store.folder, kVectorTableName, false);
        if (!w->exists()) {
            throw TableError(fmt::format("table {} was not found", kVectorTableName));
        }
        return w;
    });
    step("could not delete vectors: {}", [&] {
        std::unordered_set<std::string_view> ids(chunk_ids.begin(), chunk_ids.end());
        if (writer->delete_ids(ids) > 0) {
            writer->commit();
        }
    });
}

VectorBatch build_vector_batch(const VectorStore& store, std::span<const std::string> chunk_ids,
                               std::span<const std::vector<float>> vectors) {
    auto dim = static_cast<std::size_t>(store.dim);
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        if (vectors[i].size() != dim) {
            throw domain::AppError::invalid(fmt::format(
                "vector {} has dimension {} but {} was expected", i, vectors[i].size(), dim));
        }
    }
    if (chunk_ids.size() != vectors.size()) {
        throw domain::AppError::index(
            fmt::format("could not build the vector batch: {} chunk ids but {} vectors",
                        chunk_ids.size(), vectors.size()));
    }
    VectorBatch batch;
    batch.dim = dim;
    batch.chunk_ids.assign(chunk_ids.begin(), chunk_ids.end());
    batch.vectors.reserve(vectors.size() * dim);
    for (std::size_t i = 0; i < chunk_ids.size(); ++i) {
        if (!domain::utf8::is_valid(chunk_ids[i])) {
            throw domain::AppError::index(
                fmt::format("could not build the vector batch: chunk id {} is not valid UTF-8", i));
        }
        batch.vectors.insert(batch.vectors.end(), vectors[i].begin(), vectors[i].end());
    }
    return batch;
}

void write_chunk_vectors(const VectorStore& store, std::span<const std::string> chunk_ids,
                         std::span<const std::vector<float>> vectors) {
    VectorBatch batch = build_vector_batch(store, chunk_ids, vectors);
    bool exists = vector_table_exists(store);
    auto open_message =
        exists ? "could not open the vector table: {}" : "could not create the vector table: {}";
    auto writer = step(open_message, [&] {
        return std::make_unique<TableWriter>(store.folder, kVectorTableName, true);
    });
    auto write = [&] {
        if (!writer->exists()) {
            writer->create(static_cast<std::uint32_t>(store.dim));
        } else if (writer->manifest().dim != batch.dim) {
            throw TableError(fmt::format("the table holds vectors of dimension {}, not {}",
                                         writer->manifest().dim, batch.dim));
        }
        writer->append(batch.chunk_ids, batch.vectors);
        writer->commit();
    };
    // Another writer may have created the table since we looked; we append then.
    step(exists || writer->exists() ? "could not write vectors: {}"
                                    : "could not create the vector table: {}",
         write);
}

AnnIndexStatus ensure_ann_index(const VectorStore& store, std::uint64_t row_count,
                                std::uint64_t min_rows) {
    if (row_count == 0) {
        return AnnIndexStatus::skipped("no vectors");
    }
    std::uint64_t threshold = std::max(min_rows, kAnnMinRows);
    if (row_count < threshold) {
        return AnnIndexStatus::skipped(
            fmt::format("{} rows < threshold {} (IVF_PQ needs >= {}); using flat scan", row_count,
                        threshold, kAnnMinRows));
    }
    auto writer = step("could not open the vector table: {}", [&] {
        auto w = std::make_unique<TableWriter>(store.folder, kVectorTableName, false);
        if (!w->exists()) {
            throw TableError(fmt::format("table {} was not found", kVectorTableName));
        }
        return w;
    });
    if (ann_covers_table(*writer)) {
        return AnnIndexStatus::created();
    }
    try {
        if (writer->manifest().ann && !needs_training(writer->manifest())) {
            try {
                update_ann_index(*writer);
                return AnnIndexStatus::created();
            } catch (const TableError&) {
                // the index file is gone or unreadable: a new build replaces it
            }
        }
        return build_ann_index(*writer);
    } catch (const TableError& e) {
        return AnnIndexStatus::failed(e.what());
    } catch (const std::filesystem::filesystem_error& e) {
        return AnnIndexStatus::failed(e.what());
    }
}

std::string describe_ann_step(const AnnIndexStatus& status) {
    switch (status.kind) {
        case AnnIndexStatus::Kind::Created:
            return "created";
        case AnnIndexStatus::Kind::Skipped:
            return fmt::format("skipped ({})", status.text);
        case AnnIndexStatus::Kind::Failed:
            return fmt::format("creation failed ({})", status.text);
    }
    return {};
}

bool is_vector_database_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    return std::filesystem::is_regular_file(folder / vectors::kFolderMarker, ec);
}

}  // namespace lorvane::storage
