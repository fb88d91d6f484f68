#include "main/cli.hpp"

#include <poll.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <csignal>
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

// A write to a reader that has gone fails with EPIPE rather than killing the process in
// the middle of a command, whatever the parent or a library chose; a write past the
// file-size limit fails with EFBIG, so the store that made it can name the file.
void ignore_write_signals() {
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

bool stdout_failure(const std::exception& error) {
    const auto* app = dynamic_cast<const domain::AppError*>(&error);
    return app != nullptr && app->kind() == domain::ErrorKind::Io && app->path() == "stdout";
}

// Whether stdout is a pipe or socket whose reader is gone.
bool stdout_reader_gone() {
    pollfd out{STDOUT_FILENO, POLLOUT, 0};
    return ::poll(&out, 1, 0) == 1 && (out.revents & (POLLERR | POLLHUP)) != 0;
}

// Leaves once everything is flushed: the command has closed its stores and synced its
// files, so the runtime's and the libraries' static destructors would only free memory,
// slowly. A sanitized build checks for leaks first, as a normal exit would have.
[[noreturn]] void end_process(int code) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
    __lsan_do_leak_check();
#endif
    ::_exit(code);
}

// `lorvane ... | head`: the reader took what it wanted. End without a word and with the
// status a shell expects of a writer whose pipe closed.
[[noreturn]] void end_as_a_closed_pipe() {
    std::cerr.flush();
    std::fflush(stderr);
#if defined(__SANITIZE_ADDRESS__)
    __lsan_do_leak_check();
#endif
    std::signal(SIGPIPE, SIG_DFL);
    std::raise(SIGPIPE);
    ::_exit(128 + SIGPIPE);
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

void process_main(int argc, char** argv) {
    ignore_write_signals();
    try {
        runtime::start_blocking_pool();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        std::abort();
    }
    const std::vector<std::string> args(argv, argv + argc);
    int code = 1;
    try {
        code = run_cli(args);
        // Output that never arrived is a failure, whatever the command did.
        report::finish_output(std::cout);
    } catch (const std::exception& e) {
        // The MCP server's stdout is its protocol channel, not output for a pipeline: a
        // client that left in the middle of a reply is a failure the server reports.
        const bool serves_stdio = args.size() > 1 && args[1] == "mcp";
        if (!serves_stdio && stdout_failure(e) && stdout_reader_gone()) {
            end_as_a_closed_pipe();
        }
        std::cout << std::flush;
        std::cerr << error_report(e) << std::flush;
        code = 1;
    }
    end_process(code);
}

}  // namespace lorvane::main
