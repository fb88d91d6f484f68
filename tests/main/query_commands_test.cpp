#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "domain/hash.hpp"
#include "providers/embedding/onnx_embedder.hpp"
#include "support/fixture_models.hpp"
#include "support/indexed_library.hpp"
#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"

namespace lorvane {
namespace {

namespace fs = std::filesystem;
using test::RunResult;

const providers::EmbeddingProvider& fixture_embedder() {
    static const std::unique_ptr<providers::OnnxEmbedder> embedder = [] {
        AppConfig config = default_config();
        config.fastembed_cache_dir = test::fixture_models_dir();
        return providers::open_embedder(config);
    }();
    return *embedder;
}

// An indexed library in a fresh folder and the binary run against it with every path set
// explicitly, so neither a stray .env nor the default ./data paths reach the test.
struct Library {
    test::TempDir dir;
    fs::path data = dir / "data";
    std::map<std::string, std::string> env;
    std::optional<test::IndexedLibrary> index;

    Library() {
        fs::create_directories(dir / "vault");
        env["LORVANE_HOME"] = (dir / "home").string();
        env["OBSIDIAN_VAULT"] = (dir / "vault").string();
        env["SQLITE_PATH"] = (data / "rag.sqlite").string();
        env["LANCE_PATH"] = (data / "lance").string();
        env["TANTIVY_PATH"] = (data / "tantivy").string();
        env["FASTEMBED_CACHE_DIR"] = test::fixture_models_dir().string();
        env["NO_COLOR"] = "1";
        for (const char* key : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
            if (const char* value = std::getenv(key))
                env[key] = value;
        }
        index.emplace(data, 512);
    }

    void note(std::string_view path, const std::vector<std::string>& texts,
              std::function<void(storage::DocumentFields&)> change = {}) {
        storage::DocumentFields doc = test::note_document(path, 1714552200000);
        if (change)
            change(doc);
        index->add_embedded_note(doc, texts, fixture_embedder());
    }

