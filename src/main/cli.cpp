#include "main/cli.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config_store/loader.hpp"
#include "domain/error.hpp"
#include "domain/utf8.hpp"
#include "log/setup.hpp"
#include "main/command_table.hpp"
#include "main/dotenv.hpp"
#include "main/error_report.hpp"
#include "main/usage.hpp"
#include "report/envelope.hpp"
#include "runtime/blocking_pool.hpp"

namespace lorvane::main {

namespace {

constexpr int kUsageExit = 2;

template <class Row>
const Row* find_row(std::span<const Row> table, std::string_view word) {
    for (const Row& row : table) {
        if (row.word == word) {
            return &row;
        }
    }
    return nullptr;
}

int unknown_command(std::string_view word) {
    std::cerr << fmt::format("unknown command: {}\n\n", word) << std::flush;
    print_usage(std::cout);
    return kUsageExit;
}

}  // namespace

int run_cli(Args args) {
    load_dotenv();
    log::init_logging();

    const std::string word = args.size() > 1 ? args[1] : "doctor";
    if (word == "-h" || word == "help" || word == "--help") {
        print_usage(std::cout);
        return 0;
    }
    if (word == "-V" || word == "version" || word == "--version") {
        std::cout << kVersionLine << '\n' << std::flush;
        return 0;
    }
    if (const EarlyCommand* early = find_row(early_command_table(), word)) {
        return early->run(args);
    }

    config_store::AppConfig config;
    try {
        config = config_store::load_config();
    } catch (const domain::AppError& e) {
        throw e.context("could not load the configuration");
    }

    const Command* command = find_row(command_table(), word);
    if (command == nullptr) {
        return unknown_command(word);
    }
    const std::string positional = args.size() > 2 ? args[2] : std::string();
    if (const auto usage = positional_usage(word);
        !usage.empty() && domain::utf8::trim(positional).empty()) {
        for (std::string_view line : usage) {
            std::cerr << line << '\n';
        }
        std::cerr << std::flush;
        return kUsageExit;
    }
    return command->run(Invocation{args, positional, config});
}

int process_main(int argc, char** argv) {
    try {
        runtime::start_blocking_pool();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        std::abort();
    }
    const std::vector<std::string> args(argv, argv + argc);
    try {
        const int code = run_cli(args);
        // Output that never arrived is a failure, whatever the command did.
        report::finish_output(std::cout);
        return code;
    } catch (const std::exception& e) {
        std::cout << std::flush;
        std::cerr << error_report(e) << std::flush;
        return 1;
    }
}

}  // namespace lorvane::main
