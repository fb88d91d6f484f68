/*
 * Runs the question-answering service over a small real index, with a local HTTP server playing
 * the LLM, and checks both the returned result and the requests that were sent. A test first sets
 * limits in config_ that make the evidence strong, weak or absent, then builds a client, scripts
 * the server's replies and asks. Most tests hand answer_question a ready query vector; the
 * glossary test uses ask_question, which embeds the question itself. Settings that a client takes
 * from config_ have to be in place before it is built.
 */
#include "services/chat_service.hpp"

#include <thread>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "config_store/derived.hpp"
#include "domain/error.hpp"
#include "prompt/prompt.hpp"
#include "providers/llm/client.hpp"
#include "retrieval/rephrase.hpp"
#include "support/env_guard.hpp"
#include "support/fixture_models.hpp"
#include "support/indexed_library.hpp"
#include "support/llm_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace lorvane::services {
namespace {

using nlohmann::json;
using retrieval::EvidenceStrength;
using test::LlmAnswer;
using test::LlmServer;

using test::fixture_embedder;

// The fixture embedder, remembering every text it was given; or failing when told to.
class RecordingEmbedder : public providers::EmbeddingProvider {
  public:
    const std::string& model_name() const override { return fixture_embedder().model_name(); }
    std::size_t dim() const override { return fixture_embedder().dim(); }
    std::vector<providers::Embedding> embed(std::span<const std::string> texts) const override {
        std::lock_guard lock(mutex_);
        // Texts are recorded before the failure switches are looked at, so a call that throws or
        // returns nothing still shows up in seen.
        seen.insert(seen.end(), texts.begin(), texts.end());
        if (fail)
            throw domain::AppError::provider("embedder down");
        if (empty)
            return {};
        std::vector<providers::Embedding> vectors = fixture_embedder().embed(texts);
        if (short_vectors)
            for (providers::Embedding& v : vectors)
                v.resize(v.size() / 2);
        return vectors;
    }
    // embed is const in the interface, so the record and its mutex have to be mutable.
    mutable std::vector<std::string> seen;
    bool fail = false;
    bool empty = false;
    bool short_vectors = false;  // the vector table then refuses the query

  private:
    mutable std::mutex mutex_;
};

const std::vector<std::string> kTomatoChunks = {
    "番茄炒蛋的做法：先炒蛋再炒番茄", "番茄炒蛋的做法要少放糖", "番茄炒蛋的做法最后撒葱花",
    "番茄炒蛋的做法里番茄要去皮"};

// Two notes in real stores: four chunks on tomato eggs, two on a family budget. One final
// hit, so the first context holds one source and the note has more to offer.
class Answering : public ::testing::Test {
  protected:
    // The 512 is the dimension of the vector table and has to match what the fixture embedder
    // produces.
    Answering() : library_(dir_ / "data", 512) {
        library_.add_embedded_note(test::note_document("recipes/番茄炒蛋.md"), kTomatoChunks,
                                   fixture_embedder());
        library_.add_embedded_note(test::note_document("money/家庭预算.md"),
                                   {"家庭预算的记账方法：每月记账", "家庭预算的记账方法与分类"},
                                   fixture_embedder());
        library_.commit();
        config_.final_k = 1;
        config_.name_match_enabled = false;
        config_.short_doc_expand = false;
        config_.expansion_enabled = false;
        found();
        config_.llm_model = "main-model";
        config_.llm_timeout_secs = 5;
    }

    // Every hit strong; or nothing passes.
    void found() {
        // Only the vector limits are set here. After nothing() the BM25 minimums stay at 1e9, so
        // evidence then rests on the vector limits alone.
        config_.evidence_vector_strong_max = 4.0f;
        config_.evidence_vector_weak_max = 4.0f;
    }
    // The vector limits are maximums and the BM25 limits minimums, so 0 and 1e9 close both ways
    // for a hit to count as evidence.
    void nothing() {
        config_.evidence_vector_strong_max = 0.0f;
        config_.evidence_vector_weak_max = 0.0f;
        config_.evidence_bm25_strong_min = 1e9f;
        config_.evidence_bm25_weak_min = 1e9f;
    }

