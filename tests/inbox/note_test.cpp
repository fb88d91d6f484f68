/*
 * Runs the conversion of inbox documents to Markdown notes against real files in a temporary
 * vault. A test drops a source into .inbox, calls convert_to_markdown and then looks at three
 * places: the note folder, the month's archive folder and the inbox itself. Success archives the
 * source, a duplicate is archived without a new note, and a failure leaves the source where it
 * was. The later tests call the helpers for archiving, titles, file names and quoting directly.
 */
#include "inbox/note.hpp"

#include <sys/stat.h>

#include <ctime>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/error.hpp"
#include "support/temp_dir.hpp"

namespace lorvane::inbox {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Uses local time, in the year-month form that names the archive folders. Seven characters and the
// closing null fit the buffer.
std::string this_month() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buffer[16];
    std::strftime(buffer, sizeof buffer, "%Y-%m", &tm);
    return buffer;
}

// Files in a folder (not below it), hidden ones included.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // A directory iterator gives no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
}

// Characters of four bytes each.
std::string smileys(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += "\U0001F600";
    }
    return text;
}

// The vault is the temporary folder itself. Members are initialised in the order they are
// declared, so dir_ has to stay ahead of vault_, which takes its path.
class ConvertNote : public ::testing::Test {
  protected:
    fs::path drop(const std::string& name, const std::string& content) {
        const fs::path path = inbox() / name;
        test::write_file(path, content);
        return path;
    }
    fs::path inbox() const { return vault_ / ".inbox"; }
    fs::path archive() const { return vault_ / ".inbox-archive" / this_month(); }

    // Hands back the caught error so that a test can look at its kind and text. If nothing is
    // thrown, the test is marked as failed, and the empty config error just gives the function
    // something to return.
    domain::AppError failure(const fs::path& source, std::string_view extension) {
        try {
            convert_to_markdown(vault_, source, extension);
        } catch (const domain::AppError& error) {
            return error;
        }
        ADD_FAILURE() << "conversion of " << source << " did not fail";
        return domain::AppError::config("");
    }

    test::TempDir dir_;
    fs::path vault_ = dir_.path();
};

TEST_F(ConvertNote, WritesTheNoteTemplateAndArchivesTheSource) {
    const fs::path source = drop("data.csv", "name,qty\nbolt,4\n");
    const auto note = convert_to_markdown(vault_, source, "csv");
    ASSERT_TRUE(note);
    EXPECT_EQ(*note, vault_ / "资料/表格/data.md");
    // The dates are patterns because they depend on the clock; the hash is literal because the
    // source bytes are fixed. Brackets, parentheses and pipes are escaped to stand for themselves.
    // The source has 16 bytes and is shown as 1 KB, since sizes round up.
    const std::regex expected(
        "---\nknowledge_stage: raw\nimportance: 3\ntags: \\[表格\\]\nexpire_at:\n"
        "source_file: \"data.csv\"\ncontent_hash: 2156d8f5e86ed3da\n"
        "converted_at: \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\n---\n\n# data\n\n"
        "> Source: data.csv \\(表格, 1 KB\\) - converted \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d\n\n"
        "\\| name \\| qty \\|\n\\| --- \\| --- \\|\n\\| bolt \\| 4 \\|\n");
    const std::string text = test::read_file(*note);
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
    EXPECT_FALSE(fs::exists(source));
    EXPECT_EQ(test::read_file(archive() / "data.csv"), "name,qty\nbolt,4\n");
    // The listing includes hidden names, so a temporary file left beside the note would fail this
    // check.
    EXPECT_EQ(names_in(vault_ / "资料/表格"), std::vector<std::string>{"data.md"});
}

TEST_F(ConvertNote, DuplicatesAreOnlyArchived) {
    const std::string bytes = "<h1>Report</h1><p>body</p>";
    ASSERT_TRUE(convert_to_markdown(vault_, drop("r.html", bytes), "html"));
    // The same name and bytes again: recognised by its marker, archived under a free name.
    EXPECT_EQ(convert_to_markdown(vault_, drop("r.html", bytes), "html"), std::nullopt);
    // The hyphen sorts before the full stop, which puts r-2.html ahead of r.html.
    EXPECT_EQ(names_in(archive()), (std::vector<std::string>{"r-2.html", "r.html"}));
    // Other bytes under the name, or the bytes under another name: new notes.
    EXPECT_EQ(convert_to_markdown(vault_, drop("r.html", bytes + " "), "html"),
              vault_ / "资料/网页/Report-2.md");
    // The note is named after the heading in the document, not after s.html. Report.md and
    // Report-2.md exist by now, so the next free name ends in -3.
    EXPECT_EQ(convert_to_markdown(vault_, drop("s.html", bytes), "html"),
              vault_ / "资料/网页/Report-3.md");
    // A note whose marker lines were edited no longer counts.
    const fs::path first = vault_ / "资料/网页/Report.md";
    std::string edited = test::read_file(first);
    // Turns the line feed before content_hash into a carriage return and a line feed. Name and
    // hash are still in the note, but the source_file line no longer ends as it was written. The
    // same r.html that was a duplicate above therefore gets a note again.
    edited.replace(edited.find("\ncontent_hash"), 1, "\r\n");
    test::write_file(first, edited);
    EXPECT_EQ(convert_to_markdown(vault_, drop("r.html", bytes), "html"),
              vault_ / "资料/网页/Report-4.md");
    // Only regular files are read: a FIFO named like a note is passed over, not waited on.
    ASSERT_EQ(::mkfifo((vault_ / "资料/网页/pipe.md").c_str(), 0644), 0);
    EXPECT_EQ(convert_to_markdown(vault_, drop("t.html", "<p>T</p>"), "html"),
              vault_ / "资料/网页/T.md");
}

