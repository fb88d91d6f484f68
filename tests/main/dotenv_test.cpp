/*
 * Runs one text of mixed line forms through the parser, then searches a small folder tree from its
 * deepest folder upward.
 */
#include "main/dotenv.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace lorvane::main {
namespace {

namespace fs = std::filesystem;
using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(Dotenv, Lines) {
    const std::string text =
        "\xEF\xBB\xBF# comment\n"
        "\n"
        "A=1\n"
        "  export B = two words   # note\n"
        "C='single # kept \\n'\n"
        "D=\"x\\ty\\n\\\"q\\\" \\$HOME\"  # after\n"
        "E=\"multi\nline\"\n"
        "F=a#b\n"
        "G=\n"
        "not a line\n"
        "1X=bad key\n"
        "H=\"unterminated\n"
        "I=ok\r\n"
        "J='x' trailing\n"
        "K.L=dotted\n";
    const Pairs expected = {
        {"A", "1"},
        {"B", "two words"},
        {"C", "single # kept \\n"},
        {"D", "x\ty\n\"q\" $HOME"},
        {"E", "multi\nline"},
        {"F", "a#b"},
        {"G", ""},
        {"I", "ok"},
        {"K.L", "dotted"},
    };
    EXPECT_EQ(parse_dotenv(text), expected);
}

TEST(Dotenv, NearestFileUpward) {
    test::TempDir dir;
    const fs::path nested = dir / "a" / "b";
    fs::create_directories(nested);
    fs::create_directories(dir / "a" / "b" / ".env");  // a folder is not the file
    test::write_file(dir / ".env", "A=1\n");
    EXPECT_EQ(find_dotenv(nested), dir / ".env");
    test::write_file(dir / "a" / ".env", "A=2\n");
    // The nearer file wins now, although the one higher up still exists.
    EXPECT_EQ(find_dotenv(nested), dir / "a" / ".env");
}

}  // namespace
}  // namespace lorvane::main
