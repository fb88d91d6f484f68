/*
 * Lists what waits in the vault's inbox or, with --apply, processes it and then updates the
 * database and the indexes. The vault check comes before both paths.
 */
#include "main/inbox_command.hpp"

#include <iostream>

#include "inbox/process.hpp"
#include "inbox/walk.hpp"
#include "main/index_command.hpp"
#include "main/ingest_command.hpp"
#include "main/write_dir.hpp"
#include "report/inbox_report.hpp"

namespace lorvane::main {

int run_inbox(const Invocation& invocation) {
    const config_store::AppConfig& config = invocation.config;
    const bool apply = has_flag(invocation.args, "--apply");
    const bool convert = !has_flag(invocation.args, "--no-convert");
    const std::string write_dir = resolve_write_dir();
    const std::filesystem::path& vault = config.obsidian_vault;
    inbox::check_vault(vault);

    // The plan does not take the convert flag, so --no-convert changes nothing without --apply.
    if (!apply) {
        const inbox::InboxPlan plan = inbox::plan_inbox(vault);
        report::print_inbox_plan(std::cout, inbox::inbox_dir(vault).string(), write_dir,
                                 plan.text_files, plan.to_convert);
        return 0;
    }
    const inbox::InboxReport run = inbox::process_inbox(vault, write_dir, convert);
    report::print_inbox_run(std::cout, std::cerr, run.moved, run.still_to_convert, run.converted,
                            run.errors, convert);
    // Errors and files still to convert do not lead to an ingest by themselves.
    if (run.moved.empty() && run.converted == 0) {
        return 0;
    }
    std::cout << "\ningesting…\n" << std::flush;
    // Ingest goes first so that the chunks it stores are there for the index pass. Neither has a
    // limit, so both reach beyond the files just moved.
    ingest_body(config, {.limit = std::nullopt, .dry_run = false});
    index_body(config,
               {.limit = std::nullopt, .batch_size = kDefaultBatch, .build_ann_index = true});
    return 0;
}

}  // namespace lorvane::main
