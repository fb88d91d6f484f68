/*
 * Checks the file-backed vector store against answers worked out apart from it: fixed lists, a map
 * of the live rows searched by brute force, and faiss's exact search. Rows reach the table through
 * `write_chunk_vectors` as fragments recorded in a manifest, and `ensure_ann_index` adds an
 * approximate index that later writes and deletes leave behind until the step runs again. Tests
 * with a `model` map change table and map together, since each comparison rests on the two
 * agreeing. Some tests edit or remove files of the table folder to imitate damage or a crash. The
 * last ones fork child processes, so that readers and writers share nothing but the files.
 */
#include "storage/vectors/vector_store.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>

#include <faiss/IndexIVFPQ.h>
#include <faiss/impl/io.h>
#include <faiss/index_io.h>
#include <faiss/utils/distances.h>
#include <gtest/gtest.h>
#include <omp.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <nlohmann/json.hpp>

#include "domain/error.hpp"
#include "log/filter.hpp"
#include "log/logger.hpp"
#include "storage/vectors/ann_index.hpp"
#include "storage/vectors/fragment.hpp"
#include "storage/vectors/manifest.hpp"
#include "storage/vectors/table.hpp"
#include "support/temp_dir.hpp"

namespace lorvane::storage {
namespace {

using Vectors = std::vector<std::vector<float>>;

// Normally distributed components scaled to length 1 give a direction that favours no axis. The
// squared length is summed in full before any component is divided; dividing while summing would
// distort the vector. Squared distances between two such vectors lie between 0 and 4.
std::vector<float> random_unit(std::mt19937& rng, std::size_t dim) {
    std::normal_distribution<float> normal;
    std::vector<float> v(dim);
    float norm = 0;
    for (auto& x : v) {
        x = normal(rng);
        norm += x * x;
    }
    for (auto& x : v) {
        x /= std::sqrt(norm);
    }
    return v;
}

Vectors random_units(std::mt19937& rng, std::size_t n, std::size_t dim) {
    Vectors out;
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(random_unit(rng, dim));
    }
    return out;
}

// The numbers run from `first`, so later calls can continue a series: prefix "a", first 200 and n
// 56 give "a200" to "a255".
std::vector<std::string> numbered(std::string_view prefix, std::size_t first, std::size_t n) {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < n; ++i) {
        ids.push_back(fmt::format("{}{}", prefix, first + i));
    }
    return ids;
}

// Sums in double and rounds once at the end, so the reference value carries less rounding error
// than a float sum over hundreds of components. `b` must be at least as long as `a`.
float squared_l2(const std::vector<float>& a, const std::vector<float>& b) {
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        double d = double(a[i]) - double(b[i]);
        sum += d * d;
    }
    return static_cast<float>(sum);
}

std::vector<std::string> ids_of(const std::vector<VectorHit>& hits) {
    std::vector<std::string> ids;
    for (const auto& h : hits) {
        ids.push_back(h.chunk_id);
    }
    return ids;
}

// Folds an outcome into one string, the kind, a bar and the message, so that tables of cases can
// compare both at once. A body that throws nothing gives "no error", which matches none of the
// expected texts. Exceptions of other types pass through and fail the test.
std::string index_message(const std::function<void()>& body) {
    try {
        body();
    } catch (const domain::AppError& e) {
        return fmt::format("{}|{}", domain::kind_name(e.kind()), e.what());
    }
    return "no error";
}

TEST(VectorStore, FreshFolderThenCreateAndAppend) {
    test::TempDir tmp;
    auto folder = tmp / "data" / "lance";
    auto store = connect_vector_store(folder, 4);
    EXPECT_TRUE(std::filesystem::is_directory(tmp / "data"));
    EXPECT_FALSE(std::filesystem::exists(folder));  // created by the first write only

    const float query[] = {1, 0, 0, 0};
    // Without a table the reading calls answer with zero or nothing instead of failing, and the
    // delete has nothing to do. The folder check after them shows that none of these calls creates
    // anything on disk.
    EXPECT_FALSE(vector_table_exists(store));
    EXPECT_EQ(count_vector_rows(store), 0u);
    EXPECT_EQ(open_vector_table(store), 0u);
    EXPECT_TRUE(vector_search(store, query, 5).empty());
    delete_chunk_vectors(store, std::vector<std::string>{"c_x"});
    EXPECT_FALSE(std::filesystem::exists(folder));

    // A handle made before the table exists serves after another one created it.
    auto early = connect_vector_store(folder, 4);
    write_chunk_vectors(store, std::vector<std::string>{"a", "b"},
                        Vectors{{1, 0, 0, 0}, {0, 1, 0, 0}});
    // A second write appends to the table. This row is half as long as "a" on the same axis, which
    // places it between "a" and "b" for the query.
    write_chunk_vectors(store, std::vector<std::string>{"c"}, Vectors{{0.5f, 0, 0, 0}});
    EXPECT_TRUE(vector_table_exists(early));
    EXPECT_EQ(count_vector_rows(early), 3u);
    EXPECT_TRUE(is_vector_database_folder(folder));

    // k larger than the table: every row, nearest first, with squared distances.
    auto hits = vector_search(early, query, 5);
    ASSERT_EQ(hits.size(), 3u);
    EXPECT_EQ(ids_of(hits), (std::vector<std::string>{"a", "c", "b"}));
    // Traced from the query (1,0,0,0): "a" is equal to it, "c" differs by 0.5 on one axis, giving
    // 0.25, and "b" differs by 1 on two axes, giving 2. No root is taken.
    EXPECT_FLOAT_EQ(hits[0].distance, 0.0f);
    EXPECT_FLOAT_EQ(hits[1].distance, 0.25f);
    EXPECT_FLOAT_EQ(hits[2].distance, 2.0f);
    EXPECT_EQ(vector_search(early, query, 0).size(), 0u);
    EXPECT_EQ(ids_of(vector_search(early, query, 2)), (std::vector<std::string>{"a", "c"}));
}

// A row whose distance is NaN has no rank: it is never a hit and does not disturb the others.
TEST(VectorStore, NanDistanceIsNeverAHit) {
    test::TempDir tmp;
    auto store = connect_vector_store(tmp / "lance", 4);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The NaN row stands between good rows on purpose. Each comparison with NaN is false, so a
    // ranking that let it in could push out or misplace its neighbours.
    write_chunk_vectors(store, std::vector<std::string>{"a", "n", "b", "c"},
                        Vectors{{1, 0, 0, 0}, {nan, 0, 0, 0}, {0, 1, 0, 0}, {0.5f, 0, 0, 0}});
    const float query[] = {1, 0, 0, 0};
    EXPECT_EQ(ids_of(vector_search(store, query, 5)), (std::vector<std::string>{"a", "c", "b"}));
    // With k at 2 the ranking has to drop a row, which is where a NaN would do its harm.
    EXPECT_EQ(ids_of(vector_search(store, query, 2)), (std::vector<std::string>{"a", "c"}));
    const float nan_query[] = {nan, 0, 0, 0};
    // Here the query makes each distance NaN, so no row has a rank and the result is empty, not an
    // error.
    EXPECT_TRUE(vector_search(store, nan_query, 5).empty());
}

TEST(VectorStore, MarkerOnlyInAFolderThatHeldNothingElse) {
    struct Case {
        const char* name;
        bool foreign_file;
        bool marked;
    };
    for (const Case& c : {Case{"fresh", false, true}, Case{"foreign", true, false}}) {
        test::TempDir tmp;
        auto folder = tmp / "lance";
        if (c.foreign_file) {
            // The stranger's file is put there before the store connects, so the first write meets
            // a folder that is not its own.
            test::write_file(folder / "notes.txt", "mine");
        }
        auto store = connect_vector_store(folder, 2);
        write_chunk_vectors(store, std::vector<std::string>{"a"}, Vectors{{1, 2}});
        // The table works in both folders; only the marker differs. A folder with foreign files
        // must not be taken for one that belongs wholly to the store.
        EXPECT_EQ(is_vector_database_folder(folder), c.marked) << c.name;
        EXPECT_EQ(count_vector_rows(store), 1u) << c.name;
    }
}