TEST_F(ConvertNote, SizesNamesAndControlCharacters) {
    const fs::path one = drop("one.htm", "x");
    EXPECT_THAT(test::read_file(*convert_to_markdown(vault_, one, "htm")),
                HasSubstr("> Source: one.htm (HTML, 1 KB)"));
    // One byte more than 1024 is shown as 2 KB, so a started kilobyte counts in full.
    const fs::path big = drop("big.htm", std::string(1025, 'y'));
    EXPECT_THAT(test::read_file(*convert_to_markdown(vault_, big, "htm")),
                HasSubstr("(HTML, 2 KB)"));
    // A name holding quotes, backslashes and a line break cannot add front-matter lines.
    const fs::path odd = drop("a\"b\\c\nkey: x.csv", "|h|\n");
    const std::string note = test::read_file(*convert_to_markdown(vault_, odd, "csv"));
    // The line break in the name becomes a space everywhere. Quotes and backslashes are escaped in
    // the quoted front-matter value but stay plain in the source line and the heading.
    EXPECT_THAT(note, HasSubstr("\nsource_file: \"a\\\"b\\\\c key: x.csv\"\ncontent_hash: "));
    EXPECT_THAT(note, HasSubstr("> Source: a\"b\\c key: x.csv (表格"));
    EXPECT_THAT(note, HasSubstr("\n# a\"b\\c key: x\n"));
    EXPECT_EQ(note.find("\nkey: x"), std::string::npos);
    // Eighty characters of four bytes each are more than a file name holds here; the
    // note is written all the same, under a name cut to fit.
    const auto named =
        convert_to_markdown(vault_, drop("wide.htm", "<p>" + smileys(80) + "</p>"), "htm");
    ASSERT_TRUE(named);
    // 62 characters take 248 bytes. The longest suffix, "-999.md", takes 7 more, which makes 255;
    // a 63rd character would go past that.
    EXPECT_EQ(named->filename().string(), smileys(62) + ".md");
}

TEST_F(ConvertNote, FailuresLeaveTheSourceInTheInbox) {
    const fs::path empty = drop("blank.html", "<p>   </p>");
    const domain::AppError none = failure(empty, "html");
    EXPECT_EQ(none.text(),
              "Config error: no text extracted (possibly a scanned PDF; OCR it first)");
    EXPECT_TRUE(fs::exists(empty));

    // A link is not followed: the file it points at is neither read nor moved.
    const fs::path outside = dir_ / "secret.csv";
    test::write_file(outside, "secret,1\n");
    fs::create_symlink(outside, inbox() / "link.csv");
    // The error must be of the I/O kind; the checks below show that both the link and its target
    // are still in place.
    EXPECT_EQ(failure(inbox() / "link.csv", "csv").kind(), domain::ErrorKind::Io);
    EXPECT_TRUE(fs::is_symlink(inbox() / "link.csv"));
    EXPECT_EQ(test::read_file(outside), "secret,1\n");

    // A sparse file past the size bound is refused before it is read; a FIFO is not
    // waited on.
    const fs::path huge = drop("huge.csv", "");
    // The bound is 512 << 20 = 536870912 bytes, and this file is one byte longer. Growing it by
    // resize avoids writing half a gigabyte.
    fs::resize_file(huge, (512ull << 20) + 1);
    EXPECT_EQ(failure(huge, "csv").text(),
              "Config error: file too large to convert (536870913 bytes > 536870912 bytes)");
    ASSERT_EQ(::mkfifo((inbox() / "pipe.csv").c_str(), 0644), 0);
    EXPECT_EQ(failure(inbox() / "pipe.csv", "csv").kind(), domain::ErrorKind::Io);

    // Every note name taken: nothing written, nothing replaced, no temporary file left.
    const fs::path folder = vault_ / "资料/网页";
    test::write_file(folder / "T.md", "keep");
    // T.md and T-2.md to T-999.md make 999 files, which uses up the names a note titled T may
    // take.
    for (int n = 2; n <= 999; ++n) {
        test::write_file(folder / ("T-" + std::to_string(n) + ".md"), "keep");
    }
    const fs::path crowded = drop("t.html", "<p>T</p>");
    const domain::AppError full = failure(crowded, "html");
    EXPECT_EQ(full.text(), "I/O error (" + (folder / "T-999.md").string() +
                               "): too many files with the same name");
    // Still 999 entries, hidden ones included: neither a note nor a temporary file was added.
    EXPECT_EQ(names_in(folder).size(), 999u);
    EXPECT_EQ(test::read_file(folder / "T.md"), "keep");
    EXPECT_TRUE(fs::exists(crowded));
}

