/*
 * Pins the exact text and value rules of the JSON documents. The envelope tests go from index
 * counts and a database path to a finished document, while the text tests feed values straight to
 * the serializer. Expected output is mostly compared as whole strings, so a change in key order,
 * indentation or number format fails here.
 */
#include <cmath>
#include <limits>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "report/envelope.hpp"
#include "report/json_text.hpp"
#include "report/stats_json.hpp"

namespace lorvane::report {
namespace {

using nlohmann::json;

TEST(Envelope, StatsDocumentBytes) {
    const storage::IndexCounts counts{
        .documents = 3, .chunks = 7, .pending = 2, .indexed = 5, .error = 0};
    const std::string expected = R"({
  "chunks": 7,
  "data_dir": "./data",
  "documents": 3,
  "error": 0,
  "fully_indexed": false,
  "index_version": "4",
  "indexed": 5,
  "kind": "stats",
  "pending": 2,
  "schema": "lorvane/cli/1"
}
)";
    std::ostringstream out;
    // The five vector rows cover the five indexed chunks and there are no errors, so the two
    // pending chunks alone make fully_indexed false. The expected text ends in a newline, which
    // to_pretty_json does not add in the tests below.
    print_envelope(out, cli_json_envelope(counts, 5, "4", data_dir_of("./data/rag.sqlite")));
    EXPECT_EQ(out.str(), expected);
}

// A vector table with fewer rows than the chunks marked indexed is damaged, never full;
// more rows are historical ones, which every table keeps until a rebuild.
TEST(Envelope, FullyIndexedNeedsNoPendingNoErrorAndAVectorPerIndexedChunk) {
    struct Case {
        std::int64_t pending, error;
        std::uint64_t vector_rows;
        bool fully;
    };
    // With 7 chunks indexed, 7 or 9 vector rows count as full and 6 or 0 do not. One pending chunk
    // or one error is enough to turn a matching 7 into false.
    for (const Case& c : {Case{0, 0, 7, true}, Case{0, 1, 7, false}, Case{1, 0, 7, false},
                          Case{0, 0, 9, true}, Case{0, 0, 6, false}, Case{0, 0, 0, false}}) {
        const storage::IndexCounts counts{.pending = c.pending, .indexed = 7, .error = c.error};
        const CliEnvelope doc = cli_json_envelope(counts, c.vector_rows, "4", std::nullopt);
        EXPECT_EQ(doc["fully_indexed"], c.fully)
            << c.pending << " " << c.error << " " << c.vector_rows;
        EXPECT_TRUE(doc["data_dir"].is_null());
    }
}

TEST(Envelope, DataDirIsTheFolderOfTheDatabase) {
    // The path is handled as text. A bare file name gives an empty folder, but an empty path or
    // one of slashes alone gives no value. A trailing slash is ignored, so kb/data/ gives kb; the
    // .. in kb/.. is dropped as a last component, not resolved; and the inner double slash of
    // kb//sub stays.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"./data/rag.sqlite", "./data"},
        {"/kb/rag.sqlite", "/kb"},
        {"/rag.sqlite", "/"},
        {"rag.sqlite", ""},
        {"kb//sub/./rag.sqlite", "kb//sub"},
        {"kb\\sub/rag.sqlite", "kb/sub"},
        {"kb/data/", "kb"},
        {"kb/..", "kb"},
        {"./rag.sqlite", "."},
        {"", std::nullopt},
        {"/", std::nullopt},
        {"//", std::nullopt},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(data_dir_of(path), expected) << path;
    }
    // The byte 0xFF is not valid UTF-8, so it comes back as U+FFFD, whose encoding is EF BF BD.
    EXPECT_EQ(data_dir_of("k\xff/rag.sqlite"), "k\xEF\xBF\xBD");
}

