/*
 * Runs the real binary on an inbox folder inside a temporary vault and checks its output, its exit
 * code and the files left on disk. Text files are moved into the vault, other documents go through
 * a converter, and whatever cannot be converted stays in the inbox with an error line. The tests
 * cover the dry run, the applied run, unusable vault settings and oversized spreadsheets. The last
 * one reads the ELF headers of both programs to keep the document libraries out of the main one.
 */
#include <elf.h>

#include <cstring>
#include <stdexcept>

#include <algorithm>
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
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// The members build on each other in declaration order: vault needs dir, inbox needs vault, and
// env needs both dir and vault. Reordering them would read a path before it is constructed.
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

// With 22 files the list stops at n19 while the count still says 22. Two-digit names make
// alphabetical order equal to creation order.
TEST(InboxCommand, PlanListsTwentyOfEachAndChangesNothing) {
    Vault v;
    for (int i = 0; i < 22; ++i) {
        test::write_file(v.inbox / fmt::format("n{:02}.md", i), "# n\n");
    }
    test::write_file(v.inbox / "sub/c.pdf", "%PDF");
    // Even with --no-convert the plan lists the PDF as waiting; the option limits what an applied
    // run does, not what is reported.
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
    // One file still in place and no target folder: a plan without --apply must not even create
    // directories.
    EXPECT_TRUE(fs::exists(v.inbox / "n00.md"));
    EXPECT_FALSE(fs::exists(v.vault / "_inbox_mcp"));
}

TEST(InboxCommand, ApplyMovesConvertsReportsAndIngests) {
    Vault v;
    // The configured write_dir replaces the default, so the text file lands under agent/ and not
    // under _inbox_mcp/.
    test::write_file(v.dir / "home/mcp.json", R"({"write_dir": "agent"})");
    test::write_file(v.inbox / "idea.md", "# Idea\n\napple banana\n");
    test::write_file(v.inbox / "page.html", "<h1>Page</h1><p>cherry</p>");
    test::write_file(v.inbox / "scan.pdf",
                     test::read_file(test::fixture_documents_dir() / "scan.pdf"));
    test::write_file(v.inbox / "photo.jpg", "jpg");
    // Cut off in the middle of an object, so the PDF library fails to open it. scan.pdf above can
    // be opened but yields no text, which gives the other error.
    test::write_file(v.inbox / "broken.pdf", "%PDF-1.4\n1 0 obj << /Type /Catalog");
    const test::RunResult r = v.run({"inbox", "--apply"});
    // Files that fail to convert do not fail the command; they are reported on stderr and stay for
    // a later run.
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Four files are not plain text. Only page.html converts, so three remain, and photo.jpg
    // remains without an error line of its own.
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
    // idea.md and page.html left the inbox in the first run, so nothing moves now. Comparing the
    // whole output proves that no ingest line follows.
    EXPECT_EQ(again.out,
              "moved 0 text file(s)\nstill to convert: 3: broken.pdf、photo.jpg、scan.pdf\n");
    EXPECT_EQ(again.err, "");
}

// Every file below the folder, relative to it, sorted.
std::vector<std::string> files_below(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        // Folders are left out, so a stray empty directory would not show up in this list.
        if (!entry.is_directory()) {
            found.push_back(entry.path().lexically_relative(folder).generic_string());
        }
    }
    // Directory iteration has no fixed order, and the callers compare against literal lists.
    std::sort(found.begin(), found.end());
    return found;
}

TEST(InboxCommand, NoUsableVaultFailsBeforeAnythingIsTouched) {
    const struct {
        const char* name;
        const char* vault;  // below the test folder; empty: none configured
    } vaults[] = {{"none", ""}, {"a file", "vault-file"}, {"missing", "missing"}};
    // Crossed with the three vault settings this makes nine runs, each on a fresh folder so that
    // one run cannot hide the effects of another.
    const std::vector<std::vector<std::string>> commands = {
        {"inbox", "--apply"}, {"inbox"}, {"watch", "--inbox"}};
    for (const auto& c : vaults) {
        for (const auto& command : commands) {
            SCOPED_TRACE(fmt::format("{}: {}", c.name, fmt::join(command, " ")));
            Vault v;
            // The working folder has an .inbox of its own. If an empty vault path were joined with
            // ".inbox", the result would be relative and name exactly this folder, and its files
            // would be moved.
            const fs::path work = v.dir / "work";
            test::write_file(work / ".inbox/a.md", "# a\n");
            test::write_file(work / ".inbox/page.html", "<h1>Page</h1>");
            test::write_file(v.dir / "vault-file", "not a folder");
            std::map<std::string, std::string> env = v.env;
            const std::string vault = *c.vault ? (v.dir / c.vault).string() : "";
            if (vault.empty()) {
                // Erased, not set to an empty string, to test the truly unset variable. The
                // expected message then ends with an empty path.
                env.erase("OBSIDIAN_VAULT");
            } else {
                env["OBSIDIAN_VAULT"] = vault;
            }
            const test::RunResult r = test::run_lorvane({command, env, work, {}});
            EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
            EXPECT_THAT(r.err,
                        HasSubstr("Config error: vault is not a directory: " + vault + "\n"));
            EXPECT_EQ(files_below(work),
                      (std::vector<std::string>{".inbox/a.md", ".inbox/page.html"}));
            // A missing vault has to stay missing: creating it on the way would hide a mistyped
            // path.
            EXPECT_FALSE(fs::exists(v.dir / "missing"));
        }
    }
}