TEST(VectorStore, DeleteMatchesIdsExactly) {
    test::TempDir tmp;
    auto store = connect_vector_store(tmp / "lance", 2);
    // These ids contain quotes and separators that would change meaning if they were pasted into a
    // filter text. "x', 'a" would then read as two ids and take "a" with it.
    std::vector<std::string> ids{"a'b", "a", "b", "'", "a''b", "x', 'a"};
    // The first components rise from 0 to 5, so a query at the origin returns the rows in the
    // order they were written, and the expected lists can follow that order.
    Vectors vs{{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}};
    write_chunk_vectors(store, ids, vs);
    // Removes the first and the last row; the id that was not written is passed over without an
    // error.
    delete_chunk_vectors(store, std::vector<std::string>{"a'b", "x', 'a", "missing"});
    const float query[] = {0, 0};
    EXPECT_EQ(ids_of(vector_search(store, query, 10)),
              (std::vector<std::string>{"a", "b", "'", "a''b"}));
    // Deleting what is already deleted changes nothing; deleting every row empties it.
    delete_chunk_vectors(store, std::vector<std::string>{"a'b"});
    EXPECT_EQ(count_vector_rows(store), 4u);
    delete_chunk_vectors(store, std::vector<std::string>{"a", "b", "'", "a''b"});
    EXPECT_EQ(count_vector_rows(store), 0u);
    // An emptied table is still a table: searches find nothing, but the table counts as existing.
    EXPECT_TRUE(vector_table_exists(store));
    EXPECT_TRUE(vector_search(store, query, 10).empty());
    // Rewriting a deleted id brings it back once.
    write_chunk_vectors(store, std::vector<std::string>{"a"}, Vectors{{1, 1}});
    EXPECT_EQ(ids_of(vector_search(store, query, 10)), (std::vector<std::string>{"a"}));

    // A fragment written before id hash files existed has its ids read whole.
    write_chunk_vectors(store, std::vector<std::string>{"b", "c"}, Vectors{{2, 2}, {3, 3}});
    const auto dir = vectors::table_dir(tmp / "lance", "chunks");
    // Removing the hash file of each fragment leaves the delete below with only the id files to
    // find its rows.
    for (const auto& f : vectors::read_manifest(dir).fragments)
        std::filesystem::remove(dir / vectors::hash_file_name(f.id));
    // "a" and "c" came from different writes, so the delete has to find its rows without the hash
    // files for both.
    delete_chunk_vectors(store, std::vector<std::string>{"c", "a"});
    EXPECT_EQ(ids_of(vector_search(store, query, 10)), (std::vector<std::string>{"b"}));
}

TEST(VectorStore, Failures) {
    test::TempDir tmp;
    test::write_file(tmp / "file", "x");
    // The cases share this store of one row. The count after the loop shows that no failed call
    // added to it or took from it.
    auto store = connect_vector_store(tmp / "lance", 4);
    write_chunk_vectors(store, std::vector<std::string>{"a"}, Vectors{{1, 2, 3, 4}});
    const float short_query[] = {1, 2, 3};
    struct Case {
        const char* name;
        std::function<void()> body;
        std::string expected;
    };
    // Each expected text is the error's kind, a bar and the whole message, as `index_message`
    // builds it. The i32 case passes 2^31, which is 2147483648 and one more than the largest
    // 32-bit signed value.
    const Case cases[] = {
        {"dimension of the second vector",
         [&] {
             auto fresh = connect_vector_store(tmp / "other", 512);
             // The first vector has the right length, so the error must come from checking the
             // whole batch, and the message has to name position 1.
             Vectors vs{std::vector<float>(512), std::vector<float>(511)};
             try {
                 write_chunk_vectors(fresh, std::vector<std::string>{"x", "y"}, vs);
             } catch (...) {
                 // The lengths are checked before anything is created on disk. The exception is
                 // thrown again so that `index_message` still sees it.
                 EXPECT_FALSE(std::filesystem::exists(tmp / "other"));
                 throw;
             }
         },
         "Invalid|Invalid data: vector 1 has dimension 511 but 512 was expected"},
        {"ids and vectors differ in number",
         [&] {
             build_vector_batch(store, std::vector<std::string>{"a", "b"}, Vectors{{1, 2, 3, 4}});
         },
         "Index|Index error: could not build the vector batch: 2 chunk ids but 1 vectors"},
        {"chunk id not UTF-8",
         [&] {
             // The byte 0xFF occurs nowhere in valid UTF-8, so this id fails without depending on
             // its neighbours.
             build_vector_batch(store, std::vector<std::string>{"\xff"}, Vectors{{1, 2, 3, 4}});
         },
         "Index|Index error: could not build the vector batch: chunk id 0 is not valid UTF-8"},
        {"query of another dimension", [&] { vector_search(store, short_query, 3); },
         "Index|Index error: could not build the vector query: the query vector has dimension 3 "
         "but the table's vectors have 4"},
        {"dimension beyond i32", [&] { connect_vector_store(tmp / "big", std::size_t{1} << 31); },
         "Config|Config error: vector dimension exceeds the i32 range"},
        {"folder is a file", [&] { connect_vector_store(tmp / "file", 4); },
         fmt::format("Index|Index error: could not connect to the vector database: {} is not a "
                     "folder",
                     (tmp / "file").string())},
        {"parent is a file", [&] { connect_vector_store(tmp / "file" / "sub" / "lance", 4); },
         fmt::format("Io|I/O error ({}): Not a directory", (tmp / "file" / "sub").string())},
        {"append of another dimension",
         [&] {
             // Connecting with another dimension succeeds, because the table's own dimension is
             // compared only when rows are written.
             auto wide = connect_vector_store(tmp / "lance", 2);
             write_chunk_vectors(wide, std::vector<std::string>{"b"}, Vectors{{1, 2}});
         },
         "Index|Index error: could not write vectors: the table holds vectors of dimension 4, "
         "not 2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(index_message(c.body), c.expected) << c.name;
    }
    EXPECT_EQ(count_vector_rows(store), 1u);

    // A damaged manifest fails every operation that opens the table.
    test::write_file(vectors::table_dir(tmp / "lance", "chunks") / "manifest.json", "{");
    EXPECT_TRUE(index_message([&] {
                    count_vector_rows(store);
                }).starts_with("Index|Index error: could not open the vector table: "));
    // This query also has the wrong length, yet the expected message is about opening the table:
    // the table is opened before the query is checked against it.
    EXPECT_TRUE(index_message([&] {
                    vector_search(store, short_query, 1);
                }).starts_with("Index|Index error: could not open the vector table: "));
}

// A manifest that would let a write land on a live fragment, and fragments whose manifest
// is gone, are refused by every operation, and nothing of the table is changed.
TEST(VectorStore, DamagedTablesAreRefusedAndKeptIntact) {
    using nlohmann::json;
    // `damage` gets the path of an intact manifest and spoils one thing in it. `why` is a piece of
    // the message only, as the text around it differs between operations.
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& manifest)> damage;
        std::string why;
    };
    const Case cases[] = {
        {"next_fragment not above every fragment",
         [](const std::filesystem::path& manifest) {
             json doc = json::parse(test::read_file(manifest));
             // The two writes made fragments 0 and 1. With the counter set back to 1, the next
             // write would choose the name of a fragment that is in use.
             doc["next_fragment"] = 1;
             test::write_file(manifest, doc.dump());
         },
         "manifest.json is damaged: fragment 1 is not below next_fragment 1"},
        {"a fragment listed twice",
         [](const std::filesystem::path& manifest) {
             json doc = json::parse(test::read_file(manifest));
             // The entry of fragment 1 becomes a copy of fragment 0, whose rows would then be
             // counted and found twice.
             doc["fragments"][1] = doc["fragments"][0];
             test::write_file(manifest, doc.dump());
         },
         "manifest.json is damaged: fragment 0 is listed twice"},
        {"a deletion file outside the table folder",
         [](const std::filesystem::path& manifest) {
             json doc = json::parse(test::read_file(manifest));
             // The count is set together with the file name, so the entry claims a deletion and
             // the path is the thing left to refuse.
             doc["fragments"][0]["deleted"] = 1;
             doc["fragments"][0]["deletion_file"] = "../frag-0-2.del";
             test::write_file(manifest, doc.dump());
         },
         "manifest.json is damaged: deletion_file \"../frag-0-2.del\" is not a file of the "
         "table folder"},
        {"a deletion file named by an absolute path",
         [](const std::filesystem::path& manifest) {
             json doc = json::parse(test::read_file(manifest));
             doc["fragments"][1]["deleted"] = 1;
             // This path lies inside the table folder and is refused all the same, because it is
             // absolute and not a plain file name. It changes with the temp folder, so the
             // expected text leaves it out.
             doc["fragments"][1]["deletion_file"] = (manifest.parent_path() / "x.del").string();
             test::write_file(manifest, doc.dump());
         },
         "is not a file of the table folder"},
        {"an index file outside the table folder",
         [](const std::filesystem::path& manifest) {
             json doc = json::parse(test::read_file(manifest));
             // Fragment 0 exists, so the index entry is wrong in its file name only.
             doc["ann"] = {{"file", "../ann-1.faiss"}, {"fragments", {0}}};
             test::write_file(manifest, doc.dump());
         },
         "manifest.json is damaged: the index file \"../ann-1.faiss\" is not a file of the "
         "table folder"},
        {"no manifest beside the fragments",
         [](const std::filesystem::path& manifest) { std::filesystem::remove(manifest); },
         "manifest.json is damaged: it is missing beside the table's data files"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir tmp;
        auto store = connect_vector_store(tmp / "lance", 2);
        write_chunk_vectors(store, std::vector<std::string>{"a", "b"}, Vectors{{1, 0}, {0, 1}});
        write_chunk_vectors(store, std::vector<std::string>{"c"}, Vectors{{1, 1}});
        const auto dir = vectors::table_dir(tmp / "lance", "chunks");
        // The damages address entries 0 and 1 by position, so the two small writes must still be
        // separate fragments at this point.
        ASSERT_EQ(vectors::read_manifest(dir).fragments.size(), 2u);
        c.damage(dir / "manifest.json");
        // `frag-1.vec` is the file a write would hit with the counter set back. It is read before
        // the operations run and compared after them.
        const std::string live = test::read_file(dir / "frag-1.vec");

        const float query[] = {1, 0};
        // Two reads and two writes, each of which must refuse the table. They run one after the
        // other on the same damaged folder, so a write that slipped through would also alter what
        // the next one meets.
        const std::vector<std::function<void()>> operations = {
            [&] { count_vector_rows(store); },
            [&] { vector_search(store, query, 3); },
            [&] {
                write_chunk_vectors(store, std::vector<std::string>{"d"}, Vectors{{2, 2}});
            },
            [&] { delete_chunk_vectors(store, std::vector<std::string>{"a"}); },
        };
        for (const auto& operation : operations) {
            const std::string message = index_message(operation);
            // Only the start and the end of the message are common to the four operations; the
            // middle has to contain the case's reason.
            EXPECT_TRUE(message.starts_with("Index|Index error: could not ")) << message;
            EXPECT_NE(message.find(c.why), std::string::npos) << message;
            EXPECT_TRUE(message.ends_with("; run reindex to rebuild the vector table")) << message;
        }
        EXPECT_EQ(test::read_file(dir / "frag-1.vec"), live);
    }

    // A table folder with no data file in it is an empty table.
    test::TempDir tmp;
    // A folder without a manifest is refused only when data files lie beside it. With nothing to
    // lose, the store treats it as new.
    std::filesystem::create_directories(vectors::table_dir(tmp / "lance", "chunks"));
    auto store = connect_vector_store(tmp / "lance", 2);
    EXPECT_EQ(count_vector_rows(store), 0u);
    write_chunk_vectors(store, std::vector<std::string>{"a"}, Vectors{{1, 0}});
    EXPECT_EQ(count_vector_rows(store), 1u);
}

