/*
 * Pins down the tool list offered to clients: which tools appear in which mode, and the shape of
 * their descriptors and schemas. The tests build the list with different flags, then look tools up
 * by name and compare parts of them, in places as exact compact JSON. The write folder given to
 * the builder ends up in tool descriptions, so its spelling is checked as well.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcp/catalogue.hpp"
#include "mcp/json_message.hpp"

namespace lorvane::mcp {
namespace {

using nlohmann::json;
using Names = std::vector<std::string>;

// Keeps the list's order, so comparing against the result checks the order of the tools and not
// just which are present.
Names names(const json& tools) {
    Names list;
    for (const json& tool : tools) {
        list.push_back(tool.at("name"));
    }
    return list;
}

// Returns a reference into `tools`, so the list must outlive it. An unknown name records a test
// failure and yields a null value, on which a following at() throws.
const json& find(const json& tools, const std::string& name) {
    for (const json& tool : tools) {
        if (tool.at("name") == name) {
            return tool;
        }
    }
    // Static, because the function returns a reference and a local object would be gone by then.
    static const json none;
    ADD_FAILURE() << "no tool " << name;
    return none;
}

TEST(McpCatalogue, ListPerMode) {
    const Names base = {"search_kb",  "ask_kb",     "read_doc",
                        "list_scope", "ingest_now", "index_status"};
    const Names maintenance = {"reindex", "archive_doc", "restore_doc", "forget_doc"};
    const Names writes = {"remember", "append_note", "append_to_doc"};
    // Joins the groups in the order given. Maintenance tools come before write tools when both are
    // on.
    const auto join = [](std::initializer_list<Names> parts) {
        Names all;
        for (const Names& part : parts) {
            all.insert(all.end(), part.begin(), part.end());
        }
        return all;
    };
    // Read-only mode removes ingest_now from the base list, leaving five tools. The other modes
    // only add to the base six.
    const struct {
        bool write;
        bool maintenance;
        bool read_only;
        Names expected;
    } cases[] = {
        {false, false, false, base},
        {false, false, true, {"search_kb", "ask_kb", "read_doc", "list_scope", "index_status"}},
        {true, false, false, join({base, writes})},
        {false, true, false, join({base, maintenance})},
        {true, true, false, join({base, maintenance, writes})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(names(build_tool_list(c.write, c.maintenance, c.read_only, "_inbox_mcp")),
                  c.expected)
            << c.write << c.maintenance << c.read_only;
    }
}

TEST(McpCatalogue, DescriptorMembers) {
    // Write and maintenance are both on, which brings in the full set of thirteen tools.
    const json tools = build_tool_list(true, true, false, "notes/agent");
    for (const json& tool : tools) {
        const std::string name = tool.at("name");
        const bool titled = name == "search_kb" || name == "read_doc" || name == "append_to_doc";
        EXPECT_EQ(tool.contains("title"), titled) << name;
        const bool with_output = name == "search_kb" || name == "read_doc" || name == "list_scope";
        EXPECT_EQ(tool.contains("outputSchema"), with_output) << name;
        const json& input = tool.at("inputSchema");
        EXPECT_EQ(input.at("type"), "object") << name;
        EXPECT_EQ(input.at("additionalProperties"), false) << name;
        EXPECT_TRUE(input.at("properties").is_object()) << name;
        // A tool without mandatory arguments leaves `required` out; an empty array is not
        // accepted.
        if (input.contains("required")) {
            EXPECT_FALSE(input.at("required").empty()) << name;
        }
        const json& annotations = tool.at("annotations");
        // Tests for the presence of the member, not its value: tools other than reindex must not
        // carry it at all.
        EXPECT_EQ(annotations.contains("destructiveHint"), name == "reindex") << name;
        EXPECT_TRUE(annotations.at("readOnlyHint").is_boolean());
        const std::string text = to_compact_json(tool);
        // The quotes belong to the search text, so a description that says `default 4000` in prose
        // does not match. Ranges and defaults are described in words, not as schema keywords.
        for (const char* keyword : {"\"minimum\"", "\"maximum\"", "\"default\""}) {
            EXPECT_EQ(text.find(keyword), std::string::npos) << name << " " << keyword;
        }
    }
    const std::vector<std::pair<std::string, bool>> read_only_hints = {
        {"search_kb", true},     {"ask_kb", true},       {"read_doc", true},
        {"list_scope", true},    {"ingest_now", false},  {"index_status", true},
        {"reindex", false},      {"archive_doc", false}, {"restore_doc", false},
        {"forget_doc", false},   {"remember", false},    {"append_note", false},
        {"append_to_doc", false}};
    for (const auto& [name, hint] : read_only_hints) {
        EXPECT_EQ(find(tools, name).at("annotations").at("readOnlyHint"), hint) << name;
    }

    // The raw strings need the `j` delimiter because the text contains `)"`, as after `(0 =
    // beginning)`, which would end an ordinary raw string early.
    EXPECT_EQ(to_compact_json(find(tools, "read_doc").at("inputSchema")),
              R"j({"additionalProperties":false,"properties":{"limit":{"description":"Maximum )j"
              R"j(characters to return, default 4000, max 40000","type":"integer"},"max_chars":{)j"
              R"j("description":"Alias for limit (backwards compatible)","type":"integer"},)j"
              R"j("offset":{"description":"Start character offset (0 = beginning)","type":)j"
              R"j("integer"},"path":{"description":"Path relative to the vault, e.g. )j"
              R"j(chats/xxx.md","type":"string"}},"required":["path"],"type":"object"})j");
    // Without arguments, `properties` must still be an empty object rather than null or absent.
    EXPECT_EQ(to_compact_json(find(tools, "index_status").at("inputSchema")),
              R"j({"additionalProperties":false,"properties":{},"type":"object"})j");
    const json& search = find(tools, "search_kb");
    // The scope may be a single string or an array of strings, so both types are listed.
    EXPECT_EQ(to_compact_json(search.at("inputSchema").at("properties").at("scope")),
              R"j({"description":"Only notes under these path prefixes, e.g. notes/papers",)j"
              R"j("items":{"type":"string"},"type":["string","array"]})j");
    EXPECT_EQ(search.at("outputSchema").at("required"),
              json::parse(R"j(["query","evidence","hits"])j"));
    const json& hit = search.at("outputSchema").at("properties").at("hits").at("items");
    // The members of a hit are described but none is declared mandatory, unlike those of the
    // result around it.
    EXPECT_FALSE(hit.contains("required"));
    EXPECT_TRUE(hit.at("properties").contains("score"));
    EXPECT_EQ(find(tools, "ask_kb").at("inputSchema").at("properties").at("view").size(), 2U);
}

TEST(McpCatalogue, WriteDirectoryStandsVerbatim) {
    // The folder holds a backslash and ends in a blank. Neither is normalised, so the slash the
    // descriptions add comes after the blank: `notes/agent\x /`.
    const json tools = build_tool_list(true, false, false, "notes/agent\\x ");
    EXPECT_NE(find(tools, "remember")
                  .at("description")
                  .get<std::string>()
                  .find("inbox `notes/agent\\x /`."),
              std::string::npos);
    EXPECT_EQ(find(tools, "append_note").at("description"),
              "Append to the end of an **existing** note inside `notes/agent\\x /` (cannot touch "
              "files outside the inbox and cannot create one).");
    // The folder appears twice, once as the place and once inside the example path, and both must
    // keep the same spelling.
    EXPECT_EQ(
        find(tools, "append_note").at("inputSchema").at("properties").at("path").at("description"),
        "Relative path inside `notes/agent\\x /`, e.g. notes/agent\\x /2026-10-05-183012.md");
    EXPECT_NE(find(tools, "append_to_doc")
                  .at("description")
                  .get<std::string>()
                  .find("(`notes/agent\\x /` is always writable;"),
              std::string::npos);
}

}  // namespace
}  // namespace lorvane::mcp