    // Writes the server's address and the style into config_ before building, and leaves them
    // there. Other clients built from config_ afterwards reach the same server.
    std::shared_ptr<providers::llm::LlmClient> client(const std::string& style = "openai") {
        config_.llm_base_url = server_.url("/v1");
        config_.llm_api_style = style;
        return providers::llm::build_llm_client(config_);
    }

    AskRequest request(std::string question, std::optional<std::string> lang = {}) {
        AskRequest r;
        r.question = std::move(question);
        // Embeds the question just as it was written, with no glossary terms added.
        r.query_vector = fixture_embedder().embed(std::vector<std::string>{r.question}).front();
        r.lang = std::move(lang);
        return r;
    }

    AnswerResult answer(const AskRequest& r, const providers::llm::LlmProvider* main,
                        const providers::llm::LlmProvider* fast = nullptr) {
        return answer_question(services(main, fast), r);
    }
    // Put together afresh for each ask, so a change to config_ between two asks takes effect.
    // Without an embedder of its own, a test gets the fixture one.
    AnswerServices services(const providers::llm::LlmProvider* main,
                            const providers::llm::LlmProvider* fast = nullptr,
                            const providers::EmbeddingProvider* embedder = nullptr) {
        return {{library_.store, library_.vectors, *library_.bm25, config_},
                embedder ? *embedder : fixture_embedder(),
                main,
                fast};
    }

    json user_message(const test::Received& r) {
        const json body = r.json();
        // The user's message comes last in both styles: OpenAI requests put the system prompt
        // before it in the same list, Anthropic requests carry it in a separate field.
        return body["messages"].back()["content"];
    }

