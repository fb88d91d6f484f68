/*
 * Maps command words to the functions that run them, in two constant tables handed out as spans.
 * run_cli looks in the early table first, then loads the configuration and looks in the main one,
 * so a word in both would run the early function. The help and version words are handled before
 * either table, and a row for one of them would not be reached.
 */
#include "main/command_table.hpp"

#include <initializer_list>

#include "main/ask_command.hpp"
#include "main/audit_queries_command.hpp"
#include "main/doctor_command.hpp"
#include "main/eval_command.hpp"
#include "main/guide_command.hpp"
#include "main/inbox_command.hpp"
#include "main/index_command.hpp"
#include "main/ingest_command.hpp"
#include "main/label_queries_command.hpp"
#include "main/mcp_command.hpp"
#include "main/paths_command.hpp"
#include "main/reindex_command.hpp"
#include "main/retrieve_command.hpp"
#include "main/samples_command.hpp"
#include "main/search_command.hpp"
#include "main/serve_command.hpp"
#include "main/stats_command.hpp"
#include "main/watch_command.hpp"

namespace lorvane::main {

namespace {

// One row per command; a word not listed is answered with "unknown command".
constexpr Command kCommands[] = {
    {"stats", run_stats},
    {"ingest", run_ingest},
    {"index", run_index},
    {"reindex", run_reindex},
    {"search", run_search},
    {"retrieve", run_retrieve},
    {"ask", run_ask},
    {"samples", run_samples},
    {"paths", run_paths},
    {"guide", run_guide},
    {"doctor", run_doctor},
    {"inbox", run_inbox},
    {"audit-queries", run_audit_queries},
    {"label-queries", run_label_queries},
    {"eval", run_eval},
    {"serve", run_serve},
    {"watch", run_watch},
};

// mcp takes the bare argument vector, because at this point run_cli has neither loaded a
// configuration nor checked a positional word.
constexpr EarlyCommand kEarlyCommands[] = {{"mcp", run_mcp}};

}  // namespace

// The span refers to a static array, so it stays valid for the whole run.
std::span<const Command> command_table() {
    return kCommands;
}

std::span<const EarlyCommand> early_command_table() {
    return kEarlyCommands;
}

}  // namespace lorvane::main
