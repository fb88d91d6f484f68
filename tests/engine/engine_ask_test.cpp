/*
 * Runs questions through a real engine over three small notes, with a local test server in place
 * of the language model. An ask retrieves sources, may call the model, and then stores a user row
 * and an assistant row if a session was named. Asks hold a reader on the engine throughout, so the
 * tests also check how a stalled or abandoned one interacts with closing. The last test pins the
 * exact JSON in which sources are stored.
 */
#include "engine/engine_ask.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "domain/error.hpp"
#include "engine/engine_ingest.hpp"
#include "engine/engine_status.hpp"
#include "engine/sources_json.hpp"
#include "engine/stores_fixture.hpp"
#include "prompt/prompt.hpp"
#include "storage/sqlite/query.hpp"
#include "storage/sqlite/sessions.hpp"
#include "support/capture_error.hpp"
#include "support/llm_server.hpp"

namespace lorvane::engine::test {
namespace {

using namespace std::chrono_literals;
using lorvane::test::capture_error;

// The error that asks and status calls get once close_engine has taken the stores away.
constexpr const char* kRebuilding =
    "Invalid data: the engine is rebuilding its index; please try again in a moment";

// Three indexed notes; every hit counts as found evidence unless `nothing` is set.
class EngineAsk : public ::testing::Test {
  protected:
    EngineAsk() : folder_(3) {
        folder_.config.evidence_vector_strong_max = 4.0f;
        folder_.config.evidence_vector_weak_max = 4.0f;
        folder_.config.name_match_enabled = false;
    }

    // Settings go into folder_.config before the engine is opened from it, and they stay there, so
    // a test that reopens the folder inherits them unless it sets them back. The ingest makes the
    // notes searchable before the first question.
    std::shared_ptr<Engine> open(bool with_llm = false, bool nothing = false) {
        if (with_llm) {
            folder_.config.llm_base_url = server_.url("/v1");
            folder_.config.llm_model = "main-model";
            folder_.config.llm_timeout_secs = 60;
        }
        if (nothing) {
            // Vector distance is held to a maximum and BM25 score to a minimum, so "nothing" means
            // pushing one limit down to 0 and the other up out of reach.
            folder_.config.evidence_vector_strong_max = 0.0f;
            folder_.config.evidence_vector_weak_max = 0.0f;
            folder_.config.evidence_bm25_strong_min = 1e9f;
            folder_.config.evidence_bm25_weak_min = 1e9f;
        }
        std::shared_ptr<Engine> engine = open_engine_writable(folder_.config);
        engine_ingest(*engine);
        return engine;
    }

    static std::vector<storage::MessageRow> messages(const Engine& engine, const char* session) {
        // The reader lasts only until the return. One kept open in a test would make a later
        // close_engine wait for it.
        const EngineReader reader(engine);
        return storage::list_messages(reader->stores.store, session, 100);
    }
    static std::int64_t all_messages(const Engine& engine) {
        const EngineReader reader(engine);
        // The connection from acquire() is a temporary that lives to the end of this statement,
        // long enough for the count.
        return storage::sqlite::query_count(*reader->stores.store.acquire(),
                                            "SELECT COUNT(*) FROM messages");
    }
    static void new_session(const Engine& engine, const char* id) {
        const EngineReader reader(engine);
        storage::create_session(reader->stores.store, id, std::nullopt, "all");
    }

    EngineAskRequest request(const char* session = nullptr) {
        EngineAskRequest r;
        r.question = "apple banana";
        if (session)
            r.session_id = session;
        return r;
    }

