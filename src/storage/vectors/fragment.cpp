/*
 * Stores a fragment as a vector file, an id file and a hash file, and maps them back for reading.
 * FragmentWriter sends floats to disk as they arrive, while ids gather into blocks that are
 * compressed in memory; finish() then writes the id and hash files. The row number ties the files
 * together: it gives a vector's place, an id's block and slot, and the target of a hash entry.
 * Readers check headers and sizes on opening, but leave each block's contents until it is decoded.
 * Deletions live in a separate file, so deleting rows never rewrites the fragment.
 */
#include "storage/vectors/fragment.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>
#include <zstd.h>

namespace lorvane::storage::vectors {

static_assert(std::endian::native == std::endian::little,
              "the table's files are little-endian and mapped as they are");

namespace {

constexpr char kVectorMagic[8] = {'L', 'V', 'V', 'E', 'C', '0', '0', '1'};
constexpr char kIdMagic[8] = {'L', 'V', 'I', 'D', 'S', '0', '0', '1'};
constexpr char kDeletionMagic[8] = {'L', 'V', 'D', 'E', 'L', '0', '0', '1'};
constexpr char kHashMagic[8] = {'L', 'V', 'H', 'A', 'S', '0', '0', '1'};
// The magic and the row count take 8 bytes each. Sixteen bytes also keep the HashEntry array
// behind them aligned to 8 in the mapping.
constexpr std::size_t kHashHeader = 16;
// The fields fill 24 bytes (magic 8, dim 4, zero 4, rows 8) and zeros pad the rest, so the floats
// start at an aligned offset.
constexpr std::size_t kVectorHeader = 64;
constexpr std::size_t kIdHeader = 24;
// The id file records this number and readers use the recorded one, so another value here applies
// to new files only.
constexpr std::uint32_t kBlockRows = 1024;
constexpr int kZstdLevel = 3;

template <class T>
void put(std::string& out, T value) {
    char raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));
    out.append(raw, sizeof(T));
}

// Copies instead of casting, so `p` needs no alignment. The caller must already know that
// sizeof(T) bytes are there.
template <class T>
T get(const std::byte* p) {
    T value;
    std::memcpy(&value, p, sizeof(T));
    return value;
}

}  // namespace

std::string vector_file_name(std::uint32_t fragment) {
    return fmt::format("frag-{}.vec", fragment);
}
std::string id_file_name(std::uint32_t fragment) {
    return fmt::format("frag-{}.ids", fragment);
}
std::string hash_file_name(std::uint32_t fragment) {
    return fmt::format("frag-{}.hash", fragment);
}

// FNV-1a: stable across builds, as a file format needs.
std::uint64_t id_hash(std::string_view id) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    // Reading the bytes as unsigned matters: a signed char above 127 would be sign-extended and
    // change the hash from platform to platform.
    for (unsigned char c : id) {
        h = (h ^ c) * 0x100000001b3ull;
    }
    return h;
}

// Creating the vector file is part of the initialisation, so an existing file of that name throws
// FileExists before anything is written. The row count goes into the header now, which is why
// finish() insists on it later.
FragmentWriter::FragmentWriter(const std::filesystem::path& dir, std::uint32_t fragment,
                               std::size_t dim, std::uint64_t rows)
    : dir_(dir),
      fragment_(fragment),
      dim_(dim),
      rows_(rows),
      vector_file_(dir / vector_file_name(fragment)) {
    std::string header(kVectorMagic, sizeof kVectorMagic);
    put<std::uint32_t>(header, static_cast<std::uint32_t>(dim));
    put<std::uint32_t>(header, 0);
    put<std::uint64_t>(header, rows);
    header.resize(kVectorHeader, '\0');
    vector_file_.append(as_bytes(header));
    hashes_.reserve(rows);
}

