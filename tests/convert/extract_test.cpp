#include "convert/extract.hpp"

#include <sys/resource.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "convert/html_text.hpp"
#include "convert/spreadsheet.hpp"
#include "convert/text_shape.hpp"
#include "convert/zip_archive.hpp"
#include "domain/error.hpp"
#include "domain/utf8.hpp"
#include "support/fixture_documents.hpp"
#include "support/temp_dir.hpp"

namespace lorvane::convert {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string fixture(const char* name) {
    return test::read_file(test::fixture_documents_dir() / name);
}

// The Config message of a failed extraction.
std::string failure(std::string_view extension, std::string_view bytes) {
    try {
        extract_text(extension, bytes);
    } catch (const domain::AppError& error) {
        EXPECT_EQ(error.kind(), domain::ErrorKind::Config);
        return error.detail();
    }
    ADD_FAILURE() << "extraction of " << extension << " did not fail";
    return {};
}

// CPU seconds this process has used: unlike wall time, it does not grow when the machine is
// busy with other work, so a bound on it catches a quadratic path without flaking.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return double(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

TEST(CollapseBlankLines, Cases) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"a\n\n\n\nb", "a\n\nb"},
        {"   a  \n b\t\n", "a\n b"},
        {"\n\n a\r\n\r\n\r\nb\r\n", "a\n\nb"},
        {"  \t\n", ""},
        {"x\n \n\t\ny", "x\n\ny"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(collapse_blank_lines(c.in), c.out) << c.in;
    }
}

TEST(Docx, BodyTabsTablesAndReferences) {
    const std::string text = extract_text("docx", fixture("report.docx"));
    EXPECT_EQ(text, "Tom & Jerry\nleft\tright\nA\n | B\n |\n知识库的笔记");
}

// DOCX bodies written by hand: what the reader does with the XML itself.
// A DOCX whose document body is `xml`, zipped by Python's zipfile.
std::string docx_with_xml(const std::string& xml) {
    const test::TempDir dir;
    test::write_file(dir / "word/document.xml", xml);
    const std::string command = "cd '" + dir.path().string() +
                                "' && /usr/bin/python3 -c \"import zipfile; "
                                "z=zipfile.ZipFile('d.docx','w'); "
                                "z.write('word/document.xml'); z.close()\"";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return test::read_file(dir / "d.docx");
}

std::string docx_with_body(const std::string& body) {
    return docx_with_xml("<?xml version=\"1.0\"?><w:document xmlns:w=\"urn:w\"><w:body>" + body +
                         "</w:body></w:document>");
}