    StoresFolder folder_;
    lorvane::test::LlmServer server_;
};

TEST_F(EngineAsk, WithoutASessionNothingIsStored) {
    std::shared_ptr<Engine> engine = open();
    // No model is configured, so the ask ends after retrieval and hands back its sources without a
    // generated answer.
    const services::AnswerResult result = engine_ask(*engine, request());
    EXPECT_EQ(result.answer_kind, services::AnswerKind::RetrievalOnly);
    EXPECT_FALSE(result.sources.empty());
    EXPECT_EQ(all_messages(*engine), 0);
}

TEST_F(EngineAsk, ASessionGetsTheUserRowThenTheAssistantRow) {
    // The reply is queued before the ask, which blocks until the model has responded.
    server_.answer({"Apples and bananas [S1]."});
    std::shared_ptr<Engine> engine = open(true);
    new_session(*engine, "s1");

    const services::AnswerResult result = engine_ask(*engine, request("s1"));
    ASSERT_EQ(result.answer_kind, services::AnswerKind::Answered);
    EXPECT_EQ(server_.last().json()["model"], "main-model");

    const std::vector<storage::MessageRow> rows = messages(*engine, "s1");
    ASSERT_EQ(rows.size(), 2u);
    const storage::MessageRow& user = rows[0];
    const storage::MessageRow& assistant = rows[1];
    EXPECT_EQ(user.role, "user");
    EXPECT_EQ(user.content, "apple banana");
    // Retrieval status and sources describe an answer, so the question's row leaves both unset.
    EXPECT_FALSE(user.retrieval_status);
    EXPECT_FALSE(user.sources_json);
    EXPECT_EQ(assistant.role, "assistant");
    EXPECT_EQ(assistant.content, result.answer);
    EXPECT_EQ(assistant.retrieval_status, "found");
    // The stored text must equal the serialised form of the very sources the caller received.
    EXPECT_EQ(assistant.sources_json, write_sources_json(result.sources));

    EXPECT_NE(user.message_id, assistant.message_id);
    EXPECT_EQ(user.message_id.size(), 36u);
    EXPECT_EQ(assistant.message_id.size(), 36u);
    // Equality is allowed because both rows may fall on the same clock reading.
    EXPECT_LE(user.created_at, assistant.created_at);
    const EngineReader reader(*engine);
    // The session's time follows the later of the two rows.
    EXPECT_EQ(storage::get_session(reader->stores.store, "s1")->updated_at, assistant.created_at);
}

TEST_F(EngineAsk, DegradedAnswersAreStoredLikeAnyOther) {
    std::shared_ptr<Engine> engine = open(false, true);
    new_session(*engine, "s1");
    // No hit meets the limits, so the ask is refused, but the fixed reply is still stored as a
    // normal pair of rows.
    const services::AnswerResult refused = engine_ask(*engine, request("s1"));
    ASSERT_EQ(refused.answer_kind, services::AnswerKind::Refused);
    std::vector<storage::MessageRow> rows = messages(*engine, "s1");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].content, prompt::no_evidence_reply("en"));
    EXPECT_EQ(rows[1].retrieval_status, "no_evidence");
    EXPECT_EQ(rows[1].sources_json, write_sources_json(refused.sources));
    // Closed by hand because the assignment below would let go of the old engine only after the
    // new one had opened on the same folder.
    close_engine(*engine);

    // Retrieval only: an empty content with the sources.
    folder_.config.evidence_vector_strong_max = 4.0f;
    folder_.config.evidence_vector_weak_max = 4.0f;
    folder_.config.evidence_bm25_strong_min = 50.0f;
    folder_.config.evidence_bm25_weak_min = 25.5f;
    // The new limits take effect through this open. No second ingest is needed, since the index
    // and session "s1" remain in the folder.
    engine = open_engine_writable(folder_.config);
    const services::AnswerResult only = engine_ask(*engine, request("s1"));
    ASSERT_EQ(only.answer_kind, services::AnswerKind::RetrievalOnly);
    rows = messages(*engine, "s1");
    // Two rows from the refused ask plus two from this one; the new assistant row is therefore at
    // index 3.
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[3].content, "");
    EXPECT_EQ(rows[3].retrieval_status, "found");
    EXPECT_NE(rows[3].sources_json, "[]");
}

