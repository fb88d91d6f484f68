/*
 * Runs the built binary as a child process and checks exit status, stdout and stderr as a user
 * would see them. Cli supplies a temporary folder and a controlled environment, and tests change
 * its variables or write files before calling run. Much of it concerns configuration: which words
 * work without it, how environment, .env and settings file combine, and what is reported on
 * failure. An unknown command serves as a cheap probe there, since it exits with 2 once
 * configuration has loaded and with 1 when loading failed. The last tests go through a shell to
 * set up a closed pipe or a file-size limit.
 */
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/binary_env.hpp"
#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"

namespace lorvane::main {
namespace {

namespace fs = std::filesystem;
using test::RunOptions;
using test::RunResult;

// A run with a fresh configuration folder and nothing else in the environment but the
// sanitizer settings.
struct Cli {
    // dir must stay ahead of home, because members are initialised in the order they are declared
    // and home is built from dir.
    test::TempDir dir;
    fs::path home = dir / "home";
    std::map<std::string, std::string> env;

    // The home folder is only named here, not created, so a test can check whether the binary
    // creates it. Sanitizer options are passed on when the caller has them set, so an instrumented
    // binary behaves as configured.
    Cli() {
        env["LORVANE_HOME"] = home.string();
        env["NO_COLOR"] = "1";
        for (const char* key : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
            if (const char* value = std::getenv(key)) {
                env[key] = value;
            }
        }
    }

    // Without a cwd the binary starts in the temporary folder, so its upward search for a .env
    // file begins there and not in the folder the tests were started from.
    RunResult run(std::vector<std::string> args, const fs::path& cwd = {}) const {
        return test::run_lorvane(
            RunOptions{std::move(args), env, cwd.empty() ? dir.path() : cwd, {}});
    }
};

// Blank lines are kept as empty strings, while the newline at the end of the text does not add
// another entry.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Takes the expected help from a run in its own clean environment, so a caller's broken settings
// do not affect it.
std::string usage() {
    Cli cli;
    return cli.run({"help"}).out;
}

// A port has to fit in 16 bits, so 70000 is above the limit of 65535 and makes loading fail in a
// predictable way.
const std::string kBadPortReport =
    "Error: could not load the configuration\n\nCaused by:\n    Config error: could not parse "
    "APP_PORT=70000: number too large to fit in target type\n";

TEST(Cli, VersionAndHelpNeedNoConfiguration) {
    Cli cli;
    // This value would stop a command that loads the configuration, so success below shows that
    // these words are handled before loading.
    cli.env["APP_PORT"] = "70000";
    const std::string help = usage();
    for (const char* word : {"--version", "-V", "version"}) {
        const RunResult r = cli.run({word});
        EXPECT_EQ(r.exit_code, 0) << word;
        EXPECT_EQ(r.out, "lorvane 0.1.5\n") << word;
        EXPECT_EQ(r.err, "") << word;
    }
    for (const char* word : {"-h", "help", "--help"}) {
        // The extra flag must not change anything: help stays plain text.
        const RunResult r = cli.run({word, "--json"});
        EXPECT_EQ(r.exit_code, 0) << word;
        EXPECT_EQ(r.out, help) << word;
        EXPECT_EQ(r.err, "") << word;
    }
    EXPECT_FALSE(fs::exists(cli.home)) << "loading must not create the configuration folder";
}

TEST(Cli, UsageTextLayout) {
    const std::vector<std::string> lines = lines_of(usage());
    // This has to be an ASSERT, since the fixed indexes below would run past a shorter list.
    ASSERT_EQ(lines.size(), 33u);
    EXPECT_EQ(lines[0], "usage: lorvane <command> [options]");
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2],
              "  doctor              diagnostics (database, migrations, derived indexes, paths)");
    EXPECT_EQ(lines[9], "  search <query> [k]  print vector and BM25 top-k separately");
    EXPECT_EQ(lines[13],
              "                      view: all | my_opinion_lib | material_lib | timeline_lib | "
              "archive_lib");
    EXPECT_EQ(lines[29], "  mcp [--read-only] [--http [addr]]");
    EXPECT_EQ(lines[30],
              "                      expose the knowledge base over MCP: stdio by default, --http "
              "for Streamable HTTP (loopback only)");
    EXPECT_EQ(lines[31], "");
    EXPECT_EQ(lines[32], "(serve / watch are documented above)");
    // Descriptions start in column 23, beside the command or below it.
    for (std::size_t i = 2; i < 31; ++i) {
        const std::string& line = lines[i];
        ASSERT_TRUE(line.starts_with("  ")) << line;
        if (line.starts_with(std::string(22, ' '))) {
            EXPECT_NE(line[22], ' ') << line;
            continue;
        }
        // The search skips the two-space indent, so it finds the run of spaces that ends the
        // command. In "  search <query> [k]  print" the command has 18 characters, the gap starts
        // at index 20 and the description at 22, which is the tightest fit.
        const std::size_t gap = line.find("  ", 2);
        if (gap != std::string::npos) {
            EXPECT_LE(gap - 2, 18u) << line;
            EXPECT_EQ(line.find_first_not_of(' ', gap), 22u) << line;
        } else {
            // A command longer than 18 characters leaves no room for a two-space gap before index
            // 22, so its description must start on the next line. The loop ends before the last
            // two lines, which keeps i + 1 in range.
            EXPECT_GT(line.size() - 2, 18u) << line;
            EXPECT_TRUE(lines[i + 1].starts_with(std::string(22, ' '))) << line;
        }
    }
}

