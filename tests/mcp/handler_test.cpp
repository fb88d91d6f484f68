/*
 * Drives the JSON-RPC handler of the MCP server with raw request text and compares whole replies,
 * using a backend that records calls and runs no engine. A request goes through parse_message and
 * handle_mcp_request, which checks the method, the tool's gate and then its arguments before it
 * calls the backend; an empty optional means that nothing is sent back. The recorded arguments
 * show how values were trimmed, defaulted and clamped, and the audit list shows that refused calls
 * are logged too. The last test covers the JSON reader and writer on their own.
 */
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "guide/agent_guide.hpp"
#include "mcp/handler.hpp"
#include "mcp/json_message.hpp"
#include "support/temp_dir.hpp"

namespace lorvane::mcp {
namespace {

using nlohmann::json;

// A backend that records which operation ran with which arguments and answers with a
// fixed success.
class RecordingBackend final : public ToolBackend {
  public:
    // Both permissions start off, so a test has to grant what it needs. The fields may change
    // between requests, and the handler has to follow the new values at the next one.
    bool allow_write = false;
    bool allow_maintenance = false;
    bool read_only_mode = false;
    // Appears in the write refusal and in the instructions, so tests change it to see the current
    // value quoted.
    std::string dir = "_inbox_mcp";
    std::filesystem::path vault = "/vault";
    std::filesystem::path settings = "/home/u/.config/lorvane/mcp.json";

    // Filled by ran, so the names stand in the order in which the operations ran.
    std::vector<std::string> calls;
    std::vector<ToolAuditRecord> audit;
    SearchArgs search;
    AskArgs ask;
    ReadDocArgs read;
    RememberArgs remembered;
    AppendNoteArgs appended;
    DocAppendArgs doc_appended;
    std::string lifecycle_path;

    ToolOutcome search_kb(SearchArgs args) override {
        search = std::move(args);
        return ran("search_kb");
    }
    ToolOutcome ask_kb(AskArgs args) override {
        ask = std::move(args);
        return ran("ask_kb");
    }
    // Answers with structured data and does not go through ran, so a read shows up in the read
    // field and not in calls. The keys are given out of order to make their sorted output visible.
    ToolOutcome read_doc(ReadDocArgs args) override {
        read = std::move(args);
        return ToolOutcome::success("read", json{{"b", 1}, {"a", {{"z", 0}, {"y", 1}}}});
    }
    ToolOutcome list_scope() override { return ran("list_scope"); }
    // The one operation here that fails, which gives the tests a tool error coming from the
    // backend and not from the handler.
    ToolOutcome ingest_now() override { return ToolOutcome::failure("ingest refused"); }
    ToolOutcome index_status() override { return ran("index_status"); }
    ToolOutcome remember(RememberArgs args) override {
        remembered = std::move(args);
        return ran("remember");
    }
    ToolOutcome append_note(AppendNoteArgs args) override {
        appended = std::move(args);
        return ran("append_note");
    }
    ToolOutcome append_to_doc(DocAppendArgs args) override {
        doc_appended = std::move(args);
        return ran("append_to_doc");
    }
    void append_audit_line(const ToolAuditRecord& record) override { audit.push_back(record); }
    ToolOutcome reindex() override { return ran("reindex"); }
    // One backend method serves three tools. The action picks the recorded name, with forget for
    // whatever is neither Archive nor Restore.
    ToolOutcome note_lifecycle(NoteAction action, std::string path) override {
        lifecycle_path = std::move(path);
        return ran(action == NoteAction::Archive   ? "archive"
                   : action == NoteAction::Restore ? "restore"
                                                   : "forget");
    }
    // Read-only mode wins over the permission, here and for maintenance, so turning it on is
    // enough to withdraw both groups of tools.
    bool write_enabled() const override { return allow_write && !read_only_mode; }
    bool maintenance_enabled() const override { return allow_maintenance && !read_only_mode; }
    bool read_only() const override { return read_only_mode; }
    const std::string& write_dir() const override { return dir; }
    const std::filesystem::path& vault_path() const override { return vault; }
    const std::filesystem::path& settings_file() const override { return settings; }

  private:
    ToolOutcome ran(const std::string& name) {
        calls.push_back(name);
        return ToolOutcome::success("ran " + name);
    }
};

// Starts from text and not from a built json value, because parsing is part of what is tested: a
// numeric id has to survive exactly as written. The text must be valid JSON, since the value is
// dereferenced right after the check.
std::optional<json> handle(ToolBackend& backend, std::string_view text) {
    const ParsedMessage parsed = parse_message(text);
    EXPECT_TRUE(parsed.value) << parsed.error;
    return handle_mcp_request(backend, *parsed.value);
}

// Gives "(none)" when there is no reply, so silence can stand in a table of expected texts.
std::string reply_text(ToolBackend& backend, std::string_view text) {
    const auto reply = handle(backend, text);
    return reply ? to_compact_json(*reply) : "(none)";
}

// Wraps the arguments, given as raw JSON, in a tools/call request with id 1 and returns the result
// member. A protocol error has no such member, so at() would throw and fail the test.
json call(ToolBackend& backend, const std::string& name, const std::string& arguments) {
    const auto reply = handle(backend, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)"
                                       R"({"name":")" +
                                           name + R"(","arguments":)" + arguments + "}}");
    return reply ? reply->at("result") : json();
}