// Both checks run before any output, so a refused piece changes neither the file nor the counters.
// With dim 512, 10 ids must come with 5,120 floats.
void FragmentWriter::append(std::span<const std::string> ids, std::span<const float> vectors) {
    if (vectors.size() != ids.size() * dim_ || written_ + ids.size() > rows_) {
        throw TableError(fmt::format("{} rows of {} floats do not fit fragment {}", ids.size(),
                                     vectors.size(), fragment_));
    }
    vector_file_.append(std::as_bytes(vectors));
    for (const auto& id : ids) {
        // The row number counts across calls to append(). The last field is set to 0 because
        // finish() writes the entries as raw memory.
        hashes_.push_back({id_hash(id), static_cast<std::uint32_t>(written_++), 0});
        block_.push_back(id);
        // A block may span several calls: after pieces of 1,000 and 100 rows, one block was packed
        // 24 rows into the second piece and 76 ids wait for the next.
        if (block_.size() == kBlockRows) {
            pack_block();
        }
    }
}

// Packs the pending ids as n + 1 offsets followed by their joined bytes, then compresses both as
// one frame. The ids "ab" and "cde" give offsets 0, 2, 5 and the text "abcde": 12 + 5 = 17 bytes
// before compression.
void FragmentWriter::pack_block() {
    std::string plain;
    std::uint32_t offset = 0;
    put<std::uint32_t>(plain, offset);
    for (const auto& id : block_) {
        offset += static_cast<std::uint32_t>(id.size());
        put<std::uint32_t>(plain, offset);
    }
    for (const auto& id : block_) {
        plain += id;
    }
    std::string packed(ZSTD_compressBound(plain.size()), '\0');
    // The one-shot call records the plain size in the frame, and decode_block() needs it to size
    // its buffer.
    std::size_t n =
        ZSTD_compress(packed.data(), packed.size(), plain.data(), plain.size(), kZstdLevel);
    if (ZSTD_isError(n)) {
        throw TableError(fmt::format("cannot compress chunk ids: {}", ZSTD_getErrorName(n)));
    }
    frames_.append(packed.data(), n);
    // offsets_ starts with a 0, so adding each frame's end makes block b run from offsets_[b] to
    // offsets_[b + 1].
    offsets_.push_back(frames_.size());
    block_.clear();
}

void FragmentWriter::finish() {
    if (written_ != rows_) {
        throw TableError(
            fmt::format("fragment {} got {} of its {} rows", fragment_, written_, rows_));
    }
    // The last block is usually short; it has to be packed before the offset table is written.
    if (!block_.empty()) {
        pack_block();
    }
    vector_file_.finish();

    std::string id_file(kIdMagic, sizeof kIdMagic);
    put<std::uint64_t>(id_file, rows_);
    put<std::uint32_t>(id_file, kBlockRows);
    // There is one offset more than there are blocks, so a fragment without rows has a single
    // offset and a count of 0.
    put<std::uint32_t>(id_file, static_cast<std::uint32_t>(offsets_.size() - 1));
    for (auto offset : offsets_) {
        put<std::uint64_t>(id_file, offset);
    }
    write_durable(dir_ / id_file_name(fragment_), {as_bytes(id_file), as_bytes(frames_)});

    // IdHashes searches by hash with a binary search, so this order is part of the format. The row
    // breaks ties and makes the file's content repeatable.
    std::sort(hashes_.begin(), hashes_.end(), [](const HashEntry& a, const HashEntry& b) {
        return a.hash != b.hash ? a.hash < b.hash : a.row < b.row;
    });
    std::string hash_header(kHashMagic, sizeof kHashMagic);
    put<std::uint64_t>(hash_header, rows_);
    write_durable(dir_ / hash_file_name(fragment_),
                  {as_bytes(hash_header), std::as_bytes(std::span(hashes_))});
}

void write_fragment(const std::filesystem::path& dir, std::uint32_t fragment, std::size_t dim,
                    std::span<const std::string> ids, std::span<const float> vectors) {
    FragmentWriter writer(dir, fragment, dim, ids.size());
    writer.append(ids, vectors);
    writer.finish();
}

// A missing file surfaces as VanishedFile, which a caller can tell from a damaged one. The size
// must be exactly 16 + 16 * rows, so 3 rows take 64 bytes.
IdHashes::IdHashes(const std::filesystem::path& dir, std::uint32_t fragment, std::uint64_t rows)
    : path_(dir / hash_file_name(fragment)), file_(path_) {
    auto bytes = file_.bytes();
    if (bytes.size() != kHashHeader + rows * sizeof(HashEntry) ||
        std::memcmp(bytes.data(), kHashMagic, 8) != 0 ||
        get<std::uint64_t>(bytes.data() + 8) != rows) {
        throw_damaged(path_, "not the id hashes of this fragment");
    }
    // The span points into file_'s mapping and is usable only while that mapping lives.
    entries_ = std::span(reinterpret_cast<const HashEntry*>(bytes.data() + kHashHeader), rows);
}