    RunResult run(std::vector<std::string> args) {
        index->release_bm25();
        return test::run_lorvane({std::move(args), env, dir.path(), {}});
    }
};

// A small library: cooking and money notes in Chinese, one archived, one opinion.
void fill(Library& lib) {
    lib.note("recipes/番茄炒蛋.md", {"番茄炒蛋的做法：先炒蛋再炒番茄", "番茄炒蛋要少放糖多放盐"});
    lib.note("recipes/番茄汤.md", {"番茄汤的做法：番茄切块煮汤"});
    lib.note("project/家庭预算.md", {"家庭预算的记账方法：每月记账"},
             [](storage::DocumentFields& d) { d.knowledge_stage = KnowledgeStage::Opinion; });
    lib.note("archive/旧菜谱.md", {"番茄炒蛋的旧做法"});
    storage::archive_document(lib.index->store, doc_id_for("archive/旧菜谱.md"));
}

std::vector<std::string> paths_of(const nlohmann::json& doc) {
    std::vector<std::string> paths;
    for (const nlohmann::json& source : doc["sources"])
        paths.push_back(source["path"]);
    return paths;
}

TEST(SearchCommand, EmptyIndexesExactBytes) {
    Library lib;
    const RunResult r = lib.run({"search", "番茄"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out,
              "query: 番茄\n\n"
              "--- vector recall top5 ---\n"
              "  (no results: is the vector index empty? run index first)\n"
              "\n--- BM25 recall top5 ---\n"
              "  (no results: is the BM25 index empty? run index first)\n");
}

TEST(SearchCommand, BothListsRawWithMissingRows) {
    Library lib;
    fill(lib);
    // A chunk the database lost while the indexes still hold it.
    lib.index->add_embedded_note(test::note_document("gone.md"), {"番茄炒蛋 消失的笔记"},
                                 fixture_embedder());
    {
        auto connection = lib.index->store.acquire();
        connection->exec("DELETE FROM chunks WHERE doc_id = '" + doc_id_for("gone.md") + "'");
    }
    const RunResult r = lib.run({"search", "番茄炒蛋", "10"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("--- vector recall top10 ---\n  · "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("—— SQLite 中查不到该 chunk\n"), std::string::npos);
    // Search shows archived notes too.
    EXPECT_NE(r.out.find("  · [raw] archive/旧菜谱  (distance="), std::string::npos);
    EXPECT_NE(r.out.find("\n--- BM25 recall top10 ---\n  · [raw] recipes/番茄炒蛋  (score="),
              std::string::npos);
    EXPECT_NE(r.out.find("    recipes/番茄炒蛋.md | \n    番茄炒蛋的做法：先炒蛋再炒番茄…\n"),
              std::string::npos);

    EXPECT_EQ(lib.run({"search", "番茄", "0"}).exit_code, 2);
    EXPECT_NE(lib.run({"search", "番茄", "x"}).out.find("top5"), std::string::npos);
}

TEST(RetrieveCommand, JsonEnvelopeViewsAndScopes) {
    Library lib;
    fill(lib);
    const RunResult r = lib.run({"retrieve", "番茄炒蛋的做法", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_TRUE(r.out.ends_with("}\n"));
    const nlohmann::json doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc["schema"], "lorvane/cli/1");
    EXPECT_EQ(doc["kind"], "retrieve");
    EXPECT_EQ(doc["query"], "番茄炒蛋的做法");
    EXPECT_EQ(doc["view"], "All");
    EXPECT_EQ(doc["evidence"], "found");
    EXPECT_EQ(doc["evidence_zh"], "强");
    EXPECT_EQ(doc["counts"]["dropped_by_filter"], 1);  // the archived note
    const auto paths = paths_of(doc);
    ASSERT_FALSE(paths.empty());
    EXPECT_EQ(paths.front(), "recipes/番茄炒蛋.md");
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "archive/旧菜谱.md"), 0);
    EXPECT_EQ(doc["sources"][0]["n"], 1);
    EXPECT_EQ(doc["sources"][0]["chars"], 15);

    const nlohmann::json archive = nlohmann::json::parse(
        lib.run({"retrieve", "番茄炒蛋的做法", "--view", "archive_lib", "--json"}).out);
    EXPECT_EQ(archive["view"], "Archive");
    EXPECT_EQ(paths_of(archive), (std::vector<std::string>{"archive/旧菜谱.md"}));

    const nlohmann::json opinion = nlohmann::json::parse(
        lib.run({"retrieve", "家庭预算", "--view", "my_opinion_lib", "--json"}).out);
    EXPECT_EQ(opinion["view"], "My thinking");
    EXPECT_EQ(paths_of(opinion), (std::vector<std::string>{"project/家庭预算.md"}));

    const nlohmann::json scoped =
        nlohmann::json::parse(lib.run({"retrieve", "番茄的做法", "--scope", "nowhere/, recipes",
                                       "--scope", "x", "--json"})
                                  .out);
    for (const std::string& path : paths_of(scoped))
        EXPECT_TRUE(path.starts_with("recipes/")) << path;
    EXPECT_FALSE(paths_of(scoped).empty());
    const nlohmann::json elsewhere = nlohmann::json::parse(
        lib.run({"retrieve", "番茄的做法", "--scope", "project", "--json"}).out);
    const auto other = paths_of(elsewhere);
    EXPECT_EQ(std::count(other.begin(), other.end(), "recipes/番茄汤.md"), 0);

    // An unknown view behaves as all.
    EXPECT_EQ(nlohmann::json::parse(
                  lib.run({"retrieve", "番茄", "--view", "nope", "--json"}).out)["view"],
              "All");
}

TEST(RetrieveCommand, DiversityCapAndExpansions) {
    Library lib;
    lib.note("recipes/番茄炒蛋.md",
             {"番茄炒蛋的做法：先炒蛋", "番茄炒蛋的做法：再炒番茄", "番茄炒蛋的做法：最后调味"});
    lib.env["MAX_CHUNKS_PER_DOC"] = "1";
    lib.env["SHORT_DOC_EXPAND"] = "false";
    nlohmann::json doc =
        nlohmann::json::parse(lib.run({"retrieve", "番茄炒蛋的做法", "--json"}).out);
    EXPECT_EQ(doc["counts"]["final"], 1);
    EXPECT_EQ(doc["counts"]["dropped_by_diversity"], 2);
    EXPECT_EQ(doc["sources"].size(), 1u);

    // The short note comes back whole after its hit, outside the final count.
    lib.env["SHORT_DOC_EXPAND"] = "true";
    const RunResult r = lib.run({"retrieve", "番茄炒蛋的做法"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("diversity: dropped 2 -> final 1 chunks\n"
                         "expand  : pulled in 2 adjacent chunks (not counted in the final 1)\n"
                         "evidence: found\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(
        r.out.find("\n---- Context Packing (3 chunks sent to the LLM) ----\n[S1]\n"
                   "标题：recipes/番茄炒蛋\n阶段：raw\n时间：2024-05-01\n章节：-\n\n内容：\n"),
        std::string::npos)
        << r.out;
    EXPECT_TRUE(
        r.out.ends_with("[S3]\n标题：recipes/番茄炒蛋\n阶段：raw\n时间：2024-05-01\n"
                        "章节：-\n\n内容：\n番茄炒蛋的做法：最后调味\n"))
        << r.out;
}

TEST(RetrieveCommand, RetryTurnsNoEvidenceIntoFound) {
    Library lib;
    lib.note("notes/量子纠缠实验.md", {"贝尔不等式的验证记录"});
    for (const auto& [retry, evidence] : std::vector<std::pair<std::string, std::string>>{
             {"true", "found"}, {"false", "no_evidence"}}) {
        SCOPED_TRACE(retry);
        lib.env["AUTO_RETRY_ENABLED"] = retry;
        const RunResult r = lib.run({"retrieve", "请问量子纠缠实验是什么"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find("evidence: " + evidence + "\n"), std::string::npos) << r.out;
    }
}

}  // namespace
}  // namespace lorvane