// Refusals and successes both put their text in the first content item, so this reads either kind.
std::string call_text(ToolBackend& backend, const std::string& name, const std::string& arguments) {
    const json result = call(backend, name, arguments);
    return result.at("content").at(0).at("text").get<std::string>();
}

TEST(McpHandler, ProtocolMethodsAndErrors) {
    const std::string unsupported =
        " (this server provides initialize / tools / resources / prompts / ping)";
    // The id key decides whether a reply is sent: a null id is answered, a missing one is not,
    // even when the request is faulty. The two initialized notifications stay silent even with an
    // id, as do arrays, strings and null at the top level. Method and prompt names are matched by
    // exact case.
    const struct {
        std::string request;
        std::string reply;
    } cases[] = {
        {R"j({"jsonrpc":"2.0","id":1,"method":"ping"})j",
         R"j({"id":1,"jsonrpc":"2.0","result":{}})j"},
        {R"j({"id":null,"method":"ping"})j", R"j({"id":null,"jsonrpc":"2.0","result":{}})j"},
        {R"j({"id":"a","method":"ping","params":[1]})j",
         R"j({"id":"a","jsonrpc":"2.0","result":{}})j"},
        {R"j({"method":"ping"})j", "(none)"},
        // A numeric id comes back exactly as written, however a double would round it.
        {R"j({"id":123456789012345678901234567890,"method":"ping"})j",
         R"j({"id":123456789012345678901234567890,"jsonrpc":"2.0","result":{}})j"},
        {R"j({"id":1.50,"method":"ping","params":{"id":2.50}})j",
         R"j({"id":1.50,"jsonrpc":"2.0","result":{}})j"},
        {R"j({"method":"Ping","id":-1E+40})j",
         R"j({"error":{"code":-32601,"message":"unsupported method: Ping)j" + unsupported +
             R"j("},"id":-1E+40,"jsonrpc":"2.0"})j"},
        {R"j({"id":18446744073709551615,"method":"ping"})j",
         R"j({"id":18446744073709551615,"jsonrpc":"2.0","result":{}})j"},
        {R"j({"id":2,"method":"Ping"})j",
         R"j({"error":{"code":-32601,"message":"unsupported method: Ping)j" + unsupported +
             R"j("},"id":2,"jsonrpc":"2.0"})j"},
        {R"j({"id":3,"method":"notifications/cancelled"})j",
         R"j({"error":{"code":-32601,"message":"unsupported method: notifications/cancelled)j" +
             unsupported + R"j("},"id":3,"jsonrpc":"2.0"})j"},
        {R"j({"method":"notifications/cancelled"})j", "(none)"},
        {R"j({"id":7})j",
         R"j({"error":{"code":-32600,"message":"missing the method field"},"id":7,"jsonrpc":"2.0"})j"},
        {R"j({"id":7,"method":""})j",
         R"j({"error":{"code":-32600,"message":"missing the method field"},"id":7,"jsonrpc":"2.0"})j"},
        {R"j({"id":7,"method":5})j",
         R"j({"error":{"code":-32600,"message":"missing the method field"},"id":7,"jsonrpc":"2.0"})j"},
        {R"j({"method":5})j", "(none)"},
        {R"j({"id":1,"method":"notifications/initialized"})j", "(none)"},
        {R"j({"id":1,"method":"initialized"})j", "(none)"},
        {R"j([{"id":1,"method":"ping"}])j", "(none)"},
        {R"j("ping")j", "(none)"},
        {R"j(null)j", "(none)"},
        {R"j({"id":4,"method":"resources/templates/list"})j",
         R"j({"id":4,"jsonrpc":"2.0","result":{"resourceTemplates":[{"description":"Read a note )j"
         R"j(by its path inside the vault (Markdown / txt)","mimeType":"text/markdown","name":)j"
         R"j("vault-doc","title":"Knowledge base note","uriTemplate":"lorvane://doc/{path}"}]}})j"},
        {R"j({"id":5,"method":"resources/read","params":{"uri":"lorvane://GUIDE"}})j",
         R"j({"error":{"code":-32602,"message":"unsupported URI: lorvane://GUIDE (expected )j"
         R"j(lorvane://doc/... or lorvane://guide)"},"id":5,"jsonrpc":"2.0"})j"},
        {R"j({"id":5,"method":"resources/read"})j",
         R"j({"error":{"code":-32602,"message":"unsupported URI:  (expected lorvane://doc/... or )j"
         R"j(lorvane://guide)"},"id":5,"jsonrpc":"2.0"})j"},
        {R"j({"id":6,"method":"prompts/get","params":{"name":"find-my-view"}})j",
         R"j({"error":{"code":-32602,"message":"unknown prompt: find-my-view"},"id":6,)j"
         R"j("jsonrpc":"2.0"})j"},
        {R"j({"id":6,"method":"prompts/get","params":{"name":"Weekly-Digest"}})j",
         R"j({"error":{"code":-32602,"message":"unknown prompt: Weekly-Digest"},"id":6,)j"
         R"j("jsonrpc":"2.0"})j"},
        {R"j({"id":6,"method":"prompts/get","params":{"name":"summarize-note","arguments":)j"
         R"j({"path":" notes/a.md "}}})j",
         R"j({"id":6,"jsonrpc":"2.0","result":{"description":"summarize-note","messages":[{)j"
         R"j("content":{"text":"First read_doc(path=\"notes/a.md\", limit=4000) (continue with )j"
         R"j(next_offset if needed), then extract 3-7 key points with line numbers; finally )j"
         R"j(state this note's knowledge_stage and whether it should become digest.","type":)j"
         R"j("text"},"role":"user"}]}})j"},
    };
    RecordingBackend backend;
    for (const auto& c : cases) {
        EXPECT_EQ(reply_text(backend, c.request), c.reply) << c.request;
    }
    // Protocol methods are answered by the handler itself, so the backend sees no operation and no
    // audit record.
    EXPECT_TRUE(backend.calls.empty());
    EXPECT_TRUE(backend.audit.empty());
}