// Adds to `rows` without clearing it, so one list can collect the candidates of many ids. Equal
// hashes do not prove equal ids: the caller must compare the ids, and drop repeats when two ids
// share a hash.
void IdHashes::candidates(std::string_view id, std::vector<std::uint32_t>& rows) const {
    const std::uint64_t h = id_hash(id);
    auto it = std::lower_bound(entries_.begin(), entries_.end(), h,
                               [](const HashEntry& e, std::uint64_t v) { return e.hash < v; });
    for (; it != entries_.end() && it->hash == h; ++it) {
        // Checked per hit and not on opening, so that opening does not have to read every entry.
        if (it->row >= entries_.size()) {
            throw_damaged(path_, "a row out of range");
        }
        rows.push_back(it->row);
    }
}

// Opening either file may throw VanishedFile. id_file_ is built from id_path_, so id_path_ must
// stay declared before it in the class.
FragmentReader::FragmentReader(const std::filesystem::path& dir, std::uint32_t fragment,
                               std::uint64_t rows, std::size_t dim)
    : fragment_(fragment),
      rows_(rows),
      dim_(dim),
      id_path_(dir / id_file_name(fragment)),
      vector_file_(dir / vector_file_name(fragment)),
      id_file_(id_path_) {
    auto vector_path = dir / vector_file_name(fragment);
    auto vec = vector_file_.bytes();
    if (vec.size() < kVectorHeader || std::memcmp(vec.data(), kVectorMagic, 8) != 0) {
        throw_damaged(vector_path, "not a vector fragment");
    }
    if (get<std::uint32_t>(vec.data() + 8) != dim || get<std::uint64_t>(vec.data() + 16) != rows ||
        vec.size() != kVectorHeader + rows * dim * sizeof(float)) {
        throw_damaged(vector_path, "its size does not match the manifest");
    }
    vectors_ = reinterpret_cast<const float*>(vec.data() + kVectorHeader);

    auto idf = id_file_.bytes();
    if (idf.size() < kIdHeader || std::memcmp(idf.data(), kIdMagic, 8) != 0 ||
        get<std::uint64_t>(idf.data() + 8) != rows) {
        throw_damaged(id_path_, "not the id file of this fragment");
    }
    block_rows_ = get<std::uint32_t>(idf.data() + 16);
    block_count_ = get<std::uint32_t>(idf.data() + 20);
    std::size_t table = kIdHeader + (std::size_t{block_count_} + 1) * sizeof(std::uint64_t);
    // The zero test has to precede the division. The block count is the row count rounded up:
    // 2,500 rows in blocks of 1,024 give (2,500 + 1,023) / 1,024 = 3.
    if (block_rows_ == 0 || idf.size() < table ||
        std::uint64_t{block_count_} != (rows + block_rows_ - 1) / block_rows_) {
        throw_damaged(id_path_, "bad block table");
    }
    offsets_ = idf.data() + kIdHeader;
    frames_ = idf.data() + table;
    frames_size_ = idf.size() - table;
    // The last offset is the end of the last frame, so a file cut short or grown is noticed here
    // without decompressing anything.
    if (get<std::uint64_t>(offsets_ + block_count_ * sizeof(std::uint64_t)) != frames_size_) {
        throw_damaged(id_path_, "bad block table");
    }
}

void FragmentReader::release_rows(std::size_t first, std::size_t count) const {
    vector_file_.release(kVectorHeader + first * dim_ * sizeof(float),
                         count * dim_ * sizeof(float));
}