TEST(JsonText, MembersSortByBytesAtEveryDepth) {
    // Keys are inserted out of order on purpose. In byte order B precedes the lowercase letters,
    // and index_version precedes indexed because '_' (0x5F) is below 'e' (0x65).
    json inner = json::object();
    inner["indexed"] = 1;
    inner["index_version"] = "4";
    inner["B"] = 2;
    json doc = make_envelope("retrieve");
    doc["plan"] = inner;
    doc["counts"] = json::array({json::object(), json::array()});
    EXPECT_EQ(to_pretty_json(doc), R"({
  "counts": [
    {},
    []
  ],
  "kind": "retrieve",
  "plan": {
    "B": 2,
    "index_version": "4",
    "indexed": 1
  },
  "schema": "lorvane/cli/1"
})");
}

TEST(JsonText, Numbers) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // A float is widened to double before printing, so 0.1f shows the digits of its nearest float
    // while the double 0.1 stays short. Whole doubles keep their .0, and NaN and infinities become
    // null because JSON has no form for them.
    const std::pair<json, const char*> cases[] = {
        {json_f32(0.1f), "0.10000000149011612"},
        {json_f64(0.1), "0.1"},
        {json_f32(0.71f), "0.7099999785423279"},
        {json_f64(2.0), "2.0"},
        {json_f64(-0.0), "-0.0"},
        {json_f64(1e300), "1e+300"},
        {json_f32(nan), "null"},
        {json_f32(inf), "null"},
        {json_f64(-std::numeric_limits<double>::infinity()), "null"},
        {json_f32(std::optional<float>()), "null"},
        {json(std::int64_t{-5}), "-5"},
        {json(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(to_pretty_json(value), text);
        if (!value.is_null()) {
            // Negative zero equals zero here, so its sign is checked by the text comparison alone.
            EXPECT_EQ(json::parse(to_pretty_json(value)), value) << text;
        }
    }
}

// Control characters below 0x20 are escaped, while 0x7F and non-ASCII text pass through as they
// are. In the ill-formed value, the lone 0xC3 becomes one U+FFFD and the surrogate bytes ED A0 80
// become three, one per byte.
TEST(JsonText, StringsEscapeOnlyWhatJsonRequires) {
    const std::string text = "引号\"斜杠\\行\n\t\x01\x1f\x7f é";
    EXPECT_EQ(to_pretty_json(text), "\"引号\\\"斜杠\\\\行\\n\\t\\u0001\\u001f\x7f é\"");
    // Ill-formed UTF-8, in a value or a key, becomes U+FFFD.
    EXPECT_EQ(to_pretty_json(nlohmann::json{{"k\xff",
                                             "a\xc3(\xed\xa0\x80"
                                             "b"}}),
              "{\n  \"k\uFFFD\": \"a\uFFFD(\uFFFD\uFFFD\uFFFDb\"\n}");
    EXPECT_EQ(json::parse(to_pretty_json(text)), text);
    EXPECT_EQ(to_pretty_json(json_text(std::nullopt)), "null");
}

TEST(Envelope, ValueRules) {
    EXPECT_EQ(json_chars("中文字"), 3u);
    EXPECT_EQ(json_chars(""), 0u);
    EXPECT_EQ(normalize_slashes("notes\\2024\\a.md"), "notes/2024/a.md");

    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The subtraction for 0.3f is done in float and then widened; doing it in double would give a
    // different value and fail the exact comparison.
    const std::pair<std::optional<float>, json> similarity[] = {
        {1.5f, 0.0},    {-0.5f, 1.0},
        {0.25f, 0.75},  {0.3f, static_cast<double>(1.0f - 0.3f)},
        {nan, nullptr}, {std::nullopt, nullptr},
    };
    for (const auto& [distance, expected] : similarity) {
        // The -99 appears only in the failure message, in place of a missing distance.
        EXPECT_EQ(similarity_json(distance), expected) << distance.value_or(-99.0f);
    }
}

}  // namespace
}  // namespace lorvane::report
