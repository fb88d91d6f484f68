/*
 * Follows a model from its table entry to its files in the Hugging Face cache layout. A short name
 * gives a repository and a file list, refs/main gives the revision, the snapshot folder of that
 * revision holds a link for each file, and blobs holds the contents. Reading this layout is
 * checked first, then fetching into an empty folder from a local server. Steps inside a test build
 * on the damage done by earlier ones, so their order matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domain/error.hpp"
#include "providers/hub/cache.hpp"
#include "providers/hub/fetch.hpp"
#include "providers/hub/model_table.hpp"
#include "support/env_guard.hpp"
#include "support/fixture_models.hpp"
#include "support/hub_server.hpp"
#include "support/temp_dir.hpp"

namespace lorvane::providers::hub {
namespace {

namespace fs = std::filesystem;

// Dereferenced at start-up, before the tests run, so this name has to stay in the rerank table.
const HubModel kReranker = *find_rerank_model("bge-reranker-base");

// Returns the text of an AppError, or a marker that holds none of the phrases searched for. Other
// exceptions pass through and fail the test.
std::string message_of(auto&& action) {
    try {
        action();
    } catch (const domain::AppError& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(HubModels, TableNamesRepositoriesAndFiles) {
    struct Case {
        std::string name;
        bool embedding;
        std::string repo;
        std::vector<std::string> files;
    } cases[] = {
        {"bge-small-zh-v1.5", true, "Xenova/bge-small-zh-v1.5", {"onnx/model.onnx"}},
        {"bge-large-zh-v1.5", true, "Xenova/bge-large-zh-v1.5", {"onnx/model.onnx"}},
        {"bge-m3", true, "BAAI/bge-m3", {"onnx/model.onnx", "onnx/model.onnx_data"}},
        {"bge-reranker-base", false, "BAAI/bge-reranker-base", {"onnx/model.onnx"}},
        {"bge-reranker-v2-m3", false, "rozgo/bge-reranker-v2-m3", {"model.onnx"}},
    };
    for (auto& c : cases) {
        auto model = c.embedding ? find_embedding_model(c.name) : find_rerank_model(c.name);
        ASSERT_TRUE(model) << c.name;
        EXPECT_EQ(model->repo, c.repo);
        // The model's own graph files come first and these four follow in this order, since whole
        // lists are compared. That makes six files for bge-m3 and five for the others.
        for (std::string f : {"tokenizer.json", "config.json", "special_tokens_map.json",
                              "tokenizer_config.json"}) {
            c.files.push_back(f);
        }
        EXPECT_EQ(model_files(*model), c.files) << c.name;
    }
    EXPECT_FALSE(find_embedding_model("BGE-small-zh-v1.5"));
    EXPECT_FALSE(find_embedding_model("bge-reranker-base"));
    EXPECT_FALSE(find_rerank_model("bge-reranker-Base"));
}

TEST(HubCache, ResolvesMainToItsSnapshotAndRejectsUnsafeRevisions) {
    EXPECT_EQ(repo_folder("/m", "Xenova/bge-small-zh-v1.5"),
              "/m/models--Xenova--bge-small-zh-v1.5");
    for (const char* ok : {"0123abcdef", "v1.0", "a_b-c"}) {
        EXPECT_TRUE(is_safe_cache_name(ok)) << ok;
    }
    // The revision becomes a folder name under snapshots, so a separator or a dot name could lead
    // out of the repository folder.
    for (const char* bad : {"", ".", "..", "../x", "a/b", "a b", "a\\b"}) {
        EXPECT_FALSE(is_safe_cache_name(bad)) << bad;
    }

    test::TempDir dir;
    const auto repo = repo_folder(dir.path(), "o/n");
    EXPECT_FALSE(read_main_revision(repo));
    // The line feed at the end is dropped. A text that is no plain name is an error, unlike an
    // absent file, which gives an empty result.
    test::write_file(repo / "refs" / "main", "abc123\n");
    EXPECT_EQ(read_main_revision(repo), "abc123");
    test::write_file(repo / "refs" / "main", "../../etc");
    EXPECT_NE(message_of([&] { read_main_revision(repo); }).find("does not name a revision"),
              std::string::npos);

    const std::vector<std::string> files = model_files(kReranker);
    EXPECT_TRUE(fs::is_regular_file(
        require_snapshot(test::fixture_models_dir(), kReranker.repo, files) / "onnx/model.onnx"));

    test::copy_fixture_model(test::fixture_models_dir(), "models--BAAI--bge-reranker-base",
                             dir.path());
    const auto copy = repo_folder(dir.path(), kReranker.repo);
    // A snapshot link whose blob is gone counts as missing.
    const auto link = copy / "snapshots" / *read_main_revision(copy) / "onnx/model.onnx";
    // A relative target counts from the link's own folder, hence the join. The link itself stays
    // behind, dangling.
    fs::remove(link.parent_path() / fs::read_symlink(link));
    EXPECT_NE(message_of([&] {
                  require_snapshot(dir.path(), kReranker.repo, files);
              }).find("onnx/model.onnx is missing from"),
              std::string::npos);
    // The blob is still gone at this point, yet the message speaks of refs/main, because the
    // revision is needed before a file can be looked up.
    fs::remove(copy / "refs" / "main");
    EXPECT_NE(message_of([&] {
                  require_snapshot(dir.path(), kReranker.repo, files);
              }).find("has no refs/main"),
              std::string::npos);
}

TEST(HubFetch, EndpointComesFromTheEnvironment) {
    test::IsolatedEnv env;
    EXPECT_EQ(hub_endpoint(), "https://huggingface.co");
    // Blanks alone count as unset, and the slash at the end of the next value is cut.
    env.set("HF_ENDPOINT", "  ");
    EXPECT_EQ(hub_endpoint(), "https://huggingface.co");
    env.set("HF_ENDPOINT", "http://127.0.0.1:8080/");
    EXPECT_EQ(hub_endpoint(), "http://127.0.0.1:8080");
}

TEST(HubFetch, WritesTheHubLayoutAndFetchesOnlyWhatIsMissing) {
    const auto source = repo_folder(test::fixture_models_dir(), kReranker.repo);
    test::HubServer hub;
    hub.serve(std::string(kReranker.repo), source);
    test::TempDir dir;

    fetch_missing_files(dir.path(), kReranker, hub.endpoint());
    const auto repo = repo_folder(dir.path(), kReranker.repo);
    const auto revision = read_main_revision(repo);
    ASSERT_EQ(revision, read_main_revision(source));
    const auto files = model_files(kReranker);
    const auto snapshot = require_snapshot(dir.path(), kReranker.repo, files);
    for (const auto& file : files) {
        // read_symlink throws on anything but a link, so a failure has to stop the test here.
        ASSERT_TRUE(fs::is_symlink(snapshot / file)) << file;
        EXPECT_EQ(fs::read_symlink(snapshot / file).parent_path().filename(), "blobs") << file;
        EXPECT_EQ(test::read_file(snapshot / file),
                  test::read_file(source / "snapshots" / *revision / file))
            << file;
    }
    // A large file's blob is named by the hub's linked ETag, not the file store's.
    EXPECT_EQ(fs::read_symlink(snapshot / "onnx/model.onnx").filename(),
              fs::read_symlink(source / "snapshots" / *revision / "onnx/model.onnx").filename());
    for (const auto& entry : fs::directory_iterator(repo / "blobs")) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
    }

    // With all five files in place a second run sends no request. Removing one link costs exactly
    // one, even though its blob is still there.
    const int after_first = hub.requests();
    fetch_missing_files(dir.path(), kReranker, hub.endpoint());
    EXPECT_EQ(hub.requests(), after_first);

    fs::remove(snapshot / "tokenizer.json");
    fetch_missing_files(dir.path(), kReranker, hub.endpoint());
    EXPECT_EQ(hub.requests(), after_first + 1);
    EXPECT_TRUE(fs::is_regular_file(snapshot / "tokenizer.json"));
}

TEST(HubFetch, FailuresNameTheFileAndLeaveNoPartialFiles) {
    // Nothing is served, so the request gets a 404. The graph is the file named because it comes
    // first in the list.
    test::HubServer hub;
    test::TempDir dir;
    std::string message =
        message_of([&] { fetch_missing_files(dir.path(), kReranker, hub.endpoint()); });
    EXPECT_NE(message.find("could not fetch " + hub.endpoint() +
                           "/BAAI/bge-reranker-base/resolve/main/onnx/model.onnx: HTTP 404"),
              std::string::npos)
        << message;

    // Nothing listens on the port of a server that has stopped.
    std::string endpoint;
    {
        test::HubServer gone;
        endpoint = gone.endpoint();
    }
    message = message_of([&] { fetch_missing_files(dir.path(), kReranker, endpoint); });
    EXPECT_NE(message.find("could not fetch"), std::string::npos) << message;

    const auto blobs = repo_folder(dir.path(), kReranker.repo) / "blobs";
    // is_empty throws on a missing path, so the blobs folder must have been created. Without refs,
    // read_main_revision finds nothing, and a failed fetch does not pass for a cached model.
    EXPECT_TRUE(fs::is_empty(blobs));
    EXPECT_FALSE(fs::exists(repo_folder(dir.path(), kReranker.repo) / "refs"));
}

}  // namespace
}  // namespace lorvane::providers::hub