// A small spreadsheet can describe a huge table, so the limit applies to the cells the result
// would hold, not to the file size. One refusal must not stop the documents after it, hence the
// page in the same inbox.
TEST(InboxCommand, ApplyRefusesCellBombsAndFilesTheOtherDocuments) {
    Vault v;
    for (const char* name : {"repeated-rows.xlsx", "corner.xlsx"}) {
        test::write_file(v.inbox / name, test::read_file(test::fixture_documents_dir() / name));
    }
    test::write_file(v.inbox / "page.html", "<h1>Page</h1><p>cherry</p>");
    const test::RunResult r = v.run({"inbox", "--apply"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("still to convert: 2: corner.xlsx、repeated-rows.xlsx\n"));
    EXPECT_THAT(r.out, HasSubstr("converter processed 1\n"));
    const std::string refused =
        ": Invalid data: the spreadsheet is too large to convert: its tables would hold more than "
        "1000000 cells\n";
    // The errors come in name order, corner before repeated-rows, although the files were written
    // the other way round.
    EXPECT_EQ(r.err, "error: corner.xlsx" + refused + "error: repeated-rows.xlsx" + refused);
    EXPECT_EQ(files_below(v.inbox),
              (std::vector<std::string>{"corner.xlsx", "repeated-rows.xlsx"}));
    EXPECT_TRUE(fs::exists(v.vault / "资料/网页/Page.md"));
    // No folder for tables either, so a refusal leaves no partial output in the vault.
    EXPECT_FALSE(fs::exists(v.vault / "资料/表格"));
}

// The libraries named in an ELF file's dynamic section.
std::vector<std::string> needed_libraries(const fs::path& path) {
    const std::string image = test::read_file(path);
    // Returns a pointer into the image after a bounds check. The size is compared with the
    // remaining length because offset + size could wrap around for a corrupt header; the first
    // test keeps that subtraction from going below zero.
    const auto at = [&](std::size_t offset, std::size_t size) {
        if (offset > image.size() || size > image.size() - offset) {
            throw std::runtime_error("not a whole ELF file: " + path.string());
        }
        return image.data() + offset;
    };
    Elf64_Ehdr header;
    // Copied, not cast, since the bytes of a string need not be aligned for the ELF structures.
    std::memcpy(&header, at(0, sizeof header), sizeof header);
    std::vector<Elf64_Phdr> segments(header.e_phnum);
    for (std::size_t i = 0; i < segments.size(); ++i) {
        std::memcpy(&segments[i], at(header.e_phoff + i * sizeof(Elf64_Phdr), sizeof(Elf64_Phdr)),
                    sizeof(Elf64_Phdr));
    }
    // Dynamic entries hold addresses in memory, while the image is indexed by file position. With
    // a segment at address 0x2000 stored at offset 0x1000, address 0x2400 maps to 0x1400. The
    // bound is p_filesz because memory beyond it has no bytes in the file.
    const auto file_offset = [&](Elf64_Addr address) -> std::size_t {
        for (const Elf64_Phdr& s : segments) {
            if (s.p_type == PT_LOAD && address >= s.p_vaddr && address < s.p_vaddr + s.p_filesz) {
                return s.p_offset + (address - s.p_vaddr);
            }
        }
        throw std::runtime_error("an address outside the file");
    };
    // Collected first and read in two passes, as a DT_NEEDED entry may come before the DT_STRTAB
    // entry that its name depends on.
    std::vector<Elf64_Dyn> entries;
    for (const Elf64_Phdr& s : segments) {
        if (s.p_type == PT_DYNAMIC) {
            for (std::size_t off = 0; off + sizeof(Elf64_Dyn) <= s.p_filesz;
                 off += sizeof(Elf64_Dyn)) {
                Elf64_Dyn entry;
                std::memcpy(&entry, at(s.p_offset + off, sizeof entry), sizeof entry);
                entries.push_back(entry);
            }
        }
    }
    std::size_t strings = 0;
    for (const Elf64_Dyn& e : entries) {
        if (e.d_tag == DT_STRTAB) {
            strings = file_offset(e.d_un.d_ptr);
        }
    }
    std::vector<std::string> names;
    for (const Elf64_Dyn& e : entries) {
        if (e.d_tag == DT_NEEDED) {
            // d_val is an offset into the string table, and the name runs to its terminating zero
            // byte. A std::string keeps a zero after its last character, so reading stops at the
            // end of the image at the latest.
            names.emplace_back(at(strings + e.d_un.d_val, 1));
        }
    }
    return names;
}

TEST(InboxCommand, OnlyTheConverterLinksTheDocumentLibraries) {
    const std::vector<std::string> main_libraries = needed_libraries(LORVANE_BINARY);
    const std::vector<std::string> converter_libraries = needed_libraries(LORVANE_CONVERTER);
    // Guards the checks below: if the reader found no libraries at all, each "does not contain"
    // would pass without proving anything.
    ASSERT_THAT(main_libraries, Contains(HasSubstr("libsqlite3")));
    // Each library is checked both ways, so a misspelled name fails on the converter. Only direct
    // dependencies are listed in the file, not those that a library brings in itself.
    for (const char* library : {"libpoppler", "libfreexl", "libgumbo", "libzip", "libxml2"}) {
        EXPECT_THAT(main_libraries, Not(Contains(HasSubstr(library)))) << library;
        EXPECT_THAT(converter_libraries, Contains(HasSubstr(library))) << library;
    }
}

}  // namespace
}  // namespace lorvane::main