std::vector<std::string> FragmentReader::decode_block(std::size_t block) const {
    auto begin = get<std::uint64_t>(offsets_ + block * sizeof(std::uint64_t));
    auto end = get<std::uint64_t>(offsets_ + (block + 1) * sizeof(std::uint64_t));
    if (begin > end || end > frames_size_) {
        throw_damaged(id_path_, "bad block offsets");
    }
    const std::byte* frame = frames_ + begin;
    std::size_t frame_size = end - begin;
    auto plain_size = ZSTD_getFrameContentSize(frame, frame_size);
    if (plain_size == ZSTD_CONTENTSIZE_ERROR || plain_size == ZSTD_CONTENTSIZE_UNKNOWN) {
        throw_damaged(id_path_, "bad compressed block");
    }
    std::string plain(plain_size, '\0');
    std::size_t n = ZSTD_decompress(plain.data(), plain.size(), frame, frame_size);
    if (ZSTD_isError(n) || n != plain_size) {
        throw_damaged(id_path_, "bad compressed block");
    }
    // The last block holds what is left: block 2 of 2,500 rows has min(1,024, 2,500 - 2,048) = 452
    // ids.
    std::size_t count = std::min<std::size_t>(block_rows_, rows_ - block * block_rows_);
    std::size_t table = (count + 1) * sizeof(std::uint32_t);
    if (plain.size() < table) {
        throw_damaged(id_path_, "short block");
    }
    auto at = [&](std::size_t i) {
        return get<std::uint32_t>(reinterpret_cast<const std::byte*>(plain.data()) +
                                  i * sizeof(std::uint32_t));
    };
    // The final offset is the total length of the ids, so table and ids together must fill the
    // block exactly.
    if (table + at(count) != plain.size()) {
        throw_damaged(id_path_, "bad id offsets");
    }
    std::vector<std::string> ids;
    ids.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        auto first = at(i);
        auto last = at(i + 1);
        if (first > last) {
            throw_damaged(id_path_, "bad id offsets");
        }
        ids.emplace_back(plain.data() + table + first, last - first);
    }
    return ids;
}

// Visits the rows in ascending order, so rows of one block follow each other, and puts each id in
// the slot of its request. Rows 2050, 5, 2049 are visited as 5, 2049, 2050 and need blocks 0 and
// 2. Every row must be below rows().
std::vector<std::string> FragmentReader::ids_at(std::span<const std::uint32_t> rows) const {
    std::vector<std::string> out(rows.size());
    std::vector<std::size_t> order(rows.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::sort(order.begin(), order.end(), [&](auto a, auto b) { return rows[a] < rows[b]; });
    std::size_t loaded = SIZE_MAX;
    std::vector<std::string> block;
    for (auto i : order) {
        std::size_t want = rows[i] / block_rows_;
        if (want != loaded) {
            block = decode_block(want);
            loaded = want;
        }
        out[i] = block[rows[i] % block_rows_];
    }
    return out;
}

std::vector<std::string> FragmentReader::all_ids() const {
    std::vector<std::string> out;
    out.reserve(rows_);
    for (std::size_t block = 0; block < block_count_; ++block) {
        for (auto& id : decode_block(block)) {
            out.push_back(std::move(id));
        }
    }
    return out;
}

// `rows` must be strictly ascending and within the fragment: nothing is checked here, but
// read_deletions() rejects any other list.
void write_deletions(const std::filesystem::path& path, std::span<const std::uint32_t> rows) {
    std::string file(kDeletionMagic, sizeof kDeletionMagic);
    put<std::uint64_t>(file, rows.size());
    write_durable(path, {as_bytes(file), std::as_bytes(rows)});
}

std::vector<std::uint32_t> read_deletions(const std::filesystem::path& path,
                                          std::uint64_t fragment_rows) {
    std::string file = read_whole_file(path);
    if (file.size() < 16 || std::memcmp(file.data(), kDeletionMagic, 8) != 0) {
        throw_damaged(path, "not a deletion file");
    }
    auto count = get<std::uint64_t>(reinterpret_cast<const std::byte*>(file.data()) + 8);
    if (file.size() != 16 + count * sizeof(std::uint32_t)) {
        throw_damaged(path, "its size does not match its count");
    }
    std::vector<std::uint32_t> rows(count);
    std::memcpy(rows.data(), file.data() + 16, count * sizeof(std::uint32_t));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Strict order also rules out duplicates, so the list's length is the number of deleted
        // rows, and callers can search it or walk it with one cursor.
        if (rows[i] >= fragment_rows || (i > 0 && rows[i] <= rows[i - 1])) {
            throw_damaged(path, "rows out of order or out of range");
        }
    }
    return rows;
}

}  // namespace lorvane::storage::vectors
