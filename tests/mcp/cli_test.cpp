/*
 * Covers the command line and the stdio server of `lorvane mcp`. The first tests call the flag
 * parser, the mode description and the log path lookup directly. The rest start the real binary
 * with its own home directory, feed it lines on stdin and check stdout, stderr, the exit code and
 * the audit log. Replies belong on stdout and the banner and errors on stderr, so the two are
 * compared separately.
 */
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcp/cli.hpp"
#include "support/binary_env.hpp"
#include "support/env_guard.hpp"
#include "support/json_lines.hpp"
#include "support/mcp_home.hpp"
#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"

namespace lorvane::mcp {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using test::RunResult;

// The exact stderr of a start with default settings. Tests that compare with it also prove that
// nothing else was printed there.
const std::string kBanner =
    "[lorvane mcp] service ready (protocol 2025-06-18) | database is writable | write notes: "
    "off | maintenance: off\n";

TEST(McpCli, ParseHttpFlag) {
    // A bare flag, or one followed by another `--` option, takes the default address, but a single
    // `-` counts as a value. `--http=` gives an empty string, which differs from no flag at all.
    // Values are not trimmed, the first occurrence wins, and `--httpx` is a different word.
    const struct {
        Strings args;
        std::optional<std::string> http;
    } cases[] = {
        {{"lorvane", "mcp"}, std::nullopt},
        {{"lorvane", "mcp", "--http"}, "127.0.0.1:3939"},
        {{"lorvane", "mcp", "--http", "--read-only"}, "127.0.0.1:3939"},
        {{"lorvane", "mcp", "--http", "-"}, "-"},
        {{"lorvane", "mcp", "--http", "localhost:4000"}, "localhost:4000"},
        {{"lorvane", "mcp", "--http", " x "}, " x "},
        {{"lorvane", "mcp", "--http="}, ""},
        {{"lorvane", "mcp", "--http=a:1", "--http", "b"}, "a:1"},
        {{"lorvane", "mcp", "--httpx", "b"}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_http_flag(c.args), c.http) << c.args.back();
    }
}

TEST(McpCli, CheckHttpFlagAndDescribeMode) {
    McpSettings settings;
    // No value means the settings are acceptable; otherwise the result is the message to show.
    EXPECT_EQ(check_mcp_http_flag(settings, false, std::nullopt), std::nullopt);
    EXPECT_EQ(describe_mcp_mode(settings),
              "database is writable | write notes: off | maintenance: off");
    EXPECT_EQ(check_mcp_http_flag(settings, false, "0.0.0.0:3939"),
              "--http only accepts a loopback address (e.g. 127.0.0.1:3939); got: 0.0.0.0:3939");
    // A refused address must not be stored in the settings.
    EXPECT_EQ(settings.http, "");
    EXPECT_EQ(check_mcp_http_flag(settings, false, "localhost:4000"), std::nullopt);
    // An accepted address is stored in its normal form, with localhost replaced by 127.0.0.1.
    EXPECT_EQ(settings.http, "127.0.0.1:4000");
    EXPECT_EQ(describe_mcp_mode(settings),
              "database is writable | write notes: off | maintenance: off | HTTP 127.0.0.1:4000");

    McpSettings writes;
    writes.allow_write = true;
    writes.ingest_after_write = false;
    writes.allow_maintenance = true;
    EXPECT_EQ(describe_mcp_mode(writes),
              "database is writable | write notes: on (dir _inbox_mcp/, no auto-ingest after "
              "writes, max 256 KB per write) | maintenance: on (reindex / archive / delete)");
    writes.ingest_after_write = true;
    writes.max_write_bytes = 1000;
    // The size is shown in whole units of 1024 bytes, rounded down, so 1000 bytes reads as 0 KB.
    EXPECT_NE(
        describe_mcp_mode(writes).find("(dir _inbox_mcp/, auto-ingest after writes, max 0 KB"),
        std::string::npos);
    EXPECT_EQ(check_mcp_http_flag(writes, true, std::nullopt), std::nullopt);
    // Read-only wins over the write and maintenance switches turned on above, and both are
    // described as off.
    EXPECT_EQ(describe_mcp_mode(writes),
              "read-only (does not write even the database) | write notes: off (read-only mode) | "
              "maintenance: off");
}

TEST(McpCli, LogPaths) {
    test::IsolatedEnv env;
    const fs::path dir = "/config";
    // Expects the variable to be unset at this point, so the file name is joined to the
    // configuration folder.
    EXPECT_EQ(mcp_log_path("LORVANE_MCP_AUDIT", dir, "mcp-audit.jsonl"), "/config/mcp-audit.jsonl");
    // A value of blanks counts as unset, and so does one that is not valid UTF-8, as the next case
    // shows.
    env.set("LORVANE_MCP_AUDIT", "   ");
    EXPECT_EQ(mcp_log_path("LORVANE_MCP_AUDIT", dir, "mcp-audit.jsonl"), "/config/mcp-audit.jsonl");
    env.set("LORVANE_MCP_AUDIT", "\xFF");
    EXPECT_EQ(mcp_log_path("LORVANE_MCP_AUDIT", dir, "mcp-audit.jsonl"), "/config/mcp-audit.jsonl");
    env.set("LORVANE_MCP_USAGE", " /tmp/u.jsonl ");
    // A usable value is taken as it stands, blanks included, and the folder argument is ignored.
    EXPECT_EQ(mcp_log_path("LORVANE_MCP_USAGE", dir, "mcp-usage.jsonl"), " /tmp/u.jsonl ");
}

struct Server : test::McpHome {
    // Runs the binary to its end with `input` as the whole of stdin. A test can change `env`
    // beforehand, and the change applies to that server alone.
    RunResult run(const std::string& input, Strings args = {"mcp"}) const {
        return test::run_lorvane({std::move(args), env, dir.path(), input});
    }

