/*
 * Checks tool_read_doc against files written into a temporary vault that each test creates for
 * itself. A request names a path, a start offset and a limit, both counted in characters; the
 * outcome carries plain text for reading and a structured object for programs. The tests compare
 * the two forms with the same expected window, then cover encodings, refused input and the
 * modification time.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "mcp/json_message.hpp"
#include "mcp/read_doc.hpp"
#include "support/temp_dir.hpp"

namespace lorvane::mcp {
namespace {

// The character at position i is i modulo 10, so a window that starts or ends one place off gives
// different text.
std::string digits(std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) {
        text += static_cast<char>('0' + i % 10);
    }
    return text;
}

TEST(McpReadDoc, Windows) {
    test::TempDir vault;
    const std::string nine_thousand = digits(9000);
    test::write_file(vault / "long.md", nine_thousand);
    // The end is the smaller of offset + limit and the file's length: 8000 + 4000 stops at 9000.
    // An offset past the end is pulled back to 9000 and returns nothing, untruncated.
    const struct {
        std::uint64_t offset;
        std::size_t limit;
        std::uint64_t start;
        std::uint64_t end;
        bool truncated;
    } windows[] = {
        {0, 4000, 0, 4000, true},        {8000, 4000, 8000, 9000, false},
        {5000, 4000, 5000, 9000, false}, {20000, 4000, 9000, 9000, false},
        {4000, 1, 4000, 4001, true},
    };
    for (const auto& w : windows) {
        const ToolOutcome out = tool_read_doc(vault.path(), {"long.md", w.offset, w.limit});
        ASSERT_TRUE(out.ok) << out.text;
        const auto& s = *out.structured;
        EXPECT_EQ(s.at("offset"), w.start);
        EXPECT_EQ(s.at("returned_chars"), w.end - w.start);
        EXPECT_EQ(s.at("total_chars"), 9000);
        EXPECT_EQ(s.at("truncated"), w.truncated);
        // A default-built json is null, which tells the client that nothing is left to fetch.
        EXPECT_EQ(s.at("next_offset"), w.truncated ? nlohmann::json(w.end) : nlohmann::json());
        EXPECT_EQ(s.at("text"), nine_thousand.substr(w.start, w.end - w.start));
        EXPECT_EQ(s.at("path"), "long.md");
        std::string header = "file: long.md\nchars: " + std::to_string(w.start) + "-" +
                             std::to_string(w.end) + " / 9000";
        if (w.truncated) {
            header += "(truncated; pass offset=" + std::to_string(w.end) + " to continue)";
        }
        EXPECT_EQ(out.text, header + "\n\n" + nine_thousand.substr(w.start, w.end - w.start));
    }
}

TEST(McpReadDoc, CharactersNotBytes) {
    test::TempDir vault;
    std::string cjk;
    for (int i = 0; i < 3000; ++i) {
        cjk += "知";
    }
    test::write_file(vault / "zh.md", cjk);
    test::write_file(vault / "crlf.md", "a\r\nb\r\n");
    test::write_file(vault / "empty.md", "");
    test::write_file(vault / "bad.md", "\xC3\x28");

    const ToolOutcome zh = tool_read_doc(vault.path(), {"zh.md", 2990, 4000});
    EXPECT_EQ(zh.structured->at("total_chars"), 3000);
    // Each of these characters takes three bytes, so character 2990 starts at byte 8970 and the
    // last ten characters remain.
    EXPECT_EQ(zh.structured->at("text"), cjk.substr(2990 * 3));
    // A carriage return and its line feed count as two characters, so a limit of 3 ends just after
    // the first line break.
    const ToolOutcome crlf = tool_read_doc(vault.path(), {"crlf.md", 0, 3});
    EXPECT_EQ(crlf.structured->at("total_chars"), 6);
    EXPECT_EQ(crlf.structured->at("text"), "a\r\n");
    const ToolOutcome empty = tool_read_doc(vault.path(), {"empty.md", 0, 4000});
    EXPECT_EQ(empty.text, "file: empty.md\nchars: 0-0 / 0\n\n");
    auto structured = *empty.structured;
    EXPECT_TRUE(structured.at("mtime_ms").is_number_integer());
    // The time differs on each run, so it is checked for its type and removed before the exact
    // comparison.
    structured.erase("mtime_ms");
    EXPECT_EQ(to_compact_json(structured),
              R"j({"next_offset":null,"offset":0,"path":"empty.md","returned_chars":0,"text":"",)j"
              R"j("total_chars":0,"truncated":false})j");

    const ToolOutcome bad = tool_read_doc(vault.path(), {"bad.md", 0, 4000});
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.text, "read failed: stream did not contain valid UTF-8");
    const ToolOutcome outside = tool_read_doc(vault.path(), {"../x.md", 0, 4000});
    EXPECT_EQ(outside.text, "paths must not contain `..` (escaping the vault is not allowed)");
}

TEST(McpReadDoc, ModificationTime) {
    test::TempDir vault;
    test::write_file(vault / "old.md", "x");
    const auto set_mtime = [&](std::time_t seconds, long nanoseconds) {
        const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (vault / "old.md").c_str(), times, 0), 0);
    };
    // Nanoseconds are cut to whole milliseconds: 123'456'789 becomes 123.
    set_mtime(1'700'000'000, 123'456'789);
    EXPECT_EQ(tool_read_doc(vault.path(), {"old.md", 0, 10}).structured->at("mtime_ms"),
              1'700'000'000'123LL);
    // A time before 1970, here by one day, is reported as null rather than as a negative number.
    set_mtime(-86400, 0);
    EXPECT_TRUE(
        tool_read_doc(vault.path(), {"old.md", 0, 10}).structured->at("mtime_ms").is_null());
}

}  // namespace
}  // namespace lorvane::mcp