// A new data file is created, never opened over an existing one; what an uncommitted
// write left behind is cleared by the next writer instead.
TEST(VectorStore, DataFilesAreNeverReplaced) {
    test::TempDir tmp;
    auto store = connect_vector_store(tmp / "lance", 2);
    write_chunk_vectors(store, std::vector<std::string>{"a"}, Vectors{{1, 0}});
    const auto dir = vectors::table_dir(tmp / "lance", "chunks");
    const std::string before = test::read_file(dir / "frag-0.vec");
    const std::vector<std::string> ids{"x"};
    const float rows[] = {5, 5};
    // Number 0 is taken by the first write, so creating it again must throw and not truncate the
    // live file.
    EXPECT_THROW(vectors::write_fragment(dir, 0, 2, ids, rows), vectors::FileExists);
    // The same rule holds for deletion files; the name of a live data file is passed here to show
    // that an existing file is refused whatever it holds.
    EXPECT_THROW(vectors::write_deletions(dir / "frag-0.vec", std::vector<std::uint32_t>{0}),
                 vectors::FileExists);
    EXPECT_EQ(test::read_file(dir / "frag-0.vec"), before);

    // A crash after the data files of fragment 1 but before its manifest.
    test::write_file(dir / "frag-1.vec", "half");
    test::write_file(dir / "frag-1.ids", "");
    // This write is given number 1 and finds the leftover files under that name. It has to clear
    // them first, or the rule tested above would make each later write fail.
    write_chunk_vectors(store, std::vector<std::string>{"b", "c"}, Vectors{{0, 1}, {1, 1}});
    // One committed row and two new ones make three; the half-written file adds nothing.
    EXPECT_EQ(count_vector_rows(store), 3u);
    const float query[] = {0, 1};
    EXPECT_EQ(vector_search(store, query, 1).at(0).chunk_id, "b");
}

TEST(VectorStore, AnnIndexStepTexts) {
    struct Case {
        std::uint64_t rows;
        std::uint64_t min_rows;
        AnnIndexStatus status;
    };
    // The threshold in force is the larger of the configured count and 256, so 200 rows with a
    // setting of 100 are measured against 256. 65535 is the last count below its threshold.
    const Case cases[] = {
        {0, 65536, AnnIndexStatus::skipped("no vectors")},
        {1200, 65536,
         AnnIndexStatus::skipped(
             "1200 rows < threshold 65536 (IVF_PQ needs >= 256); using flat scan")},
        {200, 100,
         AnnIndexStatus::skipped(
             "200 rows < threshold 256 (IVF_PQ needs >= 256); using flat scan")},
        {65535, 65536,
         AnnIndexStatus::skipped(
             "65535 rows < threshold 65536 (IVF_PQ needs >= 256); using flat scan")},
    };
    test::TempDir tmp;
    // No table is ever written here. The skipped answers come from the row counts alone, before
    // anything is opened.
    auto store = connect_vector_store(tmp / "lance", 8);
    for (const auto& c : cases) {
        EXPECT_EQ(ensure_ann_index(store, c.rows, c.min_rows), c.status) << c.rows;
    }
    EXPECT_EQ(describe_ann_step(ensure_ann_index(store, 1200, 65536)),
              "skipped (1200 rows < threshold 65536 (IVF_PQ needs >= 256); using flat scan)");
    EXPECT_EQ(describe_ann_step(ensure_ann_index(store, 0, 65536)), "skipped (no vectors)");
    EXPECT_EQ(describe_ann_step(AnnIndexStatus::created()), "created");
    EXPECT_EQ(describe_ann_step(AnnIndexStatus::failed("boom")), "creation failed (boom)");
    // Enough rows but no table: opening it fails the step.
    EXPECT_TRUE(index_message([&] {
                    // 300 rows pass the threshold of 256, so the step goes on to open the table,
                    // which does not exist.
                    ensure_ann_index(store, 300, 100);
                }).starts_with("Index|Index error: could not open the vector table: "));
}