    test::IsolatedEnv env_;  // no proxy settings reach libcurl
    // Members are built in this order and destroyed in reverse. The library keeps its data under
    // dir_, so dir_ must come first and outlive it.
    test::TempDir dir_;
    test::IndexedLibrary library_;
    config_store::AppConfig config_ = config_store::default_config();
    LlmServer server_;
};

TEST_F(Answering, RequestBodiesInBothStyles) {
    const struct {
        std::string style;
        std::string question;
        std::optional<std::string> lang;
        domain::Intent intent;
        bool weak;
    } cases[] = {
        {"openai", "番茄炒蛋的做法", {}, domain::Intent::Factual, false},
        {"anthropic", "番茄炒蛋的做法", "EN", domain::Intent::Factual, false},
        {"openai", "番茄炒蛋的做法怎么看", "en", domain::Intent::Opinion, true},
        {"anthropic", "番茄炒蛋的做法的变化", "zh", domain::Intent::Timeline, true},
        {"openai", "总结番茄炒蛋的做法", {}, domain::Intent::Summary, false},
        {"anthropic", "对比番茄炒蛋的做法", {}, domain::Intent::Comparison, false},
    };
    for (const auto& c : cases) {
        if (c.weak) {
            // A hit within the weak limit only; no second hop, so the context stays.
            config_.evidence_vector_strong_max = 0.0f;
            config_.evidence_vector_weak_max = 4.0f;
            // found() does not turn this back on, so the cases after the weak ones also run
            // without a second hop.
            config_.two_hop_enabled = false;
        } else {
            found();
        }
        server_.answer({"按笔记 [S1]。"});
        const auto llm = client(c.style);
        const AnswerResult r = answer(request(c.question, c.lang), llm.get());
        ASSERT_EQ(r.answer_kind, AnswerKind::Answered) << c.question;
        ASSERT_EQ(r.plan.intent, c.intent) << c.question;
        EXPECT_EQ(r.evidence, c.weak ? EvidenceStrength::WeakEvidence : EvidenceStrength::Found);

        const test::Received got = server_.last();
        const json body = got.json();
        const std::string system = prompt::build_system_prompt(c.intent, c.lang);
        // The expected message is rebuilt from the context and evidence in the result, which
        // proves that the context handed back is the one the LLM was given.
        const std::string user =
            prompt::evidence_prompt_note(c.question, r.context, r.evidence, std::nullopt);
        EXPECT_EQ(body["max_tokens"], config_store::answer_max_tokens(config_, c.intent))
            << c.question;
        EXPECT_FLOAT_EQ(body["temperature"].get<float>(), config_.llm_temperature);
        EXPECT_EQ(body["model"], "main-model");
        // A request may leave the field out altogether, which counts as not streaming.
        EXPECT_FALSE(body.value("stream", false));
        if (c.style == "openai") {
            EXPECT_EQ(got.path, "/v1/chat/completions");
            EXPECT_EQ(body["messages"], (json{{{"content", system}, {"role", "system"}},
                                              {{"content", user}, {"role", "user"}}}));
        } else {
            EXPECT_EQ(got.path, "/v1/messages");
            EXPECT_EQ(body["system"], system);
            EXPECT_EQ(body["messages"], (json{{{"content", user}, {"role", "user"}}}));
        }
        EXPECT_EQ(user.find("注意：本次检索到的证据相关性偏弱") != std::string::npos, c.weak);
        // The [S1] that the LLM writes becomes a plain [1] for the reader.
        EXPECT_EQ(r.answer, "按笔记 [1]。");
        EXPECT_EQ(r.provider, c.style == "openai" ? "openai-compatible" : "anthropic-compatible");
        EXPECT_EQ(r.model, "main-model");
        // The scripted answer names no token counts, so 12 and 7 are what the test server reports
        // by itself.
        EXPECT_EQ(r.usage, (providers::llm::LlmUsage{12, 7}));
        EXPECT_TRUE(r.llm_ms.has_value());
    }
}

TEST_F(Answering, ValidatesTheMarkersOfTheAnswer) {
    // With one source in the context, S1 is valid and S7 points at nothing. The invalid marker is
    // cut out together with the space before it, and citing S1 twice still gives a single
    // citation.
    server_.answer({"先炒蛋 [S1]，再炒 [S1]，另见 [S7]。"});
    const auto llm = client();
    const AnswerResult r = answer(request("番茄炒蛋的做法"), llm.get());
    ASSERT_EQ(r.sources.size(), 1u);
    EXPECT_EQ(r.answer, "先炒蛋 [1]，再炒 [1]，另见。");
    ASSERT_EQ(r.citations.size(), 1u);
    EXPECT_EQ(r.citations[0].source_id, "S1");
    EXPECT_EQ(r.citations[0].chunk_id, r.sources[0].chunk_id);
    EXPECT_EQ(r.invalid_citations, std::vector<std::string>{"S7"});
    EXPECT_TRUE(r.uncited_sources.empty());
    EXPECT_EQ(r.hops, 1);
    // The request brought its own vector and no retry was needed, so no time went into embedding.
    EXPECT_EQ(r.embed_ms, 0u);
}

TEST_F(Answering, FoundRefusalIsAskedAgainWithTheWholeNote) {
    // The first reply is a refusal although the evidence is strong, which triggers a second
    // request. The second reply cites S4, a source that exists only once the whole note is in the
    // context.
    server_.answers({{"知识库中没有足够依据。", "m", std::pair{100u, 10u}},
                     {"先炒蛋 [S1]，要去皮 [S4]。", "m", std::pair{300u, 20u}}});
    const auto llm = client();
    const AnswerResult r = answer(request("番茄炒蛋的做法"), llm.get());
    ASSERT_EQ(server_.count(), 2u);
    const std::string second = user_message(server_.requests()[1]);
    for (const std::string& chunk : kTomatoChunks)
        EXPECT_NE(second.find(chunk), std::string::npos) << chunk;
    // The evidence still counts as strong, so the second prompt carries no caution about weak
    // evidence.
    EXPECT_EQ(second.find("注意："), std::string::npos);
    EXPECT_EQ(server_.requests()[1].json()["messages"][0],
              server_.requests()[0].json()["messages"][0]);  // the same system prompt

    EXPECT_EQ(r.answer_kind, AnswerKind::Answered);
    // Numbers follow the order of first citation, not the source's position: S1 becomes 1, and S4
    // becomes 2 because S2 and S3 are never cited.
    EXPECT_EQ(r.answer, "先炒蛋 [1]，要去皮 [2]。");
    ASSERT_EQ(r.sources.size(), 4u);
    for (const auto& source : r.sources)
        EXPECT_EQ(source.source_path, "recipes/番茄炒蛋.md");
    // Cuts the material out of the prompt. The opening line ends in eight equals signs and a line
    // break, nine characters, so the context starts at that match plus 9 and stops before the
    // closing line.
    EXPECT_EQ(r.context, second.substr(second.find("========\n") + 9,
                                       second.find("\n======== 知识库资料结束") -
                                           second.find("========\n") - 9));
    EXPECT_EQ(r.uncited_sources, (std::vector<std::string>{"S2", "S3"}));
    // Both calls count when the second answer is used: 100 + 300 tokens in, 10 + 20 out.
    EXPECT_EQ(r.usage, (providers::llm::LlmUsage{400, 30}));
    EXPECT_EQ(r.counts.final_count, 1u);  // the counters stay those of the retrieval
}

TEST_F(Answering, RefusalRetryThatDoesNotHelpIsDropped) {
    const auto llm = client();
    // A second refusal citing no more; then a second call that fails.
    server_.answers({{"无法确认 [S1]。", "m", std::pair{100u, 10u}},
                     {"知识库中没有足够依据。", "m", std::pair{300u, 20u}}});
    AnswerResult r = answer(request("番茄炒蛋的做法"), llm.get());
    EXPECT_EQ(server_.count(), 2u);
    EXPECT_EQ(r.answer, "无法确认 [1]。");
    EXPECT_EQ(r.sources.size(), 1u);
    EXPECT_EQ(r.usage,
              (providers::llm::LlmUsage{100, 10}));  // the dropped call's tokens not counted

    // The handler fails from its second call on, so the first answer must survive a failed retry
    // without an error. That first reply has no usage field, hence the empty usage below.
    int calls = 0;
    server_.on_post([&](const httplib::Request&, httplib::Response& res) {
        if (++calls == 1) {
            res.set_content(R"({"choices":[{"message":{"content":"无法判断"}}]})",
                            "application/json");
        } else {
            res.status = 500;
        }
    });
    r = answer(request("番茄炒蛋的做法"), llm.get());
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(r.answer_kind, AnswerKind::Answered);
    EXPECT_EQ(r.answer, "无法判断");
    EXPECT_EQ(r.error, std::nullopt);
    EXPECT_EQ(r.usage, std::nullopt);

    // Weak evidence is never asked again.
    config_.evidence_vector_strong_max = 0.0f;
    config_.two_hop_enabled = false;
    // The server's count runs on through the whole test, so only the difference shows that a
    // single request was made.
    const std::size_t before = server_.count();
    server_.answer({"无法确认"});
    r = answer(request("番茄炒蛋的做法"), llm.get());
    EXPECT_EQ(server_.count(), before + 1);
}

TEST_F(Answering, FailedCallsDegradeToSources) {
    // Set before the client is built, and short because the last failure below has to wait it out.
    config_.llm_timeout_secs = 1;
    const auto llm = client("anthropic");
    // An error status, a success whose body is not JSON, and a reply that never comes. All three
    // must end in the same degraded result instead of an exception. The silent case has to stay
    // last, since the timing check after the loop relies on the server still not answering.
    const std::function<void()> failures[] = {
        [&] { server_.reply(500, "boom", "text/plain"); },
        [&] { server_.reply(200, "<html>busy</html>", "text/html"); },
        [&] {
            server_.answer({"late"});
            server_.no_answer();
        },
    };
    for (const auto& arrange : failures) {
        arrange();
        const AnswerResult r = answer(request("番茄炒蛋的做法"), llm.get());
        EXPECT_EQ(r.answer_kind, AnswerKind::LlmError);
        EXPECT_EQ(r.answer, "");
        EXPECT_EQ(r.degrade_reason, "the LLM call failed; degraded to retrieval results");
        ASSERT_TRUE(r.error.has_value());
        EXPECT_TRUE(r.error->starts_with("Provider error: LLM ")) << *r.error;
        EXPECT_EQ(r.provider, "anthropic-compatible");
        EXPECT_EQ(r.model, "main-model");
        EXPECT_TRUE(r.llm_ms.has_value());
        EXPECT_EQ(r.usage, std::nullopt);
        // The retrieved source is still returned; with no answer text to cite it, it is listed as
        // uncited.
        EXPECT_EQ(r.uncited_sources, std::vector<std::string>{"S1"});
        EXPECT_TRUE(r.citations.empty());
    }
    // The time-out is 1 second, and 900 ms leaves some slack for how it is measured.
    EXPECT_GE(*answer(request("番茄炒蛋的做法"), llm.get()).llm_ms, 900u);  // the time-out
}

TEST_F(Answering, AnAbandonedAskEndsItsCallAndIsNoAnswer) {
    // Far above the 5 seconds allowed below, so a quick return can only come from the stop request
    // and not from the time-out.
    config_.llm_timeout_secs = 60;
    const auto llm = client();
    server_.no_answer();
    std::stop_source stop;
    AskRequest r = request("番茄炒蛋的做法");
    r.stop = stop.get_token();
    // Stops once the LLM holds the request, so the call in flight is what gets abandoned.
    std::jthread stopper([&](std::stop_token own) {
        while (server_.count() == 0 && !own.stop_requested())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stop.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    try {
        answer(r, llm.get());
        ADD_FAILURE() << "an abandoned ask answered";
    } catch (const domain::AppError& e) {
        EXPECT_EQ(e.detail(), kAskAbandoned);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

    // Stopped before it starts: no LLM call at all.
    const std::size_t calls = server_.count();
    try {
        // The same request is used again. Its token is already stopped and cannot be reset.
        answer(r, llm.get());
        ADD_FAILURE() << "an abandoned ask answered";
    } catch (const domain::AppError& e) {
        EXPECT_EQ(e.detail(), kAskAbandoned);
    }
    EXPECT_EQ(server_.count(), calls);
}

TEST_F(Answering, NoEvidenceOrNoClientAsksNobody) {
    const auto llm = client();
    nothing();
    // The fixed reply follows the language asked for, so it is checked both with a language and
    // without one.
    for (const std::optional<std::string>& lang :
         {std::optional<std::string>("en"), std::optional<std::string>()}) {
        const AnswerResult r = answer(request("番茄炒蛋的做法", lang), llm.get());
        EXPECT_EQ(r.answer_kind, AnswerKind::Refused);
        EXPECT_EQ(r.answer, prompt::no_evidence_reply(lang));
        EXPECT_TRUE(r.uncited_sources.empty());
        EXPECT_TRUE(r.citations.empty());
        EXPECT_EQ(r.llm_ms, std::nullopt);
        // The refusal is written by the service itself, so neither a provider nor a call time is
        // reported.
        EXPECT_EQ(r.provider, std::nullopt);
    }
    EXPECT_EQ(server_.count(), 0u);

    found();
    // Strong evidence but no client: the sources and the context still come back, with an empty
    // answer and a reason.
    const AnswerResult r = answer(request("番茄炒蛋的做法"), nullptr);
    EXPECT_EQ(r.answer_kind, AnswerKind::RetrievalOnly);
    EXPECT_EQ(r.answer, "");
    EXPECT_EQ(r.degrade_reason,
              "LLM is not configured; returning retrieval results and sources only");
    EXPECT_EQ(r.uncited_sources, std::vector<std::string>{"S1"});
    EXPECT_EQ(r.llm_ms, std::nullopt);
    EXPECT_FALSE(r.context.empty());
}

TEST_F(Answering, FastClientFirstForFactualAndTimeline) {
    config_.llm_fast_model = "fast-model";
    const auto main = client();
    // Built after the main client, because client() is what puts the server's address into
    // config_.
    const auto fast = providers::llm::build_fast_llm_client(config_);
    // Factual and timeline questions go to the fast model, the other intents to the main one. The
    // last two rows leave out one client, and the question then falls to the one that remains,
    // whatever its intent.
    const struct {
        const char* question;
        const providers::llm::LlmProvider* main;
        const providers::llm::LlmProvider* fast;
        const char* want;
    } cases[] = {
        {"番茄炒蛋的做法", main.get(), fast.get(), "fast-model"},
        {"番茄炒蛋的做法的变化", main.get(), fast.get(), "fast-model"},
        {"番茄炒蛋的做法怎么看", main.get(), fast.get(), "main-model"},
        {"总结番茄炒蛋的做法", main.get(), fast.get(), "main-model"},
        {"对比番茄炒蛋的做法", main.get(), fast.get(), "main-model"},
        {"番茄炒蛋的做法怎么看", nullptr, fast.get(), "fast-model"},
        {"番茄炒蛋的做法", main.get(), nullptr, "main-model"},
    };
    // The reply cites its source and is no refusal, so each case makes one request and last()
    // belongs to that case.
    server_.answer({"好 [S1]"});
    for (const auto& c : cases) {
        const AnswerResult r = answer(request(c.question), c.main, c.fast);
        EXPECT_EQ(server_.last().json()["model"], c.want) << c.question;
        EXPECT_EQ(r.model, c.want) << c.question;
    }
}

TEST_F(Answering, UnreadableCredentialFailsOnlyWithoutAMainClient) {
    config_.llm_credential_error = "could not read the credential";
    try {
        // The evidence is strong here, yet the ask throws instead of falling back to retrieval
        // only: a key that cannot be read is reported, unlike an LLM that was never configured.
        answer(request("番茄炒蛋的做法"), nullptr);
        FAIL() << "no error";
    } catch (const domain::AppError& e) {
        EXPECT_EQ(e.kind(), domain::ErrorKind::Config);
        EXPECT_EQ(e.detail(), "could not read the credential");
    }
    // Cleared while the client is built and set again afterwards, so the ask meets both a working
    // main client and a credential error.
    config_.llm_credential_error.reset();
    const auto llm = client();
    config_.llm_credential_error = "could not read the credential";
    EXPECT_EQ(answer(request("番茄炒蛋的做法"), llm.get()).answer_kind, AnswerKind::Answered);
}

TEST_F(Answering, GlossaryWidensTheEmbeddingButNotTheQuestion) {
    RecordingEmbedder embedder;
    const auto llm = client();
    // The question has to contain a term for which term_hint_prompt gives a hint, because the
    // checks below dereference it.
    const std::string question = "番茄炒蛋的做法怎么分发";
    const prompt::TermHint widened = prompt::term_hint_prompt(question);
    // No query vector is set, as ask_question makes its own from the widened text.
    AskRequest r;
    r.question = question;
    const AnswerResult result = ask_question(services(llm.get(), nullptr, &embedder), r);
    ASSERT_FALSE(embedder.seen.empty());
    // Only the first text is compared, since a later step of the same ask may embed more.
    EXPECT_EQ(embedder.seen.front(), widened.expanded);
    EXPECT_EQ(result.question, question);
    const std::string user = user_message(server_.last());
    // The prompt shows the question as the user typed it, then a blank line and the hint, which
    // also closes the message.
    EXPECT_NE(user.find("用户问题：" + question + "\n\n" + *widened.hint), std::string::npos);
    EXPECT_TRUE(user.ends_with(*widened.hint));

    // An embedder that returns an empty list without throwing must still lead to a provider error.
    embedder.empty = true;
    try {
        ask_question(services(llm.get(), nullptr, &embedder), r);
        FAIL() << "no error";
    } catch (const domain::AppError& e) {
        EXPECT_EQ(e.kind(), domain::ErrorKind::Provider);
        EXPECT_EQ(e.detail(), "embedding returned no vectors");
    }
}

TEST_F(Answering, SemanticRetryEmbedsTheKeywordForm) {
    // A request vector pointing away from every note finds nothing; the keyword form's own
    // embedding finds the note.
    config_.evidence_vector_strong_max = 0.5f;
    // Equal strong and weak limits leave no middle ground: a hit is either strong or nothing. With
    // the BM25 minimums out of reach, a keyword match cannot rescue the first search.
    config_.evidence_vector_weak_max = 0.5f;
    config_.evidence_bm25_strong_min = 1e9f;
    config_.evidence_bm25_weak_min = 1e9f;
    config_.two_hop_enabled = false;
    const std::string question = "番茄炒蛋的做法";
    const std::optional<std::string> q2 = retrieval::retry_query(question);
    ASSERT_TRUE(q2.has_value());
    AskRequest away = request(question);
    for (float& x : away.query_vector)
        x = -x;

    RecordingEmbedder embedder;
    {
        test::LogCapture log("lorvane::services::chat_service");
        const AnswerResult r = answer_question(services(nullptr, nullptr, &embedder), away);
        // The first search uses the vector in the request, so the keyword form is the only text
        // ever embedded.
        EXPECT_EQ(embedder.seen, std::vector<std::string>{*q2});
        EXPECT_EQ(r.evidence, EvidenceStrength::Found);
        EXPECT_EQ(r.answer_kind, AnswerKind::RetrievalOnly);
        EXPECT_EQ(log.text(), "info 语义重试命中：" + question + " → " + *q2 + "（Found）\n");
    }
    {
        test::LogCapture log("lorvane::services::chat_service");
        embedder.fail = true;
        const AnswerResult r = answer_question(services(nullptr, nullptr, &embedder), away);
        EXPECT_EQ(r.answer_kind, AnswerKind::Refused);
        EXPECT_EQ(log.text(), "");  // a failed embedding skips the retry silently
    }
    {
        test::LogCapture log("lorvane::services::chat_service");
        embedder.fail = false;
        // This time the embedding succeeds and the search fails: the halved vector has 256 values
        // against the table's 512. That is logged as a warning, whereas a failed embedding logs
        // nothing.
        embedder.short_vectors = true;
        const AnswerResult r = answer_question(services(nullptr, nullptr, &embedder), away);
        EXPECT_EQ(r.answer_kind, AnswerKind::Refused);  // the first result is kept
        EXPECT_EQ(log.text(),
                  "warning 语义重试失败（忽略）: Index error: could not build the vector query: "
                  "the query vector has dimension 256 but the table's vectors have 512\n");
        embedder.short_vectors = false;
    }
    config_.auto_retry_enabled = false;
    // Emptied first, so that any text found afterwards would have to come from a retry that the
    // setting should have prevented.
    embedder.seen.clear();
    EXPECT_EQ(answer_question(services(nullptr, nullptr, &embedder), away).answer_kind,
              AnswerKind::Refused);
    EXPECT_TRUE(embedder.seen.empty());
}

}  // namespace
}  // namespace lorvane::services
