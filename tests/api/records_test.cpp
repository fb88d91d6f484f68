/*
 * Pins both directions of the API's JSON layer by calling it directly, without a server. Request
 * bodies go through the read functions, which return either the record or a BodyRejection: 415 for
 * the content type, 400 for text that is not acceptable JSON, 422 for JSON of the wrong shape.
 * Replies go through JsonWriter and to_json and are compared as exact text, so key order, left-out
 * keys and number formats are part of what is checked.
 */
#include "api/records.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "api/json_writer.hpp"

namespace lorvane::api {
namespace {

constexpr std::string_view kJson = "application/json";

// BodyResult holds either the record or a rejection. An accepted body has no status of its own, so
// 200 stands for it here.
template <class R>
int status_of(const BodyResult<R>& result) {
    if (const auto* rejection = std::get_if<BodyRejection>(&result)) {
        return rejection->status;
    }
    return 200;
}

// Empty for an accepted body, so a comparison with an expected message fails if the body was let
// through.
template <class R>
std::string text_of(const BodyResult<R>& result) {
    const auto* rejection = std::get_if<BodyRejection>(&result);
    return rejection ? rejection->text : std::string();
}

TEST(ReadRequest, StatusByFailure) {
    struct Case {
        const char* content_type;
        const char* body;
        int status;
    };
    // The media type is matched without regard to case, parameters are ignored and a "+json"
    // suffix counts, but "application/jsonx" does not. Field names are case-sensitive, a repeated
    // known field is refused even with the same value, and unknown fields are skipped whatever
    // they hold. A record may also come as an array of its fields in order: ["x"] is a login with
    // password "x".
    const Case login[] = {
        {"", R"({"password":"x"})", 415},
        {"text/plain", R"({"password":"x"})", 415},
        {"application/jsonx", R"({"password":"x"})", 415},
        {"application/json; charset=utf-8", R"({"password":"x"})", 200},
        {"Application/JSON", R"({"password":"x"})", 200},
        {"application/vnd.example+json", R"({"password":"x"})", 200},
        {"application/json", "", 400},
        {"application/json", R"({"password":"x"} {})", 400},
        {"application/json", R"({"password":"x"} x)", 400},
        {"application/json", " \t\r\n{\"password\":\"x\"}\n ", 200},
        {"application/json", "{\"password\":\"\xff\"}", 400},
        {"application/json", R"({"password":"x",})", 400},
        {"application/json", R"({})", 422},
        {"application/json", R"({"password":5})", 422},
        {"application/json", R"({"password":null})", 422},
        {"application/json", R"({"Password":"x"})", 422},
        {"application/json", R"({"password":"x","password":"x"})", 422},
        {"application/json", R"(["x"])", 200},
        {"application/json", R"(["x","y"])", 400},
        // Elements are read in order before the length counts: the first failure decides.
        {"application/json", R"([5,"y"])", 422},
        {"application/json", R"([])", 422},
        {"application/json", R"("x")", 422},
        {"application/json", R"(null)", 422},
        {"application/json", R"({"password":"x","extra":{"deep":[1,{"a":null}]}})", 200},
    };
    for (const Case& c : login) {
        EXPECT_EQ(status_of(read_login_request(c.content_type, c.body)), c.status)
            << c.content_type << " " << c.body;
    }
    // A final_k must be written as an integer that fits 64 unsigned bits: 18446744073709551615 is
    // 2^64 - 1 and passes, while one more, -1, 5.0, 1e2 and "5" do not. The reader leaves the 1 to
    // 40 range to a later check. The field stream may be absent but not null, whereas rag_options
    // and its members accept null. A null still counts as a first occurrence, so a second "model"
    // is a duplicate.
    const Case chat[] = {
        {"application/json", R"({"messages":[]})", 200},
        {"application/json", R"({})", 422},
        {"application/json", R"({"messages":null})", 422},
        {"application/json", R"({"messages":[{"role":"user","content":[{"type":"text"}]}]})", 422},
        {"application/json", R"({"messages":[["user","hi"]]})", 200},
        {"application/json", R"({"messages":[],"stream":null})", 422},
        {"application/json", R"({"messages":[],"stream":"true"})", 422},
        {"application/json", R"({"model":null,"model":"m","messages":[]})", 422},
        {"application/json", R"({"messages":[],"rag_options":null})", 200},
        {"application/json",
         R"({"messages":[],"rag_options":{"collection":null,"final_k":null,"prefer_opinion":null,"time_decay":null,"session_id":null}})",
         200},
        {"application/json", R"({"messages":[],"rag_options":{"final_k":"5"}})", 422},
        {"application/json", R"({"messages":[],"rag_options":{"final_k":5.0}})", 422},
        {"application/json", R"({"messages":[],"rag_options":{"final_k":1e2}})", 422},
        {"application/json", R"({"messages":[],"rag_options":{"final_k":-1}})", 422},
        {"application/json", R"({"messages":[],"rag_options":{"final_k":18446744073709551616}})",
         422},
        {"application/json", R"({"messages":[],"rag_options":{"final_k":18446744073709551615}})",
         200},
        {"application/json", R"({"messages":[],"temperature":0.2,"max_tokens":5,"n":[1]})", 200},
        {"application/json", R"([null,[]])", 200},
        {"application/json", R"([null,[],true])", 200},
        {"application/json", R"([null])", 422},
        {"application/json", R"([null,[],false,null,1])", 400},
        {"application/json", R"([null,[],null,null,1])", 422},
        {"application/json", R"([null,[["user"]],false,null,1])", 422},
        {"application/json", R"({"messages":[],"rag_options":[null,null,null,null]})", 422},
    };
    // The array rows above follow the order model, messages, stream, rag_options, and the last two
    // may be left off. A fifth element gives 400, but only if the first four were readable: a null
    // stream or a message of one element fails first, with 422. The rag_options record has five
    // members, so an array of four is too short.
    for (const Case& c : chat) {
        EXPECT_EQ(status_of(read_chat_completions_request(c.content_type, c.body)), c.status)
            << c.body;
    }
    // Both fields are optional in an object, but the array form needs both places filled, so
    // [null] is too short.
    EXPECT_EQ(status_of(read_create_session_request(kJson, "{}")), 200);
    EXPECT_EQ(status_of(read_create_session_request(kJson, R"({"title":1})")), 422);
    EXPECT_EQ(status_of(read_create_session_request(kJson, "[null]")), 422);

    // Bytes the parser would stop at or skip are not JSON whitespace either.
    using namespace std::string_view_literals;
    // The sv suffix keeps the embedded NUL in the view; as a plain C string the first body would
    // end before it and be valid. The bytes EF BB BF are the UTF-8 byte order mark, refused at
    // either end.
    for (const std::string_view body :
         {"{\"password\":\"x\"}\0"sv, "{\"password\":\"x\"}\0 {"sv,
          "\xef\xbb\xbf{\"password\":\"x\"}"sv, "{\"password\":\"x\"}\xef\xbb\xbf"sv}) {
        EXPECT_EQ(status_of(read_login_request(kJson, body)), 400)
            << text_of(read_login_request(kJson, body));
    }
}

TEST(ReadRequest, RejectionTextsNameThePathAndTheRecord) {
    // The path leads from the root to the value at fault, with array positions counted from 0.
    EXPECT_EQ(text_of(read_chat_completions_request(
                  kJson, R"({"messages":[{"role":"user","content":[1]}]})")),
              "Failed to deserialize the JSON body into the target type: messages[0].content: "
              "invalid type: sequence, expected a string");
    // A missing field has no value to point at, so the path ends at the record that lacks it.
    EXPECT_EQ(text_of(read_chat_completions_request(kJson, R"({"messages":[{}]})")),
              "Failed to deserialize the JSON body into the target type: messages[0]: missing "
              "field `role`");
    // A fault in the root value has no path, and the reason follows the prefix directly.
    EXPECT_EQ(text_of(read_login_request(kJson, "[]")),
              "Failed to deserialize the JSON body into the target type: invalid length 0, "
              "expected struct LoginRequest with 1 element");
    EXPECT_EQ(text_of(read_login_request(kJson, "5")),
              "Failed to deserialize the JSON body into the target type: invalid type: integer "
              "`5`, expected struct LoginRequest");
    // The body also lacks messages, but the duplicate is met while reading, before absent fields
    // are looked for.
    EXPECT_EQ(text_of(read_chat_completions_request(kJson, R"({"model":"a","model":"a"})")),
              "Failed to deserialize the JSON body into the target type: duplicate field `model`");
    EXPECT_EQ(text_of(read_chat_completions_request(
                  kJson, R"({"messages":[],"rag_options":{"final_k":-1}})")),
              "Failed to deserialize the JSON body into the target type: rag_options.final_k: "
              "invalid value: integer `-1`, expected u64");
    // An array that is too long uses the parse wording, in line with its status 400, while one
    // that is too short uses the deserialize wording and 422.
    EXPECT_EQ(text_of(read_create_session_request(kJson, R"(["t",null,3])")),
              "Failed to parse the request body as JSON: invalid length 3, expected fewer "
              "elements in array");
    // The body would fail as well, for want of a password, so this shows that the content type is
    // checked first.
    EXPECT_EQ(text_of(read_login_request("text/plain", "{}")),
              "Expected request with `Content-Type: application/json`");
    // Just the prefix is compared, which leaves the parser's own wording free to change.
    EXPECT_TRUE(text_of(read_login_request(kJson, "{"))
                    .starts_with("Failed to parse the request body as JSON: "));
}

// The reader keeps blanks and letter case as sent; trimming and matching names is left to the code
// that uses the record. The body mixes the object and array forms at different depths, since each
// record may take either.
TEST(ReadRequest, FieldsAsSent) {
    auto result = read_chat_completions_request(
        kJson, R"({"model":" m ","messages":[{"role":"system","content":"s"},["user"," q "]],)"
               R"("rag_options":[" Material_LIB ",40,false,null,""]})");
    ASSERT_EQ(status_of(result), 200) << text_of(result);
    const auto& request = std::get<ChatCompletionsRequest>(result);
    EXPECT_EQ(request.model, " m ");
    ASSERT_EQ(request.messages.size(), 2u);
    EXPECT_EQ(request.messages[1].role, "user");
    EXPECT_EQ(request.messages[1].content, " q ");
    // The body has no stream field, and its default is false.
    EXPECT_FALSE(request.stream);
    ASSERT_TRUE(request.rag_options);
    EXPECT_EQ(request.rag_options->collection, " Material_LIB ");
    EXPECT_EQ(request.rag_options->final_k, 40u);
    EXPECT_EQ(request.rag_options->prefer_opinion, false);
    EXPECT_FALSE(request.rag_options->time_decay);
    EXPECT_EQ(request.rag_options->session_id, "");

    auto session = read_create_session_request(kJson, R"({"title":"","collection":null})");
    ASSERT_EQ(status_of(session), 200);
    // An empty string is a value that was sent, while null reads as no value, and the two must
    // stay distinguishable.
    EXPECT_EQ(std::get<CreateSessionRequest>(session).title, "");
    EXPECT_FALSE(std::get<CreateSessionRequest>(session).collection);
}

// The brackets are balanced and sit under an unknown field, so the depth of 100000 is the sole
// reason to refuse. Skipping them with one call per level could exhaust the stack and end the
// process.
TEST(ReadRequest, DeepNestingIsRefusedNotRecursedInto) {
    const std::string deep =
        R"({"password":"x","skip":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    EXPECT_EQ(status_of(read_login_request(kJson, deep)), 400);
}

// The calls add values without any separators; the writer puts in the commas itself.
TEST(JsonWriter, StringsNumbersAndNulls) {
    JsonWriter w;
    w.begin_array();
    w.string("a\"b\\c/d\b\f\n\r\t\x01\x1f 中文");
    // FF is never valid in UTF-8, and C3 needs a continuation byte but meets a space. Each becomes
    // one U+FFFD, and the space survives.
    w.string("bad \xff\xc3 end");
    // A float is written with the fewest digits that restore it as a float: 0.1f gives 0.1, where
    // widening it to double first would give 0.10000000149011612. Whole values keep ".0", and NaN
    // becomes null because JSON has no such number.
    w.float32(0.1f).float32(1.0f).float32(std::numeric_limits<float>::quiet_NaN());
    w.float64(0.1).float64(-2.0).float64(1e20).float64(1.5e-7);
    w.float64(std::numeric_limits<double>::infinity());
    // This value is 2^64 - 1, beyond the signed 64-bit range, hence the separate call for unsigned
    // numbers.
    w.integer(-3).unsigned_integer(18446744073709551615ull).boolean(false).null();
    w.end_array();
    EXPECT_EQ(w.text(),
              "[\"a\\\"b\\\\c/d\\b\\f\\n\\r\\t\\u0001\\u001f 中文\",\"bad \xef\xbf\xbd\xef\xbf\xbd "
              "end\",0.1,1.0,null,0.1,-2.0,1e20,1.5e-7,null,-3,18446744073709551615,false,null]");
}

// Leaves the scores, the citation number, the URI and the heading path unset, so each test record
// adds just the ones it is about.
CitedSource sample_source() {
    CitedSource s;
    s.source_id = "S1";
    s.chunk_id = "c";
    s.doc_id = "d";
    s.source_title = "T";
    s.source_path = "a.md";
    s.source_type = "note";
    s.knowledge_stage = "raw";
    s.importance = 3;
    s.source_time = "2025-01-01T00:00:00Z";
    s.create_time = "2025-01-01";
    s.final_score = 0.5;
    s.chunk_text = "x";
    return s;
}

// Unset fields come in two kinds: citation_number is written as null, while the URI, the heading
// path and the scores of searches that did not find the chunk lose their key. An empty tags list
// is still written, as [].
TEST(WriteRecord, LeftOutKeysAndNulls) {
    CitedSource bm25_only = sample_source();
    bm25_only.bm25_score = 12.5f;
    CitedSource full = sample_source();
    full.citation_number = 2;
    full.source_uri = "https://e";
    full.heading_path = "H";
    full.similarity = 0.9f;
    full.vector_distance = 0.1f;
    // A score that is not a number keeps its key and is written as null, unlike an unset optional
    // score.
    full.final_score = std::nan("");
    EXPECT_EQ(to_json(std::vector<CitedSource>{bm25_only, full}),
              R"([{"source_id":"S1","citation_number":null,"chunk_id":"c","doc_id":"d",)"
              R"("source_title":"T","source_path":"a.md","source_type":"note",)"
              R"("knowledge_stage":"raw","importance":3,"tags":[],)"
              R"("source_time":"2025-01-01T00:00:00Z","create_time":"2025-01-01",)"
              R"("bm25_score":12.5,"final_score":0.5,"chunk_text":"x"},)"
              R"({"source_id":"S1","citation_number":2,"chunk_id":"c","doc_id":"d",)"
              R"("source_title":"T","source_path":"a.md","source_uri":"https://e",)"
              R"("source_type":"note","knowledge_stage":"raw","importance":3,"tags":[],)"
              R"("heading_path":"H","source_time":"2025-01-01T00:00:00Z",)"
              R"("create_time":"2025-01-01","similarity":0.9,"vector_distance":0.1,)"
              R"("final_score":null,"chunk_text":"x"}])");

    // With no degrade reason and no usage set, both keys are absent from the first text, while
    // zero counts and empty lists are written out.
    ChatCompletionResponse response;
    response.id = "chatcmpl-x";
    response.created = 7;
    response.model = "lorvane";
    response.choices.push_back({0, {"assistant", "答"}, "stop"});
    response.retrieval.status = "found";
    response.retrieval.answer_kind = "retrieval_only";
    EXPECT_EQ(to_json(response),
              R"({"id":"chatcmpl-x","object":"chat.completion","created":7,"model":"lorvane",)"
              R"("choices":[{"index":0,"message":{"role":"assistant","content":"答"},)"
              R"("finish_reason":"stop"}],"retrieval":{"status":"found",)"
              R"("answer_kind":"retrieval_only","vector_count":0,"bm25_count":0,)"
              R"("fused_count":0,"dropped_by_filter":0,"dropped_by_relevance":0,)"
              R"("dropped_by_diversity":0,"final_count":0},"sources":[],)"
              R"("invalid_citations":[],"uncited_sources":[]})");
    // Setting both fields on the same response shows where their keys appear: the reason closes
    // the retrieval object, and usage closes the whole reply.
    response.retrieval.degrade_reason = "no LLM";
    response.usage = TokenUsage{1, 2, 3};
    const std::string with_usage = to_json(response);
    // The closing brace in the searched text proves that nothing follows the reason inside
    // retrieval.
    EXPECT_NE(with_usage.find(R"("final_count":0,"degrade_reason":"no LLM"})"), std::string::npos);
    EXPECT_TRUE(with_usage.ends_with(
        R"("usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})"));

    // In session records an unset title or retrieval status is written as null and its key is
    // kept, so clients find the same keys in every session and message.
    SessionDetail detail{{"s", std::nullopt, "all", "t0", "t1", 1},
                         {{"m", "user", "q", std::nullopt, "t1"}}};
    EXPECT_EQ(to_json(detail), R"({"session":{"session_id":"s","title":null,"collection_id":"all",)"
                               R"("created_at":"t0","updated_at":"t1","message_count":1},)"
                               R"("messages":[{"message_id":"m","role":"user","content":"q",)"
                               R"("retrieval_status":null,"created_at":"t1"}]})");
}

}  // namespace
}  // namespace lorvane::api