TEST(Cli, ConfigurationFailureStopsEveryConfiguredWord) {
    Cli cli;
    cli.env["APP_PORT"] = "70000";
    // The empty list is the call without a command. The two unknown words also exit with 1 instead
    // of 2, so configuration is loaded before the command word is judged.
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {}, {"guide"}, {"paths", "--json"}, {"no-such-command"}, {"Help"}}) {
        const RunResult r = cli.run(args);
        EXPECT_EQ(r.exit_code, 1) << (args.empty() ? "" : args[0]);
        EXPECT_EQ(r.err, kBadPortReport);
        EXPECT_EQ(r.out, "");
    }
}

TEST(Cli, UnknownWordsExitWithUsage) {
    Cli cli;
    const std::string help = usage();
    // Command words are matched exactly, including their case, and an empty word counts as an
    // unknown command rather than as none.
    for (const char* word : {"Help", "-v", "VERSION", ""}) {
        // The trailing "--help" does not turn the call into a help request, because the first word
        // decides.
        const RunResult r = cli.run({word, "--help"});
        EXPECT_EQ(r.exit_code, 2) << word;
        // The complaint goes to stderr and the usage text to stdout, so each can be compared
        // whole.
        EXPECT_EQ(r.err, std::string("unknown command: ") + word + "\n\n");
        EXPECT_EQ(r.out, help);
    }
}

TEST(Cli, NoConfigurationDirectory) {
    Cli cli;
    cli.env.erase("LORVANE_HOME");
    // A value of blanks alone counts as not set. With neither HOME nor XDG_CONFIG_HOME in the
    // environment, no place for the configuration is left.
    cli.env["LORVANE_HOME"] = "   ";
    const RunResult r = cli.run({"guide"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err,
              "Error: could not load the configuration\n\nCaused by:\n    Config error: could not "
              "read HOME or XDG_CONFIG_HOME, so the config directory is unknown (set LORVANE_HOME "
              "to override)\n");
}

TEST(Cli, DotenvIsFoundUpwardAndNeverOverrides) {
    Cli cli;
    const fs::path nested = cli.dir / "a" / "b";
    fs::create_directories(nested);
    // The file lies two folders above the working directory of the run. It also holds a comment
    // and an "export" prefix, both of which the reader must accept.
    test::write_file(cli.dir / ".env", "# defaults\nexport APP_PORT=70000\n");

    RunResult r = cli.run({"Help"}, nested);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, kBadPortReport);

    // A nearer file wins, and the first one found is the only one read.
    test::write_file(cli.dir / "a" / ".env", "FINAL_K=0\n");
    r = cli.run({"Help"}, nested);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("FINAL_K must be greater than 0"), std::string::npos) << r.err;

    // The process environment keeps its own value.
    cli.env["FINAL_K"] = "5";
    r = cli.run({"Help"}, nested);
    // Status 2 means that loading succeeded. The nearer file still says FINAL_K=0 and the outer
    // one APP_PORT=70000, and either would have given status 1 had it taken effect.
    EXPECT_EQ(r.exit_code, 2) << r.err;
}