// The counter goes before the last dot. A name without a dot gets it at the end, and .hidden,
// whose one dot comes first, becomes -2.hidden.
TEST(ArchiveOriginal, FreeNamesInTheMonthFolder) {
    const test::TempDir vault;
    const fs::path month = vault / ".inbox-archive" / this_month();
    const struct {
        std::string name;
        std::string second;
    } cases[] = {{"report.pdf", "report-2.pdf"}, {"README", "README-2"}, {".hidden", "-2.hidden"}};
    for (const auto& c : cases) {
        for (int i = 0; i < 2; ++i) {
            // The content carries the round number, so the checks can tell that the first file
            // kept its name and the second got the suffix.
            test::write_file(vault / ".inbox" / c.name, c.name + std::to_string(i));
            archive_original(vault.path(), vault / ".inbox" / c.name);
        }
        EXPECT_EQ(test::read_file(month / c.name), c.name + "0");
        EXPECT_EQ(test::read_file(month / c.second), c.name + "1");
    }
}

// The first usable line wins, whether heading or plain text. Passed over are the Overview heading,
// quotes, table rows, rules, empty headings, tags such as #only and lines of 81 characters. Text
// that comes after 40 line breaks is too far down to count, so the file's stem is used instead.
TEST(NoteTitle, Choice) {
    const std::string long_line(81, 'x');
    const struct {
        std::string text;
        std::string title;
    } cases[] = {
        {"## Overview\nQuarterly figures", "Quarterly figures"},
        {"> quoted\n# Report", "Report"},
        {"Plain words\n# Heading", "Plain words"},
        {"#  \n|a|\n---\n" + long_line + "\n#   Spaced  \n", "Spaced"},
        {"# " + long_line + "\nshort", "short"},
        {std::string(40, '\n') + "late", "stem"},
        {"#only\n#tags", "stem"},
        {"\tTab\x01title", "Tab title"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(choose_title(c.text, "/in/stem.pdf"), c.title) << c.text;
    }
    // A leading dot does not start an extension, so the stem of .hidden is the whole name. A path
    // ending in a slash has no file name at all, hence the fixed title.
    EXPECT_EQ(choose_title("#", "/in/.hidden"), ".hidden");
    EXPECT_EQ(choose_title("#", "/in/"), "untitled");
}

TEST(NoteTitle, FileNamesAndQuoting) {
    const std::string cjk100 = [] {
        std::string s;
        for (int i = 0; i < 100; ++i) {
            s += "字";
        }
        return s;
    }();
    // Characters unfit for file names become hyphens, line breaks become spaces, and dots at
    // either end go. The limit is 80 characters: 100 ideographs of 3 bytes are cut to 240 bytes.
    // Trimming follows the cut, so 79 letters and a space, exactly 80, end as 79 letters. In the
    // last case 61 smileys and the space take 245 bytes; another smiley would make 249, above the
    // 248 available, and the space is then trimmed.
    const struct {
        std::string title;
        std::string name;
    } cases[] = {
        {"a/b: c?", "a-b- c-"},
        {"...notes...", "notes"},
        {"...", "untitled"},
        {cjk100, cjk100.substr(0, 80 * 3)},
        {"<x>|\"*\\y", "-x-----y"},
        {"a\nb", "a b"},
        {std::string(79, 'a') + " b", std::string(79, 'a')},
        // Whole characters only, and room left for the longest suffix, "-999.md".
        {smileys(61) + " " + smileys(10), smileys(61)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(note_file_name(c.title), c.name) << c.title;
    }
    EXPECT_EQ(yaml_quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
    // The input holds DEL and the two-byte control character U+0085. Each becomes one space, so
    // the second counts as one character and not as two bytes.
    EXPECT_EQ(sanitize_file_name("\x7f\xc2\x85x"), "  x");
}

}  // namespace
}  // namespace lorvane::inbox
