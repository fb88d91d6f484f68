/*
 * Exercises the vault as a set of MCP resources: listing it in pages, turning paths into URIs and
 * back, and reading one by URI. Listing produces entries whose URIs are percent-encoded; reading
 * decodes such a URI and then applies the same path rules that resolve_vault_path is tested for
 * directly. The Vault fixture supplies hidden files and symbolic links for the resolving and
 * reading tests, while the listing tests build their own folders.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mcp/json_message.hpp"
#include "mcp/resources.hpp"
#include "mcp/vault_path.hpp"
#include "support/temp_dir.hpp"

namespace lorvane::mcp {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Keeps the page's order, so comparing the result checks sorting as well as content. The title is
// the path relative to the vault.
Strings titles(const ResourcePage& page) {
    Strings list;
    for (const auto& entry : page.entries) {
        list.push_back(entry.at("title"));
    }
    return list;
}

TEST(McpResources, WalkSkipsAndOrders) {
    test::TempDir dir;
    // Half of these sixteen files are listed. Extensions match in either case; other types, dot
    // names and names starting with "~$" are left out, and so is whatever lies in folders named
    // that way. Eight folders deep is still reached, nine is not.
    for (const char* name :
         {"b.Markdown", "Notes/A.MD", "a.md", "a-b.md", "B.md", "a/b.md", "c.txt", "a.pdf",
          "~$report.md", ".hidden.md", ".obsidian/x.md", "x/.git/y.md", "x/~$tmp/z.md", "noext",
          "1/2/3/4/5/6/7/8/deep8.md", "1/2/3/4/5/6/7/8/9/deep9.md"}) {
        test::write_file(dir / name, "x");
    }
    // Were the walk to follow directory links, A.MD would appear a second time under linked/.
    fs::create_directory_symlink(dir / "Notes", dir / "linked");
    const ResourcePage page = list_vault_resources(dir.path(), 0, 200);
    // Order is by byte over the whole path, not folder by folder: capitals sort before small
    // letters, and '-', '.' and '/' follow one another, which gives a-b.md, a.md, a/b.md.
    EXPECT_EQ(titles(page), (Strings{"1/2/3/4/5/6/7/8/deep8.md", "B.md", "Notes/A.MD", "a-b.md",
                                     "a.md", "a/b.md", "b.Markdown", "c.txt"}));
    EXPECT_FALSE(page.more);
    // The next offset is the requested offset plus the limit, even though only eight entries came
    // back; the flag above, not this number, tells whether to go on.
    EXPECT_EQ(page.next_offset, 200U);

    EXPECT_TRUE(list_vault_resources(dir / "missing", 0, 200).entries.empty());
}

TEST(McpResources, PagesOfAVault) {
    test::TempDir dir;
    for (int i = 0; i < 450; ++i) {
        // Zero padding makes byte order equal to numeric order, so entry 200 is n/200.md.
        test::write_file(dir / fmt::format("n/{:03}.md", i), "x");
    }
    const struct {
        std::uint64_t offset;
        std::size_t count;
        std::string first;
        bool more;
    } pages[] = {
        {0, 200, "n/000.md", true},
        {200, 200, "n/200.md", true},
        {400, 50, "n/400.md", false},
        {5000, 0, "", false},
    };
    for (const auto& p : pages) {
        const ResourcePage page = list_vault_resources(dir.path(), p.offset, 200);
        ASSERT_EQ(page.entries.size(), p.count) << p.offset;
        // Calling front() on an empty list is undefined, and the page at offset 5000 is empty.
        if (p.count > 0) {
            EXPECT_EQ(page.entries.front().at("title"), p.first);
        }
        EXPECT_EQ(page.more, p.more) << p.offset;
        EXPECT_EQ(page.next_offset, p.offset + 200);
    }
}

TEST(McpResources, WalkStopsEnteringFoldersAt5000Paths) {
    test::TempDir dir;
    // The first folder met fills the count; a folder entered after that is not read, but
    // a folder entered before it is read whole.
    for (int i = 0; i < 5001; ++i) {
        test::write_file(dir / fmt::format("a/{:04}.md", i), "");
    }
    test::write_file(dir / "z/late.md", "");
    // Skipping 5000 entries leaves a/5000.md, the last of the 5001 files in a/, at the head of the
    // page.
    const ResourcePage page = list_vault_resources(dir.path(), 5000, 200);
    const Strings tail = titles(page);
    // Whichever order the root was listed in, a/ is read whole; z/ only when it came first.
    EXPECT_TRUE(tail == Strings{"a/5000.md"} || tail == (Strings{"a/5000.md", "z/late.md"}));
}

TEST(McpResources, EntriesAndPercentEncoding) {
    EXPECT_EQ(to_compact_json(vault_resource_entry("新建/my note#1.md")),
              R"({"mimeType":"text/markdown","name":"my note#1.md","title":"新建/my note#1.md",)"
              R"("uri":"lorvane://doc/%E6%96%B0%E5%BB%BA/my%20note%231.md"})");
    EXPECT_EQ(vault_resource_entry("top.md").at("name"), "top.md");
    // Letters, digits, "-._~" and the slash stay as they are; the percent sign itself is escaped,
    // so decoding gives the same path back.
    EXPECT_EQ(percent_encode_path("Az09-._~/%+\\?"), "Az09-._~/%25%2B%5C%3F");

    // A plus outside an escape stays a plus, not a space, and hex digits may be in either case.
    // Cut-off or non-hex escapes give no value. Decoding does not judge the path: "%2E%2E/x.md"
    // comes out as "../x.md" and is left to the path check.
    const struct {
        std::string text;
        std::optional<std::string> decoded;
    } decodes[] = {
        {"%E6%96%B0%E5%BB%BA/my%20note%231.md", "新建/my note#1.md"},
        {"a+b%2b%2B", "a+b++"},
        {"%+A", "\n"},
        {"%2", std::nullopt},
        {"x%", std::nullopt},
        {"%zz", std::nullopt},
        {"%A+", std::nullopt},
        {"%-1", std::nullopt},
        {"%2E%2E/x.md", "../x.md"},
    };
    for (const auto& d : decodes) {
        EXPECT_EQ(percent_decode(d.text), d.decoded) << d.text;
    }
}

// A vault with a file beside it and three links that test where a path really leads. The folder
// must be declared before root, whose initialiser uses it.
struct Vault {
    test::TempDir dir;
    fs::path root = dir / "vault";
    Vault() {
        test::write_file(root / "notes/a.md", "alpha");
        test::write_file(root / "新建/my note#1.md", "note");
        test::write_file(root / ".obsidian/app.json", "{}");
        test::write_file(root / "notes/.draft.md", "draft");
        test::write_file(dir / "outside.md", "secret");
        // Leads out of the vault, so its plain name must not be enough to get it read.
        fs::create_symlink(dir / "outside.md", root / "out.md");
        // Stays inside the vault but ends at a hidden file; only a check on the resolved target
        // can notice that.
        fs::create_symlink(root / ".obsidian/app.json", root / "looks-plain.json");
        // Leads to an ordinary folder inside the vault, which is allowed.
        fs::create_directory_symlink(root / "notes", root / "alias");
    }
};

TEST(McpResources, ResolveVaultPath) {
    Vault vault;
    const std::string absolute =
        "only relative paths inside the vault are accepted (absolute paths are rejected)";
    const std::string relative = "only relative paths inside the vault are accepted";
    const std::string parent = "paths must not contain `..` (escaping the vault is not allowed)";
    // Drive and share paths get the message about absolute paths, while "C:x.md" and a single
    // leading slash or backslash get the shorter one. Any ".." is refused, even in
    // "notes\..\a.md", which would stay inside. The explicit length 15 keeps the NUL byte and the
    // text behind it; without it the string would end at "notes/a.md" and be accepted.
    const struct {
        std::string path;
        std::string message;  // empty: accepted
    } cases[] = {
        {" notes/a.md ", ""},
        {"notes\\a.md", ""},
        {"./notes//a.md", ""},
        {"alias/a.md", ""},
        {"notes", ""},
        {"  ", "path must not be empty"},
        {"C:/x.md", absolute},
        {"c:\\x.md", absolute},
        {"\\\\server\\share\\x.md", absolute},
        {"//server/share/x.md", absolute},
        {"\\\\?\\C:\\x.md", absolute},
        {"C:x.md", relative},
        {"/x.md", relative},
        {"\\x.md", relative},
        {"../outside.md", parent},
        {"notes/../../outside.md", parent},
        {"notes\\..\\a.md", parent},
        {".obsidian/app.json", "hidden files and folders are not readable: .obsidian/app.json"},
        {"notes/.draft.md", "hidden files and folders are not readable: notes/.draft.md"},
        {"looks-plain.json", "hidden files and folders are not readable: looks-plain.json"},
        {"out.md", "path escapes the vault and was rejected"},
        {std::string("notes/a.md\0.txt", 15),
         "file does not exist or is not readable: Invalid argument"},
    };
    for (const auto& c : cases) {
        const VaultPathCheck check = resolve_vault_path(vault.root, c.path);
        if (c.message.empty()) {
            EXPECT_TRUE(check.path) << c.path << ": " << check.message;
        } else {
            EXPECT_FALSE(check.path) << c.path;
            EXPECT_EQ(check.message, c.message) << c.path;
        }
    }
    // The accepted path is the resolved one, with the link replaced by its target.
    EXPECT_EQ(*resolve_vault_path(vault.root, "alias/a.md").path,
              fs::canonical(vault.root / "notes/a.md"));
    const VaultPathCheck missing = resolve_vault_path(vault.root, "missing.md");
    EXPECT_EQ(missing.message, "file does not exist or is not readable: No such file or directory");
    // A missing vault has a message of its own, so it is not mistaken for a missing note.
    const VaultPathCheck no_vault = resolve_vault_path(vault.dir / "none", "a.md");
    EXPECT_EQ(no_vault.message, "vault root is not accessible: No such file or directory");
}

TEST(McpResources, ReadResource) {
    Vault vault;
    // Expects the read to be refused and hands back the message, so each case below is one
    // comparison.
    const auto error = [&](const std::string& uri) {
        const ResourceRead read = read_resource(vault.root, uri);
        EXPECT_FALSE(read.content) << uri;
        return read.error;
    };
    const ResourceRead note =
        read_resource(vault.root, "lorvane://doc/%E6%96%B0%E5%BB%BA/my%20note%231.md");
    ASSERT_TRUE(note.content) << note.error;
    // The URI comes back in its encoded form, as the client sent it.
    EXPECT_EQ(to_compact_json(*note.content),
              R"({"mimeType":"text/markdown","text":"note","uri":"lorvane://doc/)"
              R"(%E6%96%B0%E5%BB%BA/my%20note%231.md"})");
    EXPECT_EQ(error("lorvane://GUIDE"),
              "unsupported URI: lorvane://GUIDE (expected lorvane://doc/... or lorvane://guide)");
    EXPECT_EQ(error("lorvane://doc/a%2"), "could not decode the URI");
    EXPECT_EQ(error("lorvane://doc/%zz.md"), "could not decode the URI");
    // The escape is well formed, but the byte 0xFF can't occur in UTF-8, so the decoded path is
    // refused.
    EXPECT_EQ(error("lorvane://doc/%FF.md"), "could not decode the URI");
    EXPECT_EQ(error("lorvane://doc/../outside.md"),
              "paths must not contain `..` (escaping the vault is not allowed)");
    // The path rules run after decoding; checking the raw URI alone would let the escaped dots
    // through.
    EXPECT_EQ(error("lorvane://doc/%2E%2E/x.md"),
              "paths must not contain `..` (escaping the vault is not allowed)");
    EXPECT_EQ(error("lorvane://doc/C:/x.md"),
              "only relative paths inside the vault are accepted (absolute paths are rejected)");
    EXPECT_EQ(error("lorvane://doc/C:x.md"), "only relative paths inside the vault are accepted");
    // What follows "doc/" is "/x.md", which starts with a slash.
    EXPECT_EQ(error("lorvane://doc//x.md"), "only relative paths inside the vault are accepted");
    EXPECT_EQ(error("lorvane://doc/%2Eobsidian/app.json"),
              "hidden files and folders are not readable: .obsidian/app.json");
    // A folder passes resolve_vault_path, as the cases above show, and fails only when it is read.
    EXPECT_EQ(error("lorvane://doc/notes"), "read failed: Is a directory");
    EXPECT_EQ(error("lorvane://doc/notes/a.md%00.txt"),
              "file does not exist or is not readable: Invalid argument");

    test::write_file(vault.root / "bad.md", "ok \xFF");
    EXPECT_TRUE(error("lorvane://doc/bad.md").starts_with("read failed: "));

    // Each round adds three characters in five bytes, making 300,000 characters in all, more than
    // one read returns.
    std::string long_text;
    for (int i = 0; i < 100'000; ++i) {
        long_text += "中a\n";
    }
    test::write_file(vault.root / "long.md", long_text);
    const ResourceRead cut = read_resource(vault.root, "lorvane://doc/long.md");
    ASSERT_TRUE(cut.content);
    // The text is cut at 200,000 characters. Integer division gives 66,666 whole rounds, or
    // 199,998 characters in 333,330 bytes; the two characters still allowed are "中a", without the
    // line feed.
    EXPECT_EQ(cut.content->at("text").get<std::string>(),
              long_text.substr(0, 200'000 / 3 * 5 + std::string("中a").size()));
}

}  // namespace
}  // namespace lorvane::mcp
