/*
 * Exercises chat sessions, their messages and ingest runs through the store functions, with raw
 * SQL for columns and totals that the readers don't show. Sessions must exist before messages are
 * inserted, and each successful insert moves the session's updated_at, which decides the list
 * order. Ingest runs follow a start, finish, read-latest cycle keyed by run id. Order depends on
 * millisecond timestamps, so the tests sleep briefly between writes whose order they check.
 */
#include "storage/sqlite/sessions.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "storage/sqlite/ingest_runs.hpp"
#include "store_fixture.hpp"

namespace lorvane::storage {
namespace {

using namespace std::chrono_literals;
using test::capture_error;

class Sessions : public test::StoreTest {
  protected:
    // Builds a message with retrieval_status and sources_json absent; a test that needs them sets
    // them afterwards. No creation time is given here.
    static ChatMessage message(std::string id, std::string session, std::string role) {
        return ChatMessage{std::move(id), std::move(session), std::move(role), "content", {}, {}};
    }
};

TEST_F(Sessions, CreateGetAndList) {
    create_session(store_, "s1", std::nullopt, "all");
    // Without the pause both sessions could get the same millisecond, and the order checked below
    // would not be determined.
    std::this_thread::sleep_for(2ms);
    create_session(store_, "s2", "", "material_lib");

    auto s1 = *get_session(store_, "s1");
    EXPECT_FALSE(s1.title);
    EXPECT_EQ(s1.collection_id, "all");
    EXPECT_EQ(s1.message_count, 0);
    EXPECT_EQ(s1.created_at, s1.updated_at);
    // An empty title comes back as an empty string, unlike the nullopt title of s1.
    EXPECT_EQ(get_session(store_, "s2")->title, "");
    EXPECT_FALSE(get_session(store_, "nope"));

    // A second create with the same id is an error, not an update of the title.
    domain::AppError duplicate =
        capture_error([&] { create_session(store_, "s1", "again", "all"); });
    EXPECT_EQ(duplicate.kind(), domain::ErrorKind::Storage);
    EXPECT_EQ(duplicate.detail(), "UNIQUE constraint failed: sessions.session_id");

    auto sessions = list_sessions(store_, 10);
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[0].session_id, "s2");  // most recently active first
    EXPECT_EQ(list_sessions(store_, 1).size(), 1u);
}

TEST_F(Sessions, MessagesMoveTheirSessionForwardAndListOldestFirst) {
    create_session(store_, "s1", "first", "all");
    std::this_thread::sleep_for(2ms);
    create_session(store_, "s2", "second", "all");
    std::this_thread::sleep_for(2ms);

    ChatMessage question = message("m1", "s1", "user");
    insert_message(store_, question);
    std::this_thread::sleep_for(2ms);
    ChatMessage answer = message("m2", "s1", "assistant");
    answer.retrieval_status = "found";
    answer.sources_json = R"([{"n":1}])";
    insert_message(store_, answer);

    auto sessions = list_sessions(store_, 10);
    ASSERT_EQ(sessions.size(), 2u);
    // s2 was created later, but the messages have made s1 the more recently active session.
    EXPECT_EQ(sessions[0].session_id, "s1");
    EXPECT_EQ(sessions[0].message_count, 2);
    EXPECT_EQ(sessions[1].message_count, 0);

    auto messages = list_messages(store_, "s1", 10);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].message_id, "m1");
    EXPECT_EQ(messages[0].role, "user");
    EXPECT_FALSE(messages[0].retrieval_status);
    EXPECT_FALSE(messages[0].sources_json);
    EXPECT_EQ(messages[1].retrieval_status, "found");
    EXPECT_EQ(messages[1].sources_json, R"([{"n":1}])");
    // Comparing the timestamps as text works because they have a fixed width.
    EXPECT_LT(messages[0].created_at, messages[1].created_at);
    // The session takes the very timestamp of its newest message, so the two are equal, not just
    // close.
    EXPECT_EQ(sessions[0].updated_at, messages[1].created_at);
    EXPECT_EQ(list_messages(store_, "s1", 1).size(), 1u);

    // A message for a session that does not exist fails and touches nothing.
    domain::AppError orphan =
        capture_error([&] { insert_message(store_, message("m3", "none", "user")); });
    EXPECT_EQ(orphan.kind(), domain::ErrorKind::Storage);
    EXPECT_EQ(orphan.detail(), "FOREIGN KEY constraint failed");
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 2);
    // The id m1 is already taken in s1, so message ids are unique across sessions. The next check
    // shows that the failed insert did not move s2 forward either.
    EXPECT_THROW(insert_message(store_, message("m1", "s2", "user")), domain::AppError);
    EXPECT_EQ(get_session(store_, "s2")->updated_at, sessions[1].updated_at);
}