TEST(McpHandler, InitializeVersionAndInstructions) {
    // A version the server knows is echoed. An unknown, non-string or missing one gets 2025-06-18,
    // so a client asking for 2025-11-25 is offered the newest that this server speaks.
    const struct {
        std::string params;
        std::string version;
    } versions[] = {
        {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
        {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
        {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
        {R"({"protocolVersion":"2025-11-25"})", "2025-06-18"},
        {R"({"protocolVersion":20241105})", "2025-06-18"},
        {R"({})", "2025-06-18"},
    };
    RecordingBackend backend;
    for (const auto& v : versions) {
        const auto reply =
            handle(backend, R"({"id":1,"method":"initialize","params":)" + v.params + "}");
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->at("result").at("protocolVersion"), v.version) << v.params;
    }
    // Here params is missing altogether, and the request still succeeds.
    const auto reply = handle(backend, R"({"id":1,"method":"initialize"})");
    const json& result = reply->at("result");
    EXPECT_EQ(to_compact_json(result.at("capabilities")),
              R"({"prompts":{"listChanged":false},"resources":{"listChanged":false,"subscribe":)"
              R"(false},"tools":{"listChanged":false}})");
    EXPECT_EQ(to_compact_json(result.at("serverInfo")), R"({"name":"lorvane","version":"0.1.5"})");

    // Returns line n of the instructions, counted from 1. It sends a new initialize request at
    // each call, so the text reflects the backend's fields as they are at that moment.
    const auto line = [&](std::size_t n) {
        const auto r = handle(backend, R"({"id":1,"method":"initialize"})");
        const std::string text = r->at("result").at("instructions");
        std::vector<std::string> lines;
        for (std::size_t start = 0;;) {
            const std::size_t end = text.find('\n', start);
            // On the last line end is npos, so the length is far too large and substr cuts it at
            // the end of the text.
            lines.push_back(text.substr(start, end - start));
            if (end == std::string::npos) {
                break;
            }
            start = end + 1;
        }
        EXPECT_EQ(lines.size(), 9U);
        return lines.at(n - 1);
    };
    backend.dir = "notes/agent";
    EXPECT_EQ(line(1), "Local knowledge base (Lorvane; all data stays on this machine).");
    EXPECT_EQ(line(2), "vault: /vault");
    EXPECT_EQ(line(3),
              "Write target: /vault/notes/agent (only here; never overwrites an existing note)");
    EXPECT_TRUE(line(4).starts_with("Inbox: /vault/.inbox is where the user drops files;"));
    EXPECT_NE(line(4).find("archived at /vault/.inbox-archive (kept, not indexed)"),
              std::string::npos);
    EXPECT_EQ(line(8), "Write tools are disabled: reads plus ingest_now are available.");
    EXPECT_EQ(line(9),
              "Full contract (paths, writes, failures, budget, audit) at MCP resource: "
              "lorvane://guide");
    backend.allow_write = true;
    backend.allow_maintenance = true;
    EXPECT_EQ(line(8),
              "Write tools are enabled: remember creates notes in the inbox; append_note appends "
              "to existing inbox notes (never overwrites).Maintenance tools are enabled: reindex, "
              "archive_doc / restore_doc / forget_doc.");
    // Both permissions are still on, so this shows that the read-only text takes the place of the
    // other two.
    backend.read_only_mode = true;
    EXPECT_EQ(line(8),
              "Read-only mode: this server never writes the database or the index, so it can run "
              "alongside the desktop app.");
}

TEST(McpHandler, ToolsListFollowsTheBackendMode) {
    RecordingBackend backend;
    // Asks for the list anew at each call, since the set of tools depends on the backend's current
    // mode.
    const auto names = [&] {
        const auto reply = handle(backend, R"({"id":1,"method":"tools/list"})");
        std::vector<std::string> list;
        for (const json& tool : reply->at("result").at("tools")) {
            list.push_back(tool.at("name"));
        }
        return list;
    };
    // The five tools of read-only mode plus ingest_now.
    EXPECT_EQ(names().size(), 6U);
    backend.allow_write = true;
    backend.allow_maintenance = true;
    // Writing adds three tools and maintenance four: 6 + 3 + 4 = 13.
    EXPECT_EQ(names().size(), 13U);
    backend.read_only_mode = true;
    // Read-only mode also drops ingest_now, which needs no permission but writes the index. Both
    // permissions are still on and bring nothing back.
    EXPECT_EQ(names(), (std::vector<std::string>{"search_kb", "ask_kb", "read_doc", "list_scope",
                                                 "index_status"}));
}

TEST(McpHandler, ToolResultsAndAuditLines) {
    RecordingBackend backend;
    EXPECT_EQ(to_compact_json(call(backend, "list_scope", "{}")),
              R"({"content":[{"text":"ran list_scope","type":"text"}],"isError":false})");
    // structuredContent is present just when the backend supplies data; the list_scope result
    // above has none. Keys are sorted at both levels.
    EXPECT_EQ(to_compact_json(call(backend, "read_doc", R"({"path":"a.md"})")),
              R"({"content":[{"text":"read","type":"text"}],"isError":false,)"
              R"("structuredContent":{"a":{"y":1,"z":0},"b":1}})");
    // A failing tool is still a JSON-RPC success: the failure is carried by isError inside the
    // result, where a client can show its text to the model.
    EXPECT_EQ(to_compact_json(call(backend, "ingest_now", "{}")),
              R"({"content":[{"text":"ingest refused","type":"text"}],"isError":true})");

    // Without "arguments" a tool with no arguments runs and one with a required text fails.
    backend.audit.clear();
    // Four calls follow, whose audit records are then checked by position: one that runs, one
    // without its query, one without a tool name, and one without an id whose arguments are not an
    // object.
    handle(backend, R"({"id":1,"method":"tools/call","params":{"name":"index_status"}})");
    handle(backend, R"({"id":1,"method":"tools/call","params":{"name":"search_kb"}})");
    handle(backend, R"({"id":1,"method":"tools/call","params":{}})");
    handle(backend, R"({"method":"tools/call","params":{"name":"list_scope","arguments":5}})");
    ASSERT_EQ(backend.audit.size(), 4U);
    EXPECT_EQ(backend.audit[0].tool, "index_status");
    EXPECT_TRUE(backend.audit[0].ok);
    EXPECT_EQ(backend.audit[1].tool, "search_kb");
    // There was no query to record, so the detail is empty, but the refused call still leaves a
    // record.
    EXPECT_EQ(backend.audit[1].detail, "");
    EXPECT_FALSE(backend.audit[1].ok);
    EXPECT_EQ(backend.audit[2].tool, "");
    EXPECT_FALSE(backend.audit[2].ok);
    // A tools/call without an id still runs and is audited.
    EXPECT_EQ(backend.audit[3].tool, "list_scope");
    EXPECT_EQ(backend.calls.back(), "list_scope");
    EXPECT_EQ(call_text(backend, "", "{}"), "unknown tool: ");

    // The detail is the first of query, question and path that holds a string, kept untrimmed. In
    // the second row query is a number, so question is taken; in the third a null query is passed
    // over for path. A note's text is not used, so the body of a write stays out of the audit
    // detail.
    const struct {
        std::string arguments;
        std::string detail;
    } details[] = {
        {R"({"query":"  spaced  ","question":"q","path":"p"})", "  spaced  "},
        {R"({"query":5,"question":" q ","path":"p"})", " q "},
        {R"({"query":null,"path":"notes/a.md","text":"t"})", "notes/a.md"},
        {R"({"text":"t","tags":["a"]})", ""},
        {R"([1,2])", ""},
    };
    for (const auto& d : details) {
        backend.audit.clear();
        // An unknown tool name is enough here, because the detail is taken from the arguments
        // whatever the tool.
        call(backend, "foo", d.arguments);
        ASSERT_EQ(backend.audit.size(), 1U);
        EXPECT_EQ(backend.audit[0].tool, "foo");
        EXPECT_EQ(backend.audit[0].detail, d.detail) << d.arguments;
        EXPECT_FALSE(backend.audit[0].ok);
    }
}

TEST(McpHandler, GatesComeBeforeArguments) {
    const std::string write_refusal =
        "Write tools are disabled. If you really need the agent to write, set {\"allow_write\": "
        "true} in /home/u/.config/lorvane/mcp.json (current write dir: _inbox_mcp) and restart "
        "this server.";
    const std::string maintenance_refusal =
        "Maintenance tools are disabled. If you really need to reindex or archive/delete a "
        "note, set {\"allow_maintenance\": true} in /home/u/.config/lorvane/mcp.json and "
        "restart this server.";
    // The rows with a closed gate and empty arguments get the refusal and not a missing-argument
    // message, which proves the order of the checks. The rows with read_only set show that it
    // closes a gate whose permission is on. Text of blanks alone counts as missing, and so does a
    // value of the wrong type. When both path and text are missing, path is reported.
    const struct {
        bool write;
        bool maintenance;
        bool read_only;
        std::string tool;
        std::string arguments;
        std::string text;
    } cases[] = {
        {false, false, false, "remember", "{}", write_refusal},
        {false, false, false, "append_note", "{}", write_refusal},
        {false, false, false, "append_to_doc", "{}", write_refusal},
        {true, true, true, "remember", R"({"text":"t"})", write_refusal},
        {true, false, false, "remember", "{}", "remember is missing \"text\""},
        {true, false, false, "remember", R"({"text":"  "})", "remember is missing \"text\""},
        {true, false, false, "append_note", R"({"text":"t"})", "append_note is missing \"path\""},
        {true, false, false, "append_note", R"({"path":"p"})", "append_note is missing \"text\""},
        {true, false, false, "append_to_doc", "{}", "append_to_doc is missing \"path\""},
        {true, false, false, "append_to_doc", R"({"path":"p"})",
         "append_to_doc is missing \"text\""},
        {true, false, false, "reindex", "{}", maintenance_refusal},
        {false, false, false, "forget_doc", "{}", maintenance_refusal},
        {false, true, true, "archive_doc", R"({"path":"p"})", maintenance_refusal},
        {false, true, false, "forget_doc", "{}", "forget_doc is missing \"path\""},
        {false, true, false, "archive_doc", R"({"path":" "})", "archive_doc is missing \"path\""},
        {false, true, false, "restore_doc", "{}", "restore_doc is missing \"path\""},
        {false, false, false, "search_kb", R"({"query":"   "})", "search_kb is missing \"query\""},
        {false, false, false, "ask_kb", R"({"question":1})", "ask_kb is missing \"question\""},
        {false, false, false, "read_doc", R"({"path":""})", "read_doc is missing \"path\""},
        {false, false, false, "Search_kb", R"({"query":"x"})", "unknown tool: Search_kb"},
    };
    for (const auto& c : cases) {
        // A new backend for each row, so the call and audit lists start empty and their sizes can
        // be checked exactly.
        RecordingBackend backend;
        backend.allow_write = c.write;
        backend.allow_maintenance = c.maintenance;
        backend.read_only_mode = c.read_only;
        const json result = call(backend, c.tool, c.arguments);
        EXPECT_EQ(result.at("content").at(0).at("text"), c.text) << c.tool << " " << c.arguments;
        EXPECT_TRUE(result.at("isError").get<bool>()) << c.tool;
        EXPECT_TRUE(backend.calls.empty()) << c.tool;
        // A refusal is audited once, although no operation ran.
        ASSERT_EQ(backend.audit.size(), 1U);
        EXPECT_FALSE(backend.audit[0].ok);
    }
    RecordingBackend backend;
    backend.allow_write = true;
    backend.allow_maintenance = true;
    backend.dir = "notes/agent";
    for (const char* tool : {"archive_doc", "restore_doc", "forget_doc"}) {
        call(backend, tool, R"({"path":" notes/old.md "})");
        // The path reaches the backend without its surrounding blanks.
        EXPECT_EQ(backend.lifecycle_path, "notes/old.md");
    }
    call(backend, "reindex", "{}");
    // The tool names map to the three lifecycle actions in the order of the loop, followed by
    // reindex, which takes no arguments.
    EXPECT_EQ(backend.calls, (std::vector<std::string>{"archive", "restore", "forget", "reindex"}));
    backend.allow_write = false;
    // The refusal quotes the folder in use now, not the default one.
    EXPECT_NE(call_text(backend, "remember", "{}").find("(current write dir: notes/agent)"),
              std::string::npos);
}

TEST(McpHandler, SearchAndAskArguments) {
    RecordingBackend backend;
    // The limit is clamped to 1 to 20 and snippet_chars to 0 to 4000, but just for non-negative
    // integers; a string, a fraction or a negative number gives the defaults 6 and 600. So a limit
    // of 0 becomes 1, while -5 becomes 6. The mode is trimmed and matched without regard to case,
    // and an unknown one means Hybrid.
    const struct {
        std::string arguments;
        std::size_t limit;
        std::size_t snippet_chars;
        retrieval::RecallMode mode;
    } searches[] = {
        {R"({"query":"q"})", 6, 600, retrieval::RecallMode::Hybrid},
        {R"({"query":"q","limit":0,"snippet_chars":0,"mode":"bm25"})", 1, 0,
         retrieval::RecallMode::Keyword},
        {R"({"query":"q","limit":50,"snippet_chars":9000,"mode":" Semantic "})", 20, 4000,
         retrieval::RecallMode::Semantic},
        {R"({"query":"q","limit":"7","snippet_chars":-5,"mode":"fuzzy"})", 6, 600,
         retrieval::RecallMode::Hybrid},
        {R"({"query":"q","limit":6.5,"snippet_chars":12.5,"mode":3})", 6, 600,
         retrieval::RecallMode::Hybrid},
        {R"({"query":"q","limit":-5,"snippet_chars":99999})", 6, 4000,
         retrieval::RecallMode::Hybrid},
    };
    for (const auto& s : searches) {
        call(backend, "search_kb", s.arguments);
        EXPECT_EQ(backend.search.limit, s.limit) << s.arguments;
        EXPECT_EQ(backend.search.snippet_chars, s.snippet_chars) << s.arguments;
        EXPECT_EQ(backend.search.mode, s.mode) << s.arguments;
    }
    // Mixes well-formed and ill-formed optional arguments in one call, to show that a bad one is
    // dropped without failing the search.
    call(backend, "search_kb",
         R"({"query":"  word  ","view":" Material_Lib ","prefer_opinion":"true",)"
         R"("time_decay":false,"scope":"notes/a , notes/b，  notes/c","tags":[" a,b ","  ",3],)"
         R"("require":"  "})");
    EXPECT_EQ(backend.search.query, "word");
    EXPECT_EQ(backend.search.view, "Material_Lib");
    // The text "true" is not a boolean, so the option stays unset, while the real false below is
    // kept apart from unset.
    EXPECT_EQ(backend.search.prefer_opinion, std::nullopt);
    EXPECT_EQ(backend.search.time_decay, false);
    // A scope given as one string is split at commas, the full-width one included, and its parts
    // are trimmed.
    EXPECT_EQ(backend.search.scope, (std::vector<std::string>{"notes/a", "notes/b", "notes/c"}));
    // Items of an array are not split, so "a,b" stays one tag. The blank item and the number are
    // dropped.
    EXPECT_EQ(backend.search.tags, (std::vector<std::string>{"a,b"}));
    EXPECT_TRUE(backend.search.require.empty());

    call(backend, "ask_kb", R"({"question":" why? ","limit":99,"lang":" EN ","view":""})");
    EXPECT_EQ(backend.ask.question, "why?");
    // Unlike a search limit, this one is passed on unclamped, and a missing or negative one stays
    // unset, so the choice is left to the backend.
    EXPECT_EQ(backend.ask.limit, 99U);
    // The language is passed on exactly as given, blanks and case included.
    EXPECT_EQ(backend.ask.lang, " EN ");
    // An empty view falls back to "all".
    EXPECT_EQ(backend.ask.view, "all");
    call(backend, "ask_kb", R"({"question":"q","limit":-1,"lang":5,"prefer_opinion":true})");
    EXPECT_EQ(backend.ask.limit, std::nullopt);
    EXPECT_EQ(backend.ask.lang, std::nullopt);
    EXPECT_EQ(backend.ask.prefer_opinion, true);
}

TEST(McpHandler, ReadDocAndWriteArguments) {
    RecordingBackend backend;
    // max_chars takes precedence over limit as soon as its key is present: with a null max_chars
    // the limit of 9000 is ignored and the default 4000 applies. The result is clamped to 1 to
    // 40000. An offset that is negative or not a number counts as 0.
    const struct {
        std::string arguments;
        std::size_t limit;
        std::uint64_t offset;
    } reads[] = {
        {R"({"path":"a"})", 4000, 0},
        {R"({"path":"a","max_chars":100,"limit":9000})", 100, 0},
        {R"({"path":"a","max_chars":null,"limit":9000})", 4000, 0},
        {R"({"path":"a","limit":100,"offset":-1})", 100, 0},
        {R"({"path":"a","limit":50000,"offset":12})", 40000, 12},
        {R"({"path":"a","max_chars":0,"offset":"3"})", 1, 0},
    };
    for (const auto& r : reads) {
        call(backend, "read_doc", r.arguments);
        EXPECT_EQ(backend.read.limit, r.limit) << r.arguments;
        EXPECT_EQ(backend.read.offset, r.offset) << r.arguments;
    }

    backend.allow_write = true;
    // Surrounding newlines are trimmed as well as blanks, and the tags lose their blank and
    // non-string items.
    call(backend, "remember", R"({"text":"\n  body  \n","tags":["a","  ",3," b "]})");
    EXPECT_EQ(backend.remembered.text, "body");
    EXPECT_EQ(backend.remembered.tags, (std::vector<std::string>{"a", "b"}));
    // Tags are accepted as an array here; a comma-separated string gives no tags, unlike the scope
    // of a search.
    call(backend, "remember", R"({"text":"t","tags":"a, b"})");
    EXPECT_TRUE(backend.remembered.tags.empty());

    // Only JSON integers that fit a signed 64-bit value are taken. INT64_MAX passes and the next
    // number up is dropped and not wrapped; 12.0 is a fraction by its form and is dropped too.
    // Negative values are valid times before 1970.
    const struct {
        std::string mtime;
        std::optional<std::int64_t> expected;
    } mtimes[] = {
        {"123", 123},
        {"-5", -5},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", std::nullopt},
        {"12.0", std::nullopt},
        {"\"12\"", std::nullopt},
        {"null", std::nullopt},
    };
    // An unusable time leaves the field unset but does not refuse the call; path and text still
    // arrive, trimmed.
    for (const auto& m : mtimes) {
        call(backend, "append_to_doc",
             R"({"path":" p ","text":" t ","expected_mtime_ms":)" + m.mtime + "}");
        EXPECT_EQ(backend.doc_appended.expected_mtime_ms, m.expected) << m.mtime;
        EXPECT_EQ(backend.doc_appended.path, "p");
        EXPECT_EQ(backend.doc_appended.text, "t");
    }
}

TEST(McpHandler, ResourcesListPagesAndGuide) {
    test::TempDir dir;
    RecordingBackend backend;
    backend.vault = dir.path();
    // One file more than a page holds. The numbers are padded to three digits so that the order by
    // name is the order by number, n000.md to n200.md.
    for (int i = 0; i < 201; ++i) {
        test::write_file(dir / fmt::format("n{:03}.md", i), "x");
    }
    const auto list = [&](const std::string& params) {
        return handle(backend, R"({"id":1,"method":"resources/list","params":)" + params + "}")
            ->at("result");
    };
    const json first = list("{}");
    // The guide heads the first page in addition to its 200 notes, so the page has 201 entries
    // while the cursor counts notes alone and says 200.
    ASSERT_EQ(first.at("resources").size(), 201U);
    EXPECT_EQ(first.at("resources").at(0).at("uri"), "lorvane://guide");
    EXPECT_EQ(first.at("resources").at(1).at("uri"), "lorvane://doc/n000.md");
    EXPECT_EQ(first.at("nextCursor"), "200");
    // A cursor that cannot be read restarts at the first page and gives no error: a number instead
    // of a string, a sign without digits, a leading blank, or a value above 64 bits.
    for (const char* params :
         {R"({"cursor":200})", R"({"cursor":"abc"})", R"({"cursor":"-1"})", R"({"cursor":""})",
          R"({"cursor":"+"})", R"({"cursor":" 200"})", R"({"cursor":"99999999999999999999"})"}) {
        EXPECT_EQ(list(params), first) << params;
    }
    // A leading plus sign is accepted. The second page holds the one note left over, does not
    // repeat the guide and has no nextCursor, which tells the client to stop.
    for (const char* params : {R"({"cursor":"200"})", R"({"cursor":"+200"})"}) {
        const json second = list(params);
        ASSERT_EQ(second.at("resources").size(), 1U) << params;
        EXPECT_EQ(second.at("resources").at(0).at("title"), "n200.md");
        EXPECT_FALSE(second.contains("nextCursor"));
    }
    EXPECT_EQ(to_compact_json(list(R"({"cursor":"5000"})")), R"({"resources":[]})");
    // This is the largest unsigned 64-bit value, so it parses, and working out the end of the page
    // must not wrap round to the first notes. A cursor past the end gives an empty page.
    EXPECT_EQ(to_compact_json(list(R"({"cursor":"18446744073709551615"})")), R"({"resources":[]})");

    const auto guide =
        handle(backend, R"({"id":1,"method":"resources/read","params":{"uri":"lorvane://guide"}})");
    EXPECT_EQ(guide->at("result").at("contents").at(0).at("text"), guide::agent_guide());
    EXPECT_EQ(guide->at("result").at("contents").at(0).at("uri"), "lorvane://guide");
    // The guide's URI is matched exactly, so a trailing slash makes it an unsupported one.
    const auto slash = handle(
        backend, R"({"id":1,"method":"resources/read","params":{"uri":"lorvane://guide/"}})");
    EXPECT_EQ(slash->at("error").at("code"), -32602);
    // %30 is the digit 0, so the path decodes to n000.md. The reply repeats the URI as the client
    // wrote it and not in its decoded form.
    const auto note = handle(
        backend,
        R"({"id":1,"method":"resources/read","params":{"uri":"lorvane://doc/n%30%300.md"}})");
    EXPECT_EQ(to_compact_json(note->at("result")),
              R"({"contents":[{"mimeType":"text/markdown","text":"x","uri":"lorvane://doc/)"
              R"(n%30%300.md"}]})");
}

TEST(McpHandler, PromptsListAndRender) {
    RecordingBackend backend;
    const auto prompts = handle(backend, R"({"id":1,"method":"prompts/list"})")->at("result");
    // The first prompt is compared in full, and the others by name and order.
    EXPECT_EQ(to_compact_json(prompts.at("prompts").at(0)),
              R"({"arguments":[{"description":"Start date, e.g. 2026-10-20; empty = last 7 )"
              R"(days","name":"since","required":false}],"description":"Search the last week )"
              R"(of notes with search_kb, group them by topic, and cite sources with line )"
              R"(numbers","name":"weekly-digest","title":"What did I write this week"})");
    std::vector<std::string> names;
    for (const json& p : prompts.at("prompts")) {
        names.push_back(p.at("name"));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"weekly-digest", "find-my-view", "summarize-note"}));

    // Returns the prompt's text, or the error message when the prompt was refused, so both kinds
    // can be checked the same way.
    const auto text = [&](const std::string& params) {
        const auto reply =
            handle(backend, R"({"id":1,"method":"prompts/get","params":)" + params + "}");
        if (reply->contains("error")) {
            return reply->at("error").at("message").get<std::string>();
        }
        EXPECT_EQ(reply->at("result").at("messages").at(0).at("role"), "user");
        return reply->at("result").at("messages").at(0).at("content").at("text").get<std::string>();
    };
    // The part of the digest prompt that follows the date and does not depend on it.
    const std::string digest_tail =
        "; you may raise limit to 10), group what I wrote by topic, and separate conclusions "
        "from raw material. Cite each conclusion as [path line N-M]. If evidence is "
        "insufficient, say so; do not fill it in.";
    EXPECT_EQ(text(R"({"name":"weekly-digest"})"),
              "Use search_kb to look at my recent notes (since=the last 7 days" + digest_tail);
    EXPECT_EQ(text(R"({"name":"weekly-digest","arguments":{"since":" 2026-10-20 "}})"),
              "Use search_kb to look at my recent notes (since=2026-10-20" + digest_tail);
    // A number is not a usable date text, so the default period is used, as if the argument were
    // missing.
    EXPECT_EQ(text(R"({"name":"weekly-digest","arguments":{"since":20261020}})"),
              "Use search_kb to look at my recent notes (since=the last 7 days" + digest_tail);
    EXPECT_EQ(text(R"({"name":"find-my-view","arguments":{"topic":" say \"hi "}})"),
              "Look only at what I wrote: search_kb({query: \"say \"hi\", view: "
              "\"my_opinion_lib\", prefer_opinion: true}). Separate knowledge_stage=opinion (my "
              "judgment) from digest/raw (material). If only material matches, say plainly that "
              "I have not stated a view yet; do not conclude for me.");
    // A prompt whose required argument is blank or missing is reported as unknown, the same
    // message as for a wrong name.
    EXPECT_EQ(text(R"({"name":"find-my-view","arguments":{"topic":"  "}})"),
              "unknown prompt: find-my-view");
    // Arguments that are not an object count as none, so the required path is missing.
    EXPECT_EQ(text(R"({"name":"summarize-note","arguments":[]})"),
              "unknown prompt: summarize-note");
    EXPECT_EQ(text(R"({"name":5})"), "unknown prompt: ");
}