TEST(Cli, SettingsFileJoinsTheLayers) {
    Cli cli;
    const fs::path vault = cli.dir / "vault";
    // Finished settings that enable the local API: no stored password fails validation
    // even though the environment sets one.
    test::write_file(cli.home / "config.json", R"({"onboarding_done": true, "vault_path": ")" +
                                                   vault.string() +
                                                   R"(", "local_api_enabled": true})");
    // The report below still asks for the password, although this variable is set.
    cli.env["RAG_PASSWORD"] = "secret";
    RunResult r = cli.run({"Help"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err,
              "Error: could not load the configuration\n\nCaused by:\n    Config error: when "
              "LOCAL_API_ENABLED=true, RAG_PASSWORD must be set (no password means no gate)\n");

    // Unfinished settings are ignored entirely.
    test::write_file(cli.home / "config.json",
                     R"({"onboarding_done": false, "vault_path": "x", "local_api_enabled": true})");
    r = cli.run({"Help"});
    // The same setting without a password would have failed validation, so reaching the
    // unknown-command status shows that the file had no effect.
    EXPECT_EQ(r.exit_code, 2) << r.err;

    // A file that does not parse stops every configured command.
    test::write_file(cli.home / "config.json", "\xEF\xBB\xBF{\n  \"llm_model\": null\n}");
    // The file starts with a byte-order mark, which is tolerated: the report is about the null
    // value. In the second line the word null fills columns 16 to 19, and the reported column is
    // its last character.
    r = cli.run({"Help"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err,
              "Error: could not load the configuration\n\nCaused by:\n    Config error: could "
              "not parse " +
                  (cli.home / "config.json").string() +
                  ": invalid type: null, expected a string at line 2 column 19 (delete or "
                  "rename this file, then run the desktop app once to complete setup)\n");
}

// The HTTP and secret-store libraries are loaded by the first call that needs them, not
// by every start; the dynamic loader's own report lists what it loaded.
TEST(Cli, StartsWithoutTheHttpAndSecretLibraries) {
    Cli cli;
    // With this variable the glibc loader writes to stderr which libraries it searches for and
    // initialises, which is why stderr is not expected to be empty here.
    cli.env["LD_DEBUG"] = "libs";
    for (std::vector<std::string> args :
         std::vector<std::vector<std::string>>{{"version"}, {"paths", "--json"}}) {
        SCOPED_TRACE(args[0]);
        const RunResult r = cli.run(args);
        EXPECT_EQ(r.exit_code, 0);
        // Shows that the loader's report is really there. Without it the absence checks below
        // would pass on empty output.
        ASSERT_NE(r.err.find("calling init: "), std::string::npos) << r.err;
        for (const char* library : {"libcurl", "libsecret", "libglib", "libgssapi"}) {
            EXPECT_EQ(r.err.find(library), std::string::npos) << library;
        }
    }
}

// The binary through /bin/sh, which first runs `setup` and then execs it, so the status
// seen is the binary's own.
RunResult run_after(const std::string& setup, RunOptions options) {
    // The first word after the -c script becomes $0 and the rest become "$@". Placing the binary
    // there lets exec start it with the caller's arguments unchanged, without quoting them into
    // the script.
    options.args.insert(options.args.begin(),
                        {"-c", setup + "; exec \"$0\" \"$@\"", LORVANE_BINARY});
    return test::run_binary("/bin/sh", options);
}

// `lorvane ... | head -c 10` once head has gone: nothing on stderr, and the status of a
// writer that a closed pipe ended.
TEST(Cli, AClosedPipeOnStdoutEndsQuietly) {
    Cli cli;
    int pipe_fds[2];
    // The read end is closed before the first run, so a write by the child finds no reader. The
    // write end stays open in this process, and the shell inherits it and makes it its stdout by
    // number.
    ASSERT_EQ(::pipe(pipe_fds), 0);
    ::close(pipe_fds[0]);
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"version"}, {"help"}, {"doctor"}, {"paths", "--json"}, {"guide"}}) {
        SCOPED_TRACE(args[0]);
        const RunResult r = run_after("exec >&" + std::to_string(pipe_fds[1]),
                                      RunOptions{args, cli.env, cli.dir.path(), {}});
        // SIGPIPE is 13 on Linux, so the expected status is 141, the shell's way of reporting a
        // death by that signal.
        EXPECT_EQ(r.exit_code, 128 + SIGPIPE);
        EXPECT_EQ(r.err, "");
    }
    ::close(pipe_fds[1]);
}

// A write past the file-size limit fails like any other, naming the file and the cause,
// instead of the signal killing the process without a word.
TEST(Cli, AFileSizeLimitNamesTheFile) {
    test::TempDir dir;
    const fs::path vault = dir / "vault";
    const fs::path data = dir / "data";
    test::write_file(vault / "note.md", "# Note\n\nSome text.\n");
    // POSIX sh counts this limit in blocks of 512 bytes, so no file may grow beyond 4096 bytes,
    // which the database soon needs. Going over it raises SIGXFSZ, which ends a process by
    // default; the message "File too large" can only appear when that signal does not kill it.
    const RunResult r = run_after(
        "ulimit -f 8", RunOptions{{"ingest"},
                                  test::binary_env(dir.path(), vault, data, data / "models"),
                                  dir.path(),
                                  {}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("Error: "), std::string::npos) << r.err;
    // The path must be that of the database itself, so the user learns which file hit the limit.
    EXPECT_NE(r.err.find(" on " + (data / "rag.sqlite").string() + ": File too large\n"),
              std::string::npos)
        << r.err;
}

}  // namespace
}  // namespace lorvane::main