TEST_F(EngineAsk, AnUnknownSessionStoresNothing) {
    server_.answer({"Apples [S1]."});
    std::shared_ptr<Engine> engine = open(true);
    // The failed session lookup comes after the model call, so the answer is lost to the caller
    // and neither row is written.
    const domain::AppError e = capture_error([&] { engine_ask(*engine, request("nope")); });
    EXPECT_EQ(e.kind(), domain::ErrorKind::Invalid);
    EXPECT_STREQ(e.what(), "Invalid data: session not found: nope");
    EXPECT_EQ(server_.count(), 1u) << "the session is looked up after the answer";
    EXPECT_EQ(all_messages(*engine), 0);
}

TEST_F(EngineAsk, CloseWaitsForAStalledAskThenEveryReaderFindsItRebuilding) {
    // Held by pointer so that the test can destroy the server midway, which is what ends the
    // stalled request.
    auto stalled = std::make_unique<lorvane::test::LlmServer>();
    stalled->no_answer();
    folder_.config.llm_base_url = stalled->url("/v1");
    folder_.config.llm_model = "main-model";
    // Far longer than the waits below, so a timeout does not release the ask early.
    folder_.config.llm_timeout_secs = 120;
    std::shared_ptr<Engine> engine = open_engine_writable(folder_.config);
    engine_ingest(*engine);

    std::future<services::AnswerResult> ask =
        std::async(std::launch::async, [&] { return engine_ask(*engine, request()); });
    // Once the request has arrived, the ask is certain to be holding its reader; starting the
    // close earlier could let it get in first.
    while (stalled->count() == 0)
        std::this_thread::sleep_for(10ms);

    std::future<void> close = std::async(std::launch::async, [&] { close_engine(*engine); });
    EXPECT_EQ(close.wait_for(300ms), std::future_status::timeout) << "close passed a reader";
    // A status asked now queues behind the close, then finds the stores gone.
    std::future<void> status =
        std::async(std::launch::async, [&] { engine_index_status(*engine); });
    // The waiting close holds back new readers, even though the ask ahead of it is a reader too.
    EXPECT_EQ(status.wait_for(200ms), std::future_status::timeout);

    stalled.reset();  // the endpoint goes away; the ask degrades and ends
    // The results are collected in the order the lock is passed on: the ask ends, the close goes
    // through, then the status call fails.
    EXPECT_EQ(ask.get().answer_kind, services::AnswerKind::LlmError);
    close.get();
    domain::AppError e = capture_error([&] { status.get(); });
    EXPECT_STREQ(e.what(), kRebuilding);
    e = capture_error([&] { engine_ask(*engine, request()); });
    EXPECT_STREQ(e.what(), kRebuilding);
}

TEST_F(EngineAsk, AnAbandonedAskEndsAndGivesTheLockBack) {
    server_.no_answer();
    std::shared_ptr<Engine> engine = open(true);
    // The request carries this source's token, so request_stop() reaches the ask on its other
    // thread.
    std::stop_source stop;
    EngineAskRequest r = request();
    r.stop = stop.get_token();
    std::future<services::AnswerResult> ask =
        std::async(std::launch::async, [&] { return engine_ask(*engine, r); });
    // Waiting for the request to arrive makes the stop interrupt a model call in progress, not an
    // ask that has yet to begin.
    while (server_.count() == 0)
        std::this_thread::sleep_for(10ms);
    stop.request_stop();
    // Five seconds is well under the 60-second model timeout set by open(), so finishing in time
    // shows that the stop ended the ask.
    ASSERT_EQ(ask.wait_for(5s), std::future_status::ready) << "the ask kept the lock";
    const domain::AppError e = capture_error([&] { ask.get(); });
    EXPECT_EQ(e.detail(), services::kAskAbandoned);
    // A writer gets in at once now.
    std::future<void> close = std::async(std::launch::async, [&] { close_engine(*engine); });
    EXPECT_EQ(close.wait_for(5s), std::future_status::ready);
}

