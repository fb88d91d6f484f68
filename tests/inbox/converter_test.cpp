/*
 * Runs process_inbox() and convert_in_child() with child processes, choosing the converter through
 * ConverterOptions::program: one that misbehaves on demand, the real one, or a path that does not
 * exist. The inbox tests fill the inbox of a temporary vault, process it and compare the report
 * with the files on disk. Both must agree: a failed document is listed in errors and
 * still_to_convert and still lies in the inbox, while a converted one appears as a Markdown file
 * in the table folder.
 */
#include "inbox/converter.hpp"

#include <fcntl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/error.hpp"
#include "inbox/process.hpp"
#include "inbox/walk.hpp"
#include "runtime/unique_fd.hpp"
#include "support/fixture_documents.hpp"
#include "support/temp_dir.hpp"

namespace lorvane::inbox {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Every file of the folder, relative to it, sorted.
std::vector<std::string> files_below(const fs::path& folder) {
    std::vector<std::string> found;
    // A folder that was never created counts as empty; the iterator would throw on it.
    if (fs::exists(folder)) {
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            if (entry.is_regular_file()) {
                found.push_back(entry.path().lexically_relative(folder).generic_string());
            }
        }
    }
    // Directory order is unspecified, and ElementsAre compares in order.
    std::sort(found.begin(), found.end());
    return found;
}

// Sets only the program; a case changes at most the one limit it is about.
ConverterOptions misbehaving() {
    ConverterOptions options;
    options.program = LORVANE_MISBEHAVING_CONVERTER;
    return options;
}

// Each way a converter can end fails that document only: it stays in .inbox, nothing of it
// is filed or archived, and the documents after it are converted.
TEST(ConverterProcess, EveryEndFailsOnlyItsDocument) {
    // marker goes into the second cell of a.csv and selects how the converter ends, and tune sets
    // the limit it should run into. 512ull << 20 is 512 MiB. The hang is cut off by elapsed time,
    // 1500 ms, because a waiting process uses hardly any processor time; the spin is cut off by
    // its 1 s of processor time.
    const struct {
        const char* marker;
        void (*tune)(ConverterOptions&);
        const char* error;
    } cases[] = {
        {"@crash", [](ConverterOptions&) {},
         "Invalid data: the converter stopped: killed by SIGSEGV"},
        {"@allocate", [](ConverterOptions& o) { o.address_space_bytes = 512ull << 20; },
         "Invalid data: the converter stopped: exceeded its memory limit"},
        {"@hang", [](ConverterOptions& o) { o.deadline = std::chrono::milliseconds(1500); },
         "Invalid data: the converter stopped: took longer than 1500 ms"},
        {"@spin", [](ConverterOptions& o) { o.cpu_seconds = 1; },
         "Invalid data: the converter stopped: used more than 1 s of processor time"},
        {"@flood", [](ConverterOptions&) {}, "Invalid data: the converted text exceeds 32 MiB"},
        {"@refuse", [](ConverterOptions&) {}, "Invalid data: refused for its content"},
        {"@write", [](ConverterOptions&) {}, "Invalid data: no file could be written"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.marker);
        test::TempDir dir;
        const fs::path vault = dir / "vault";
        // The failing document sorts before b.csv, so a filed b.csv shows that the run went on
        // after it.
        test::write_file(inbox_dir(vault) / "a.csv", std::string("x,") + c.marker);
        test::write_file(inbox_dir(vault) / "b.csv", "h1,h2\n1,2");
        test::write_file(inbox_dir(vault) / "note.md", "# note");
        ConverterOptions options = misbehaving();
        c.tune(options);

        const InboxReport report = process_inbox(vault, "_inbox_mcp", true, options);
        EXPECT_THAT(report.errors, ElementsAre(std::string("a.csv: ") + c.error));
        // Only b.csv counts; note.md is Markdown already.
        EXPECT_EQ(report.converted, 1u);
        EXPECT_THAT(report.still_to_convert, ElementsAre("a.csv"));
        EXPECT_EQ(test::read_file(inbox_dir(vault) / "a.csv"), std::string("x,") + c.marker);
        EXPECT_THAT(files_below(vault / "资料/表格"), ElementsAre("h1,h2.md"));
        const std::vector<std::string> archived = files_below(vault / ".inbox-archive");
        ASSERT_EQ(archived.size(), 1u);
        // The archive holds b.csv in a subfolder whose name the test does not fix, so only the end
        // of the path is compared.
        EXPECT_TRUE(archived[0].ends_with("/b.csv")) << archived[0];
    }
    // The writing converter could create its file at most, never put a byte in it.
    const fs::path written = "/tmp/lorvane-converter-wrote";
    EXPECT_TRUE(!fs::exists(written) || fs::file_size(written) == 0);
    // The file lies outside the TempDir, so it has to be removed here; the error_code overload
    // keeps a failed removal from throwing.
    std::error_code ec;
    fs::remove(written, ec);
}

