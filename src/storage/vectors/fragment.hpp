#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/vectors/file_io.hpp"

// One fragment of the vector table: an immutable pair of files written once by a writer
// and mapped by readers. The vector file is a 64-byte header followed by the rows' floats
// (raw little-endian f32, row after row), so a search reads it straight from the mapping.
// The id file holds the chunk ids in zstd-compressed blocks with an offset table, so a
// search decompresses only the blocks of the rows it returns.
namespace lorvane::storage::vectors {

std::string vector_file_name(std::uint32_t fragment);
std::string id_file_name(std::uint32_t fragment);
// The fragment's id hashes: (hash, row) pairs sorted by hash, so that a writer finds the
// rows of given ids without decompressing every id.
std::string hash_file_name(std::uint32_t fragment);

struct HashEntry {
    std::uint64_t hash;
    std::uint32_t row;
    std::uint32_t unused;
};

// Writes one fragment of a known number of rows piece by piece: the vectors go to their
// file as they come, so a writer holds no more of them than one piece; the compressed ids
// and their hashes, a small share of the size, are written by finish().
class FragmentWriter {
  public:
    FragmentWriter(const std::filesystem::path& dir, std::uint32_t fragment, std::size_t dim,
                   std::uint64_t rows);

    // `vectors` holds ids.size() rows of `dim` floats.
    void append(std::span<const std::string> ids, std::span<const float> vectors);
    // Throws when the rows appended are not the number announced.
    void finish();

  private:
    void pack_block();

    std::filesystem::path dir_;
    std::uint32_t fragment_;
    std::size_t dim_;
    std::uint64_t rows_;
    std::uint64_t written_ = 0;
    DurableFile vector_file_;
    std::vector<std::string> block_;
    std::string frames_;
    std::vector<std::uint64_t> offsets_{0};
    std::vector<HashEntry> hashes_;
};

// `vectors` holds ids.size() rows of `dim` floats. Writes the vector, id and hash files.
void write_fragment(const std::filesystem::path& dir, std::uint32_t fragment, std::size_t dim,
                    std::span<const std::string> ids, std::span<const float> vectors);

class FragmentReader {
  public:
    // Maps both files and checks them against what the manifest says they hold.
    FragmentReader(const std::filesystem::path& dir, std::uint32_t fragment, std::uint64_t rows,
                   std::size_t dim);

    std::uint32_t fragment() const { return fragment_; }
    std::size_t rows() const { return rows_; }
    const float* vectors() const { return vectors_; }
    const float* row(std::size_t index) const { return vectors_ + index * dim_; }
    // Lets the mapped pages of these rows go until they are read again.
    void release_rows(std::size_t first, std::size_t count) const;

    // The chunk ids of the given rows, in their order; each block is decompressed once.
    std::vector<std::string> ids_at(std::span<const std::uint32_t> rows) const;
    std::vector<std::string> all_ids() const;

  private:
    std::vector<std::string> decode_block(std::size_t block) const;

    std::uint32_t fragment_;
    std::size_t rows_;
    std::size_t dim_;
    std::filesystem::path id_path_;
    MappedFile vector_file_;
    MappedFile id_file_;
    const float* vectors_ = nullptr;
    std::uint32_t block_rows_ = 0;
    std::uint32_t block_count_ = 0;
    const std::byte* offsets_ = nullptr;
    const std::byte* frames_ = nullptr;
    std::size_t frames_size_ = 0;
};

// The hash file of one fragment, mapped.
class IdHashes {
  public:
    IdHashes(const std::filesystem::path& dir, std::uint32_t fragment, std::uint64_t rows);

    // Appends the rows whose id may be `id`: every row that holds it, and rarely another.
    void candidates(std::string_view id, std::vector<std::uint32_t>& rows) const;

  private:
    std::filesystem::path path_;
    MappedFile file_;
    std::span<const HashEntry> entries_;
};

// A fragment's deleted rows: a sorted list of row numbers, rewritten as a new file
// whenever it grows.
void write_deletions(const std::filesystem::path& path, std::span<const std::uint32_t> rows);
std::vector<std::uint32_t> read_deletions(const std::filesystem::path& path,
                                          std::uint64_t fragment_rows);

}  // namespace lorvane::storage::vectors
