/*
 * Runs the MCP settings code against tables of inputs, from raw JSON text up to a full load from a
 * folder. Parsing, the write path check and the loopback check are tested alone; the load tests
 * combine a mcp.json, environment variables and validation, and compare the whole resulting
 * struct. Expected values start from the defaults with a few fields changed, so a field that
 * changes unasked fails a case too. Inputs that could block the load run in a forked child.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "log/logger.hpp"
#include "mcp/settings.hpp"
#include "mcp/settings_file.hpp"
#include "mcp/write_path.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

namespace lorvane::mcp {
namespace {

using Strings = std::vector<std::string>;

// Collects what the settings target logs while it lives.
class SettingsLog {
  public:
    // The pattern writes level, logger name and message, which is why expected texts in the load
    // cases can begin with "warning lorvane::mcp::settings".
    SettingsLog() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
        sink_->set_pattern("%l %n %v");
        logger_->sinks().push_back(sink_);
    }
    // Takes off the last sink, whichever that is, so objects of this type must end in the reverse
    // order of their making.
    ~SettingsLog() { logger_->sinks().pop_back(); }
    std::string text() const { return out_.str(); }

  private:
    // The sink keeps a reference to this stream, so the stream is declared first and destroyed
    // last.
    std::ostringstream out_;
    std::shared_ptr<spdlog::logger> logger_ = log::logger("lorvane::mcp::settings");
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// Applies the change to a fresh default object, so a case names just the fields in which it
// differs from the defaults.
McpSettings with(auto change) {
    McpSettings s;
    change(s);
    return s;
}

TEST(McpSettingsFile, ReadsKeysTypesAndBothTopLevelForms) {
    const McpSettings defaults;
    // An expected nullopt means that the text as a whole is refused: one wrong type, a repeated
    // key or a missing brace yields no settings, not partial ones. Unknown keys are skipped and
    // key names are case-sensitive, so "Allow_Write": 5 gives the defaults.
    const struct {
        std::string text;
        std::optional<McpSettings> expected;
    } cases[] = {
        {R"({"allow_write": true})", with([](McpSettings& s) { s.allow_write = true; })},
        {R"({"allow_write": "true"})", std::nullopt},
        {R"({"http": null})", std::nullopt},
        {R"({"allow_write": true, "allow_write": false})", std::nullopt},
        {R"({"allow_write": true, "comment": {"any": [1, 2, null]}, "x": null})",
         with([](McpSettings& s) { s.allow_write = true; })},
        {R"({"max_write_bytes": 0})", with([](McpSettings& s) { s.max_write_bytes = 0; })},
        {R"({"max_write_bytes": 18446744073709551615})",
         with([](McpSettings& s) { s.max_write_bytes = UINT64_MAX; })},
        {R"({"max_write_bytes": 18446744073709551616})", std::nullopt},
        {R"({"ask_timeout_secs": -1})", std::nullopt},
        {R"({"ask_timeout_secs": 120.0})", std::nullopt},
        {R"({"daily_token_budget": 1e3})", std::nullopt},
        {R"({"read_only": 1})", std::nullopt},
        {R"({"write_allow_paths": ["a", " b\/ "], "write_dir": " x\u00e9 "})",
         with([](McpSettings& s) {
             s.write_allow_paths = {"a", " b/ "};
             s.write_dir = " x\xC3\xA9 ";
         })},
        {R"({"write_allow_paths": []})", defaults},
        {R"({"write_allow_paths": ["a", 1]})", std::nullopt},
        {R"({"write_allow_paths": [["a"]]})", std::nullopt},
        {R"({"write_allow_paths": "a"})", std::nullopt},
        {R"({"write_dir": {}})", std::nullopt},
        {R"({"Allow_Write": 5})", defaults},
        {R"({} x)", std::nullopt},
        {R"({"allow_write": true)", std::nullopt},
        {" \t\r\n{}\n ", defaults},
        {R"([true, "w", false, 7])", with([](McpSettings& s) {
             // In the array form the position picks the field, and an array that ends early leaves
             // the later fields at their defaults: four items here reach max_write_bytes.
             s.allow_write = true;
             s.write_dir = "w";
             s.ingest_after_write = false;
             s.max_write_bytes = 7;
         })},
        {R"([false, "w", true, 1, ["p"], 2, 3, 4, true, true, "127.0.0.1:1"])",
         with([](McpSettings& s) {
             // All eleven positions are filled. Items one and three equal the defaults of
             // allow_write and ingest_after_write, so they need no line here. A twelfth item, as
             // in the next case, is refused.
             s.write_dir = "w";
             s.max_write_bytes = 1;
             s.write_allow_paths = {"p"};
             s.ask_timeout_secs = 2;
             s.daily_token_budget = 3;
             s.weekly_token_budget = 4;
             s.read_only = true;
             s.allow_maintenance = true;
             s.http = "127.0.0.1:1";
         })},
        {R"([false, "w", true, 1, [], 2, 3, 4, true, true, "", 0])", std::nullopt},
        {R"([null])", std::nullopt},
        {R"([])", defaults},
        {R"("text")", std::nullopt},
        {"true", std::nullopt},
        {"5", std::nullopt},
        {"null", std::nullopt},
        {"", std::nullopt},
        // A NUL byte is no JSON white space, after the object or anywhere else.
        {std::string("{\"allow_write\": true}\0", 22), std::nullopt},
        {std::string("{\"allow_write\": true}\0{}", 24), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_mcp_settings(c.text), c.expected) << c.text;
    }
}

// An input can break several rules, and the first in order supplies the message: `C:\Users\x` has
// a drive prefix too, yet is reported as absolute. A drive counts at the start alone, so `a\C:\b`
// passes, and `..` must be a whole component, so `notes..x/y` passes.
TEST(McpWritePath, RulesInTheirOrder) {
    const struct {
        std::string text;
        std::string result;  // the path, or "!" and the message
    } cases[] = {
        {"  notes/agent  ", "notes/agent"},
        {"./notes", "./notes"},
        {"a/./b", "a/./b"},
        {"a\\C:\\b", "a\\C:\\b"},
        {"notes..x/y", "notes..x/y"},
        {" \t ", "!must not be empty"},
        {"/abs", "!must be a relative path (cannot start with / or \\)"},
        {"\\share", "!must be a relative path (cannot start with / or \\)"},
        {"C:\\Users\\x", "!must be a relative path (absolute paths are rejected)"},
        {"c:/x", "!must be a relative path (absolute paths are rejected)"},
        {"C:notes", "!must not contain a root or drive prefix"},
        {"C:", "!must not contain a root or drive prefix"},
        {"a/../b", "!must not contain `..`"},
        {"..", "!must not contain `..`"},
        {"a\\..", "!must not contain `..`"},
        {std::string("a.md\0x.md", 9), "!must not contain a NUL character"},
    };
    for (const auto& c : cases) {
        const WritePathCheck check = check_relative_write_path(c.text);
        EXPECT_EQ(check.path ? *check.path : "!" + check.message, c.result) << c.text;
    }
}

TEST(McpLoopback, AcceptsOnlyLoopbackSocketAddresses) {
    const struct {
        std::string text;
        std::optional<std::string> canonical;
    } cases[] = {
        {"localhost", "127.0.0.1:3939"},
        {" localhost:8080 ", "127.0.0.1:8080"},
        {"127.0.0.1", "127.0.0.1:3939"},
        {"127.8.9.10:1", "127.8.9.10:1"},
        {"127.0.0.1:03939", "127.0.0.1:3939"},
        {"[::1]:3939", "[::1]:3939"},
        {"[0:0:0:0:0:0:0:1]:80", "[::1]:80"},
        {"0.0.0.0:3939", std::nullopt},
        {"192.168.1.2:3939", std::nullopt},
        {"::1", std::nullopt},
        {"[::1]", std::nullopt},
        {"[::ffff:127.0.0.1]:80", std::nullopt},
        {"example.com:3939", std::nullopt},
        {"127.0.0.01:3939", std::nullopt},
        {"127.0.0.1:65536", std::nullopt},
        {"127.0.0.1:", std::nullopt},
        {"127.0.0:80", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_loopback_addr(c.text), c.canonical) << c.text;
    }
}

// The environment is laid over the file, and validation comes last. A file that cannot be read as
// settings, such as one with invalid UTF-8 or a repeated key, gives the defaults without a
// warning.
TEST(McpSettingsLoad, FileEnvironmentAndValidation) {
    const struct {
        std::string name;
        std::optional<std::string> file;  // mcp.json; none: no file
        std::vector<std::pair<std::string, std::string>> env;
        McpSettings expected;
        Strings warnings;  // substrings of the log, one line each
    } cases[] = {
        {"defaults", std::nullopt, {}, McpSettings{}, {}},
        {"two byte-order marks",
         "\xEF\xBB\xBF\xEF\xBB\xBF{\"allow_write\": true}",
         {},
         with([](McpSettings& s) { s.allow_write = true; }),
         {}},
        {"not UTF-8", "{\"write_dir\": \"\xFF\"}", {}, McpSettings{}, {}},
        {"duplicate key", R"({"allow_write": true, "allow_write": true})", {}, McpSettings{}, {}},
        {"zero size", R"({"max_write_bytes": 0})", {}, McpSettings{}, {}},
        {"flag rule",
         std::nullopt,
         {{"LORVANE_MCP_ALLOW_WRITE", "True"},
          {"LORVANE_MCP_READ_ONLY", " yes "},
          {"LORVANE_MCP_ALLOW_MAINTENANCE", " 1 "},
          {"LORVANE_MCP_INGEST_AFTER_WRITE", ""}},
         with([](McpSettings& s) {
             // The value True leaves allow_write off, while 1 and yes switch a flag on even with
             // blanks around them. An empty variable still counts as set: it turns off
             // ingest_after_write, which is on by default.
             s.read_only = true;
             s.allow_maintenance = true;
             s.ingest_after_write = false;
         }),
         {}},
        {"number rule",
         R"({"daily_token_budget": 9, "weekly_token_budget": 9})",
         {{"LORVANE_MCP_DAILY_TOKENS", "-5"},
          {"LORVANE_MCP_WEEKLY_TOKENS", " +7 "},
          {"LORVANE_MCP_ASK_TIMEOUT_SECS", "0"}},
         with([](McpSettings& s) {
             // A value that does not parse leaves what the file gave, so -5 keeps 9. Blanks and a
             // plus sign are accepted, so " +7 " replaces 9 by 7, and 0 is a valid timeout.
             s.daily_token_budget = 9;
             s.weekly_token_budget = 7;
             s.ask_timeout_secs = 0;
         }),
         {}},
        {"numbers that do not parse",
         std::nullopt,
         {{"LORVANE_MCP_DAILY_TOKENS", "+"},
          {"LORVANE_MCP_WEEKLY_TOKENS", "99999999999999999999"},
          {"LORVANE_MCP_ASK_TIMEOUT_SECS", "1 0"}},
         McpSettings{},
         {}},
        {"list separators",
         R"({"write_allow_paths": ["old"]})",
         {{"LORVANE_MCP_WRITE_ALLOW", "notes\xEF\xBC\x9Bprojects, ,archive\xEF\xBC\x8C;x"}},
         with([](McpSettings& s) {
             // The variable replaces the file's list rather than adding to it, so "old" is gone.
             // Besides the ASCII comma and semicolon, their full-width forms separate entries, and
             // the blank entry between two commas is dropped.
             s.write_allow_paths = {"notes", "projects", "archive", "x"};
         }),
         {}},
        {"blank list override empties",
         R"({"write_allow_paths": ["old"]})",
         {{"LORVANE_MCP_WRITE_ALLOW", "  "}},
         McpSettings{},
         {}},
        {"write dir cleaned",
         R"({"write_dir": " notes/agent/ "})",
         {},
         with([](McpSettings& s) { s.write_dir = "notes/agent"; }),
         {}},
        {"write dir override",
         R"({"write_dir": "a"})",
         {{"LORVANE_MCP_WRITE_DIR", "  b\\c\\ "}},
         with([](McpSettings& s) { s.write_dir = "b\\c"; }),
         {}},
        {"blank write dir override keeps the file's",
         R"({"write_dir": "a"})",
         {{"LORVANE_MCP_WRITE_DIR", "  "}},
         with([](McpSettings& s) { s.write_dir = "a"; }),
         {}},
        {"invalid write dir stops the pass",
         R"({"allow_write": true, "write_dir": "a/../b", "max_write_bytes": 0,
             "http": "0.0.0.0:1", "write_allow_paths": ["/x"]})",
         {},
         with([](McpSettings& s) {
             // A bad write_dir resets itself and allow_write and ends validation there, so these
             // fields keep their raw values. Compare the "zero size" case, where a max_write_bytes
             // of 0 is replaced by the default.
             s.max_write_bytes = 0;
             s.http = "0.0.0.0:1";
             s.write_allow_paths = {"/x"};
         }),
         {"warning lorvane::mcp::settings mcp.json write_dir is invalid (a/../b): falling back "
          "to _inbox_mcp; write tools disabled"}},
        {"drive letter",
         R"({"allow_write": true, "write_dir": "C:\\x"})",
         {},
         McpSettings{},
         {"write_dir is invalid (C:\\x)"}},
        {"leading slash", R"({"write_dir": "/x"})", {}, McpSettings{}, {"write_dir is invalid"}},
        {"doubled slash",
         R"({"write_dir": "a//b"})",
         {},
         McpSettings{},
         {"write_dir is invalid (a//b)"}},
        // The watcher files away whatever lands in the inbox folders.
        {"inbox folder",
         R"({"allow_write": true, "write_dir": ".inbox"})",
         {},
         McpSettings{},
         {"write_dir is invalid (.inbox): .inbox and .inbox-archive are the vault's drop folder "
          "and its archive, which the watcher files away; falling back to _inbox_mcp; write "
          "tools disabled"}},
        {"inside the archive",
         R"({"allow_write": true, "write_dir": "./.inbox-archive\\2024-05/"})",
         {},
         McpSettings{},
         {"write_dir is invalid (./.inbox-archive\\2024-05/): .inbox and .inbox-archive"}},
        {"override inside the inbox",
         std::nullopt,
         {{"LORVANE_MCP_ALLOW_WRITE", "true"}, {"LORVANE_MCP_WRITE_DIR", ".inbox/agents"}},
         McpSettings{},
         {"write_dir is invalid (.inbox/agents): .inbox and .inbox-archive"}},
        {"a name that only starts like the inbox",
         R"({"write_dir": ".inbox-notes"})",
         {},
         with([](McpSettings& s) { s.write_dir = ".inbox-notes"; }),
         {}},
        {"blank write dir in the file",
         R"({"write_dir": "  "})",
         {},
         McpSettings{},
         {"write_dir is invalid (  )"}},
        {"allowed folders",
         R"({"write_allow_paths": ["Projects", "projects/", "", " / ", "Projects\\", "../up"]})",
         {},
         with([](McpSettings& s) {
             // Entries lose trailing separators before they are compared: `Projects\` repeats the
             // first entry and is dropped, while `projects/` stays because case matters. The empty
             // entry and " / " come down to nothing and vanish without a warning.
             s.write_allow_paths = {"Projects", "projects"};
         }),
         {"warning lorvane::mcp::settings mcp.json write_allow_paths entry ../up is invalid "
          "(must not contain `..`); ignored"}},
        {"http localhost",
         R"({"http": "localhost"})",
         {},
         with([](McpSettings& s) { s.http = "127.0.0.1:3939"; }),
         {}},
        {"http refused",
         R"({"http": "0.0.0.0:3939"})",
         {},
         McpSettings{},
         {"warning lorvane::mcp::settings mcp.json http address is invalid (0.0.0.0:3939): only "
          "loopback addresses are accepted; HTTP disabled"}},
        {"blank http in the file stays",
         R"({"http": "   "})",
         {},
         with([](McpSettings& s) { s.http = "   "; }),
         {}},
        {"blank http override empties",
         R"({"http": "127.0.0.1:1"})",
         {{"LORVANE_MCP_HTTP", "   "}},
         McpSettings{},
         {}},
        {"http override refused",
         std::nullopt,
         {{"LORVANE_MCP_HTTP", "::1"}},
         McpSettings{},
         {"http address is invalid (::1)"}},
    };
    for (const auto& c : cases) {
        test::IsolatedEnv env;
        test::TempDir dir;
        if (c.file) {
            test::write_file(dir / "mcp.json", *c.file);
        }
        for (const auto& [key, value] : c.env) {
            env.set(key, value);
        }
        // Made after the setup and destroyed at the end of each round, so it holds the output of
        // one load.
        SettingsLog log;
        McpSettings expected = c.expected;
        // The result names the path it looked at even when no file is there.
        expected.file = dir / "mcp.json";
        EXPECT_EQ(load_mcp_settings(dir.path()), expected) << c.name;
        const std::string logged = log.text();
        // Counting lines as well as looking for substrings catches extra warnings: a case with an
        // empty list must log nothing at all.
        std::size_t lines = 0;
        for (char ch : logged) {
            lines += ch == '\n' ? 1 : 0;
        }
        EXPECT_EQ(lines, c.warnings.size()) << c.name << "\n" << logged;
        for (const std::string& warning : c.warnings) {
            EXPECT_NE(logged.find(warning), std::string::npos) << c.name << "\n" << logged;
        }
    }
}

// A folder, a FIFO or a device in mcp.json's place counts as unreadable, not waited on: the load
// runs in a child that an alarm ends if it blocks.
TEST(McpSettingsLoad, NonRegularFileGivesTheDefaultsWithoutBlocking) {
    test::IsolatedEnv env;
    test::TempDir dir;
    const std::filesystem::path file = dir / "mcp.json";
    const std::vector<std::pair<std::string, std::function<void()>>> cases = {
        {"folder", [&] { std::filesystem::create_directories(file); }},
        {"fifo", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
        {"device", [&] { std::filesystem::create_symlink("/dev/zero", file); }},
    };
    for (const auto& [name, make] : cases) {
        SCOPED_TRACE(name);
        // Clears what the previous case made. remove_all deletes a symlink itself and does not
        // follow it, so the device behind it is untouched.
        std::filesystem::remove_all(file);
        make();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child reports through its exit status, since a failed expectation in it would not
        // reach the parent. SIGALRM ends it after 30 seconds, and _exit skips destructors and exit
        // handlers, which are left to the parent.
        if (child == 0) {
            ::alarm(30);
            McpSettings defaults;
            defaults.file = file;
            ::_exit(load_mcp_settings(dir.path()) == defaults ? 0 : 2);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // Has to come before the exit status is read, which means something only for a child that
        // ended by itself.
        ASSERT_FALSE(WIFSIGNALED(status)) << "the load blocked";
        EXPECT_EQ(WEXITSTATUS(status), 0) << "not the defaults";
    }
}

TEST(McpSettingsLoad, ValidatingTwiceChangesNothingMore) {
    McpSettings s;
    // Each field needs cleaning, so the first pass has work to do; the literal checks at the end
    // prove that it did it.
    s.write_dir = " a/b/ ";
    s.write_allow_paths = {"x/", "y"};
    s.http = "localhost:1";
    validate_mcp_settings(s);
    const McpSettings once = s;
    validate_mcp_settings(s);
    EXPECT_EQ(s, once);
    EXPECT_EQ(s.write_dir, "a/b");
    EXPECT_EQ(s.http, "127.0.0.1:1");
}

TEST(McpSplitList, SeparatorsAndTrimming) {
    // Separators are strings, not characters, since the full-width comma takes three bytes in
    // UTF-8. A semicolon is not in this list, so it stays part of the last entry.
    EXPECT_EQ(split_list_value(" a ,b，c ;; ", {",", "\xEF\xBC\x8C"}), (Strings{"a", "b", "c ;;"}));
    EXPECT_EQ(split_list_value("", {","}), Strings{});
    EXPECT_EQ(split_list_value("\xE4\xB8\xAD\xEF\xBC\x8C\xE6\x96\x87", {"\xEF\xBC\x8C"}),
              (Strings{"\xE4\xB8\xAD", "\xE6\x96\x87"}));
}

}  // namespace
}  // namespace lorvane::mcp