TEST(ConverterProcess, AConverterThatCannotStartIsAnIoError) {
    test::TempDir dir;
    test::write_file(dir / "a.csv", "a,b");
    // fd keeps ownership and closes the file when the test ends; the call below is given only the
    // number.
    const runtime::UniqueFd fd(::open((dir / "a.csv").c_str(), O_RDONLY | O_CLOEXEC));
    ConverterOptions options;
    options.program = dir / "no-such-converter";
    try {
        convert_in_child(options, fd.get(), "csv", dir / "a.csv");
        ADD_FAILURE() << "a missing converter converted";
    } catch (const domain::AppError& error) {
        // The message names the program, not the document that was to be converted.
        EXPECT_EQ(error.text(), "I/O error (" + (dir / "no-such-converter").string() +
                                    "): No such file or directory");
    }
}

// The real converter refuses workbooks whose tables would be too large before it builds
// any text; its reply arrives whole for a large text, and a legacy workbook is read through
// the descriptor it was handed.
TEST(ConverterProcess, TheRealConverterRefusesCellBombsAndFilesTheRest) {
    test::TempDir dir;
    const fs::path vault = dir / "vault";
    const fs::path documents = test::fixture_documents_dir();
    for (const char* name : {"repeated-rows.xlsx", "corner.xlsx", "many-sheets.xlsx",
                             "just-fits.xlsx", "legacy.xlsx"}) {
        // Repeating this is harmless, as an existing folder is left alone; copy_file needs the
        // folder to be there.
        fs::create_directories(inbox_dir(vault));
        fs::copy_file(documents / name, inbox_dir(vault) / name);
    }
    ConverterOptions options;
    options.program = LORVANE_CONVERTER;

    const InboxReport report = process_inbox(vault, "_inbox_mcp", true, options);
    const std::string refused =
        ": Invalid data: the spreadsheet is too large to convert: its tables would hold more than "
        "1000000 cells";
    // The errors come sorted by file name, not in the order the files were copied above.
    EXPECT_THAT(report.errors, ElementsAre("corner.xlsx" + refused, "many-sheets.xlsx" + refused,
                                           "repeated-rows.xlsx" + refused));
    EXPECT_EQ(report.converted, 2u);
    EXPECT_THAT(report.still_to_convert,
                ElementsAre("corner.xlsx", "many-sheets.xlsx", "repeated-rows.xlsx"));
    EXPECT_THAT(files_below(vault / "资料/表格"), ElementsAre("just-fits.md", "legacy.md"));
    // A | inside a cell is written as \| so that it does not start a new column.
    EXPECT_THAT(test::read_file(vault / "资料/表格/legacy.md"),
                ::testing::HasSubstr("\n\n## Old\n\n| a\\|b | 42 | 2.5 | 2024-03-01 |\n"));
    // The two converted workbooks have left the inbox; the refused ones remain for a later run.
    EXPECT_THAT(files_below(inbox_dir(vault)),
                ElementsAre("corner.xlsx", "many-sheets.xlsx", "repeated-rows.xlsx"));
}

}  // namespace
}  // namespace lorvane::inbox
