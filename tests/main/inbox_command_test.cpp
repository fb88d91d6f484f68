#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/binary_env.hpp"
#include "support/fixture_documents.hpp"
#include "support/fixture_models.hpp"
#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"

namespace lorvane::main {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

struct Vault {
    test::TempDir dir;
    fs::path vault = dir / "vault";
    fs::path inbox = vault / ".inbox";
    std::map<std::string, std::string> env =
        test::binary_env(dir.path(), vault, dir / "data", test::fixture_models_dir());

    test::RunResult run(std::vector<std::string> args) const {
        return test::run_lorvane({std::move(args), env, dir.path(), {}});
    }
};

TEST(InboxCommand, PlanListsTwentyOfEachAndChangesNothing) {
    Vault v;
    for (int i = 0; i < 22; ++i) {
        test::write_file(v.inbox / fmt::format("n{:02}.md", i), "# n\n");
    }
    test::write_file(v.inbox / "sub/c.pdf", "%PDF");
    const test::RunResult r = v.run({"inbox", "--no-convert"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string expected =
        "inbox: " + v.inbox.string() + "\ntext files (moved into _inbox_mcp/_from_inbox/): 22\n";
    for (int i = 0; i < 20; ++i) {
        expected += fmt::format("  + n{:02}.md\n", i);
    }
    expected +=
        "to convert: 1\n  … sub/c.pdf\n\n"
        "add --apply to execute (binaries are converted; --no-convert moves text only)\n";
    EXPECT_EQ(r.out, expected);
    EXPECT_TRUE(fs::exists(v.inbox / "n00.md"));
    EXPECT_FALSE(fs::exists(v.vault / "_inbox_mcp"));
}

TEST(InboxCommand, ApplyMovesConvertsReportsAndIngests) {
    Vault v;
    test::write_file(v.dir / "home/mcp.json", R"({"write_dir": "agent"})");
    test::write_file(v.inbox / "idea.md", "# Idea\n\napple banana\n");
    test::write_file(v.inbox / "page.html", "<h1>Page</h1><p>cherry</p>");
    test::write_file(v.inbox / "scan.pdf",
                     test::read_file(test::fixture_documents_dir() / "scan.pdf"));
    test::write_file(v.inbox / "photo.jpg", "jpg");
    test::write_file(v.inbox / "broken.pdf", "%PDF-1.4\n1 0 obj << /Type /Catalog");
    const test::RunResult r = v.run({"inbox", "--apply"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out,
                HasSubstr("moved 1 text file(s)\n  + agent/_from_inbox/idea.md\n"
                          "still to convert: 3: broken.pdf、photo.jpg、scan.pdf\n"
                          "  -> failed files stay in .inbox; retry after fixing permissions\n"
                          "converter processed 1\n\ningesting…\n"));
    // Only our own lines reach stderr: the PDF library's complaints are silenced.
    EXPECT_EQ(r.err,
              "error: broken.pdf: Config error: PDF text-layer extraction failed: the file is not "
              "a readable PDF\n"
              "error: scan.pdf: Config error: no text extracted (possibly a scanned PDF; OCR it "
              "first)\n");
    EXPECT_TRUE(fs::exists(v.vault / "agent/_from_inbox/idea.md"));
    EXPECT_TRUE(fs::exists(v.vault / "资料/网页/Page.md"));
    // The ingest and index bodies ran with their own report lines.
    EXPECT_THAT(r.out, HasSubstr("indexed"));

    // Nothing left to move or convert: no ingest.
    const test::RunResult again = v.run({"inbox", "--apply", "--no-convert"});
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(again.out,
              "moved 0 text file(s)\nstill to convert: 3: broken.pdf、photo.jpg、scan.pdf\n");
    EXPECT_EQ(again.err, "");
}

}  // namespace
}  // namespace lorvane::main
