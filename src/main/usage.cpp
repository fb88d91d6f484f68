/*
 * Keeps the command line help in constant tables and turns it into text. usage_text lays out the
 * full list from kEntries and print_usage writes it; refuse_with_usage instead prints the short
 * lines that positional_usage picks for one command. The two sets of text are independent, so a
 * changed synopsis has to be edited in kEntries and in the command's own array.
 */
#include "main/usage.hpp"

#include <array>
#include <iostream>

namespace lorvane::main {

namespace {

// The views point at string literals, which live as long as the program, so nothing is owned here.
// A fourth description line needs a larger array.
struct UsageEntry {
    std::string_view synopsis;
    std::array<std::string_view, 3> description;  // unused lines stay empty
};

// The order here is the order printed. Literals with no comma between them join into one line, as
// in the mcp entry, while a comma starts a new line, as in retrieve.
constexpr UsageEntry kEntries[] = {
    {"doctor", {"diagnostics (database, migrations, derived indexes, paths)"}},
    {"stats", {"index statistics"}},
    {"ingest [--dry-run] [--limit N]",
     {"scan the vault and ingest incrementally (SQLite only; chunks stay pending)"}},
    {"index [--limit N] [--batch N]",
     {"write pending chunks to the vector table and the BM25 index and mark them indexed"}},
    {"reindex", {"wipe and rebuild all derived indexes"}},
    {"search <query> [k]", {"print vector and BM25 top-k separately"}},
    {"retrieve <query> [--view V] [--k N] [--scope prefix]",
     {"full hybrid retrieval: fuse -> filter -> adjust -> diversify -> pack context",
      "scope: path prefix constraint; repeat or comma-separate (empty = whole vault)",
      "view: all | my_opinion_lib | material_lib | timeline_lib | archive_lib"}},
    {"ask <question> [--view V] [--k N] [--lang en|zh]",
     {"retrieve + LLM answer + citation validation (degrades to retrieval-only when no LLM)"}},
    {"audit-queries [--audit path] [--min-count N] [--limit N] [--out file.tsv]",
     {"extract real queries from the MCP audit log and build a worksheet"}},
    {"label-queries <worksheet.tsv> [--out draft.tsv] [--limit N]",
     {"prefill expect/source_hint (AUTO draft; review it)"}},
    {"eval <labels.tsv> [--view V] [--k N] [--out report.tsv] [--top N]",
     {"regression run: evaluate retrieval against labels and calibrate evidence thresholds"}},
    {"samples [N]", {"print N active chunks for a quick look at chunk quality"}},
    {"paths [--json]", {"print absolute vault / .inbox / _inbox_mcp / data paths for other tools"}},
    {"guide", {"print the agent guide (MCP resource: lorvane://guide)"}},
    {"inbox [--apply] [--no-convert]",
     {"process .inbox: move text files and convert binaries to md with the built-in converter"}},
    {"serve",
     {"start the optional local API (off by default; see LOCAL_API_ENABLED / RAG_PASSWORD)"}},
    {"watch [--inbox]", {"watch the vault and auto-ingest; --inbox also processes .inbox"}},
    {"mcp [--read-only] [--http [addr]]",
     {"expose the knowledge base over MCP: stdio by default, --http for Streamable HTTP "
      "(loopback only)"}},
};

// Descriptions start in column 23: beside a synopsis of up to 18 characters, else on
// the lines below it.
constexpr std::size_t kDescriptionColumn = 22;
// At this length 22 - 2 - 18 = 2 spaces still separate synopsis and description. Raising it past
// 20 would make the padding in usage_text wrap around, since the sizes are unsigned.
constexpr std::size_t kShortSynopsis = 18;

constexpr std::string_view kSearchUsage[] = {"usage: lorvane search <query> [k]"};
// The two literals join into a single usage line.
constexpr std::string_view kRetrieveUsage[] = {
    "usage: lorvane retrieve <query> [--view "
    "all|my_opinion_lib|material_lib|timeline_lib|archive_lib] [--k N] [--scope prefix]"};
constexpr std::string_view kAskUsage[] = {
    "usage: lorvane ask <question> [--view V] [--k N] [--lang en|zh]"};
constexpr std::string_view kEvalUsage[] = {
    "usage: lorvane eval <labels.tsv> [--view V] [--k N] [--out report.tsv] [--top N]",
    "  Labels are TSV with header: id / question / expect / source_hint / note",
    "  expect must be answer | weak | none"};
constexpr std::string_view kLabelQueriesUsage[] = {
    "usage: lorvane label-queries <worksheet.tsv> [--out draft.tsv] [--limit N]",
    "  Create the worksheet with audit-queries --out; this command only writes an AUTO draft "
    "for review"};

}  // namespace

// Each entry starts with an indent of two. `doctor` has 6 characters, so 22 - 2 - 6 = 14 spaces
// follow and its description begins after 22 characters. A longer synopsis such as `ingest
// [--dry-run] [--limit N]` ends its line, and the description goes below with 22 spaces before it.
std::string usage_text() {
    std::string out = "usage: lorvane <command> [options]\n\n";
    for (const UsageEntry& entry : kEntries) {
        out += "  ";
        out += entry.synopsis;
        bool first = true;
        for (std::string_view line : entry.description) {
            if (line.empty()) {
                continue;
            }
            // `search <query> [k]` is exactly 18 long and still fits beside its description.
            // size() counts bytes, which equals columns as long as the synopses stay ASCII.
            if (first && entry.synopsis.size() <= kShortSynopsis) {
                out.append(kDescriptionColumn - 2 - entry.synopsis.size(), ' ');
            } else {
                out += '\n';
                out.append(kDescriptionColumn, ' ');
            }
            out += line;
            // Cleared after the first line, so later lines of the entry take the branch with the
            // line break even when the synopsis is short.
            first = false;
        }
        out += '\n';
    }
    out += "\n(serve / watch are documented above)\n";
    return out;
}

void print_usage(std::ostream& out) {
    out << usage_text() << std::flush;
}

// The returned span refers to constant arrays with static storage, so callers may keep it. Names
// are compared exactly, and a command not listed here gives an empty span.
std::span<const std::string_view> positional_usage(std::string_view command) {
    if (command == "search") {
        return kSearchUsage;
    }
    if (command == "retrieve") {
        return kRetrieveUsage;
    }
    if (command == "ask") {
        return kAskUsage;
    }
    if (command == "eval") {
        return kEvalUsage;
    }
    if (command == "label-queries") {
        return kLabelQueriesUsage;
    }
    return {};
}

// A command without usage lines prints nothing but still gets the 2.
int refuse_with_usage(std::string_view command) {
    for (std::string_view line : positional_usage(command))
        std::cerr << line << '\n';
    std::cerr << std::flush;
    return 2;
}

}  // namespace lorvane::main
