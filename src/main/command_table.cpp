#include <initializer_list>

#include "main/commands.hpp"
#include "main/info_commands.hpp"
#include "main/maintenance_commands.hpp"
#include "main/query_commands.hpp"
#include "main/serve_command.hpp"

namespace lorvane::main {

namespace {

// One row per command; a word not listed is answered with "unknown command".
constexpr Command kCommands[] = {
    {"stats", run_stats},     {"ingest", run_ingest},   {"index", run_index},
    {"reindex", run_reindex}, {"search", run_search},   {"retrieve", run_retrieve},
    {"ask", run_ask},         {"samples", run_samples}, {"paths", run_paths},
    {"guide", run_guide},     {"doctor", run_doctor},   {"inbox", run_inbox},
    {"serve", run_serve},
};

constexpr std::initializer_list<EarlyCommand> kEarlyCommands = {};

}  // namespace

std::span<const Command> command_table() {
    return kCommands;
}

std::span<const EarlyCommand> early_command_table() {
    return {kEarlyCommands.begin(), kEarlyCommands.size()};
}

}  // namespace lorvane::main
