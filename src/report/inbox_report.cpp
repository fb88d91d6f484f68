/*
 * Prints what an inbox run would do, or what it did. Both reports pass file names through
 * shown_name before printing them. The plan shortens its lists through print_cut, while the run
 * report names every moved file and sends errors to a separate stream.
 */
#include "report/inbox_report.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "report/shown_text.hpp"

namespace lorvane::report {

namespace {

// With 25 items, 20 lines appear; the caller's heading prints the full count, so the reader can
// still tell that the list was cut.
void print_cut(std::ostream& out, const std::vector<std::string>& items, std::string_view mark) {
    const std::size_t shown = std::min(items.size(), kInboxListed);
    for (std::size_t i = 0; i < shown; ++i) {
        out << fmt::format("  {} {}\n", mark, shown_name(items[i]));
    }
}

}  // namespace

void print_inbox_plan(std::ostream& out, std::string_view inbox, std::string_view write_dir,
                      const std::vector<std::string>& text_files,
                      const std::vector<std::string>& to_convert) {
    out << fmt::format("inbox: {}\n", shown_name(inbox));
    out << fmt::format("text files (moved into {}/_from_inbox/): {}\n", write_dir,
                       text_files.size());
    print_cut(out, text_files, "+");
    out << fmt::format("to convert: {}\n", to_convert.size());
    print_cut(out, to_convert, "…");
    out << "\nadd --apply to execute (binaries are converted; --no-convert moves text only)\n";
}

void print_inbox_run(std::ostream& out, std::ostream& err, const std::vector<std::string>& moved,
                     const std::vector<std::string>& still_to_convert, std::uint64_t converted,
                     const std::vector<std::string>& errors, bool convert) {
    out << fmt::format("moved {} text file(s)\n", moved.size());
    for (const std::string& path : moved) {
        out << fmt::format("  + {}\n", shown_name(path));
    }
    if (!still_to_convert.empty()) {
        // Names are converted one by one before joining, since fmt::join only places the separator
        // between finished strings.
        std::vector<std::string> shown;
        for (const std::string& path : still_to_convert)
            shown.push_back(shown_name(path));
        out << fmt::format("still to convert: {}: {}\n", still_to_convert.size(),
                           fmt::join(shown, "、"));
        if (convert) {
            out << "  -> failed files stay in .inbox; retry after fixing permissions\n";
        }
    }
    // A count of zero prints no line, unlike the moved count above, which is always shown.
    if (converted > 0) {
        out << fmt::format("converter processed {}\n", converted);
    }
    // Flushed before the errors so that, when both streams reach the same console, the report
    // comes out ahead of them.
    out << std::flush;
    for (const std::string& error : errors) {
        err << fmt::format("error: {}\n", shown_name(error));
    }
}

}  // namespace lorvane::report