    // Reads the log at its default place, so it does not see records redirected through
    // LORVANE_MCP_AUDIT.
    std::vector<nlohmann::json> audit() const {
        return test::read_json_lines(home / "mcp-audit.jsonl");
    }
};

// getline adds no empty entry for a final line feed, so the size equals the number of replies. A
// carriage return would stay in the line.
Strings lines_of(const std::string& text) {
    Strings lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

TEST(McpServe, EmptyInput) {
    Server server;
    const RunResult r = server.run("");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kBanner);
    // No tool ran, so no store was opened or created.
    EXPECT_FALSE(fs::exists(server.dir / "data"));
    EXPECT_FALSE(fs::exists(server.home / "mcp-audit.jsonl"));
}

TEST(McpServe, LinesAndReplies) {
    Server server;
    // These 128 nested arrays sit inside the message object, which makes 129 levels, one more than
    // the reader accepts.
    const std::string deep_id = std::string(128, '[') + std::string(128, ']');
    // Ten lines give seven replies. The line of byte order marks and the blank line are skipped,
    // and the call without an id is a notification, which runs but gets no answer. Two objects on
    // one line are a parse error, while a leading byte order mark, a blank and a CRLF ending are
    // tolerated.
    const std::string input =
        "\xEF\xBB\xBF\xEF\xBB\xBF\n"
        "   \t \n"
        "{\n"
        "{\"id\":1,\"method\":\"ping\"} {\"id\":2,\"method\":\"ping\"}\n"
        "\xEF\xBB\xBF {\"id\":3,\"method\":\"ping\"}\r\n"
        "{\"method\":\"tools/call\",\"params\":{\"name\":\"read_doc\",\"arguments\":{\"path\":"
        "\"notes/a.md\"}}}\n"
        "{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"tools/call\",\"params\":{\"name\":"
        "\"read_doc\",\"arguments\":{\"path\":\"../x.md\"}}}\n"
        "{\"id\":" +
        deep_id +
        ",\"method\":\"ping\"}\n"
        "{\"id\":5,\"method\":\"tools/call\",\"params\":{\"name\":\"search_kb\",\"arguments\":"
        "{\"query\":\" q \",\"since\":\"soon\"}}}\n"
        "{\"id\":6,\"method\":\"ping\"}";  // the last line may lack its line break
    const RunResult r = server.run(input);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, kBanner);
    const Strings lines = lines_of(r.out);
    // The checks below index into the lines, so a wrong count has to stop the test here.
    ASSERT_EQ(lines.size(), 7U) << r.out;
    const auto parse_error = nlohmann::json::parse(lines[0]);
    // Nothing could be read from the broken line, so the reply carries a null id.
    EXPECT_EQ(parse_error.at("id"), nullptr);
    EXPECT_EQ(parse_error.at("error").at("code"), -32700);
    EXPECT_TRUE(parse_error.at("error").at("message").get<std::string>().starts_with(
        "JSON parse failed: parse error at line 1, column 2"));
    EXPECT_TRUE(
        lines[0].starts_with(R"j({"error":{"code":-32700,"message":"JSON parse failed: )j"));
    EXPECT_TRUE(lines[0].ends_with(R"j("},"id":null,"jsonrpc":"2.0"})j"));
    EXPECT_EQ(nlohmann::json::parse(lines[1]).at("error").at("code"), -32700);
    EXPECT_EQ(lines[2], R"j({"id":3,"jsonrpc":"2.0","result":{}})j");
    // A tool that refuses its arguments answers with a normal result marked isError; the JSON-RPC
    // error object is kept for lines that cannot be parsed.
    EXPECT_EQ(lines[3],
              R"j({"id":4,"jsonrpc":"2.0","result":{"content":[{"text":"paths must not contain )j"
              R"j(`..` (escaping the vault is not allowed)","type":"text"}],"isError":true}})j");
    // The line has an id, but it was rejected during parsing, so the reply still says null.
    EXPECT_EQ(lines[4],
              R"j({"error":{"code":-32700,"message":"JSON parse failed: nesting deeper than 128 )j"
              R"j(levels"},"id":null,"jsonrpc":"2.0"})j");
    EXPECT_EQ(
        lines[5],
        R"j({"id":5,"jsonrpc":"2.0","result":{"content":[{"text":"since is not a )j"
        R"j(recognizable date: soon (example 2026-01-31)","type":"text"}],"isError":true}})j");
    EXPECT_EQ(lines[6], R"j({"id":6,"jsonrpc":"2.0","result":{}})j");

    const auto audit = server.audit();
    // Only the three tool calls are logged, among them the notification that got no reply and the
    // two calls that failed. Pings and parse errors leave no record.
    ASSERT_EQ(audit.size(), 3U);
    // ordered_json keeps the keys as they stand in the file; the plain json type sorts them and
    // would hide a change of order.
    const auto first_line = nlohmann::ordered_json::parse(
        lines_of(test::read_file(server.home / "mcp-audit.jsonl")).at(0));
    Strings keys;
    for (const auto& item : first_line.items()) {
        keys.push_back(item.key());
    }
    EXPECT_EQ(keys, (Strings{"at", "detail", "elapsed_ms", "ok", "tool"}));
    EXPECT_EQ(audit[0].at("tool"), "read_doc");
    EXPECT_EQ(audit[0].at("ok"), true);
    EXPECT_EQ(audit[0].at("detail"), "notes/a.md");
    EXPECT_EQ(audit[1].at("ok"), false);
    // The query is logged as the client sent it, with its blanks.
    EXPECT_EQ(audit[2].at("detail"), " q ");
    EXPECT_EQ(audit[2].at("tool"), "search_kb");
    // 19 characters is the length of a stamp such as 2025-03-07 09:05:41.
    EXPECT_EQ(audit[2].at("at").get<std::string>().size(), 19U);
    // Reading a note, or failing on a bad date, must not open the store.
    EXPECT_FALSE(fs::exists(server.dir / "data"));
}