TEST(Docx, XmlEventRules) {
    const struct {
        std::string body;
        std::string text;
    } cases[] = {
        // References are decoded once by the XML reader, never a second time.
        {"<w:p><w:r><w:t>Tom &amp; Jerry &amp;lt; &#233;</w:t></w:r></w:p>",
         "Tom & Jerry &lt; \xC3\xA9"},
        // A tab as an empty-element tag and as a start tag with its end tag.
        {"<w:p><w:r><w:t>a</w:t><w:tab/><w:t>b</w:t><w:tab></w:tab><w:t>c</w:t></w:r></w:p>",
         "a\tb\tc"},
        // Whitespace-only text inside w:t is text; outside it is not.
        {"<w:p><w:r><w:t>x</w:t><w:t xml:space=\"preserve\"> </w:t><w:t>y</w:t></w:r>  </w:p>",
         "x y"},
        // An empty w:t is one event and does not open a text run.
        {"<w:p><w:t/>outside<w:r><w:t>in</w:t></w:r></w:p>", "in"},
        // Names compare as written: another prefix is another element.
        {"<w:p><x:t xmlns:x=\"urn:w\">hidden</x:t><w:t>shown</w:t></w:p>", "shown"},
        {"<w:p><w:t><![CDATA[cdata]]>text<!-- c --></w:t></w:p>", "text"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(extract_text("docx", docx_with_body(c.body)), c.text) << c.body;
    }
}

TEST(Docx, Failures) {
    EXPECT_THAT(failure("docx", "not a zip"), StartsWith("could not open the ZIP: "));
    EXPECT_EQ(failure("docx", fixture("deck.pptx")),
              "none of these entries exist in the archive: word/document.xml");
    EXPECT_THAT(failure("docx", docx_with_body("<w:p></w:q>")),
                StartsWith("could not parse DOCX XML: "));
    // No entity of a document type declaration is expanded or fetched: a reference stays
    // as written.
    const std::string with_entities = docx_with_xml(
        "<?xml version=\"1.0\"?><!DOCTYPE w:document [<!ENTITY in \"expanded\">"
        "<!ENTITY out SYSTEM \"file:///etc/hostname\">]>"
        "<w:document xmlns:w=\"urn:w\"><w:body><w:p><w:t>a&in;b&out;c</w:t></w:p>"
        "</w:body></w:document>");
    EXPECT_EQ(extract_text("docx", with_entities), "a&in;b&out;c");
}

TEST(Pptx, SlidesInNumberOrder) {
    EXPECT_EQ(extract_text("pptx", fixture("deck.pptx")),
              "## Slide 1 (0)\n\nNo number\n\n"
              "## Slide 2 (1)\n\nOne & only\n\xC3\xA9t\xC3\xA9\n\n"
              "## Slide 3 (2)\n\nHello\nWorld\n\n"
              "## Slide 4 (10)\n\nTen");
    EXPECT_THAT(failure("pptx", "PK"), StartsWith("could not open the PPTX: "));
}

TEST(Workbook, CellsMatchWhatOpenpyxlReadsBack) {
    EXPECT_EQ(extract_text("xlsx", fixture("cells.xlsx")), fixture("cells.expected.md"));
}

TEST(Workbook, RowLimitEmptySheetsAndInlineStrings) {
    const std::string rows300 = extract_text("xlsx", fixture("rows300.xlsx"));
    EXPECT_THAT(rows300, HasSubstr("| row 300 | 300 |"));
    EXPECT_THAT(rows300, Not(HasSubstr("truncated")));
    const std::string rows301 = extract_text("xlsx", fixture("rows301.xlsx"));
    EXPECT_THAT(rows301, HasSubstr("| row 300 | 300 |\n\n(truncated after 300 rows)"));
    EXPECT_THAT(rows301, Not(HasSubstr("row 301")));
    EXPECT_EQ(extract_text("xlsx", fixture("empty-sheet.xlsx")), "## Empty");
    EXPECT_EQ(extract_text("xlsx", fixture("inline.xlsx")),
              "## In & Out\n\n"
              "| in | line |  |  |\n"
              "|  |  |  |  |\n"
              "|  |  | 2024-01-02T03:04:05 | f<x> |");
    EXPECT_EQ(extract_text("xlsx", fixture("legacy.xlsx")),
              "## Old\n\n| a\\|b | 42 | 2.5 | 2024-03-01 |\n|  |  |  |  |\n|  | below |  |  "
              "|\n\n## Blank");
    std::string long_rows;
    for (int i = 0; i < 300; ++i) {
        long_rows += "| same |\n";
    }
    EXPECT_EQ(extract_text("xlsx", fixture("open.xlsx")),
              "## Mixed\n\n| two  spaces and\\|lines | 1.5 | 7 | 7 | true | 2024-03-01 |\n"
              "|  |  |  |  |  |  |\n|  |  |  |  |  |  |\n|  |  | 0.25 |  |  |  |\n\n## Long\n\n" +
                  long_rows + "\n(truncated after 300 rows)");
    EXPECT_THAT(failure("xlsx", "junk"), StartsWith("could not open the XLSX: "));
    EXPECT_THAT(failure("xlsx", "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1 truncated"),
                StartsWith("could not open the XLSX: "));
    EXPECT_THAT(failure("xlsx", fixture("report.docx")), StartsWith("could not open the XLSX: "));
}

TEST(Workbook, CellText) {
    const struct {
        Cell cell;
        std::string text;
    } cases[] = {
        {CellInt{-12}, "-12"},
        {CellFloat{1.0}, "1"},
        {CellFloat{0.1}, "0.1"},
        {CellFloat{1e21}, "1000000000000000000000"},
        {CellFloat{1e-7}, "0.0000001"},
        {CellFloat{-2.5}, "-2.5"},
        {CellText{"a\nb|c"}, "a b\\|c"},
        {CellBool{true}, "true"},
        {CellDateTime{45352.5}, "45352.5"},
        {CellIsoText{"PT1H|"}, "PT1H|"},
        {CellError{"#DIV/0!"}, "#ERR #DIV/0!"},
        {CellEmpty{}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cell_to_text(c.cell), c.text);
    }
}

TEST(Csv, TableRules) {
    EXPECT_EQ(extract_text("csv", "h1,h2\r\na, \"b\" ,c|d\n\nlast"),
              "| h1 | h2 |\n| --- | --- |\n| a | b | c\\|d |\n|  |\n| last |");
    // A byte-order mark stays at the start of the first field, shielding its quote.
    EXPECT_EQ(extract_text("csv", "\xEF\xBB\xBF\"q\",x"), "| \xEF\xBB\xBF\"q | x |\n| --- | --- |");
    std::string many;
    for (int i = 1; i <= 305; ++i) {
        many += "line" + std::to_string(i) + "\n";
    }
    const std::string table = extract_text("csv", many);
    EXPECT_THAT(table, HasSubstr("| line300 |"));
    EXPECT_THAT(table, Not(HasSubstr("line301")));
    EXPECT_EQ(extract_text("csv", "a\xFF"), "| a\xEF\xBF\xBD |\n| --- |");
}

TEST(Html, RendersBlocksAndWrapsAt100Columns) {
    const std::string text = extract_text(
        "html",
        "<html><head><title>T</title><style>p{}</style></head><body><h2>Heading</h2>"
        "<p>one <b>two</b>\n   three</p><script>var x = '<p>';</script><ul><li>item</li></ul>"
        "<p>" +
            std::string(30, 'w') + " " + std::string(30, 'w') + " " + std::string(30, 'w') + " " +
            std::string(30, 'w') + "</p></body></html>");
    const std::string w30(30, 'w');
    EXPECT_EQ(text, "## Heading\n\none two three\n\n- item\n\n" + w30 + " " + w30 + " " + w30 +
                        "\n" + w30);
    EXPECT_EQ(extract_text("htm", "<p>a\xFF</p>"), "a\xEF\xBF\xBD");
}

TEST(Html, DeepNestingIsARenderingFailureAndEndsFast) {
    std::string deep;
    for (int i = 0; i < 20'000; ++i) {
        deep += "<div>";
    }
    deep += "x";
    const double start = cpu_seconds();
    EXPECT_EQ(html_to_text(deep), "");
    EXPECT_LT(cpu_seconds() - start, 2.0);
    // Void elements and elements whose end tag may be omitted do not count as nesting.
    std::string flat = "<p>kept";
    for (int i = 0; i < 5'000; ++i) {
        flat += "<br><li><p><img src=x>";
    }
    EXPECT_LE(html_nesting_depth(flat), 1u);
    // Stray end tags do not hide nesting; a self-closing div still opens one.
    std::string stray;
    std::string self_closing;
    for (int i = 0; i < 2'000; ++i) {
        stray += "<div></span>";
        self_closing += "<div/>";
    }
    EXPECT_GT(html_nesting_depth(stray), kMaxHtmlDepth);
    EXPECT_GT(html_nesting_depth(self_closing), kMaxHtmlDepth);
    EXPECT_EQ(html_nesting_depth("<svg>" + std::string(2'000, 'x') + "<path/><path/></svg>"), 1u);
    EXPECT_EQ(html_nesting_depth("<div><b><i>x</div><div>y</div>"), 3u);
    // Where the parser closes nothing by itself, elements with an optional end tag nest
    // all the same: inside SVG, ruby and option groups without their parent, list items
    // between definitions. Items that follow one another do not.
    const auto repeated = [](std::string_view head, std::string_view piece) {
        std::string html(head);
        for (int i = 0; i < 2'000; ++i) {
            html += piece;
        }
        return html;
    };
    for (const auto& [head, piece] :
         {std::pair{"<svg>", "<td>"}, std::pair{"<svg><style>", "<g>"}, std::pair{"", "<optgroup>"},
          std::pair{"", "<rp>"}, std::pair{"", "<li><dd>"},
          // Tags and comments read as the parser reads them.
          std::pair{"", "<div_x></div>"}, std::pair{"<!-->", "<div>"},
          std::pair{"<!-- --!>", "<div>"}, std::pair{"<svg>", "<g a=\"/>\">"},
          std::pair{"<svg>", "<g a=/>"},
          // End tags the parser passes over, or that take out only their own element.
          std::pair{"", "<span><div></span>"}, std::pair{"", "<li><ul></li>"},
          std::pair{"", "<div><object></div>"}, std::pair{"", "<form><div></form>"}}) {
        EXPECT_GT(html_nesting_depth(repeated(head, piece)), kMaxHtmlDepth) << head << piece;
    }
    for (const char* piece :
         {"<li>item", "<dt>term<dd>meaning", "<li><p>item<br>", "<li><a href=x><b>link"}) {
        EXPECT_LE(html_nesting_depth(repeated("<ul>", piece) + "</ul>"), 4u) << piece;
    }
    EXPECT_EQ(html_nesting_depth(repeated("<svg>", "<path d=\"M0 0\" /><g a='>' b/>") + "</svg>"),
              1u);
    std::string at_limit;
    for (std::size_t i = 0; i < kMaxHtmlDepth; ++i) {
        at_limit += "<span>";
    }
    EXPECT_EQ(html_to_text(at_limit + "x"), "x");
    EXPECT_EQ(html_to_text("<span>" + at_limit + "x"), "");
    // Tables count once in the scan but bring three more levels into the tree, a paragraph
    // one more: the tree's own depth is bounded too, where deeper would overflow the stack.
    const std::string tables = repeated("", "<table><tr><td><p>").substr(0, 900 * 18);
    EXPECT_LE(html_nesting_depth(tables), kMaxHtmlDepth);
    EXPECT_EQ(html_to_text(tables + "x"), "");
}

TEST(Epub, ChaptersInByteOrderOfTheirNames) {
    const std::string text = extract_text("epub", fixture("book.epub"));
    EXPECT_LT(text.find("tenth chapter"), text.find("second chapter"));
    EXPECT_THAT(text, HasSubstr("# Ten\n\ntenth chapter"));
    EXPECT_THAT(failure("epub", "x"), StartsWith("could not open the EPUB: "));
    EXPECT_EQ(extract_text("epub", fixture("cp437.epub")), "caf\xC3\xA9 chapter");
}

TEST(Zip, NamesFromCodePage437) {
    const std::string bytes = fixture("cp437.epub");
    const ZipArchive archive(bytes);
    ASSERT_EQ(archive.size(), 1u);
    EXPECT_EQ(archive.name(0), "caf\xC3\xA9.xhtml");
}

TEST(Zip, BombsEndFastInBoundedMemory) {
    const double start = cpu_seconds();
    EXPECT_EQ(failure("docx", fixture("many-entries.docx")),
              "could not open the ZIP: the archive has more than 10000 entries");
    EXPECT_EQ(failure("docx", fixture("entry-bomb.docx")),
              "could not read word/document.xml: unpacked size exceeds 134217728 bytes");
    EXPECT_EQ(failure("epub", fixture("archive-bomb.epub")),
              "could not read ch4.xhtml: unpacked size exceeds 536870912 bytes");
    EXPECT_LT(cpu_seconds() - start, 20.0);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    EXPECT_LT(usage.ru_maxrss, 1'500'000);  // kilobytes
}

TEST(Pdf, TextLayerAndScans) {
    const std::string text = extract_text("pdf", fixture("chinese.pdf"));
    EXPECT_THAT(text, HasSubstr("检索增强生成的笔记"));
    EXPECT_THAT(text, HasSubstr("Hybrid retrieval notes"));
    EXPECT_THAT(text, HasSubstr("第二页"));
    EXPECT_EQ(domain::utf8::trim(extract_text("pdf", fixture("scan.pdf"))), "");
    EXPECT_THAT(failure("pdf", "%PDF-1.4 broken"),
                StartsWith("PDF text-layer extraction failed: "));
}

TEST(Extract, UnsupportedFormat) {
    EXPECT_EQ(failure("jpg", "x"), "unsupported format: jpg");
    EXPECT_EQ(failure("PDF", "x"), "unsupported format: PDF");
}

}  // namespace
}  // namespace lorvane::convert