TEST_F(Sessions, DeleteRemovesMessagesThenTheSession) {
    create_session(store_, "s1", std::nullopt, "all");
    create_session(store_, "s2", std::nullopt, "all");
    insert_message(store_, message("m1", "s1", "user"));
    insert_message(store_, message("m2", "s2", "user"));

    EXPECT_EQ(delete_session(store_, "s1"), 1u);
    EXPECT_FALSE(get_session(store_, "s1"));
    EXPECT_TRUE(list_messages(store_, "s1", 10).empty());
    // An unknown id is no error; the returned count of 0 tells the caller that nothing was
    // deleted.
    EXPECT_EQ(delete_session(store_, "unknown"), 0u);
    // The message of s2 survives, so the delete is limited to the given session.
    EXPECT_EQ(list_messages(store_, "s2", 10).size(), 1u);
}

TEST_F(Sessions, IngestRunsOpenCloseAndReportTheLatest) {
    EXPECT_FALSE(latest_ingest_run(store_));
    start_ingest_run(store_, "r1", "manual");
    // A new run starts with zeros, not NULLs: one NULL counter would make the whole sum NULL.
    EXPECT_EQ(count("SELECT files_scanned + documents_added + documents_updated + "
                    "documents_deleted + chunks_added + chunks_removed + error_count FROM "
                    "ingest_runs"),
              0);
    // The counters are given in the order of the SELECT below: 7 files scanned, documents 1 added,
    // 2 updated, 3 deleted, chunks 4 added, 5 removed, and 1 error.
    finish_ingest_run(store_, "r1", "partial", IngestRunCounters{7, 1, 2, 3, 4, 5, 1},
                      R"(["a.md: unreadable"])");
    auto finished = *latest_ingest_run(store_);
    EXPECT_EQ(finished.status, "partial");
    ASSERT_TRUE(finished.finished_at);
    // Start and finish may fall in the same millisecond, so equality is allowed.
    EXPECT_GE(*finished.finished_at, finished.started_at);
    EXPECT_EQ(text("SELECT files_scanned || ',' || documents_added || ',' || documents_updated || "
                   "',' || documents_deleted || ',' || chunks_added || ',' || chunks_removed || "
                   "',' || error_count || ' ' || error_json || ' ' || trigger_type AS v FROM "
                   "ingest_runs"),
              R"(7,1,2,3,4,5,1 ["a.md: unreadable"] manual)");

    // Gives r2 a strictly later started_at, which the check below needs and which makes it the
    // latest run.
    std::this_thread::sleep_for(2ms);
    start_ingest_run(store_, "r2", "manual");
    auto running = *latest_ingest_run(store_);
    EXPECT_EQ(running.status, "running");
    // While a run is open, finished_at is absent.
    EXPECT_FALSE(running.finished_at);
    EXPECT_GT(running.started_at, finished.started_at);

    finish_ingest_run(store_, "unknown", "success", {}, std::nullopt);  // no error, no change
    finish_ingest_run(store_, "r2", "success", {}, std::nullopt);
    // A nullopt error is stored as NULL, which the helper shows as this word.
    EXPECT_EQ(text("SELECT error_json AS v FROM ingest_runs WHERE run_id = 'r2'"), "NULL");
    // Finishing a run does not free its id for another start.
    EXPECT_THROW(start_ingest_run(store_, "r2", "manual"), domain::AppError);
}

}  // namespace
}  // namespace lorvane::storage
