/*
 * Builds the JSON array of tool definitions that tells a client which tools exist and how to call
 * them. Small helpers make schema fragments, the per-tool functions combine them with descriptions
 * and hints, and build_tool_list picks the tools its flags allow. Values are built afresh on each
 * call; only the constant view list is shared. Ranges and defaults stand in description text, not
 * in schema keywords, so a schema check alone does not enforce them. nlohmann::json sorts object
 * keys, while the tool array keeps the order of insertion.
 */
#include "mcp/catalogue.hpp"

#include <initializer_list>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace lorvane::mcp {

namespace {

using nlohmann::json;

// Makes a JSON array of strings, used for type unions, enum values and required names alike.
// Starting from json::array() makes an empty list come out as [], where a default json value would
// be null.
json types(std::initializer_list<const char*> names) {
    json list = json::array();
    for (const char* name : names) {
        list.push_back(name);
    }
    return list;
}

// The type is taken as json so that it can be one name or a union: property("string") gives
// {"type": "string"}, and property(types({"integer", "null"})) gives {"type": ["integer",
// "null"]}. An empty description adds no key.
json property(json type, std::string_view description = {}) {
    json p = {{"type", std::move(type)}};
    if (!description.empty()) {
        p["description"] = description;
    }
    return p;
}

// The type stays "string" and the enum narrows it to the listed values, which a validator compares
// exactly, including case.
json enum_property(std::initializer_list<const char*> values, std::string_view description = {}) {
    json p = property("string", description);
    p["enum"] = types(values);
    return p;
}

// Accepts one string or a list of them, so both "rag" and ["rag", "notes"] fit. In JSON Schema
// "items" constrains arrays only, so it does not get in the way of the plain string form.
json text_list_property(std::string_view description) {
    json p = property(types({"string", "array"}), description);
    p["items"] = {{"type", "string"}};
    return p;
}

// The strict form, for which a single bare string is not valid. The nested braces matter: a list
// of key and value pairs becomes an object, so "items" holds {"type": "string"}.
json string_array() {
    return {{"type", "array"}, {"items", {{"type", "string"}}}};
}

// Called without arguments it describes a tool that takes an empty object: "properties" is {} and
// not null, and "required" is left out. additionalProperties is false, so a misspelt argument name
// fails validation, and a new argument must be added to the properties here before clients can
// send it.
json input_schema(json properties = json::object(),
                  std::initializer_list<const char*> required = {}) {
    json schema = {
        {"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
    if (required.size() > 0) {
        schema["required"] = types(required);
    }
    return schema;
}

// Unlike input_schema, this does not forbid extra members, so a result may carry more than is
// listed. Members outside `required` may be absent, which is different from a member whose type
// allows null.
json output_schema(json properties, std::initializer_list<const char*> required) {
    return {
        {"type", "object"}, {"properties", std::move(properties)}, {"required", types(required)}};
}

// Makes the members common to the tools. A title, an output schema or a further hint is added by
// the caller to the returned object. The read-only hint only informs the client; it does not
// restrict what a call can do.
json tool(const char* name, std::string description, json input, bool read_only_hint) {
    return {{"name", name},
            {"description", std::move(description)},
            {"inputSchema", std::move(input)},
            {"annotations", {{"readOnlyHint", read_only_hint}}}};
}

// One list serves search_kb and ask_kb, so the two cannot offer different views. It is filled
// during static initialisation, so build_tool_list must not be called from another file's static
// initialiser, which could run first.
const json kViewEnum =
    types({"all", "my_opinion_lib", "material_lib", "timeline_lib", "archive_lib"});

// Only `query` is required. The filters scope, tags and require take a string or a list, while
// mode and view are limited to fixed values.
json search_kb() {
    json properties = {
        {"query", property("string",
                           "Search question (use natural wording; do not copy a "
                           "sentence from the notes)")},
        {"limit", property("integer", "Number of hits, 1-20, default 6")},
        {"view", property("string", "Retrieval view, default all")},
        {"scope", text_list_property("Only notes under these path prefixes, e.g. notes/papers")},
        {"tags", text_list_property("Hard tag filter (AND; hierarchical tags: rag matches "
                                    "rag/advanced)")},
        {"mode", enum_property({"hybrid", "semantic", "keyword"},
                               "Recall mode: hybrid (default) / semantic only / keyword only")},
        {"require", text_list_property("Exact terms that must appear (BM25 Must)")},
        {"since", property("string", "Start date, e.g. 2026-01-01 (by document mtime)")},
        {"until", property("string", "End date, inclusive")},
        {"snippet_chars", property("integer",
                                   "Characters per snippet, 0 = metadata only, "
                                   "default 600")},
        {"prefer_opinion", property("boolean", "Prefer the user's own opinions (soft boost)")},
        {"time_decay", property("boolean", "Prefer newer notes")},
    };
    // The enum is added to the view property already in the object. This has to come before
    // `properties` is moved into the input schema below.
    properties["view"]["enum"] = kViewEnum;
    // One entry of the `hits` array. Line and character positions and the heading may be null, so
    // a client has to cope with a hit that has no position. There is no required list, and score
    // is declared as an object without naming its members.
    json hit = {{"type", "object"},
                {"properties",
                 {{"rank", property("integer")},
                  {"chunk_id", property("string")},
                  {"doc_id", property("string")},
                  {"path", property("string")},
                  {"title", property("string")},
                  {"heading", property(types({"string", "null"}))},
                  {"stage", property("string")},
                  {"line_start", property(types({"integer", "null"}))},
                  {"line_end", property(types({"integer", "null"}))},
                  {"char_start", property(types({"integer", "null"}))},
                  {"score", property("object")},
                  {"tags", string_array()},
                  {"text", property("string")}}}};
    // Evidence has three fixed values and is required, so a client can tell an empty result from a
    // weak one without reading the text. suggested_queries is not required, since the tool
    // description promises it only when there is no evidence.
    json output =
        output_schema({{"query", property("string")},
                       {"mode", property("string")},
                       {"view", property("string")},
                       {"scope", string_array()},
                       {"tags", string_array()},
                       {"evidence", enum_property({"found", "weak_evidence", "no_evidence"})},
                       {"counts", property("object")},
                       {"hits", {{"type", "array"}, {"items", std::move(hit)}}},
                       {"suggested_queries", string_array()}},
                      {"query", "evidence", "hits"});
    json t = tool("search_kb",
                  "Hybrid search (vector + BM25 + RRF) over the user's knowledge base. Returns "
                  "hits with chunk_id, path, and line numbers. Indexed content: md/txt in the "
                  "vault plus md converted from .inbox (PDF/DOCX etc.). Suits questions such as "
                  "\"have I written about X\". When there is no evidence it returns "
                  "suggested_queries; try another wording instead of inventing an answer.",
                  input_schema(std::move(properties), {"query"}), true);
    t["title"] = "Search the knowledge base";
    // A tool that declares an output schema is expected to return structured content that matches
    // it, so a change to the search result's members or types must be made here too.
    t["outputSchema"] = std::move(output);
    return t;
}

// Has no output schema, unlike search_kb. In `lang`, "auto" means the same as leaving the argument
// out, because ask_language detects the language from the question in both cases; "en" and "zh"
// are passed on as sent.
json ask_kb() {
    json view = property("string");
    // The enum is set on a local value first, since property() has no parameter for a ready-made
    // list.
    view["enum"] = kViewEnum;
    return tool("ask_kb",
                "Ask the knowledge base and get an answer (retrieval + LLM + citation "
                "validation). Degrades to retrieval-only when no LLM is configured.",
                input_schema({{"question", property("string", "The question to ask")},
                              {"view", std::move(view)},
                              {"limit", property("integer",
                                                 "Number of sources given to the "
                                                 "LLM, 1-12")},
                              {"lang", enum_property({"auto", "en", "zh"},
                                                     "Answer language: auto (infer from the "
                                                     "question), en, or zh (default auto)")},
                              {"prefer_opinion", property("boolean")},
                              {"time_decay", property("boolean")}},
                             {"question"}),
                true);
}

// Reading goes in pages counted in characters, with next_offset from one call passed as `offset`
// to the next. By the stated default, a note of 10000 characters takes calls at offsets 0, 4000
// and 8000. Both limit and its alias max_chars are listed, because additionalProperties is false
// and an unlisted alias would fail validation.
json read_doc() {
    json t = tool(
        "read_doc",
        "Read the body of a note (relative paths inside the vault only). Supports "
        "offset/limit continuation; the previous chunk reports the next offset.",
        input_schema({{"path", property("string", "Path relative to the vault, e.g. chats/xxx.md")},
                      {"offset", property("integer", "Start character offset (0 = beginning)")},
                      {"limit", property("integer",
                                         "Maximum characters to return, default "
                                         "4000, max 40000")},
                      {"max_chars", property("integer", "Alias for limit (backwards compatible)")}},
                     {"path"}),
        true);
    t["title"] = "Read a note";
    // mtime_ms is the value a client hands to append_to_doc as expected_mtime_ms, so the two must
    // keep the same unit. It may be null or absent, and next_offset may be too, so a client cannot
    // count on either.
    t["outputSchema"] = output_schema({{"path", property("string")},
                                       {"mtime_ms", property(types({"integer", "null"}))},
                                       {"total_chars", property("integer")},
                                       {"offset", property("integer")},
                                       {"returned_chars", property("integer")},
                                       {"next_offset", property(types({"integer", "null"}))},
                                       {"truncated", property("boolean")},
                                       {"text", property("string")}},
                                      {"path", "total_chars", "offset", "text"});
    return t;
}

// Takes no arguments, so the only valid input is an empty object.
json list_scope() {
    json t = tool("list_scope",
                  "Knowledge base overview: documents/chunks, index version, source mix. Use it "
                  "to decide whether a question is worth searching.",
                  input_schema(), true);
    // Only the vault and the two totals are required. llm_model may be null, which fits a setup
    // where ask_kb has no LLM to call.
    t["outputSchema"] = output_schema({{"vault", property("string")},
                                       {"documents", property("integer")},
                                       {"chunks", property("integer")},
                                       {"indexed", property("integer")},
                                       {"pending", property("integer")},
                                       {"errors", property("integer")},
                                       {"index_version", property("string")},
                                       {"embedding_model", property("string")},
                                       {"embedding_dim", property("integer")},
                                       {"llm_model", property(types({"string", "null"}))},
                                       {"mode", property("object")},
                                       {"tools", string_array()}},
                                      {"vault", "documents", "chunks"});
    return t;
}

// Marked as not read-only because it updates the index, even though note bodies stay as they are.
// This is the one tool that the read_only flag removes.
json ingest_now() {
    return tool("ingest_now",
                "Ingest new/changed notes in the vault and update the index (never edits note "
                "bodies). Scans the vault only; binaries in .inbox are converted by the desktop "
                "app (or run lorvane inbox --apply).",
                input_schema(), false);
}

// Reports state without changing it, so it carries the read-only hint and is listed under every
// combination of flags.
json index_status() {
    return tool("index_status",
                "Index status: documents/chunks, pending, failed, last ingest time. Use it after "
                "writing or ingesting.",
                input_schema(), true);
}

json reindex() {
    json t = tool("reindex",
                  "Rebuild all derived indexes: reset the index state, delete the vector table "
                  "and BM25 index folders, and re-embed every chunk. **Very expensive (minutes to "
                  "tens of minutes) and retrieval is unavailable during the rebuild**; only call "
                  "it when the user explicitly asks. Use ingest_now for everyday new notes.",
                  input_schema(), false);
    // Joins readOnlyHint in the annotations object made by tool(). No other tool here sets this
    // hint, so a client can single out the rebuild, for example to ask the user first.
    t["annotations"]["destructiveHint"] = true;
    return t;
}

// Shared shape of the tools that change one note's state: a single required path and a false
// read-only hint, because the index changes even where the source file does not.
json path_only(const char* name, std::string description, std::string_view path_description) {
    return tool(name, std::move(description),
                input_schema({{"path", property("string", path_description)}}, {"path"}), false);
}

// The folder name is copied into the description, so the returned value does not depend on the
// lifetime of `write_dir`. The text adds its own "/", so a folder called "inbox" is shown as
// `inbox/`.
json remember(std::string_view write_dir) {
    return tool("remember",
                fmt::format("Write your (the agent's) conclusion into the user's knowledge base "
                            "inbox `{}/`. The file name is generated from the timestamp and "
                            "**existing notes are never overwritten**. Use it to save the "
                            "conclusion of this discussion. Stored as raw material (never "
                            "attributed to the user as their own opinion).",
                            write_dir),
                input_schema({{"text", property("string", "What to remember (markdown allowed)")},
                              {"tags",
                               [] {
                                   // string_array() takes no description, so it is added to a
                                   // local copy here. Tags must be a list in this tool, whereas
                                   // search_kb also accepts a single string for its own tags.
                                   json p = string_array();
                                   p["description"] = "Optional tags";
                                   return p;
                               }()}},
                             {"text"}),
                false);
}

// The path includes the write folder itself. The positional {0} lets one argument fill both
// places: "inbox" gives `inbox/` and then inbox/2026-10-05-183012.md, the same name form that new
// notes get.
json append_note(std::string_view write_dir) {
    return tool(
        "append_note",
        fmt::format("Append to the end of an **existing** note inside `{}/` (cannot touch files "
                    "outside the inbox and cannot create one).",
                    write_dir),
        input_schema({{"path", property("string", fmt::format("Relative path inside `{0}/`, e.g. "
                                                              "{0}/2026-10-05-183012.md",
                                                              write_dir))},
                      {"text", property("string", "What to append")}},
                     {"path", "text"}),
        false);
}

// expected_mtime_ms is left out of the required list, so an append without it is still a valid
// call, but one that gives the server no earlier time to compare with. The description therefore
// tells the agent to call read_doc first.
json append_to_doc(std::string_view write_dir) {
    json t = tool(
        "append_to_doc",
        fmt::format("Append to an **existing** note in the vault (`{}/` is always writable; "
                    "other locations must be listed in mcp.json write_allow_paths). Call "
                    "read_doc first to get expected_mtime_ms: the append is rejected if the file "
                    "changed after you read it, protecting what the user just wrote.",
                    write_dir),
        input_schema(
            {{"path", property("string", "Path relative to the vault root, e.g. notes/note.md")},
             {"text", property("string", "What to append (markdown allowed)")},
             {"expected_mtime_ms", property("integer",
                                            "Optional: file mtime (ms) from read_doc, "
                                            "used for conflict detection")}},
            {"path", "text"}),
        false);
    t["title"] = "Append to an existing note";
    return t;
}

}  // namespace

// The flags work independently. Five tools are listed whatever they are; ingest_now adds one,
// maintenance four and writing three. With read_only set and the other two off the list has 5
// entries, and with read_only off and the other two on it has 13. read_only does not switch off
// the other two groups, so a caller that wants neither must pass false for both.
json build_tool_list(bool write_enabled, bool maintenance_enabled, bool read_only,
                     std::string_view write_dir) {
    json tools = json::array();
    tools.push_back(search_kb());
    tools.push_back(ask_kb());
    tools.push_back(read_doc());
    tools.push_back(list_scope());
    if (!read_only) {
        tools.push_back(ingest_now());
    }
    // Kept outside the conditions, but after ingest_now so that the two index tools stand together
    // when both are listed.
    tools.push_back(index_status());
    if (maintenance_enabled) {
        tools.push_back(reindex());
        tools.push_back(path_only("archive_doc",
                                  "Archive a note: it disappears from all retrieval views "
                                  "(visible only in the archive view) and can be restored with "
                                  "restore_doc. The source file is untouched.",
                                  "Path relative to the vault root, e.g. notes/old.md"));
        // The way back from both archive_doc and forget_doc, so the three are offered under the
        // same flag and none appears without its undo.
        tools.push_back(path_only("restore_doc",
                                  "Restore an archived or forgotten note (only chunks matching "
                                  "the current content are restored; historical versions stay "
                                  "archived).",
                                  "Path relative to the vault root"));
        tools.push_back(path_only("forget_doc",
                                  "Make a note disappear from the knowledge base: mark it deleted "
                                  "so no view can retrieve it (data is kept for audit and "
                                  "restore_doc can undo it). The source file is untouched.",
                                  "Path relative to the vault root"));
    }
    // These are the only tools whose descriptions name the write folder, so `write_dir` has no
    // effect on the list when writing is off.
    if (write_enabled) {
        tools.push_back(remember(write_dir));
        tools.push_back(append_note(write_dir));
        tools.push_back(append_to_doc(write_dir));
    }
    return tools;
}

}  // namespace lorvane::mcp
