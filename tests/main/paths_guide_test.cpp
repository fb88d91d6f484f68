/*
 * Runs the built program's paths and guide commands and checks their output against the settings
 * and the guide's source file. Install supplies a temporary folder and an environment for each
 * run. The paths test goes through a table of write folder settings, with a new Install for each
 * row, and compares the JSON and text forms of the same answer. The guide test compares the
 * printed bytes first, then scans them for headings and for strings that must or must not appear.
 */
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/binary_env.hpp"
#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"

namespace lorvane::main {
namespace {

namespace fs = std::filesystem;
using test::RunResult;

// Neither home nor the vault is created here: paths reports locations without needing the vault to
// exist, and a case that wants an mcp.json writes it under home itself.
struct Install {
    test::TempDir dir;
    fs::path home = dir / "home";
    fs::path vault = dir / "vault";
    std::map<std::string, std::string> env;

    Install() {
        env = test::binary_env(dir.path(), vault, dir / "data", dir / "models");
        // The stores at their relative defaults: paths shows them as configured.
        env.erase("SQLITE_PATH");
        env.erase("LANCE_PATH");
        env.erase("TANTIVY_PATH");
    }

    RunResult run(std::vector<std::string> args) const {
        return test::run_lorvane({std::move(args), env, dir.path(), {}});
    }
};

TEST(Paths, ObjectAndTextFollowTheSettings) {
    const struct {
        std::string name;
        // No value means no file is written, which is not the same as a file with unusable
        // content.
        std::optional<std::string> mcp_json;
        std::map<std::string, std::string> env;
        std::string write_dir;
        // The warning is matched in part, but an empty one is strict: any output on stderr then
        // fails the case.
        std::string warning;  // a part of stderr; empty: stderr stays empty
    } cases[] = {
        {"defaults", std::nullopt, {}, "_inbox_mcp", ""},
        {"mcp.json", R"({"write_dir": "agent/notes/"})", {}, "agent/notes", ""},
        {"override",
         R"({"write_dir": "agent"})",
         {{"LORVANE_MCP_WRITE_DIR", " from-env "}},
         "from-env",
         ""},
        {"broken mcp.json", R"({"write_dir": "x", "write_dir": "y"})", {}, "_inbox_mcp", ""},
        {"unsafe mcp.json",
         R"({"write_dir": "../outside"})",
         {},
         "_inbox_mcp",
         "mcp.json write_dir is invalid (../outside): falling back to _inbox_mcp; write tools "
         "disabled"},
    };
    for (const auto& c : cases) {
        Install install;
        if (c.mcp_json) {
            test::write_file(install.home / "mcp.json", *c.mcp_json);
        }
        for (const auto& [key, value] : c.env) {
            install.env[key] = value;
        }
        const std::string home = install.home.string();
        const std::string vault = install.vault.string();
        const RunResult json = install.run({"paths", "--json"});
        ASSERT_EQ(json.exit_code, 0) << c.name << json.err;
        // The ordered type keeps the keys as printed, so the list compared below also checks their
        // order; the plain json type would sort them and hide a change.
        const auto object = nlohmann::ordered_json::parse(json.out);
        std::vector<std::string> keys;
        for (const auto& item : object.items()) {
            keys.push_back(item.key());
        }
        EXPECT_EQ(keys, (std::vector<std::string>{"config_file", "data_dir", "inbox",
                                                  "inbox_archive", "inbox_mcp", "lance", "sqlite",
                                                  "tantivy", "vault", "version", "write_dir"}))
            << c.name;
        // The three stores appear as their relative defaults, while the other locations are full
        // paths. write_dir is given both relative to the vault and joined to it as inbox_mcp. The
        // version is spelled out, so a new one must be entered here too.
        EXPECT_EQ(object, nlohmann::ordered_json({
                              {"config_file", home + "/config.json"},
                              {"data_dir", home + "/data"},
                              {"inbox", vault + "/.inbox"},
                              {"inbox_archive", vault + "/.inbox-archive"},
                              {"inbox_mcp", vault + "/" + c.write_dir},
                              {"lance", "./data/lance"},
                              {"sqlite", "./data/rag.sqlite"},
                              {"tantivy", "./data/tantivy"},
                              {"vault", vault},
                              {"version", "0.1.5"},
                              {"write_dir", c.write_dir},
                          }))
            << c.name;
        // Parsing ignores layout, so the raw text is checked as well: two-space indent and a
        // single newline at the end.
        EXPECT_TRUE(json.out.starts_with("{\n  \"config_file\": ")) << json.out;
        EXPECT_TRUE(json.out.ends_with("\"\n}\n")) << json.out;

        const RunResult text = install.run({"paths"});
        ASSERT_EQ(text.exit_code, 0) << c.name << text.err;
        EXPECT_EQ(text.out, "vault         : " + vault + "\ninbox (.inbox): " + vault +
                                "/.inbox\nMCP write dir : " + vault + "/" + c.write_dir +
                                "\ndata dir      : " + home + "/data\nconfig file   : " + home +
                                "/config.json\n\nfor other tools: lorvane paths --json\n")
            << c.name;
        // Both forms must warn alike, and on stderr, so that stdout stays parseable with --json.
        for (const RunResult* r : {&json, &text}) {
            if (c.warning.empty()) {
                EXPECT_EQ(r->err, "") << c.name;
            } else {
                EXPECT_NE(r->err.find(c.warning), std::string::npos) << c.name << r->err;
            }
        }
    }
}

TEST(Guide, PrintsTheStoredBytes) {
    Install install;
    // The guide is plain Markdown even with --json; the flag must not wrap or change it.
    const RunResult r = install.run({"guide", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Ties the program to the guide in the source tree: an edit to the file has to reach the built
    // binary unchanged.
    EXPECT_EQ(r.out, test::read_file(fs::path(LORVANE_SOURCE_DIR) / "src/guide/agent_guide.md"));
    EXPECT_TRUE(r.out.ends_with(".\n") || r.out.ends_with("。\n"));
    EXPECT_FALSE(r.out.ends_with("\n\n"));
    EXPECT_TRUE(r.out.starts_with("# Lorvane — Agent 使用约定\n"));

    // Compared as a whole list, so a heading that is added, dropped, renamed or moved fails the
    // test.
    const std::vector<std::string> headings = {
        "## 0. 最快上手",
        "## 1. 路径与数据在哪",
        "## 2. 什么会被索引",
        "### front matter（决定视图、过滤与排序）",
        "### 视图（search_kb/ask_kb 的 view）",
        "## 3. 收件箱（.inbox）规则",
        "## 4. 工具参考",
        "### 读",
        "### 索引",
        "### 写（默认关，用户开 `allow_write` 后出现）",
        "### 维护（默认关，用户开 `allow_maintenance` 后出现）",
        "## 5. 工具档位与开关",
        "## 6. 预算、审计与超时",
        "## 7. MCP 资源与提示词",
        "## 8. 连接方式",
        "## 9. 失败时怎么办",
        "## 10. 绝对不要",
        "## 11. 对外部程序",
    };
    std::vector<std::string> found;
    std::size_t start = 0;
    bool in_code = false;
    while (start < r.out.size()) {
        // Relies on the closing newline checked above: each search then finds a line end, and
        // start reaches size() after the last line. For "a\nb\n" it goes 0, 2, 4.
        const std::size_t end = r.out.find('\n', start);
        const std::string line = r.out.substr(start, end - start);
        // A fence line flips the state, so one opens a code block and the next closes it. Lines
        // starting with ## inside a block, such as shell comments, are not taken for headings.
        in_code ^= line.starts_with("```");
        // Two hashes match second and third level headings alike but leave out the single-hash
        // title, which is checked above.
        if (!in_code && line.starts_with("##")) {
            found.push_back(line);
        }
        start = end + 1;
    }
    EXPECT_EQ(found, headings);
    for (const char* literal :
         {"`lorvane://guide`", "`<配置目录>/mcp.json`", "`~/.config/lorvane`",
          R"({"mcpServers": {"lorvane": {"command": "lorvane", "args": ["mcp"]}}})",
          "lorvane paths --json", "lorvane inbox --apply", "\"2025-06-18\"", "`_HTTP`",
          "`vault/.inbox-archive/YYYY-MM/`", "`资料/论文|文档|演示|表格|网页|电子书/`"}) {
        EXPECT_NE(r.out.find(literal), std::string::npos) << literal;
    }
    // Only this build's places: no Windows folders or programs.
    for (const char* foreign : {"APPDATA", ".exe"}) {
        EXPECT_EQ(r.out.find(foreign), std::string::npos) << foreign;
    }
}

}  // namespace
}  // namespace lorvane::main