TEST(McpJson, DepthLimitAndCompactWriter) {
    // Builds a request whose id is an array nested to the given depth. With the enclosing object,
    // 127 levels make 128 and pass, while 128 make 129 and are refused.
    const auto nested = [](std::size_t levels) {
        return R"({"id":)" + std::string(levels, '[') + std::string(levels, ']') +
               R"(,"method":"ping"})";
    };
    // The object itself is the first level.
    EXPECT_TRUE(parse_message(nested(127)).value);
    const ParsedMessage deep = parse_message(nested(128));
    EXPECT_FALSE(deep.value);
    EXPECT_EQ(deep.error, "nesting deeper than 128 levels");
    // Input this deep has to be refused at the limit, before nested parsing could use up the
    // stack.
    EXPECT_FALSE(parse_message(nested(100000)).value);

    // A message is one JSON value; a second one after it is an error, reported with its position.
    const ParsedMessage two = parse_message(R"({"a":1} {"b":2})");
    EXPECT_FALSE(two.value);
    EXPECT_TRUE(two.error.starts_with("parse error at line 1, column ")) << two.error;

    // The parser would stop reading at a NUL byte; an error before one is still the first.
    using namespace std::string_literals;
    // The s suffix keeps the bytes after the NUL, where a plain literal would end at it. Columns
    // count from 1 and restart after a newline: {"method":"ping"} takes 17 columns, so the NUL is
    // at 18. In the last row the x at column 2 is already wrong, so that error is reported and not
    // the NUL behind it.
    const struct {
        std::string text;
        std::string error;
    } nuls[] = {
        {"{\"method\":\"ping\"}\0 garbage {"s,
         "parse error at line 1, column 18: invalid character U+0000 (NUL)"},
        {"{\"id\":1,\n\0"s, "parse error at line 2, column 1: invalid character U+0000 (NUL)"},
        {"{\"a\":\"x\0\"}"s, "parse error at line 1, column 8: invalid character U+0000 (NUL)"},
        {"{x\0"s, "parse error at line 1, column 2"},
    };
    for (const auto& c : nuls) {
        const ParsedMessage parsed = parse_message(c.text);
        // The streamed part is evaluated just when the check fails, and then there is a value to
        // dump.
        EXPECT_FALSE(parsed.value) << parsed.value->dump();
        EXPECT_TRUE(parsed.error.starts_with(c.error)) << parsed.error;
    }

    // One value for each thing the writer has to settle: a number JSON cannot express, a float
    // widened to double, a byte that is not valid UTF-8, and text outside ASCII.
    json value = {{"b", std::numeric_limits<double>::infinity()},
                  {"a", 0.1F},
                  {"B", std::string("bad \xFF byte")},
                  {"c", {{"z", nullptr}, {"_", "中"}}}};
    // Infinity becomes null, and the bad byte becomes U+FFFD, whose UTF-8 form is EF BF BD. 0.1F
    // prints as the double it widens to. Keys are in byte order, so "B" comes before "a" and "_"
    // before "z", and the Chinese character is written as it is, without an escape.
    EXPECT_EQ(to_compact_json(value),
              "{\"B\":\"bad \xEF\xBF\xBD byte\",\"a\":0.10000000149011612,\"b\":null,"
              "\"c\":{\"_\":\"中\",\"z\":null}}");
}

}  // namespace
}  // namespace lorvane::mcp
