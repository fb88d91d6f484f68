/*
 * Offers a fixed list of prompts and turns a chosen one into instructions for the agent. The list
 * and the renderer are tied only by the literal prompt and argument names, so a change to one must
 * be made in the other. Rendering runs no search and reads no note; it only names the tools the
 * agent should call.
 */
#include "mcp/prompts.hpp"

#include "mcp/tool_args.hpp"

namespace lorvane::mcp {

namespace {

// Describes a prompt with exactly one argument. The explicit array keeps that argument's object
// inside a one-element list, and the braces of name and value pairs become JSON objects.
nlohmann::json prompt(const char* name, const char* title, const char* description,
                      const char* argument, const char* argument_description, bool required) {
    return {{"name", name},
            {"title", title},
            {"description", description},
            {"arguments", nlohmann::json::array({{{"name", argument},
                                                  {"description", argument_description},
                                                  {"required", required}}})}};
}

}  // namespace

// `required` has to agree with render_prompt: "since" is optional because a fallback exists there,
// while a missing "topic" or "path" yields no prompt.
nlohmann::json build_prompt_list() {
    return nlohmann::json::array(
        {prompt("weekly-digest", "What did I write this week",
                "Search the last week of notes with search_kb, group them by topic, and cite "
                "sources with line numbers",
                "since", "Start date, e.g. 2026-10-20; empty = last 7 days", false),
         prompt("find-my-view", "What I think about a topic",
                "Only my own opinions (view=my_opinion_lib), separating raw material from "
                "opinion",
                "topic", "Topic or keywords", true),
         prompt("summarize-note", "Summarize a note",
                "Read one note and extract key points with citable line numbers", "path",
                "Path relative to the vault root", true)});
}

// An unknown name and a missing required argument both give nullopt, so the caller cannot tell
// them apart from the result alone.
std::optional<std::string> render_prompt(std::string_view name, const nlohmann::json& arguments) {
    if (name == "weekly-digest") {
        // The fallback is wording for the agent, not a computed date: the text then reads
        // "since=the last 7 days".
        const std::string since = require_text_arg(arguments, "since").value_or("the last 7 days");
        return "Use search_kb to look at my recent notes (since=" + since +
               "; you may raise limit to 10), group what I wrote by topic, and separate "
               "conclusions from raw material. Cite each conclusion as [path line N-M]. If "
               "evidence is insufficient, say so; do not fill it in.";
    }
    if (name == "find-my-view") {
        const auto topic = require_text_arg(arguments, "topic");
        if (!topic) {
            return std::nullopt;
        }
        return "Look only at what I wrote: search_kb({query: \"" + *topic +
               "\", view: \"my_opinion_lib\", prefer_opinion: true}). Separate "
               "knowledge_stage=opinion (my judgment) from digest/raw (material). If only "
               "material matches, say plainly that I have not stated a view yet; do not "
               "conclude for me.";
    }
    if (name == "summarize-note") {
        const auto path = require_text_arg(arguments, "path");
        if (!path) {
            return std::nullopt;
        }
        return "First read_doc(path=\"" + *path +
               "\", limit=4000) (continue with next_offset if needed), then extract 3-7 key "
               "points with line numbers; finally state this note's knowledge_stage and whether "
               "it should become digest.";
    }
    return std::nullopt;
}

}  // namespace lorvane::mcp
