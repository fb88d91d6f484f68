/*
 * Runs the local embedding model on fixture models from disk and checks its vectors, their
 * independence from batching and truncation, and the error that each kind of broken cache or wrong
 * setting gives. A config leads open_embedder to the cache folder, the model name and the expected
 * dimension, while init_embedding_model gets folder and name alone. Several tests share one
 * embedder. Those that need a damaged cache first copy a fixture into a temporary folder, which
 * leaves the fixtures as they were.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "config_store/app_config.hpp"
#include "domain/error.hpp"
#include "providers/embedding/onnx_embedder.hpp"
#include "providers/hub/cache.hpp"
#include "support/fixture_models.hpp"
#include "support/temp_dir.hpp"

namespace lorvane::providers {
namespace {

namespace fs = std::filesystem;

// The defaults agree with the main fixture, whose vectors have 512 numbers, so a case overrides
// only the setting it wants to be wrong.
config_store::AppConfig config_for(const fs::path& models, std::string model = "bge-small-zh-v1.5",
                                   std::uint64_t dim = 512) {
    config_store::AppConfig config = config_store::default_config();
    config.fastembed_cache_dir = models;
    config.embedding_model = std::move(model);
    config.embedding_dim = dim;
    return config;
}

// The model is opened on the first call and then shared by the tests in this process. Should
// opening throw, the static stays uninitialised and the next call tries again.
std::shared_ptr<const OnnxEmbedder> fixture_embedder() {
    static std::shared_ptr<const OnnxEmbedder> embedder =
        open_embedder(config_for(test::fixture_models_dir()));
    return embedder;
}

// Squared distance, with no root taken, so a bound of 1e-10 allows a gap of 1e-5 between the
// vectors. Measured from the zero vector it gives the squared length, which is 1 for a unit
// vector. b must be at least as long as a.
float distance(const Embedding& a, const Embedding& b) {
    float sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        sum += (a[i] - b[i]) * (a[i] - b[i]);
    }
    return sum;
}

TEST(OnnxEmbedder, EmbedsUnitVectorsThatBatchingDoesNotChange) {
    auto embedder = fixture_embedder();
    EXPECT_EQ(embedder->model_name(), "bge-small-zh-v1.5");
    EXPECT_EQ(embedder->dim(), 512u);
    EXPECT_TRUE(embedder->embed({}).empty());

    std::string long_text;
    // Each round holds six Chinese characters, a token apiece, and two words, so 120 rounds give
    // at least 960 tokens, well above the 512 the model sees.
    for (int i = 0; i < 120; ++i) {
        long_text += "索引 vector 检索 notes 知识 ";
    }
    // Long, short and empty texts go into one batch, so an effect of a longer neighbour on a
    // shorter text would show in the comparison.
    const std::vector<std::string> texts{"苹果手机的价格", long_text, "", "Apple banana"};
    auto together = embedder->embed(texts);
    ASSERT_EQ(together.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        auto alone = embedder->embed(std::span(&texts[i], 1));
        ASSERT_EQ(alone.size(), 1u);
        ASSERT_EQ(alone[0].size(), 512u);
        EXPECT_LT(distance(alone[0], together[i]), 1e-10f) << i;
        if (i != 2) {  // a text of special tokens only embeds to the zero vector
            EXPECT_NEAR(distance(together[i], Embedding(512, 0.0f)), 1.0f, 1e-5f) << i;
        }
    }
}

// The model sees 512 tokens at most, so a text far longer embeds as its prefix that holds
// them, and is read little further.
TEST(OnnxEmbedder, ALongTextEmbedsAsThePrefixThatHoldsItsKeptTokens) {
    auto embedder = fixture_embedder();
    std::string prefix;
    for (int i = 0; i < 510; ++i) {  // one token a character, with [CLS] and [SEP]
        prefix += "索";
    }
    std::string huge;
    // Each append adds 18 bytes, so the loop ends after 233017 rounds at 4194306 bytes, just past
    // 4 MiB.
    while (huge.size() < (4u << 20)) {
        huge += "索引检索知识";
    }
    for (const std::string& tail : {std::string("引检索"), huge}) {
        const std::vector<std::string> texts{prefix + tail, prefix};
        const auto v = embedder->embed(texts);
        // Exact equality rather than nearness: cut to 512 tokens, both inputs are the same.
        EXPECT_EQ(v[0], v[1]) << tail.size();
    }
}

TEST(OnnxEmbedder, TextsThatShareWordsAreNearer) {
    auto v = fixture_embedder()->embed(std::vector<std::string>{"苹果手机的价格", "苹果手机很贵",
                                                                "明天下雨吗", "sqlite vector index",
                                                                "vector index build"});
    EXPECT_LT(distance(v[0], v[1]), distance(v[0], v[2]));
    EXPECT_LT(distance(v[3], v[4]), distance(v[3], v[0]));
    // Upper case folds to the same pieces.
    auto folded = fixture_embedder()->embed(std::vector<std::string>{"SQLite Vector Index"});
    EXPECT_LT(distance(v[3], folded[0]), 1e-10f);
}

TEST(OnnxEmbedder, LoadsAGraphWhoseWeightsLieInASeparateFile) {
    auto embedder = init_embedding_model(test::fixture_models_dir(), "bge-m3");
    EXPECT_EQ(embedder->dim(), 64u);
    auto v = embedder->embed(std::vector<std::string>{"vector index"});
    EXPECT_NEAR(distance(v[0], Embedding(64, 0.0f)), 1.0f, 1e-5f);

    test::TempDir dir;
    test::copy_fixture_model(test::fixture_models_dir(), "models--BAAI--bge-m3", dir.path());
    const auto repo = hub::repo_folder(dir.path(), "BAAI/bge-m3");
    // bge-m3 lists this weights file beside its graph, so a snapshot that still has the graph is
    // not complete.
    fs::remove(repo / "snapshots" / *hub::read_main_revision(repo) / "onnx/model.onnx_data");
    try {
        init_embedding_model(dir.path(), "bge-m3");
        ADD_FAILURE();
    } catch (const domain::AppError& e) {
        EXPECT_NE(std::string(e.what()).find("onnx/model.onnx_data is missing from"),
                  std::string::npos)
            << e.what();
    }
}

TEST(OpenEmbedder, ReportsEachFailureWithItsMessage) {
    test::TempDir dir;
    const fs::path missing = dir / "missing";
    const fs::path odd_name = dir / "odd";
    // The folder bears the very name that the config will ask for, so the rejection comes from the
    // model name, which is matched with regard to case, and not from a missing folder.
    fs::create_directories(odd_name / "models--Xenova--BGE-small-zh-v1.5");
    const fs::path file_entry = dir / "file";
    test::write_file(file_entry / "models--Xenova--bge-small-zh-v1.5", "not a folder");
    const fs::path corrupt = dir / "corrupt";
    test::copy_fixture_model(test::fixture_models_dir(), "models--Xenova--bge-small-zh-v1.5",
                             corrupt);
    const auto repo = hub::repo_folder(corrupt, "Xenova/bge-small-zh-v1.5");
    // Only the graph is replaced. The files are all found, and the failure comes when the runtime
    // starts up with this one.
    test::write_file(repo / "snapshots" / *hub::read_main_revision(repo) / "onnx/model.onnx",
                     "garbage");

    const std::string init_failed =
        "Provider error: could not initialize the local embedding runtime: ";
    // starts and ends enclose the runtime's own text, which is not compared. An empty ends asks
    // for the whole message to equal starts.
    struct Case {
        const char* what;
        config_store::AppConfig config;
        domain::ErrorKind kind;
        std::string starts;
        std::string ends;
    } cases[] = {
        {"missing folder", config_for(missing), domain::ErrorKind::Config,
         "Config error: local embedding model is missing: no cache directory for "
         "bge-small-zh-v1.5 under " +
             missing.string() +
             " (expected something like models--Xenova--bge-small-zh-v1.5). The model is never "
             "downloaded automatically; put the cache in place first",
         ""},
        {"name in another case", config_for(odd_name, "BGE-small-zh-v1.5"),
         domain::ErrorKind::Config, "Config error: ",
         "BGE-small-zh-v1.5 (expected bge-small-zh-v1.5 / bge-large-zh-v1.5 / bge-m3)"},
        {"file where the folder should be", config_for(file_entry), domain::ErrorKind::Provider,
         init_failed, "(the model must already be cached at " + file_entry.string() + ")"},
        {"corrupt graph", config_for(corrupt), domain::ErrorKind::Provider, init_failed,
         "(the model must already be cached at " + corrupt.string() + ")"},
        {"narrower model", config_for(test::fixture_narrow_models_dir()), domain::ErrorKind::Config,
         "Config error: embedding dimension mismatch: EMBEDDING_DIM=512 but bge-small-zh-v1.5 "
         "returned 384. Fix the config, then reindex",
         ""},
        {"configured wider", config_for(test::fixture_models_dir(), "bge-small-zh-v1.5", 768),
         domain::ErrorKind::Config,
         "Config error: embedding dimension mismatch: EMBEDDING_DIM=768 but bge-small-zh-v1.5 "
         "returned 512. Fix the config, then reindex",
         ""},
    };
    for (const auto& c : cases) {
        try {
            open_embedder(c.config);
            ADD_FAILURE() << c.what;
        } catch (const domain::AppError& e) {
            const std::string message = e.what();
            EXPECT_EQ(e.kind(), c.kind) << c.what;
            EXPECT_TRUE(message.starts_with(c.starts)) << c.what << ": " << message;
            EXPECT_TRUE(message.ends_with(c.ends)) << c.what << ": " << message;
            if (c.ends.empty()) {
                EXPECT_EQ(message, c.starts) << c.what;
            }
        }
    }

    try {
        // Here a parent in the path is a regular file, so the lookup fails with an I/O error that
        // carries the path, whereas a folder that is merely absent gives a Config error above.
        init_embedding_model(file_entry / "models--Xenova--bge-small-zh-v1.5" / "sub",
                             "bge-small-zh-v1.5");
        ADD_FAILURE() << "a folder under a file";
    } catch (const domain::AppError& e) {
        EXPECT_EQ(e.kind(), domain::ErrorKind::Io);
        EXPECT_EQ(e.path(), file_entry / "models--Xenova--bge-small-zh-v1.5" / "sub");
    }
}

// A provider whose embed fails outside the error type, as a crashed task would.
class ThrowingProvider final : public EmbeddingProvider {
  public:
    const std::string& model_name() const override { return name_; }
    std::size_t dim() const override { return 0; }
    std::vector<Embedding> embed(std::span<const std::string>) const override {
        throw std::runtime_error("worker fell over");
    }

  private:
    // A member, because model_name returns a reference that must outlive the call.
    std::string name_ = "throwing";
};

TEST(EmbedOnBlockingPool, ReturnsTheProvidersResultOrTheTaskFailure) {
    auto vectors = embed_on_blocking_pool(fixture_embedder(), {"苹果", "香蕉"});
    EXPECT_EQ(vectors, fixture_embedder()->embed(std::vector<std::string>{"苹果", "香蕉"}));
    EXPECT_TRUE(embed_on_blocking_pool(fixture_embedder(), {}).empty());
    try {
        // The exception is no AppError; its text ends up behind the fixed prefix of a Provider
        // error.
        embed_on_blocking_pool(std::make_shared<ThrowingProvider>(), {"x"});
        ADD_FAILURE();
    } catch (const domain::AppError& e) {
        EXPECT_EQ(std::string(e.what()), "Provider error: embedding task failed: worker fell over");
    }
}

}  // namespace
}  // namespace lorvane::providers