// Fixture that keeps `model`, a map from id to vector, in step with the table. Tests change rows
// through `write` and `erase`, so that the map stays a true list of the live rows. `tmp` is
// declared before `store` because members are initialised in that order and the store's folder
// lies inside it. The generator has a fixed seed, so a test gets the same vectors on each run.
class AnnTable : public ::testing::Test {
  protected:
    static constexpr std::size_t kDim = 16;
    test::TempDir tmp;
    VectorStore store = connect_vector_store(tmp / "lance", kDim);
    std::mt19937 rng{7};
    std::map<std::string, std::vector<float>> model;

    // Writing an id that is still live would leave two rows in the table but one entry in the map,
    // so callers erase it first.
    void write(std::string_view prefix, std::size_t first, std::size_t n) {
        auto ids = numbered(prefix, first, n);
        auto vs = random_units(rng, n, kDim);
        write_chunk_vectors(store, ids, vs);
        for (std::size_t i = 0; i < n; ++i) {
            model[ids[i]] = vs[i];
        }
    }
    void erase(const std::vector<std::string>& ids) {
        delete_chunk_vectors(store, ids);
        for (const auto& id : ids) {
            model.erase(id);
        }
    }
    // The rows the committed index holds.
    std::uint64_t indexed_rows() const {
        // Reads the row count from the index file itself, not from the manifest's claims. The
        // manifest must name an index, since the optional is used without a check.
        auto dir = vectors::table_dir(tmp / "lance", "chunks");
        return vectors::AnnBuilder(dir / vectors::read_manifest(dir).ann->file).rows();
    }
};

TEST_F(AnnTable, BuildsFromTheThresholdAndNeverReturnsDeletedRows) {
    write("a", 0, 200);
    EXPECT_EQ(describe_ann_step(ensure_ann_index(store, 200, 100)),
              "skipped (200 rows < threshold 256 (IVF_PQ needs >= 256); using flat scan)");
    // 200 and 56 rows make 256, the smallest count that can be trained.
    write("a", 200, 56);
    erase({"a3"});
    write("a", 3, 1);  // deleted and written again: one live row

    // The ring keeps the logger's last 16 messages in memory, enough to show both the expected
    // warnings and any surplus ones.
    auto ring = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    auto logger = log::logger(std::string(log::kClusteringTarget));
    logger->sinks().push_back(ring);
    auto level = logger->level();
    // Lets warnings through for this build whatever level the logger had; the old level is put
    // back before the checks.
    logger->set_level(spdlog::level::warn);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ensure_ann_index(store, count_vector_rows(store), 100), AnnIndexStatus::created());
    std::string faiss_stderr = ::testing::internal::GetCapturedStderr();
    // The ring was added last, so removing the last sink takes off exactly that one. The logger
    // outlives the test, and leaving it changed would affect later ones.
    logger->sinks().pop_back();
    logger->set_level(level);
    auto logged = ring->last_formatted();
    // faiss prints its clustering warnings to stderr by default. None may show up there, as they
    // are to reach the logger instead.
    EXPECT_EQ(faiss_stderr.find("WARNING"), std::string::npos) << faiss_stderr;
    // The partitions' k-means and the sub-vectors' k-means both have too few points.
    ASSERT_EQ(logged.size(), 2u);
    // faiss asks for 39 points per centroid, so 16 centroids need 16 * 39 = 624.
    EXPECT_NE(logged[0].find("[warning] clustering 256 points to 16 centroids: please provide at "
                             "least 624 training points"),
              std::string::npos)
        << logged[0];
    // The same rule for 256 centroids gives 256 * 39 = 9984.
    EXPECT_NE(logged[1].find("[warning] clustering 256 points to 256 centroids: please provide "
                             "at least 9984 training points"),
              std::string::npos)
        << logged[1];

    auto manifest = vectors::read_manifest(vectors::table_dir(tmp / "lance", "chunks"));
    ASSERT_TRUE(manifest.ann.has_value());
    // Building from scratch also rewrites the table, so the rows of the separate writes end up in
    // one fragment without the deleted one.
    ASSERT_EQ(manifest.fragments.size(), 1u);

    // Rows deleted after the build, and rows written after it, which are scanned exactly.
    Vectors deleted{model["a0"], model["a10"], model["a20"]};
    // The index file still holds these three rows, so a search has to drop them by itself. Their
    // vectors were copied above because `erase` also takes them out of the map.
    erase({"a0", "a10", "a20"});
    write("b", 0, 5);
    for (const auto& v : deleted) {
        for (const auto& h : vector_search(store, v, 5)) {
            EXPECT_TRUE(model.contains(h.chunk_id)) << h.chunk_id;
            // The query is the vector of a deleted row, which would match at distance 0; a hit at
            // 0 would mean that the row came back.
            EXPECT_GT(h.distance, 0.0f);
        }
    }
    // Each live row is looked up by its own vector, both the indexed ones and the five written
    // later, and has to come first at distance 0.
    for (const auto& [id, v] : model) {
        auto hits = vector_search(store, v, 3);
        ASSERT_FALSE(hits.empty());
        EXPECT_EQ(hits[0].chunk_id, id);
        EXPECT_FLOAT_EQ(hits[0].distance, 0.0f);
        for (const auto& h : hits) {
            ASSERT_TRUE(model.contains(h.chunk_id)) << h.chunk_id;
            // Reported distances belong to the stored vectors. The compressed codes of the index
            // would miss this tolerance, so they can only serve to pick candidates.
            EXPECT_NEAR(h.distance, squared_l2(model[h.chunk_id], v), 1e-5);
        }
    }
    EXPECT_EQ(count_vector_rows(store), model.size());

    // The step brings the index up to date: it takes the later rows and drops the deleted
    // ones, without being trained again.
    EXPECT_EQ(ensure_ann_index(store, model.size(), 100), AnnIndexStatus::created());
    auto updated = vectors::read_manifest(vectors::table_dir(tmp / "lance", "chunks"));
    ASSERT_TRUE(updated.ann.has_value());
    // An unchanged training count shows that the new rows were encoded with the centroids already
    // learned.
    EXPECT_EQ(updated.ann->trained_rows, manifest.ann->trained_rows);
    // The index now covers each fragment, so no rows are left for the exact scan.
    EXPECT_EQ(updated.ann->fragments.size(), updated.fragments.size());
    // Equality rules out both missing rows and deleted ones kept in the index.
    EXPECT_EQ(indexed_rows(), model.size());
    auto hits = vector_search(store, model["b4"], 1);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].chunk_id, "b4");

    // A k beyond any table, as a user may ask for, gives every live row once.
    hits = vector_search(store, model["b4"], std::numeric_limits<std::size_t>::max());
    auto all = ids_of(hits);
    EXPECT_EQ(hits.size(), model.size());
    // A set as large as the list means that no id occurs twice, for example once from the index
    // and once from a scan.
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), model.size());
    EXPECT_TRUE(std::is_sorted(hits.begin(), hits.end(), [](const auto& a, const auto& b) {
        return a.distance < b.distance;
    }));
}

TEST_F(AnnTable, ThresholdAtTheConfiguredRowCount) {
    struct Case {
        std::uint64_t rows;
        std::uint64_t min_rows;
        bool created;
    };
    write("a", 0, 256);
    // The table holds 256 rows throughout; the count passed in decides. 255 against 256 is skipped
    // and 256 against 256 is built, so the bound is inclusive. An index that is already there
    // reports `Created` as well.
    for (const Case& c : {Case{256, 100, true}, Case{255, 256, false}, Case{256, 256, true}}) {
        auto status = ensure_ann_index(store, c.rows, c.min_rows);
        EXPECT_EQ(status.kind == AnnIndexStatus::Kind::Created, c.created) << c.rows;
    }
}

