// POST /v1/chat/completions on the built binary: retrieval only, answered and failed LLM
// calls against a stub endpoint, the request checks in step order and the session turn.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/sqlite/query.hpp"
#include "storage/sqlite/store.hpp"
#include "support/api_server.hpp"
#include "support/llm_server.hpp"
#include "support/skip.hpp"

namespace lorvane::test {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// Serves both as the body of a note and as the question, so retrieval has an exact match to find.
const std::string kNote = "apples are red and sweet fruit";

// The two notes share no words, so a question about apples has one clear best source.
std::map<std::string, std::string> notes() {
    return {{"fruit/apples.md", "# Apples\n\n" + kNote + "\n"},
            {"other/rocks.md", "# Rocks\n\ngranite basalt quartz\n"}};
}

// Points the server at the stub LLM. Tests that start ApiServer without these variables get
// retrieval-only answers.
std::map<std::string, std::string> llm_env(const LlmServer& llm) {
    return {
        {"LLM_BASE_URL", llm.url("/v1")}, {"LLM_MODEL", "stub-model"}, {"LLM_API_KEY", "sk-test"}};
}

// Ingests the vault through the API and returns a token.
std::string ready(const ApiServer& s) {
    const std::string token = s.login();
    // The tests that expect sources need this step: without it the notes lie in the vault but are
    // not indexed.
    const auto ingest =
        s.curl({"-X", "POST", "-H", "X-Session-Token: " + token, s.url("/api/ingest")});
    // EXPECT rather than ASSERT, since ASSERT can't be used in a function that returns a value.
    EXPECT_EQ(ingest.status, 200) << ingest.body;
    return token;
}

// The question is escaped by dump(), but `extra` is pasted in raw after the messages array, so it
// must begin with its own comma, as in `,"rag_options":{"final_k":0}`.
std::string chat_body(const std::string& question, const std::string& extra = "") {
    return R"({"messages":[{"role":"user","content":)" + json(question).dump() + "}]" + extra + "}";
}

// Several bodies break more than one rule at once, and the reply shows which check ran first:
// stream comes before messages and final_k, and the collection comes before final_k.
TEST(ChatCompletions, RequestChecksInStepOrder) {
    ApiServer s(notes());
    const std::string token = s.login();
    const auto error = [](const std::string& message) {
        return R"({"error":{"code":400,"message":")" + message +
               R"(","type":"invalid_request_error"}})";
    };
    const std::string no_user = error("messages must contain a non-empty role=user message");
    const std::string unknown_empty = error(
        "unknown collection:  (expected all / my_opinion_lib / material_lib / timeline_lib / "
        "archive_lib)");
    const std::string range = error("final_k must be within 1..=40");
    struct Case {
        std::string body;
        std::string reply;
    };
    // The last user message decides: a blank one is refused even when an earlier one holds "q".
    // Roles are case-sensitive, so "User" does not count. An empty collection is an unknown name
    // rather than a default, which leaves two spaces in its message. For final_k, 0 and 41 are the
    // nearest values outside the range on either side.
    const Case cases[] = {
        {R"({"messages":[],"stream":true,"rag_options":{"final_k":0}})",
         error("stream=true is not supported in this version; set stream=false")},
        {R"({"messages":[]})", no_user},
        {R"({"messages":[{"role":"user","content":"q"},{"role":"assistant","content":"a"},{"role":"user","content":"   "}]})",
         no_user},
        {R"({"messages":[{"role":"User","content":"q"}]})", no_user},
        {chat_body("q", R"(,"rag_options":{"collection":""})"), unknown_empty},
        {chat_body("q", R"(,"rag_options":{"collection":"nope","final_k":0})"),
         error("unknown collection: nope (expected all / my_opinion_lib / material_lib / "
               "timeline_lib / archive_lib)")},
        {chat_body("q", R"(,"rag_options":{"final_k":0})"), range},
        {chat_body("q", R"(,"rag_options":{"final_k":41})"), range},
    };
    for (const Case& c : cases) {
        // Comparing the whole body pins the code, message and type together; the request is
        // printed to identify the failing case.
        EXPECT_EQ(s.post("/v1/chat/completions", c.body, token).body, c.reply) << c.body;
    }
    // 40 is the upper bound and still allowed. The collection name is matched after trimming and
    // without regard to case.
    const auto accepted = s.post(
        "/v1/chat/completions",
        chat_body(" q ", R"(,"rag_options":{"final_k":40,"collection":" MATERIAL_lib "})"), token);
    EXPECT_EQ(accepted.status, 200) << accepted.body;
}

TEST(ChatCompletions, RetrievalOnlyWithoutAnLlm) {
    ApiServer s(notes());
    const std::string token = ready(s);
    // The blank model name stands for no name, so the reply below carries "lorvane". The system
    // message is accepted beside the question.
    const auto reply = s.post(
        "/v1/chat/completions",
        R"({"model":"   ","messages":[{"role":"system","content":"be brief"},{"role":"user","content":")" +
            kNote + R"(  "}]})",
        token);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json body = json::parse(reply.body);
    EXPECT_THAT(body["id"].get<std::string>(), ::testing::StartsWith("chatcmpl-"));
    // The prefix "chatcmpl-" takes 9 characters, which leaves 36 for the unique part.
    EXPECT_EQ(body["id"].get<std::string>().size(), 45u);
    EXPECT_EQ(body["object"], "chat.completion");
    EXPECT_EQ(body["model"], "lorvane");
    EXPECT_EQ(body["choices"][0]["finish_reason"], "stop");
    EXPECT_EQ(body["retrieval"]["answer_kind"], "retrieval_only");
    EXPECT_EQ(body["retrieval"]["status"], "found");
    // No LLM ran, so there are no tokens to count, and the key is left out instead of being null.
    EXPECT_FALSE(body.contains("usage"));
    ASSERT_FALSE(body["sources"].empty());
    const json& first = body["sources"][0];
    EXPECT_EQ(first["source_id"], "S1");
    EXPECT_EQ(first["source_path"], "fruit/apples.md");
    // Numbers are given to sources that an answer cites. Here nothing cites S1, yet the key stays,
    // with null.
    EXPECT_TRUE(first["citation_number"].is_null());
    EXPECT_TRUE(first.contains("similarity"));
    // Key order of the record, as written.
    EXPECT_THAT(reply.body, HasSubstr(R"({"source_id":"S1","citation_number":null,"chunk_id":")"));
}

