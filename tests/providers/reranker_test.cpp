/*
 * Checks local reranking, from loading a model by name to one score per document in the order
 * given. Tests either load from the fixture cache with the hub out of reach, through OfflineHub,
 * or fetch from a test server that stands in for the hub. failure_of turns an expected exception
 * into text to compare, and config_for builds the settings for RerankerCell, which shares one
 * reranker, or one failure, among its callers.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config_store/app_config.hpp"
#include "domain/error.hpp"
#include "providers/hub/cache.hpp"
#include "providers/rerank/reranker.hpp"
#include "support/env_guard.hpp"
#include "support/fixture_models.hpp"
#include "support/hub_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace lorvane::providers {
namespace {

namespace fs = std::filesystem;

// Points HF_ENDPOINT at a port nothing listens on, so a test that should not fetch
// cannot reach any hub.
class OfflineHub {
  public:
    OfflineHub() {
        // The server is alive just long enough to hand out its endpoint, and the string outlives
        // it; after the block nothing listens on that port.
        std::string endpoint;
        {
            test::HubServer gone;
            endpoint = gone.endpoint();
        }
        env_.set("HF_ENDPOINT", endpoint);
    }
    test::IsolatedEnv& env() { return env_; }

  private:
    test::IsolatedEnv env_;
};

config_store::AppConfig config_for(const fs::path& models,
                                   std::string model = "bge-reranker-base") {
    config_store::AppConfig config = config_store::default_config();
    config.fastembed_cache_dir = models;
    config.rerank_model = std::move(model);
    return config;
}

// Returns a marker when nothing is thrown, so a missing error shows up as a plain mismatch. Other
// exception types pass through and fail the test.
std::string failure_of(auto&& action) {
    try {
        action();
    } catch (const domain::AppError& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(RerankScores, ScatterPairsIntoDocumentOrder) {
    using Pairs = std::vector<std::pair<std::size_t, float>>;
    // The document count alone sets the size of the result: index 5 with 2 documents is dropped,
    // and documents without a pair score 0. Of two pairs for document 0, 1.0 and then -2.0, the
    // later stays.
    struct Case {
        const char* what;
        Pairs pairs;
        std::size_t documents;
        std::vector<float> expected;
    } cases[] = {
        {"in order", {{0, 0.5f}, {1, 0.25f}}, 2, {0.5f, 0.25f}},
        {"any order", {{2, 3.0f}, {0, 1.0f}, {1, 2.0f}}, 3, {1.0f, 2.0f, 3.0f}},
        {"fewer than documents", {{1, 0.75f}}, 3, {0.0f, 0.75f, 0.0f}},
        {"later pair wins", {{0, 1.0f}, {0, -2.0f}}, 1, {-2.0f}},
        {"past the end ignored", {{5, 9.0f}, {0, 1.0f}}, 2, {1.0f, 0.0f}},
        {"no documents", {{0, 1.0f}}, 0, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scatter_scores(c.pairs, c.documents), c.expected) << c.what;
    }
}

TEST(OnnxReranker, ScoresEachDocumentAgainstTheQuery) {
    OfflineHub offline;
    for (const char* name : {"bge-reranker-base", "bge-reranker-v2-m3"}) {
        auto reranker = init_rerank_model(test::fixture_models_dir(), name);
        EXPECT_EQ(reranker->model_name(), name);
        EXPECT_TRUE(reranker->rerank("apple", {}).empty());
        // The fixture scores the share of the passage's words that occur in the query.
        std::vector<std::string> documents{"apple banana cherry", "cherry grape", "banana", "",
                                           "苹果 和 banana"};
        auto scores = reranker->rerank("apple banana 苹果", documents);
        ASSERT_EQ(scores.size(), documents.size());
        // Each Chinese character counts as a word: of 苹, 果, 和 and banana, three occur in the
        // query, giving 3/4. The empty text scores 0.
        const float expected[] = {2.0f / 3, 0.0f, 1.0f, 0.0f, 3.0f / 4};
        for (std::size_t i = 0; i < documents.size(); ++i) {
            EXPECT_NEAR(scores[i], expected[i], 1e-6) << name << " " << documents[i];
        }
    }
}

TEST(OnnxReranker, KeepsDocumentOrderAcrossBatches) {
    OfflineHub offline;
    auto reranker = init_rerank_model(test::fixture_models_dir(), "bge-reranker-base");
    std::vector<std::string> documents;
    for (int i = 0; i < 37; ++i) {
        // Scores repeat as 1, 0.5, 0, so a result moved by one place would show. "tea milk" shares
        // one word of two with the query.
        documents.push_back(i % 3 == 0 ? "tea coffee" : i % 3 == 1 ? "tea milk" : "rice");
    }
    auto scores = reranker->rerank("tea coffee", documents);
    ASSERT_EQ(scores.size(), documents.size());
    for (std::size_t i = 0; i < documents.size(); ++i) {
        EXPECT_NEAR(scores[i], i % 3 == 0 ? 1.0f : i % 3 == 1 ? 0.5f : 0.0f, 1e-6) << i;
    }
}

TEST(InitRerankModel, FetchesMissingFilesFromTheHub) {
    test::IsolatedEnv env;
    test::HubServer hub;
    hub.serve("BAAI/bge-reranker-base",
              hub::repo_folder(test::fixture_models_dir(), "BAAI/bge-reranker-base"));
    env.set("HF_ENDPOINT", hub.endpoint());
    test::TempDir dir;
    const auto models = dir / "nested" / "models";

    auto reranker = init_rerank_model(models, "bge-reranker-base");
    EXPECT_NEAR(reranker->rerank("tea", std::vector<std::string>{"tea"})[0], 1.0f, 1e-6);
    EXPECT_TRUE(fs::exists(hub::repo_folder(models, "BAAI/bge-reranker-base") / "refs" / "main"));
}

TEST(InitRerankModel, ReportsEachFailureWithItsMessage) {
    OfflineHub offline;
    test::TempDir dir;
    // A plain file cannot hold a directory, so the path file/m below fails with an I/O error
    // before the hub is asked.
    test::write_file(dir / "file", "");
    // Names are matched by exact case, and an unknown one is refused as a configuration error even
    // though the hub is out of reach.
    EXPECT_EQ(failure_of([&] { init_rerank_model(dir.path(), "bge-reranker-Base"); }),
              "Config error: unsupported model for the local rerank runtime: bge-reranker-Base "
              "(expected bge-reranker-base / bge-reranker-v2-m3)");

    std::string message =
        failure_of([&] { init_rerank_model(dir / "file" / "m", "bge-reranker-base"); });
    EXPECT_TRUE(message.starts_with("I/O error (" + (dir / "file" / "m").string() + "): "))
        << message;

    message = failure_of([&] { init_rerank_model(dir / "empty", "bge-reranker-base"); });
    EXPECT_TRUE(
        message.starts_with("Provider error: could not initialize the rerank model: could "
                            "not fetch http://127.0.0.1:"))
        << message;
    EXPECT_TRUE(
        message.ends_with("(it must be reachable or cached at " + (dir / "empty").string() + ")"))
        << message;
}

TEST(RerankerCell, BuildsOnceAndKeepsAFailureForTheProcess) {
    OfflineHub offline;
    {
        test::LogCapture log("lorvane::providers::rerank");
        RerankerCell cell;
        // Sized before the threads start, so each one writes its own element and no lock is
        // needed.
        std::vector<std::shared_ptr<const Reranker>> seen(6);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            // i is captured by value because the loop changes it while threads run; seen and cell
            // can be references since join comes before they go away.
            threads.emplace_back(
                [&, i] { seen[i] = cell.get(config_for(test::fixture_models_dir())); });
        }
        for (auto& t : threads) {
            t.join();
        }
        ASSERT_NE(seen[0], nullptr);
        for (const auto& r : seen) {
            EXPECT_EQ(r, seen[0]);
        }
        // A single line in the log shows that six calls built the model once.
        EXPECT_EQ(log.text(), "info reranker ready model=bge-reranker-base\n");
    }
    {
        test::LogCapture log("lorvane::providers::rerank");
        RerankerCell cell;
        // Wrong case in the name makes the first call fail, and the failure is a null pointer, not
        // an exception. The valid request after it gets the same answer and adds no second
        // warning.
        EXPECT_EQ(cell.get(config_for(test::fixture_models_dir(), "BGE-reranker-base")), nullptr);
        // The first outcome stands, whatever later requests ask.
        EXPECT_EQ(cell.get(config_for(test::fixture_models_dir())), nullptr);
        EXPECT_EQ(log.text(),
                  "warning reranker unavailable; rerank disabled (retrieval is unaffected): "
                  "Config error: unsupported model for the local rerank runtime: "
                  "BGE-reranker-base (expected bge-reranker-base / bge-reranker-v2-m3)\n");
    }
}

}  // namespace
}  // namespace lorvane::providers
