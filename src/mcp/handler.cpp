/*
 * Turns one parsed JSON-RPC message into its reply. handle_mcp_request takes out the id, method
 * and params, dispatch picks the protocol method, and a tools/call goes on through tools_call to
 * dispatch_tool, where the gates run before any argument is read. Two kinds of failure stay apart:
 * a protocol problem becomes an RpcError, while a failed tool is an ordinary result with isError
 * set. The small JSON readers accept a value of any type, so params of the wrong shape read as if
 * they were empty.
 */
#include "mcp/handler.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "domain/utf8.hpp"
#include "guide/agent_guide.hpp"
#include "mcp/catalogue.hpp"
#include "mcp/date_args.hpp"
#include "mcp/prompts.hpp"
#include "mcp/resources.hpp"
#include "mcp/tool_args.hpp"

namespace lorvane::mcp {

namespace {

using nlohmann::json;
using Outcome = std::variant<json, RpcError>;

// The answer when a client asks for no version or for one that initialize does not list.
constexpr std::string_view kDefaultProtocol = "2025-06-18";

// Static, so object_member can hand out a reference that outlives the call when the member is
// absent.
const json& empty_object() {
    static const json object = json::object();
    return object;
}

// A member of an object; for any other value every member is absent.
const json* member(const json& value, std::string_view key) {
    if (!value.is_object()) {
        return nullptr;
    }
    // The pointer goes into the caller's value, so it is good only while that value lives
    // unchanged.
    const auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

// An absent member and one that is not a string both give an empty string; callers cannot tell the
// two apart.
std::string string_member(const json& value, std::string_view key) {
    const json* m = member(value, key);
    return m != nullptr && m->is_string() ? m->get<std::string>() : std::string();
}

// Only absence is replaced by the empty object. A member that is present comes back whatever its
// type, so "params": [1] returns the array, and member then finds nothing in it. The reference
// points into value or at the static object.
const json& object_member(const json& value, std::string_view key) {
    const json* m = member(value, key);
    return m != nullptr ? *m : empty_object();
}

// --- initialize ------------------------------------------------------------------------

std::string instructions(const ToolBackend& backend) {
    // The text is built from the backend's settings at each initialize, so the paths and the mode
    // line describe this run.
    const std::filesystem::path& vault = backend.vault_path();
    std::string mode;
    // Read-only is tested first because EngineTools also reports writes as disabled in that mode;
    // the other order would describe a read-only server as one with its write tools merely off.
    if (backend.read_only()) {
        mode =
            "Read-only mode: this server never writes the database or the index, so it can "
            "run alongside the desktop app.";
    } else if (backend.write_enabled()) {
        mode =
            "Write tools are enabled: remember creates notes in the inbox; append_note "
            "appends to existing inbox notes (never overwrites).";
    } else {
        mode = "Write tools are disabled: reads plus ingest_now are available.";
    }
    // Maintenance has its own setting, so its sentence can follow either the enabled or the
    // disabled write text.
    if (backend.maintenance_enabled()) {
        mode += "Maintenance tools are enabled: reindex, archive_doc / restore_doc / forget_doc.";
    }
    const std::string lines[] = {
        "Local knowledge base (Lorvane; all data stays on this machine).",
        fmt::format("vault: {}", vault.string()),
        fmt::format("Write target: {} (only here; never overwrites an existing note)",
                    (vault / backend.write_dir()).string()),
        fmt::format("Inbox: {} is where the user drops files; the desktop app handles it "
                    "automatically: md/txt are ingested directly; PDF/DOCX/PPTX/XLSX/CSV/HTML/EPUB "
                    "are converted to md under notes/<category>/, and the originals are archived "
                    "at {} (kept, not indexed). Agents must not write into .inbox, and must not "
                    "treat .inbox-archive as input.",
                    (vault / ".inbox").string(), (vault / ".inbox-archive").string()),
        "Indexed: .md/.markdown/.txt; other formats must go through .inbox first.",
        "Usage: list_scope for paths and size -> search_kb for evidence -> read_doc for the full "
        "text -> ask_kb for a written answer.",
        "When evidence=no_evidence do not invent an answer; try suggested_queries; if nothing "
        "matches, say so plainly.",
        mode,
        fmt::format("Full contract (paths, writes, failures, budget, audit) at MCP resource: {}",
                    kGuideUri),
    };
    std::string text;
    for (const std::string& line : lines) {
        // The separator goes before each line but the first, so the text has no trailing newline.
        if (!text.empty()) {
            text += '\n';
        }
        text += line;
    }
    return text;
}

// Echoes the client's version if it is one of the three known ones. A request for "2024-11-05" is
// answered with that version; one for "2023-01-01", or with no version, gets kDefaultProtocol, and
// the client decides whether to go on. The HTTP layer checks its version header against the same
// three strings, so a new version has to be added in both places.
json initialize(const ToolBackend& backend, const json& params) {
    std::string version(kDefaultProtocol);
    if (const std::string asked = string_member(params, "protocolVersion");
        asked == "2025-06-18" || asked == "2025-03-26" || asked == "2024-11-05") {
        version = asked;
    }
    // The false flags tell the client that it will get no list-change notices and cannot subscribe
    // to resources.
    return {{"protocolVersion", version},
            {"capabilities",
             {{"tools", {{"listChanged", false}}},
              {"resources", {{"subscribe", false}, {"listChanged", false}}},
              {"prompts", {{"listChanged", false}}}}},
            {"serverInfo", {{"name", "lorvane"}, {"version", "0.1.5"}}},
            {"instructions", instructions(backend)}};
}

// --- tools/call ------------------------------------------------------------------------

std::string missing(std::string_view tool, std::string_view key) {
    return fmt::format("{} is missing \"{}\"", tool, key);
}

// Fills SearchArgs from loose JSON. Only a missing query or a bad date stops the call here; an
// unknown mode falls back to Hybrid.
ToolOutcome call_search_kb(ToolBackend& backend, const json& arguments) {
    SearchArgs args;
    auto query = require_text_arg(arguments, "query");
    if (!query) {
        return ToolOutcome::failure(missing("search_kb", "query"));
    }
    args.query = std::move(*query);
    args.limit = arg_count(arguments, "limit", 6, 20);
    args.view = arg_view(arguments);
    args.prefer_opinion = arg_opt_bool(arguments, "prefer_opinion");
    args.time_decay = arg_opt_bool(arguments, "time_decay");
    args.scope = arg_text_list(arguments, "scope");
    args.tags = arg_text_list(arguments, "tags");
    const std::string* mode = arg_string(arguments, "mode");
    // An absent mode is parsed as an empty string, and whatever the parser does not recognise
    // becomes Hybrid, so a misspelt mode still searches.
    args.mode = retrieval::parse_recall_mode(mode != nullptr ? *mode : std::string())
                    .value_or(retrieval::RecallMode::Hybrid);
    args.require = arg_text_list(arguments, "require");
    // 600 when no usable number is given, and never above 4000: 9000 becomes 4000, while 0 stays 0
    // because there is no lower bound.
    args.snippet_chars =
        std::min<std::uint64_t>(arg_unsigned(arguments, "snippet_chars").value_or(600), 4000);
    // Checked before the backend is called, so a bad date costs no search and its message reaches
    // the client as a failed tool result.
    const DateArgs dates = check_date_args(arguments);
    if (dates.error) {
        return ToolOutcome::failure(*dates.error);
    }
    // Without a range, since and until keep their defaults.
    if (dates.range) {
        args.since = dates.range->since;
        args.until = dates.range->until;
    }
    return backend.search_kb(std::move(args));
}

ToolOutcome call_ask_kb(ToolBackend& backend, const json& arguments) {
    AskArgs args;
    auto question = require_text_arg(arguments, "question");
    if (!question) {
        return ToolOutcome::failure(missing("ask_kb", "question"));
    }
    args.question = std::move(*question);
    args.view = arg_view(arguments);
    // Passed on as read, with no default or cap, unlike the limit of search_kb; an absent limit
    // stays absent for the backend to settle.
    args.limit = arg_unsigned(arguments, "limit");
    args.prefer_opinion = arg_opt_bool(arguments, "prefer_opinion");
    args.time_decay = arg_opt_bool(arguments, "time_decay");
    if (const std::string* lang = arg_string(arguments, "lang")) {
        args.lang = *lang;
    }
    return backend.ask_kb(std::move(args));
}

ToolOutcome call_read_doc(ToolBackend& backend, const json& arguments) {
    ReadDocArgs args;
    auto path = require_text_arg(arguments, "path");
    if (!path) {
        return ToolOutcome::failure(missing("read_doc", "path"));
    }
    args.path = std::move(*path);
    // max_chars and limit are two names for one setting. If both are sent, max_chars is the one
    // read and limit is ignored.
    const char* limit_key = has_arg(arguments, "max_chars") ? "max_chars" : "limit";
    args.limit = arg_count(arguments, limit_key, 4000, 40000);
    args.offset = arg_unsigned(arguments, "offset").value_or(0);
    return backend.read_doc(std::move(args));
}

ToolOutcome call_remember(ToolBackend& backend, const json& arguments) {
    RememberArgs args;
    auto text = require_text_arg(arguments, "text");
    if (!text) {
        return ToolOutcome::failure(missing("remember", "text"));
    }
    args.text = std::move(*text);
    // Tags are optional. The raw member goes to the collector, so its type is dealt with there and
    // cannot fail the call here.
    if (const json* tags = member(arguments, "tags")) {
        args.tags = collect_text_items(*tags);
    }
    return backend.remember(std::move(args));
}

// The path, then the text, of the two append tools; the failure names the first missing.
std::optional<ToolOutcome> read_path_and_text(std::string_view tool, const json& arguments,
                                              std::string& path, std::string& text) {
    auto given_path = require_text_arg(arguments, "path");
    if (!given_path) {
        return ToolOutcome::failure(missing(tool, "path"));
    }
    // Reached only with a path in hand, so a call that lacks both is told about the path first.
    auto given_text = require_text_arg(arguments, "text");
    if (!given_text) {
        return ToolOutcome::failure(missing(tool, "text"));
    }
    // The outputs are written only once both values are present, so a refusal leaves the caller's
    // arguments as they were.
    path = std::move(*given_path);
    text = std::move(*given_text);
    return std::nullopt;
}

ToolOutcome call_append_note(ToolBackend& backend, const json& arguments) {
    AppendNoteArgs args;
    if (auto refused = read_path_and_text("append_note", arguments, args.path, args.text)) {
        return std::move(*refused);
    }
    return backend.append_note(std::move(args));
}

ToolOutcome call_append_to_doc(ToolBackend& backend, const json& arguments) {
    DocAppendArgs args;
    if (auto refused = read_path_and_text("append_to_doc", arguments, args.path, args.text)) {
        return std::move(*refused);
    }
    // The expected time is optional, and a value of another type, such as a string or a fraction,
    // leaves the field at its default.
    if (const json* mtime = member(arguments, "expected_mtime_ms")) {
        // The unsigned test has to come first, because the library's is_number_integer is also
        // true for unsigned values. A number parsed from text without a minus sign is stored as
        // unsigned.
        if (mtime->is_number_unsigned()) {
            // The target is signed, so a value above 9223372036854775807 would turn negative in
            // the cast. Such a value is left out.
            if (const auto value = mtime->get<std::uint64_t>();
                value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                args.expected_mtime_ms = static_cast<std::int64_t>(value);
            }
        } else if (mtime->is_number_integer()) {
            args.expected_mtime_ms = mtime->get<std::int64_t>();
        }
    }
    return backend.append_to_doc(std::move(args));
}

// Shared by the archive, restore and forget tools. The action decides what the backend does; the
// tool name serves only the missing-path message.
ToolOutcome call_lifecycle(ToolBackend& backend, std::string_view tool, NoteAction action,
                           const json& arguments) {
    auto path = require_text_arg(arguments, "path");
    if (!path) {
        return ToolOutcome::failure(missing(tool, "path"));
    }
    return backend.note_lifecycle(action, std::move(*path));
}

// Maps a tool name to its call. Reads, ingest_now and index_status have no gate here; the write
// and maintenance groups each pass their own gate first. Tools without arguments go straight to
// the backend, and whatever else was sent with them is ignored.
ToolOutcome dispatch_tool(ToolBackend& backend, const std::string& name, const json& arguments) {
    // Yields nothing when the tool may run, otherwise the refusal to send. The text is given the
    // write directory and the settings file.
    const auto write_gate = [&]() -> std::optional<ToolOutcome> {
        if (!backend.write_enabled()) {
            return ToolOutcome::failure(
                write_disabled_text(backend.write_dir(), backend.settings_file()));
        }
        return std::nullopt;
    };
    const auto maintenance_gate = [&]() -> std::optional<ToolOutcome> {
        if (!backend.maintenance_enabled()) {
            return ToolOutcome::failure(maintenance_disabled_text(backend.settings_file()));
        }
        return std::nullopt;
    };
    if (name == "search_kb") {
        return call_search_kb(backend, arguments);
    }
    if (name == "ask_kb") {
        return call_ask_kb(backend, arguments);
    }
    if (name == "read_doc") {
        return call_read_doc(backend, arguments);
    }
    if (name == "list_scope") {
        return backend.list_scope();
    }
    if (name == "ingest_now") {
        return backend.ingest_now();
    }
    if (name == "index_status") {
        return backend.index_status();
    }
    if (name == "remember" || name == "append_note" || name == "append_to_doc") {
        // The gate comes before the arguments are read, so a disabled tool says that it is
        // disabled even if its arguments are also wrong.
        if (auto refused = write_gate()) {
            return std::move(*refused);
        }
        if (name == "remember") {
            return call_remember(backend, arguments);
        }
        if (name == "append_note") {
            return call_append_note(backend, arguments);
        }
        // The outer test admits three names and two are handled above, so this can only be
        // append_to_doc.
        return call_append_to_doc(backend, arguments);
    }
    if (name == "reindex" || name == "archive_doc" || name == "restore_doc" ||
        name == "forget_doc") {
        if (auto refused = maintenance_gate()) {
            return std::move(*refused);
        }
        if (name == "reindex") {
            return backend.reindex();
        }
        // Forget is the fallback branch, which is right only because the outer test lets no other
        // name through. A tool added to that test without its own branch would end up forgetting
        // the document.
        const NoteAction action = name == "archive_doc"   ? NoteAction::Archive
                                  : name == "restore_doc" ? NoteAction::Restore
                                                          : NoteAction::Forget;
        return call_lifecycle(backend, name, action, arguments);
    }
    // An unknown name, or a missing one, is a failed tool result and not an RPC error, so it is
    // timed and audited like other calls.
    return ToolOutcome::failure(fmt::format("unknown tool: {}", name));
}

// Picks the one argument worth an audit line: the first of query, question and path that is
// present as text. An append is therefore logged by its path and not by its text, and a remember
// call with just text and tags gives an empty detail.
std::string audit_detail(const json& arguments) {
    for (const char* key : {"query", "question", "path"}) {
        if (const std::string* text = arg_string(arguments, key)) {
            return *text;
        }
    }
    return {};
}

json tool_result(ToolOutcome outcome) {
    // json::array keeps content a list though it holds a single block.
    json result = {
        {"content", json::array({{{"type", "text"}, {"text", std::move(outcome.text)}}})},
        {"isError", !outcome.ok}};
    // Structured data goes out only with a success; a failure carries its text alone.
    if (outcome.ok && outcome.structured) {
        result["structuredContent"] = std::move(*outcome.structured);
    }
    return result;
}

// Runs one tool and always gives a result object, never an RpcError. Exceptions are caught around
// the dispatch so that the audit line is still written for a tool that threw.
json tools_call(ToolBackend& backend, const json& params) {
    const std::string name = string_member(params, "name");
    const json& arguments = object_member(params, "arguments");
    // A steady clock, so a change of the system time during the call cannot make the duration
    // negative before the unsigned cast below.
    const auto started = std::chrono::steady_clock::now();
    ToolOutcome outcome;
    try {
        outcome = dispatch_tool(backend, name, arguments);
    } catch (const std::exception& e) {
        // A tool body reports its failures as texts; one that escapes is still a tool
        // failure, never a broken reply.
        outcome = ToolOutcome::failure(e.what());
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    // The audit line is written before the outcome is moved into the reply, and it covers refused
    // and unknown tools too, with ok false.
    backend.append_audit_line(ToolAuditRecord{
        name, audit_detail(arguments), static_cast<std::uint64_t>(elapsed.count()), outcome.ok});
    return tool_result(std::move(outcome));
}

// --- resources and prompts -------------------------------------------------------------

// Decimal digits with one optional leading "+", fitting 64 bits; anything else is 0.
std::uint64_t cursor_offset(const json& params) {
    const json* cursor = member(params, "cursor");
    if (cursor == nullptr || !cursor->is_string()) {
        return 0;
    }
    // A view into params, which outlives this function, so the text is not copied.
    std::string_view text = cursor->get_ref<const std::string&>();
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    // Catches both an empty cursor and a lone "+".
    if (text.empty()) {
        return 0;
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return 0;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so the sum cannot wrap. With value 1844674407370955161 a digit
        // of 5 gives exactly the 64-bit maximum and passes; a digit of 6 lowers the bound to
        // 1844674407370955160, and the cursor counts as 0.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            return 0;
        }
        value = value * 10 + digit;
    }
    return value;
}

// Lists one page of the vault. A malformed cursor reads as offset 0, so the client gets the first
// page again and no error.
json resources_list(const ToolBackend& backend, const json& params) {
    const std::uint64_t offset = cursor_offset(params);
    ResourcePage page = list_vault_resources(backend.vault_path(), offset, kResourcePageSize);
    json resources = json::array();
    // The guide is not a vault entry and is not counted in the offset. It is put before the first
    // page only, so that page can hold one entry more than the page asked for, and later pages do
    // not repeat it.
    if (offset == 0) {
        resources.push_back(guide_resource_entry());
    }
    for (json& entry : page.entries) {
        resources.push_back(std::move(entry));
    }
    json result = {{"resources", std::move(resources)}};
    if (page.more) {
        // A decimal string that cursor_offset reads back on the next request. Its absence tells
        // the client that the list has ended.
        result["nextCursor"] = std::to_string(page.next_offset);
    }
    return result;
}

Outcome resources_read(const ToolBackend& backend, const json& params) {
    const std::string uri = string_member(params, "uri");
    // The guide comes from the program itself, so it is answered before the vault is consulted.
    if (uri == kGuideUri) {
        return json{{"contents", json::array({{{"uri", kGuideUri},
                                               {"mimeType", "text/markdown"},
                                               {"text", guide::agent_guide()}}})}};
    }
    ResourceRead read = read_resource(backend.vault_path(), uri);
    if (!read.content) {
        // The reader's own message goes to the client as an RPC error; a failed resource read has
        // no isError form as tools do.
        return RpcError{kInvalidParams, std::move(read.error)};
    }
    return json{{"contents", json::array({std::move(*read.content)})}};
}

Outcome prompts_get(const json& params) {
    const std::string name = string_member(params, "name");
    // No text means that the name is not a known prompt. Missing arguments reach the renderer as
    // an empty object.
    const auto text = render_prompt(name, object_member(params, "arguments"));
    if (!text) {
        return RpcError{kInvalidParams, fmt::format("unknown prompt: {}", name)};
    }
    return json{
        {"description", name},
        {"messages",
         json::array({{{"role", "user"}, {"content", {{"type", "text"}, {"text", *text}}}}})}};
}

// None: the method answers nothing (the initialized notification).
std::optional<Outcome> dispatch(ToolBackend& backend, const json* method, const json& params) {
    // An absent method, one that is not a string and an empty one share one error. The test also
    // guards the get_ref below, which throws on another type.
    if (method == nullptr || !method->is_string() ||
        method->get_ref<const std::string&>().empty()) {
        return RpcError{kInvalidRequest, "missing the method field"};
    }
    const std::string& name = method->get_ref<const std::string&>();
    if (name == "initialize") {
        return initialize(backend, params);
    }
    if (name == "notifications/initialized" || name == "initialized") {
        // Differs from a JSON null result: handle_mcp_request sends no reply at all, even if the
        // message carried an id.
        return std::nullopt;
    }
    if (name == "ping") {
        // Success with nothing to report is an empty object.
        return json::object();
    }
    if (name == "tools/list") {
        // The list is built from the same two flags that the gates in dispatch_tool read. The
        // gates still matter, since a client may call a tool that it was never shown.
        return json{
            {"tools", build_tool_list(backend.write_enabled(), backend.maintenance_enabled(),
                                      backend.read_only(), backend.write_dir())}};
    }
    if (name == "tools/call") {
        return tools_call(backend, params);
    }
    if (name == "resources/list") {
        return resources_list(backend, params);
    }
    if (name == "resources/read") {
        return resources_read(backend, params);
    }
    if (name == "resources/templates/list") {
        return json{{"resourceTemplates", json::array({doc_resource_template()})}};
    }
    if (name == "prompts/list") {
        return json{{"prompts", build_prompt_list()}};
    }
    if (name == "prompts/get") {
        return prompts_get(params);
    }
    return RpcError{kMethodNotFound,
                    fmt::format("unsupported method: {} (this server provides initialize / tools "
                                "/ resources / prompts / ping)",
                                name)};
}

}  // namespace

// The id is copied back as it came, whatever its type. With no id, for errors found before one
// could be read, the reply carries null. A reply holds either error or result, never both.
json build_jsonrpc_reply(const std::optional<json>& id, const Outcome& outcome) {
    json reply = {{"jsonrpc", "2.0"}, {"id", id ? *id : json(nullptr)}};
    if (const auto* error = std::get_if<RpcError>(&outcome)) {
        reply["error"] = {{"code", error->code}, {"message", error->message}};
    } else {
        reply["result"] = std::get<json>(outcome);
    }
    return reply;
}

std::optional<json> handle_mcp_request(ToolBackend& backend, const json& request) {
    // Null only when the member is absent. A message with "id": null has an id and gets a reply
    // whose id is null.
    const json* id = member(request, "id");
    const json* method = member(request, "method");
    const json& params = object_member(request, "params");
    // Runs before the id is looked at, because a notification must still take effect. A value that
    // is not an object ends here as an invalid request, and that error is then dropped for want of
    // an id.
    std::optional<Outcome> outcome = dispatch(backend, method, params);
    if (id == nullptr || !outcome) {
        return std::nullopt;
    }
    return build_jsonrpc_reply(*id, *outcome);
}

}  // namespace lorvane::mcp
