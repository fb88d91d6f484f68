/*
 * Gathers the installation's paths into one JSON object and prints it as an envelope or as text.
 * Both forms read the same object, so they share their values.
 */
#include "main/paths_command.hpp"

#include <iostream>

#include "config_store/app_dirs.hpp"
#include "domain/error.hpp"
#include "main/write_dir.hpp"
#include "report/envelope.hpp"
#include "report/paths_report.hpp"

namespace lorvane::main {

int run_paths(const Invocation& invocation) {
    config_store::AppDirs dirs;
    // Only an AppError gains the added context; other exceptions pass through unchanged.
    try {
        dirs = config_store::resolve_config_dir();
    } catch (const domain::AppError& e) {
        throw e.context("could not find the config directory");
    }
    const nlohmann::json paths = report::paths_object(invocation.config, dirs, resolve_write_dir());
    if (has_json_flag(invocation.args)) {
        report::print_envelope(std::cout, paths);
    } else {
        report::print_paths_text(std::cout, paths);
    }
    return 0;
}

}  // namespace lorvane::main