TEST(McpServe, NonUtf8LineEndsTheServer) {
    Server server;
    // The first ping is answered before the bad line is reached. The ping after it gets no reply,
    // because the server stops reading at the invalid byte.
    const RunResult r =
        server.run("{\"id\":1,\"method\":\"ping\"}\n\"\xFF\"\n{\"id\":2,\"method\":\"ping\"}\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
    EXPECT_EQ(r.err, kBanner +
                         "Error: could not read stdin\n\nCaused by:\n"
                         "    I/O error (stdin): stream did not contain valid UTF-8\n");
}

TEST(McpServe, ClosedStdoutEndsWithTheWriteError) {
    Server server;
    test::TempDir io;
    test::write_file(io / "in", "{\"id\":1,\"method\":\"ping\"}\n");
    int out[2];
    // O_CLOEXEC closes the child's original pipe ends at execve, while the copy that dup2 puts on
    // descriptor 1 stays open. The child therefore writes to a pipe that has no reader.
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    ::close(out[0]);  // nobody will read the replies
    const std::string err_path = (io / "err").string();
    // These strings own the text that envp points into. The vector is complete before the pointers
    // are taken, since growing it later could move them, and it has to live until execve.
    std::vector<std::string> env_text;
    for (const auto& [key, value] : server.env) {
        env_text.push_back(key + "=" + value);
    }
    std::vector<char*> envp;
    for (auto& e : env_text) {
        envp.push_back(e.data());
    }
    // execve finds the end of the array by this null pointer.
    envp.push_back(nullptr);
    // argv needs writable char pointers, so the path and the word are held in strings.
    std::string program = LORVANE_BINARY;
    std::string word = "mcp";
    char* argv[] = {program.data(), word.data(), nullptr};
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int in = ::open((io / "in").c_str(), O_RDONLY);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(out[1], 1);
        dup2(err, 2);
        execve(argv[0], argv, envp.data());
        // Reached only if execve fails. _exit leaves without running the test program's own exit
        // handlers, and 127 cannot be mistaken for the expected 1.
        _exit(127);
    }
    ::close(out[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A server ended by SIGPIPE would fail here. It has to outlive the signal and report the write
    // error itself.
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(test::read_file(err_path), kBanner + "Error: I/O error (stdout): Broken pipe\n");
}

TEST(McpServe, StartUpOptionsAndFailures) {
    {
        Server server;
        const RunResult r = server.run("", {"mcp", "--http", "0.0.0.0:3939"});
        EXPECT_EQ(r.exit_code, 1);
        // The banner is missing, so the address is checked before the server announces itself.
        EXPECT_EQ(r.err,
                  "Error: --http only accepts a loopback address (e.g. 127.0.0.1:3939); got: "
                  "0.0.0.0:3939\n");
    }
    {
        Server server;
        // The file allows writing and maintenance, but the command line flag overrides both.
        test::write_file(server.home / "mcp.json",
                         R"j({"allow_write": true, "allow_maintenance": true})j");
        const RunResult r =
            server.run("{\"id\":1,\"method\":\"tools/list\"}\n", {"mcp", "--read-only"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err,
                  "[lorvane mcp] service ready (protocol 2025-06-18) | read-only (does not write "
                  "even the database) | write notes: off (read-only mode) | maintenance: off\n");
        // Five is the base list without ingest_now, so the mode also decides what clients are
        // offered.
        EXPECT_EQ(nlohmann::json::parse(r.out).at("result").at("tools").size(), 5U);
    }
    {
        Server server;
        // A value that is not a number fails while the configuration loads, before the banner.
        server.env["CHUNK_TARGET_TOKENS"] = "many";
        const RunResult r = server.run("");
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(r.err.starts_with(
            "Error: could not load the configuration (neither the desktop config.json nor "
            "environment variables are available)\n\nCaused by:\n    Config error: could not "
            "parse CHUNK_TARGET_TOKENS"))
            << r.err;
    }
}

TEST(McpServe, AuditPathOverride) {
    const std::string call =
        "{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"list_scope\"}}\n";
    {
        Server server;
        // Neither `logs` nor `deep` is created by the test, so the server has to make both folders
        // before it can write.
        server.env["LORVANE_MCP_AUDIT"] = (server.dir / "logs/deep/a.jsonl").string();
        const RunResult r = server.run(call);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(test::read_file(server.dir / "logs/deep/a.jsonl").find("\"tool\":\"list_scope\""),
                  std::string::npos);
        // The override replaces the default log; the record is not written to both.
        EXPECT_FALSE(fs::exists(server.home / "mcp-audit.jsonl"));
    }
    {
        Server server;
        // Blanks count as unset here too, so the record goes to the default file.
        server.env["LORVANE_MCP_AUDIT"] = "  ";
        EXPECT_EQ(server.run(call).exit_code, 0);
        EXPECT_EQ(server.audit().size(), 1U);
    }
    {
        // A folder that cannot be made: the call still answers, and nothing is logged.
        Server server;
        // A regular file stands where the log's folder would have to be.
        test::write_file(server.dir / "file", "");
        server.env["LORVANE_MCP_AUDIT"] = (server.dir / "file/a.jsonl").string();
        const RunResult r = server.run(call);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_NE(r.out.find("\"isError\":true"), std::string::npos);
        // Nothing beyond the banner is printed, so a log that cannot be written stays silent on
        // stderr as well.
        EXPECT_EQ(r.err, kBanner);
    }
}

}  // namespace
}  // namespace lorvane::mcp