TEST(SourcesJson, WritesEveryKeyInItsOrderCompactly) {
    EXPECT_EQ(write_sources_json({}), "[]");

    // The strings hold quotes, a newline, a tab and non-ASCII text, to show which characters are
    // escaped and which are written as they are.
    retrieval::ContextSource full;
    full.source_id = "S1";
    full.chunk_id = "c1";
    full.doc_id = "d1";
    full.source_title = "番茄 \"quoted\"\n";
    full.source_path = "recipes/番茄.md";
    full.source_uri = "obsidian://open?file=a";
    full.source_type = "note";
    full.knowledge_stage = "raw";
    full.importance = -2;
    full.tags = {"食谱", "a/b"};
    full.heading_path = "H1 > H2";
    full.date = "2025-06-18";
    full.modified_at = "2025-06-18T08:30:05Z";
    full.chunk_text = "tab\there";
    // Must print as 0.1; widening the float to double first would give digits such as
    // 0.10000000149.
    full.vector_distance = 0.1f;
    full.bm25_score = 2.0f;
    full.score = 0.1;

    retrieval::ContextSource bare;
    bare.source_id = "S2";
    // JSON has no NaN or infinity, so this distance and the infinite score below come out as null.
    bare.vector_distance = std::numeric_limits<float>::quiet_NaN();
    bare.bm25_score = 1e20f;
    bare.score = std::numeric_limits<double>::infinity();

    // Some keys differ from the field names: date becomes doc_time, modified_at becomes
    // source_time and score becomes final_score. In the bare source, unset optionals are written
    // as null but empty strings as "", so every key is present in both objects.
    EXPECT_EQ(
        write_sources_json(std::vector{full, bare}),
        "[{\"source_id\":\"S1\",\"chunk_id\":\"c1\",\"doc_id\":\"d1\","
        "\"source_title\":\"番茄 \\\"quoted\\\"\\n\",\"source_path\":\"recipes/番茄.md\","
        "\"source_uri\":\"obsidian://open?file=a\",\"source_type\":\"note\","
        "\"knowledge_stage\":\"raw\",\"importance\":-2,\"tags\":[\"食谱\",\"a/b\"],"
        "\"heading_path\":\"H1 > H2\",\"doc_time\":\"2025-06-18\","
        "\"source_time\":\"2025-06-18T08:30:05Z\",\"chunk_text\":\"tab\\there\","
        "\"vector_distance\":0.1,\"bm25_score\":2.0,\"final_score\":0.1},"
        "{\"source_id\":\"S2\",\"chunk_id\":\"\",\"doc_id\":\"\",\"source_title\":\"\","
        "\"source_path\":\"\",\"source_uri\":null,\"source_type\":\"\",\"knowledge_stage\":\"\","
        "\"importance\":0,\"tags\":[],\"heading_path\":null,\"doc_time\":\"\","
        "\"source_time\":\"\",\"chunk_text\":\"\",\"vector_distance\":null,"
        "\"bm25_score\":1e+20,\"final_score\":null}]");

    retrieval::ContextSource broken;
    // The literal is split so that "b" is not read as part of the hex escape. The byte FF is not
    // valid UTF-8 and must be stored as U+FFFD.
    broken.chunk_text = std::string("a\xff") + "b";
    // A whole number of this size keeps plain digits and ".0", where 1e20 above switches to an
    // exponent.
    broken.vector_distance = 16777216.0f;
    const std::string text = write_sources_json(std::vector{broken});
    EXPECT_NE(text.find("\"chunk_text\":\"a\xEF\xBF\xBD"
                        "b\""),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\"vector_distance\":16777216.0,\"bm25_score\":null"), std::string::npos)
        << text;
}

}  // namespace
}  // namespace lorvane::engine::test