TEST_F(AnnTable, KeepsAnIndexThatHoldsExactlyTheTable) {
    auto dir = vectors::table_dir(tmp / "lance", "chunks");
    write("a", 0, 300);
    ASSERT_EQ(ensure_ann_index(store, 300, 100), AnnIndexStatus::created());
    auto built = vectors::read_manifest(dir);
    ASSERT_TRUE(built.ann.has_value());

    // Nothing changed: the same index serves, and no version is written.
    EXPECT_EQ(ensure_ann_index(store, 300, 100), AnnIndexStatus::created());
    auto kept = vectors::read_manifest(dir);
    // An equal version means that no new manifest was committed, so repeating the step costs no
    // write.
    EXPECT_EQ(kept.version, built.version);
    EXPECT_EQ(kept.ann->file, built.ann->file);

    // A row deleted or a row written: the index takes the change without training; its file
    // gone: the index is built again over the compacted table.
    struct Change {
        const char* name;
        std::function<void()> apply;
        bool trained;
    };
    // The changes run in this order on one table, each starting from what the one before left. The
    // second adds "b0", which the search at the end looks for.
    const Change changes[] = {
        {"row deleted", [&] { erase({"a7"}); }, false},
        {"row written", [&] { write("b", 0, 1); }, false},
        {"index file gone",
         [&] { std::filesystem::remove(dir / vectors::read_manifest(dir).ann->file); }, true},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.name);
        // Taken before the change, since the last one removes the index file and the name has to
        // be compared afterwards.
        auto before = vectors::read_manifest(dir);
        change.apply();
        EXPECT_EQ(ensure_ann_index(store, model.size(), 100), AnnIndexStatus::created());
        auto after = vectors::read_manifest(dir);
        ASSERT_TRUE(after.ann.has_value());
        // Each update goes to a file with a new name, whether it extends the index or trains it
        // again.
        EXPECT_NE(after.ann->file, before.ann->file);
        EXPECT_EQ(after.ann->fragments.size(), after.fragments.size());
        EXPECT_EQ(indexed_rows(), model.size());
        // Training again compacts the table: one fragment that holds the live rows and no deleted
        // ones.
        if (change.trained) {
            ASSERT_EQ(after.fragments.size(), 1u);
            EXPECT_EQ(after.fragments[0].rows, model.size());
            EXPECT_EQ(after.fragments[0].deleted, 0u);
        }
    }
    auto hits = vector_search(store, model["b0"], 1);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].chunk_id, "b0");
}

TEST_F(AnnTable, SmallWritesStayInFewFragments) {
    std::size_t next = 0;
    for (std::size_t i = 0; i < 200; ++i) {
        // The batches cycle through 1, 2 and 3 rows. `next` moves by the same amount, so the ids
        // continue without gaps or repeats.
        write("s", next, 1 + i % 3);
        next += 1 + i % 3;
        if (i % 7 == 0) {
            // `next` has already moved past this batch, so half of it is the number of an id that
            // was written; at the first step it is 1 and gives "s0".
            erase({fmt::format("s{}", next / 2)});
        }
    }
    auto manifest = vectors::read_manifest(vectors::table_dir(tmp / "lance", "chunks"));
    // 200 writes would leave 200 fragments if none were merged. The row count below shows that
    // merging loses nothing and revives nothing.
    EXPECT_LE(manifest.fragments.size(), 10u);
    EXPECT_EQ(count_vector_rows(store), model.size());
    // The distance between a directory iterator and the end iterator is the number of entries in
    // the folder.
    auto files = std::distance(
        std::filesystem::directory_iterator(vectors::table_dir(tmp / "lance", "chunks")),
        std::filesystem::directory_iterator());
    // Three files per fragment, its deletion file, the manifest and the lock: no leftovers.
    EXPECT_LE(static_cast<std::size_t>(files), 4 * manifest.fragments.size() + 2);
}