TEST(ChatCompletions, AnsweredAndFailedLlmWithTheOpenAiClient) {
    if (!have_tool("/usr/bin/node")) {
        LORVANE_SKIP_UNLESS_CI("node is missing");
    }
    LlmServer llm;
    // The answer cites S1 twice, which must still yield one source numbered 1. The pair holds 12
    // prompt and 7 completion tokens, so the total expected below is 12 + 7 = 19.
    llm.answer({"Apples are red [S1] and sweet [S1].", "served-model", std::pair{12u, 7u}});
    ApiServer s(notes(), llm_env(llm));
    const std::string token = ready(s);

    // The session must exist before the chat call that names it, or the turn could not be stored.
    const auto session = s.post("/api/sessions", "{}", token);
    const std::string session_id = json::parse(session.body)["session_id"];
    const RunResult run = run_node_script(
        "api_openai_client.js", {std::to_string(s.port()), token, "chat", kNote, session_id});
    // ASSERT, because the lines below parse the script's output.
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    const json out = json::parse(run.out);
    const json& answer = out["answer"];
    // The reply's model is neither the configured "stub-model" nor the "served-model" that the
    // stub reports.
    EXPECT_EQ(answer["model"], "any-model");
    EXPECT_EQ(answer["retrieval"]["answer_kind"], "answered");
    // The marker [S1] of the LLM's text has become [1], matching the citation_number of the
    // source.
    EXPECT_THAT(answer["choices"][0]["message"]["content"].get<std::string>(), HasSubstr("[1]"));
    EXPECT_EQ(answer["sources"][0]["citation_number"], 1);
    EXPECT_EQ(answer["usage"],
              json({{"prompt_tokens", 12}, {"completion_tokens", 7}, {"total_tokens", 19}}));
    // The client library turns the 400 reply into its own exception class, so this also shows that
    // the error body has a form it understands.
    EXPECT_EQ(out["streamed"]["name"], "BadRequestError");
    EXPECT_EQ(out["streamed"]["status"], 400);
    EXPECT_EQ(out["streamed"]["message"],
              "400 stream=true is not supported in this version; set stream=false");

    // The turn is stored: user then assistant, the stored sources without numbers.
    const json detail = json::parse(s.get("/api/sessions/" + session_id, token).body);
    ASSERT_EQ(detail["messages"].size(), 2u);
    EXPECT_EQ(detail["messages"][0]["role"], "user");
    EXPECT_EQ(detail["messages"][0]["content"], kNote);
    // The retrieval status belongs to the answer, so the user's message has null.
    EXPECT_TRUE(detail["messages"][0]["retrieval_status"].is_null());
    EXPECT_EQ(detail["messages"][1]["role"], "assistant");
    EXPECT_EQ(detail["messages"][1]["retrieval_status"], "found");
    {
        // Reads the database file directly, because this checks the stored column rather than an
        // API reply. Read-only access keeps the test from changing data under the running server,
        // and the block closes the store before the next request.
        storage::SqliteStore store =
            storage::open_database_read_only(s.root() / "data" / "rag.sqlite");
        auto connection = store.acquire();
        auto statement =
            connection->prepare("SELECT sources_json FROM messages WHERE role = 'assistant'");
        ASSERT_TRUE(statement.step());
        const json stored = json::parse(statement.row().text("sources_json"));
        // Without this check the loop would pass on an empty list.
        ASSERT_FALSE(stored.empty());
        for (const json& source : stored) {
            EXPECT_TRUE(source["citation_number"].is_null());
        }
    }

    // An unknown session: the answer is dropped and nothing is stored.
    const auto missing = s.post("/v1/chat/completions",
                                chat_body(kNote, R"(,"rag_options":{"session_id":"nope"})"), token);
    EXPECT_EQ(
        missing.body,
        R"({"error":{"code":404,"message":"session not found: nope","type":"invalid_request_error"}})");

    // A failing LLM call degrades the answer, it does not fail the request.
    llm.reply(500, R"({"error":{"message":"down"}})");
    // No session is named here, so the request stands apart from the turn stored above.
    const auto degraded = s.post("/v1/chat/completions", chat_body(kNote), token);
    ASSERT_EQ(degraded.status, 200) << degraded.body;
    const json body = json::parse(degraded.body);
    EXPECT_EQ(body["retrieval"]["answer_kind"], "llm_error");
    // The status stays 200, so answer_kind and this key are what tell a client that the LLM
    // failed.
    EXPECT_TRUE(body["retrieval"].contains("error"));
    EXPECT_FALSE(body.contains("usage"));
}

}  // namespace
}  // namespace lorvane::test
