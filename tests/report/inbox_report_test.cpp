#include "report/inbox_report.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace lorvane::report {
namespace {

// A file dropped into the inbox may carry any byte in its name: the report must neither
// split a line nor pass an escape sequence to the terminal.
TEST(InboxReport, ControlCharactersInNamesAreEscaped) {
    std::ostringstream plan;
    print_inbox_plan(plan, "/v/.inbox", "_inbox_mcp", {"a\nb.md"}, {"x\x1b[2J.pdf"});
    EXPECT_EQ(plan.str(),
              "inbox: /v/.inbox\n"
              "text files (moved into _inbox_mcp/_from_inbox/): 1\n"
              "  + a\\nb.md\n"
              "to convert: 1\n"
              "  … x\\x1b[2J.pdf\n"
              "\nadd --apply to execute (binaries are converted; --no-convert moves text only)\n");

    std::ostringstream out;
    std::ostringstream err;
    print_inbox_run(out, err, {"a\rb.md"}, {"c\td.docx", "e.pdf"}, 0, {"f\ng.pdf: failed"}, true);
    EXPECT_EQ(out.str(),
              "moved 1 text file(s)\n"
              "  + a\\rb.md\n"
              "still to convert: 2: c\\td.docx、e.pdf\n"
              "  -> failed files stay in .inbox; retry after fixing permissions\n");
    EXPECT_EQ(err.str(), "error: f\\ng.pdf: failed\n");
}

}  // namespace
}  // namespace lorvane::report