TEST(AnnSample, DrawsEvenlyAndTheSameEveryTime) {
    struct Case {
        std::uint64_t rows;
        std::uint64_t count;
        std::size_t size;
    };
    // Asking for none gives an empty sample, and asking for 25 of 10 rows gives the 10 there are.
    // The last case is a true draw from a larger table.
    for (const Case& c :
         {Case{10, 0, 0}, Case{10, 10, 10}, Case{10, 25, 10}, Case{100'000, 16'384, 16'384}}) {
        auto sample = vectors::training_sample(c.rows, c.count);
        ASSERT_EQ(sample.size(), c.size) << c.rows;
        EXPECT_EQ(sample, vectors::training_sample(c.rows, c.count));
        // Looks for a neighbour that is not larger than the one before it. Finding none proves
        // that the row numbers rise strictly, so no row is drawn twice.
        EXPECT_TRUE(std::adjacent_find(sample.begin(), sample.end(), std::greater_equal<>()) ==
                    sample.end());
        if (!sample.empty()) {
            // As the sample is sorted, checking its last number covers the others.
            EXPECT_LT(sample.back(), c.rows);
        }
    }
    // Spread over the whole table, not its first rows.
    auto sample = vectors::training_sample(100'000, 16'384);
    // Half of 16384 is 8192. Taking the first rows of the table would put all 16384 below 50000,
    // far outside the tolerance.
    auto first_half =
        std::count_if(sample.begin(), sample.end(), [](auto r) { return r < 50'000; });
    EXPECT_NEAR(static_cast<double>(first_half), 8192.0, 400.0);
    // One more row in the table changes the draw, so the sample depends on the row count and is
    // not a fixed list.
    EXPECT_NE(vectors::training_sample(100'000, 100), vectors::training_sample(100'001, 100));
}

// Clustered unit vectors, as embeddings of notes on few topics are.
struct ClusteredRows {
    explicit ClusteredRows(std::size_t dimension) : dim(dimension) {}

    // The order of these members matters: the centres are drawn with `rng` and `dim`, which have
    // to be initialised before them. Drawing the centres also advances the generator that `next`
    // goes on using.
    std::size_t dim;
    std::mt19937 rng{11};
    Vectors centres = random_units(rng, 200, dim);
    std::normal_distribution<float> normal;

    // Picks one of the 200 centres, shifts each component a little and scales the result back to
    // length 1. Each call moves the generator on, so the vectors depend on how many calls came
    // before; queries taken after the rows are new points of the same clusters.
    std::vector<float> next() {
        const auto& c = centres[rng() % centres.size()];
        std::vector<float> v(dim);
        float norm = 0;
        for (std::size_t i = 0; i < dim; ++i) {
            // With 512 dimensions the noise has a length of about 0.03 * sqrt(512) = 0.68 against
            // a centre of length 1, so members of one cluster stay close but clearly apart.
            v[i] = c[i] + 0.03f * normal(rng);
            norm += v[i] * v[i];
        }
        for (auto& x : v) {
            x /= std::sqrt(norm);
        }
        return v;
    }
};

// The ids of the exact `k` nearest rows of the model to the query.
std::set<std::string> exact_nearest(const std::map<std::string, std::vector<float>>& model,
                                    const std::vector<float>& query, std::size_t k) {
    // The map is laid out as one flat matrix, and `ids` is filled in the same order, so that a row
    // number from faiss leads back to its id.
    std::vector<std::string> ids;
    std::vector<float> rows;
    for (const auto& [id, v] : model) {
        ids.push_back(id);
        rows.insert(rows.end(), v.begin(), v.end());
    }
    std::vector<float> distances(k);
    std::vector<faiss::Index::idx_t> exact(k);
    faiss::knn_L2sqr(query.data(), rows.data(), query.size(), 1, ids.size(), k, distances.data(),
                     exact.data());
    std::set<std::string> wanted;
    for (auto row : exact) {
        // faiss fills places it cannot serve with -1, which would be no valid position here. `k`
        // must therefore not exceed the number of rows in the model.
        wanted.insert(ids[static_cast<std::size_t>(row)]);
    }
    return wanted;
}

// The share of the exact 10 nearest rows of clustered queries that the store finds.
double recall_at_10(const VectorStore& store,
                    const std::map<std::string, std::vector<float>>& model, ClusteredRows& data) {
    constexpr std::size_t kK = 10;
    constexpr std::size_t kQueries = 40;
    // Counts hits over the 40 queries. An id adds 1 if the exact search also has it and 0 if not,
    // so a perfect store reaches 400. Drawing the queries advances the caller's generator.
    std::size_t found = 0;
    for (std::size_t q = 0; q < kQueries; ++q) {
        auto query = data.next();
        const auto wanted = exact_nearest(model, query, kK);
        for (const auto& hit : vector_search(store, query, kK)) {
            found += wanted.count(hit.chunk_id);
        }
    }
    return static_cast<double>(found) / double(kQueries * kK);
}

// A table larger than the training sample and than one piece of a pass over its rows, in
// several fragments with deleted rows: the index built over it finds the exact nearest rows
// of clustered queries, with their own vectors' distances, and a second build of the same
// table writes the same index.
TEST(AnnIndexBuild, SampledTrainingKeepsRecallOnClusteredData) {
    constexpr std::size_t kDim = 512;
    constexpr std::size_t kRows = 20'000;
    constexpr std::size_t kQueries = 40;
    constexpr std::size_t kK = 10;
    test::TempDir tmp;
    ClusteredRows data(kDim);
    auto clustered = [&] { return data.next(); };
    auto store = connect_vector_store(tmp / "lance", kDim);
    std::map<std::string, std::vector<float>> model;
    // Five writes: four of 4096 rows and a last one of 20000 - 16384 = 3616.
    for (std::size_t first = 0; first < kRows; first += 4096) {
        auto ids = numbered("r", first, std::min<std::size_t>(4096, kRows - first));
        Vectors vs;
        for (const auto& id : ids) {
            vs.push_back(clustered());
            model[id] = vs.back();
        }
        write_chunk_vectors(store, ids, vs);
    }
    std::vector<std::string> gone;
    // Each 37th row goes, 541 in all, which spreads deletions over each of the fragments.
    for (std::size_t r = 0; r < kRows; r += 37) {
        gone.push_back(fmt::format("r{}", r));
        model.erase(gone.back());
    }
    delete_chunk_vectors(store, gone);
    // These rows come after the deletes. The table then has 20000 - 541 + 50 = 19509 live rows,
    // more than a training sample of 16384.
    auto late = numbered("late", 0, 50);
    Vectors late_vectors;
    for (const auto& id : late) {
        late_vectors.push_back(clustered());
        model[id] = late_vectors.back();
    }
    write_chunk_vectors(store, late, late_vectors);
    // Copied before any index exists, so both builds start from the same bytes.
    std::filesystem::copy(tmp / "lance", tmp / "again", std::filesystem::copy_options::recursive);

    ASSERT_EQ(ensure_ann_index(store, model.size(), 100), AnnIndexStatus::created());
    auto dir = vectors::table_dir(tmp / "lance", "chunks");
    auto manifest = vectors::read_manifest(dir);
    ASSERT_TRUE(manifest.ann.has_value());
    // The build has folded the separate writes into one fragment, and its row count below leaves
    // no room for deleted rows.
    ASSERT_EQ(manifest.fragments.size(), 1u);
    EXPECT_EQ(manifest.fragments[0].rows, model.size());

    std::size_t found = 0;
    for (std::size_t q = 0; q < kQueries; ++q) {
        auto query = clustered();
        const auto wanted = exact_nearest(model, query, kK);
        auto hits = vector_search(store, query, kK);
        ASSERT_EQ(hits.size(), kK);
        for (const auto& hit : hits) {
            ASSERT_TRUE(model.contains(hit.chunk_id)) << hit.chunk_id;
            // The distance has to match the one computed from the model's own vector, which an
            // approximation from compressed codes would not.
            EXPECT_NEAR(hit.distance, squared_l2(query, model[hit.chunk_id]), 1e-4) << hit.chunk_id;
            found += wanted.count(hit.chunk_id);
        }
    }
    // At least 380 of the 400 exact neighbours have to be found. The index may miss a few, but the
    // checks above allow no wrong row or distance.
    EXPECT_GE(static_cast<double>(found) / double(kQueries * kK), 0.95);

    auto again = connect_vector_store(tmp / "again", kDim);
    ASSERT_EQ(ensure_ann_index(again, model.size(), 100), AnnIndexStatus::created());
    auto other = vectors::table_dir(tmp / "again", "chunks");
    // Comparing bytes is stricter than comparing results: the sample, the clustering and the order
    // of the rows must each be repeatable.
    EXPECT_EQ(vectors::read_whole_file(other / vectors::read_manifest(other).ann->file),
              vectors::read_whole_file(dir / manifest.ann->file));
}

// Many index runs that each change a few notes: the trained index takes every change
// without training again, keeps its recall, and holds exactly the live rows; it is trained
// again once the table has doubled, or once a fifth of the stored rows are deleted ones.
TEST(AnnIndexBuild, IncrementalUpdatesKeepRecallUntilTheTableOutgrowsTheTraining) {
    constexpr std::size_t kDim = 128;
    constexpr std::size_t kTrained = 4000;
    test::TempDir tmp;
    ClusteredRows data(kDim);
    auto store = connect_vector_store(tmp / "lance", kDim);
    const auto dir = vectors::table_dir(tmp / "lance", "chunks");
    std::map<std::string, std::vector<float>> model;
    std::size_t next_id = 0;
    // Numbers go on from `next_id` across calls, so an id is not used twice, even after its row
    // was deleted.
    auto write = [&](std::size_t n) {
        auto ids = numbered("r", next_id, n);
        next_id += n;
        Vectors vs;
        for (const auto& id : ids) {
            vs.push_back(data.next());
            model[id] = vs.back();
        }
        write_chunk_vectors(store, ids, vs);
    };
    // Takes one row out of each `step`, in the map's order by id, starting with the first. The ids
    // are collected before any are erased, because erasing the current entry would break the loop
    // over the map.
    auto erase_every = [&](std::size_t step) {
        std::vector<std::string> gone;
        std::size_t i = 0;
        for (const auto& entry : model) {
            if (i++ % step == 0) {
                gone.push_back(entry.first);
            }
        }
        for (const auto& id : gone) {
            model.erase(id);
        }
        delete_chunk_vectors(store, gone);
    };
    auto indexed_rows = [&] {
        return vectors::AnnBuilder(dir / vectors::read_manifest(dir).ann->file).rows();
    };
    write(kTrained);
    ASSERT_EQ(ensure_ann_index(store, model.size(), 256), AnnIndexStatus::created());
    ASSERT_EQ(vectors::read_manifest(dir).ann->trained_rows, kTrained);
    // A manifest written before the count was kept: the rows of the index's fragments.
    {
        auto manifest = nlohmann::json::parse(test::read_file(dir / "manifest.json"));
        // Without the field the reader has to work out the count itself. The loop below then still
        // expects 4000, and a wrong fallback would trigger training early or report another
        // number.
        manifest["ann"].erase("trained_rows");
        test::write_file(dir / "manifest.json", manifest.dump());
    }

    // The 60 runs stay below both limits. They write 2400 rows, so at most 6400 are stored, short
    // of twice 4000, and delete at most 16 rows each, 960 in all, which is under a fifth.
    for (int run = 0; run < 60; ++run) {
        erase_every(400);  // about ten rows, spread over old and new fragments
        write(40);
        ASSERT_EQ(ensure_ann_index(store, model.size(), 256), AnnIndexStatus::created());
        auto manifest = vectors::read_manifest(dir);
        // The count stays at the first build's 4000 as long as the index is only extended.
        ASSERT_EQ(manifest.ann->trained_rows, kTrained) << run;
        ASSERT_EQ(manifest.ann->fragments.size(), manifest.fragments.size()) << run;
    }
    EXPECT_EQ(indexed_rows(), model.size());
    EXPECT_EQ(count_vector_rows(store), model.size());
    // After the runs many rows were encoded with centroids learned without them, and the recall
    // must hold nevertheless.
    EXPECT_GE(recall_at_10(store, model, data), 0.95);

    struct Bound {
        const char* name;
        std::function<void()> change;
    };
    // Applied in order to the same table. The first adds 8000 rows and passes twice the trained
    // count. The second deletes every fourth row, 25 percent against a limit of 20.
    const Bound bounds[] = {
        {"the table doubled", [&] { write(2 * kTrained); }},
        {"deleted rows above a fifth", [&] { erase_every(4); }},
    };
    for (const auto& bound : bounds) {
        SCOPED_TRACE(bound.name);
        const auto before = vectors::read_manifest(dir);
        bound.change();
        ASSERT_EQ(ensure_ann_index(store, model.size(), 256), AnnIndexStatus::created());
        const auto after = vectors::read_manifest(dir);
        // Training again moves the count to the present number of rows, from which the next
        // doubling is measured.
        EXPECT_EQ(after.ann->trained_rows, model.size());
        ASSERT_EQ(after.fragments.size(), 1u);
        EXPECT_EQ(after.fragments[0].deleted, 0u);
        EXPECT_EQ(indexed_rows(), model.size());
        EXPECT_GE(recall_at_10(store, model, data), 0.95);
    }
}

// A reader computes no search table of the index it reads, and finds the same rows, in the
// same order, as the index with every table computed.
TEST(AnnIndexBuild, ReadWithoutPrecomputedTablesGivesTheSameCandidates) {
    constexpr std::size_t kDim = 64;
    test::TempDir tmp;
    ClusteredRows data(kDim);
    auto store = connect_vector_store(tmp / "lance", kDim);
    Vectors vs;
    for (std::size_t i = 0; i < 3000; ++i) {
        vs.push_back(data.next());
    }
    write_chunk_vectors(store, numbered("r", 0, vs.size()), vs);
    ASSERT_EQ(ensure_ann_index(store, vs.size(), 256), AnnIndexStatus::created());
    const auto dir = vectors::table_dir(tmp / "lance", "chunks");
    const auto file = dir / vectors::read_manifest(dir).ann->file;

    // The store's own way of reading the file, which leaves the precomputed table empty.
    auto read = vectors::load_ann_index(file);
    const auto* pq = dynamic_cast<const faiss::IndexIVFPQ*>(read.get());
    ASSERT_NE(pq, nullptr);
    EXPECT_TRUE(pq->precomputed_table.size() == 0);

    // The same bytes are read by faiss directly, with its defaults, as the reference. `read_index`
    // returns a raw pointer that the caller owns, so it goes into a `unique_ptr`.
    faiss::VectorIOReader reader;
    const std::string bytes = vectors::read_whole_file(file);
    reader.data.assign(bytes.begin(), bytes.end());
    std::unique_ptr<faiss::Index> full(faiss::read_index(&reader));
    // Guards the comparison: if faiss had not built its table either, two equal indexes would be
    // compared and the test would prove nothing.
    ASSERT_FALSE(dynamic_cast<faiss::IndexIVFPQ&>(*full).precomputed_table.size() == 0);
    for (int q = 0; q < 20; ++q) {
        auto query = data.next();
        constexpr faiss::Index::idx_t kK = 50;
        std::vector<float> d1(kK), d2(kK);
        std::vector<faiss::Index::idx_t> l1(kK), l2(kK);
        faiss::SearchParametersIVF params;
        // Both searches visit 20 partitions, so a difference can only come from how distances are
        // computed.
        params.nprobe = 20;
        read->search(1, query.data(), kK, d1.data(), l1.data(), &params);
        full->search(1, query.data(), kK, d2.data(), l2.data(), &params);
        // Equal labels in equal order mean that the same candidates are passed on. The distances
        // are given a tolerance, as the two ways of adding the terms round differently.
        EXPECT_EQ(l1, l2) << q;
        for (faiss::Index::idx_t i = 0; i < kK; ++i) {
            EXPECT_NEAR(d1[i], d2[i], 1e-4) << q;
        }
    }
}

// Random writes, deletes and searches agree with a brute-force model of the table.
TEST(VectorStoreProperty, AgreesWithBruteForce) {
    constexpr std::size_t kDim = 8;
    test::TempDir tmp;
    auto store = connect_vector_store(tmp / "lance", kDim);
    std::mt19937 rng(42);
    std::map<std::string, std::vector<float>> model;
    std::size_t next_id = 0;
    for (int op = 0; op < 300; ++op) {
        // Values 0 to 3 write, 4 and 5 delete and the rest search. A delete drawn while the model
        // is empty turns into a search, which then has to return nothing.
        int choice = std::uniform_int_distribution<int>(0, 9)(rng);
        if (choice < 4) {
            std::size_t n = std::uniform_int_distribution<std::size_t>(1, 12)(rng);
            std::vector<std::string> ids;
            Vectors vs;
            for (std::size_t i = 0; i < n; ++i) {
                // Now and then an id that is live already: the table then holds it twice,
                // as the writer never replaces rows by itself.
                bool reuse = !model.empty() && std::uniform_int_distribution<int>(0, 9)(rng) == 0;
                // A new id gets a number of its own from `next_id` and contains a quote, so odd
                // characters are part of each mix.
                std::string id =
                    reuse ? model.begin()->first : fmt::format("c_{}'{}", next_id++, i);
                if (reuse) {
                    // The live row is removed first, so the id ends up in the table once. Erasing
                    // it from the model as well keeps this batch from choosing the same id again.
                    delete_chunk_vectors(store, std::vector<std::string>{id});
                    model.erase(id);
                }
                ids.push_back(id);
                vs.push_back(random_unit(rng, kDim));
            }
            write_chunk_vectors(store, ids, vs);
            // The model takes the new rows only after the write, so that ids of the unfinished
            // batch cannot be picked for reuse above.
            for (std::size_t i = 0; i < n; ++i) {
                model[ids[i]] = vs[i];
            }
        } else if (choice < 6 && !model.empty()) {
            std::vector<std::string> ids;
            for (const auto& [id, v] : model) {
                if (std::uniform_int_distribution<int>(0, 3)(rng) == 0) {
                    ids.push_back(id);
                }
            }
            // Mixes in an id the table does not know and makes sure the list is not empty when no
            // live id was drawn.
            ids.push_back("never-written");
            delete_chunk_vectors(store, ids);
            for (const auto& id : ids) {
                model.erase(id);
            }
        } else {
            auto query = random_unit(rng, kDim);
            std::size_t k = std::uniform_int_distribution<std::size_t>(1, 20)(rng);
            std::vector<std::pair<float, std::string>> expected;
            for (const auto& [id, v] : model) {
                expected.emplace_back(squared_l2(v, query), id);
            }
            // Pairs sort by distance first and by id when distances are equal.
            std::sort(expected.begin(), expected.end());
            // A k beyond the table asks for more than there is, and the store must return just the
            // live rows.
            expected.resize(std::min(k, expected.size()));
            auto hits = vector_search(store, query, k);
            ASSERT_EQ(hits.size(), expected.size()) << "op " << op;
            for (std::size_t i = 0; i < hits.size(); ++i) {
                EXPECT_EQ(hits[i].chunk_id, expected[i].second) << "op " << op << " rank " << i;
                EXPECT_NEAR(hits[i].distance, expected[i].first, 1e-5);
            }
        }
        // Counting after each operation pins a fault to the step that caused it instead of to a
        // later search.
        ASSERT_EQ(count_vector_rows(store), model.size()) << "op " << op;
    }
}

// A fragment large enough to be scanned in parallel slices, with deleted rows in several.
TEST(VectorStoreProperty, LargeFragmentScanAgreesWithBruteForce) {
    constexpr std::size_t kDim = 512;
    constexpr std::size_t kRows = 20000;
    test::TempDir tmp;
    auto store = connect_vector_store(tmp / "lance", kDim);
    std::mt19937 rng(5);
    auto ids = numbered("r", 0, kRows);
    auto vs = random_units(rng, kRows, kDim);
    write_chunk_vectors(store, ids, vs);
    std::vector<std::string> gone;
    // Deletes 207 rows at even steps through the fragment, so the scan meets them all along its
    // length.
    for (std::size_t i = 0; i < kRows; i += 97) {
        gone.push_back(ids[i]);
    }
    delete_chunk_vectors(store, gone);
    std::set<std::string> deleted(gone.begin(), gone.end());
    for (int q = 0; q < 4; ++q) {
        // Near a deleted row, so that the deleted row would win if it were not skipped.
        auto query = vs[std::size_t(q) * 97 * 50];
        // The query is row q * 4850, and 4850 is 50 * 97, so rows 0, 4850, 9700 and 14550 are
        // used, all of them deleted. Each would be at distance 0 from its query.
        std::vector<std::pair<float, std::string>> expected;
        for (std::size_t i = 0; i < kRows; ++i) {
            if (!deleted.contains(ids[i])) {
                expected.emplace_back(squared_l2(vs[i], query), ids[i]);
            }
        }
        // Only the first 40 places are put in order; the other live rows stay unsorted, which
        // saves a full sort per query.
        std::partial_sort(expected.begin(), expected.begin() + 40, expected.end());
        auto hits = vector_search(store, query, 40);
        ASSERT_EQ(hits.size(), 40u);
        for (std::size_t i = 0; i < hits.size(); ++i) {
            EXPECT_EQ(hits[i].chunk_id, expected[i].second) << "query " << q << " rank " << i;
            EXPECT_NEAR(hits[i].distance, expected[i].first, 1e-4);
        }
    }
}

// Runs `body` in a child process and returns its exit status.
template <class F>
pid_t spawn(F&& body) {
    // The child gets a copy of the parent's memory, so `body` can use the store handle it
    // captured. From then on the two share only the files on disk.
    pid_t pid = ::fork();
    if (pid == 0) {
        int code = 0;
        try {
            body();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "child failed: %s\n", e.what());
            code = 1;
        }
        // Ends the child at once. Returning would carry on with the test in a second process and
        // remove the parent's temp folder when the test's objects are destroyed.
        std::_Exit(code);
    }
    return pid;
}

int wait_for(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal has no exit status and gives -1, so a crash cannot pass for the 0
    // the callers expect.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The readers rely on this number: a row count that is not a multiple of it reveals a batch seen
// in part.
constexpr std::size_t kBatch = 16;

// Batch n holds ids "n-0" .. "n-15", all with vectors near e_(n mod dim).
void write_batch(const VectorStore& store, std::size_t n) {
    // The dash separates batch and row, as in "3-0" to "3-15", so a reader can cut the batch
    // number from the id.
    auto ids = numbered(fmt::format("{}-", n), 0, kBatch);
    Vectors vs(kBatch, std::vector<float>(static_cast<std::size_t>(store.dim), 0.0f));
    for (std::size_t i = 0; i < kBatch; ++i) {
        // The rows of a batch differ slightly in length, from 1.000 to 1.015, so they do not have
        // equal distances.
        vs[i][n % vs[i].size()] = 1.0f + static_cast<float>(i) * 0.001f;
    }
    write_chunk_vectors(store, ids, vs);
}

// A reader in another process sees whole versions only: every batch is there in full or not
// at all, also while the writer brings the approximate index up to date after each write
// (no row then comes from both the index and the scan of the rows it does not hold yet).
TEST(VectorStoreProcesses, ReaderNeverSeesAHalfWrittenVersion) {
    for (const bool with_index : {false, true}) {
        SCOPED_TRACE(with_index ? "with the approximate index" : "scanned exactly");
        test::TempDir tmp;
        auto store = connect_vector_store(tmp / "lance", 8);
        // Batch 0 is written before the fork, so the reader finds a table from its first pass on.
        write_batch(store, 0);
        constexpr std::size_t kBatches = 60;
        pid_t writer = spawn([&] {
            // A forked child cannot wake the OpenMP team its parent started; the index's
            // build and encoding run on this thread alone.
            omp_set_num_threads(1);
            for (std::size_t n = 1; n <= kBatches; ++n) {
                write_batch(store, n);
                if (n % 3 == 0) {  // whole batches leave, in one delete
                    // After batch 3 batch 1 leaves, after batch 6 batch 4, and so on: 20 batches
                    // in all, each removed whole so that the multiple of 16 still holds.
                    delete_chunk_vectors(store, numbered(fmt::format("{}-", n - 2), 0, kBatch));
                }
                if (with_index) {
                    // The first index appears when 16 batches are live, as 16 * 16 = 256. Until
                    // then the step answers that it was skipped, which is no failure.
                    const auto status = ensure_ann_index(store, count_vector_rows(store), 256);
                    if (status.kind == AnnIndexStatus::Kind::Failed) {
                        // Throwing makes the child exit with 1, which is how the failure reaches
                        // the parent's check.
                        throw std::runtime_error(describe_ann_step(status));
                    }
                }
            }
        });
        const float query[] = {1, 0, 0, 0, 0, 0, 0, 0};
        std::size_t reads = 0;
        int status = -1;
        for (;;) {
            // Asked before the read and acted on after it, so the last pass runs when the writer
            // has finished and sees its final state. While the child runs, `WNOHANG` makes the
            // call return 0 at once.
            bool done = ::waitpid(writer, &status, WNOHANG) == writer;
            auto rows = count_vector_rows(store);
            EXPECT_EQ(rows % kBatch, 0u) << rows;
            // The k is far above the 61 batches or 976 rows that could ever be there, so the limit
            // cannot cut a batch short.
            auto hits = vector_search(store, query, 10000);
            std::map<std::string, std::size_t> per_batch;
            for (const auto& h : hits) {
                // Counts the hits per batch, taking the part of the id before the dash.
                per_batch[h.chunk_id.substr(0, h.chunk_id.find('-'))]++;
            }
            for (const auto& [batch, n] : per_batch) {
                // The approximate index may miss rows, never repeat them.
                if (with_index) {
                    EXPECT_LE(n, kBatch) << "batch " << batch;
                } else {
                    EXPECT_EQ(n, kBatch) << "batch " << batch;
                }
            }
            ++reads;
            if (done) {
                break;
            }
        }
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        // More than one pass means that at least one read happened before the writer was seen to
        // have ended.
        EXPECT_GT(reads, 1u);
        // 61 batches were written and 20 removed, which leaves 41 * 16 = 656 rows.
        EXPECT_EQ(count_vector_rows(store), (kBatches + 1 - kBatches / 3) * kBatch);
        if (with_index) {
            EXPECT_TRUE(vectors::read_manifest(vectors::table_dir(tmp / "lance", "chunks")).ann);
        }
    }
}

TEST(VectorStoreProcesses, ConcurrentWritersLoseNothing) {
    test::TempDir tmp;
    auto store = connect_vector_store(tmp / "lance", 8);
    constexpr std::size_t kEach = 25;
    // Nothing is written before the forks, so the two children may also compete to create the
    // table. Their batch numbers, 0 to 24 and 25 to 49, do not overlap, which keeps the ids
    // distinct.
    pid_t first = spawn([&] {
        for (std::size_t n = 0; n < kEach; ++n) {
            write_batch(store, n);
        }
    });
    pid_t second = spawn([&] {
        for (std::size_t n = kEach; n < 2 * kEach; ++n) {
            write_batch(store, n);
        }
    });
    // Both children must have ended before the rows are counted; a failed write would show here as
    // a status other than 0.
    EXPECT_EQ(wait_for(first), 0);
    EXPECT_EQ(wait_for(second), 0);
    // 50 batches of 16 make 800 rows. If one writer committed over the other's version, a multiple
    // of 16 would be missing.
    EXPECT_EQ(count_vector_rows(store), 2 * kEach * kBatch);
    const float query[] = {1, 0, 0, 0, 0, 0, 0, 0};
    std::set<std::string> ids;
    for (const auto& h : vector_search(store, query, 100000)) {
        ids.insert(h.chunk_id);
    }
    // The count alone could hide a lost row behind a doubled one; 800 distinct ids cannot.
    EXPECT_EQ(ids.size(), 2 * kEach * kBatch);
}

}  // namespace
}  // namespace lorvane::storage
