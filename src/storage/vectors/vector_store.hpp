#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The vector table "chunks": one embedding per indexed chunk, searched by squared L2
// distance. Every operation opens the table anew, so a handle made before the table exists
// serves after it is created, and each call sees the table as another process last
// committed it.
namespace lorvane::storage {

struct VectorStore {
    std::filesystem::path folder;
    std::int32_t dim = 0;
};

struct VectorHit {
    std::string chunk_id;
    float distance = 0;  // squared L2; smaller is nearer
};

// One columnar batch of the "chunks" schema: the ids and their vectors, row after row.
struct VectorBatch {
    std::vector<std::string> chunk_ids;
    std::vector<float> vectors;
    std::size_t dim = 0;

    std::size_t rows() const { return chunk_ids.size(); }
};

struct AnnIndexStatus {
    enum class Kind { Created, Skipped, Failed };
    Kind kind = Kind::Skipped;
    std::string text;  // the reason of Skipped, the error of Failed

    static AnnIndexStatus created() { return {Kind::Created, {}}; }
    static AnnIndexStatus skipped(std::string reason) { return {Kind::Skipped, std::move(reason)}; }
    static AnnIndexStatus failed(std::string error) { return {Kind::Failed, std::move(error)}; }
    bool operator==(const AnnIndexStatus&) const = default;
};

inline constexpr std::string_view kVectorTableName = "chunks";
// The fewest rows an IVF_PQ index can be trained on.
inline constexpr std::uint64_t kAnnMinRows = 256;

VectorStore connect_vector_store(const std::filesystem::path& folder, std::size_t dim);

bool vector_table_exists(const VectorStore& store);
std::uint64_t count_vector_rows(const VectorStore& store);
// Opens "chunks" and counts its rows; 0 when the table does not exist.
std::uint64_t open_vector_table(const VectorStore& store);

std::vector<VectorHit> vector_search(const VectorStore& store, std::span<const float> query,
                                     std::size_t k);

void delete_chunk_vectors(const VectorStore& store, std::span<const std::string> chunk_ids);

VectorBatch build_vector_batch(const VectorStore& store, std::span<const std::string> chunk_ids,
                               std::span<const std::vector<float>> vectors);

void write_chunk_vectors(const VectorStore& store, std::span<const std::string> chunk_ids,
                         std::span<const std::vector<float>> vectors);

AnnIndexStatus ensure_ann_index(const VectorStore& store, std::uint64_t row_count,
                                std::uint64_t min_rows);

std::string describe_ann_step(const AnnIndexStatus& status);

// True when `folder` carries the marker of a vector database this system created, the
// condition for deleting the folder to rebuild it.
bool is_vector_database_folder(const std::filesystem::path& folder);

}  // namespace lorvane::storage
