/*
 * Runs the built program's query commands, mainly search, retrieve and ask, as child processes
 * against small throwaway vaults, and checks exit codes, stdout and stderr, often byte for byte.
 * Notes are written to disk, ingested and indexed inside the test process, then queried by the
 * binary, which finds the same stores through its environment. A dirty flag links the two halves:
 * writing a note sets it, and the next run rebuilds the stores first. Changing the environment
 * does not set it, so a test can vary query settings over one index. The ask tests add a local LLM
 * server, used once the environment names it.
 */
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "domain/hash.hpp"
#include "ingestion/indexer/indexer.hpp"
#include "ingestion/pipeline/ingest.hpp"
#include "providers/embedding/onnx_embedder.hpp"
#include "storage/migrations/runner.hpp"
#include "storage/sqlite/documents.hpp"
#include "support/binary_env.hpp"
#include "support/fixture_models.hpp"
#include "support/llm_server.hpp"
#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"

namespace lorvane::main {
namespace {

namespace fs = std::filesystem;
using test::RunResult;

using test::fixture_embedder;

// A vault in a fresh folder, ingested and indexed with the fixture embedding model, and
// the binary run against its stores with every path set explicitly, so neither a stray
// .env nor the default ./data paths reach the test.
struct Library {
    // Declared first because vault and data are built from it; members are destroyed in reverse
    // order, so the folder goes last.
    test::TempDir dir;
    fs::path vault = dir / "vault";
    fs::path data = dir / "data";
    // The environment of the child process. config below carries the locations for the in-process
    // ingest, so a path changed in one has to be changed in the other.
    std::map<std::string, std::string> env;
    config_store::AppConfig config = config_store::default_config();
    // Starts true, so a test that writes no note still gets its empty stores created before the
    // first run.
    bool dirty = true;

    Library() {
        fs::create_directories(vault);
        env = test::binary_env(dir.path(), vault, data, test::fixture_models_dir());
        config.obsidian_vault = vault;
        config.sqlite_path = data / "rag.sqlite";
        config.lance_path = data / "lance";
        config.tantivy_path = data / "tantivy";
        config.fastembed_cache_dir = test::fixture_models_dir();
        // Small chunks, so that a few short sections make several.
        config.chunk_target_tokens = 20;
        config.chunk_max_tokens = 30;
        // With no overlap and no minimum size, a heading of a few words can stand as a chunk of
        // its own. The tests that expect 3 or 4 chunks from one note rely on that.
        config.chunk_overlap_tokens = 0;
        config.chunk_min_tokens = 0;
    }

    // A note with the file time 2024-05-01T08:30:00Z.
    void note(std::string_view path, std::string_view text) {
        test::write_file(vault / path, text);
        // Set after the write, which would otherwise leave the current time on the file. The
        // reports print this time as 2024-05-01, so the exact-text tests depend on it.
        fs::last_write_time(vault / path,
                            fs::file_time_type::clock::from_sys(
                                std::chrono::sys_seconds{std::chrono::seconds{1714552200}}));
        dirty = true;
    }

    // Opens a new connection on each call and migrates it, so it can be used before the first
    // ingest as well as after it.
    storage::SqliteStore store() const {
        storage::SqliteStore s = storage::open_database(config.sqlite_path);
        storage::run_migrations(s);
        return s;
    }

    // Ingest has to come first: it puts the notes' chunks into SQLite, and the indexing step then
    // takes the pending ones from there into the vector and BM25 stores. Both stores are opened
    // with the same paths that the binary is given.
    void ingest_and_index() {
        const storage::SqliteStore s = store();
        ingestion::run_ingest(s, config, {});
        const storage::VectorStore vectors =
            storage::connect_vector_store(config.lance_path, fixture_embedder().dim());
        auto bm25 = storage::bm25::Bm25Index::open_or_create(config.tantivy_path);
        ingestion::index_pending_chunks({s, fixture_embedder(), vectors, *bm25}, config, {});
        // Waiting here keeps the binary from being started while a merge is still going on. The
        // index is handed over, so bm25 must not be used after this line.
        storage::bm25::wait_bm25_merge(std::move(bm25));
        storage::close_database(s);
        // Cleared last, so an exception on the way leaves the stores marked for another rebuild.
        dirty = false;
    }

    // Runs the binary in the temporary folder with env as it stands at this moment. A change to
    // env between two calls therefore takes effect in the second one without a new ingest.
    RunResult run(std::vector<std::string> args) {
        if (dirty)
            ingest_and_index();
        return test::run_lorvane({std::move(args), env, dir.path(), {}});
    }
};

// A small library: cooking and money notes in Chinese, one archived by the user, one
// opinion.
void fill(Library& lib) {
    lib.note("recipes/番茄炒蛋.md", "# 番茄炒蛋\n\n番茄炒蛋的做法：先炒蛋再炒番茄\n");
    lib.note("recipes/番茄汤.md", "# 番茄汤\n\n番茄汤的做法：番茄切块煮汤\n");
    lib.note("project/家庭预算.md",
             "---\nstage: opinion\n---\n# 家庭预算\n\n家庭预算的记账方法：每月记账\n");
    lib.note("archive/旧菜谱.md", "# 旧菜谱\n\n番茄炒蛋的旧做法\n");
    // Done here and not left to run(), because the excluded reason can only be set on a document
    // that is already in the database. It also leaves dirty false, so the next run() starts the
    // binary without ingesting again.
    lib.ingest_and_index();
    storage::set_document_excluded_reason(lib.store(), domain::doc_id_for("archive/旧菜谱.md"),
                                          "archived");
}

// Keeps the order of the sources and any repeats, so front() is the best hit and a note with two
// chunks appears twice. The document must have a "sources" array: on a const json, operator[] does
// not add a missing key.
std::vector<std::string> paths_of(const nlohmann::json& doc) {
    std::vector<std::string> paths;
    for (const nlohmann::json& source : doc["sources"])
        paths.push_back(source["path"]);
    return paths;
}

// No note is written, yet run() still creates the stores, so this covers indexes that exist but
// hold nothing. That is a success with exit code 0, and without a k argument both headings say
// top5.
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

// Search prints the two recall lists separately, before any filter or fusion, so archived notes
// and index entries without a database row both stay visible.
TEST(SearchCommand, BothListsRawWithMissingRows) {
    Library lib;
    fill(lib);
    // A note the database lost while the indexes still hold its chunk.
    lib.note("gone.md", "# 消失\n\n番茄炒蛋 消失的笔记\n");
    // Called directly so that the chunk is indexed before its row is deleted. Left to run(), the
    // ingest would come after the deletion.
    lib.ingest_and_index();
    {
        // The block closes this connection before the binary opens the same database. Only SQLite
        // is touched, so both indexes keep the chunk, and dirty stays false, so run() does not put
        // the row back.
        const storage::SqliteStore store = lib.store();
        auto connection = store.acquire();
        connection->exec("DELETE FROM chunks WHERE doc_id = '" + domain::doc_id_for("gone.md") +
                         "'");
    }
    const RunResult r = lib.run({"search", "番茄炒蛋", "10"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("--- vector recall top10 ---\n  · "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("—— SQLite 中查不到该 chunk\n"), std::string::npos) << r.out;
    // Search shows the user's archived note too.
    EXPECT_NE(r.out.find("  · [raw] 旧菜谱  (distance="), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n--- BM25 recall top10 ---\n  · [raw] 番茄炒蛋  (score="),
              std::string::npos)
        << r.out;
    // The preview is a single line: the blank line between the heading and the text shows as two
    // spaces.
    EXPECT_NE(r.out.find("    recipes/番茄炒蛋.md | 番茄炒蛋\n    # 番茄炒蛋  "
                         "番茄炒蛋的做法：先炒蛋再炒番茄 …\n"),
              std::string::npos)
        << r.out;

    // A k of 0 is a usage error with exit code 2, while a k that is not a number falls back to the
    // default of 5.
    EXPECT_EQ(lib.run({"search", "番茄", "0"}).exit_code, 2);
    EXPECT_NE(lib.run({"search", "番茄", "x"}).out.find("top5"), std::string::npos);
}

// ONNX Runtime records telemetry unless told not to, and reading its own command line for it
// overflows the stack once that passes about 29 KB. It keeps quiet when it sees a CI
// variable, so none may reach the child.
TEST(SearchCommand, LongQuestionRuntimeWritesNothingOutside) {
    Library lib;
    fill(lib);
    // Both folders lie beside the vault, not in it, so nothing in them can be taken for a note.
    // They start out empty, which lets the checks at the end treat any entry in tmp as written by
    // the binary.
    const fs::path home = lib.dir / "user";
    const fs::path tmp = lib.dir / "tmp";
    fs::create_directories(home);
    fs::create_directories(tmp);
    lib.env["HOME"] = home.string();
    lib.env["TMPDIR"] = tmp.string();
    // Erased from the map handed to the child; the variables of the test process itself are left
    // alone.
    for (const char* key : {"CI", "TF_BUILD", "GITHUB_ACTIONS", "ORT_DISABLE_TELEMETRY"})
        lib.env.erase(key);
    // The prefix is four Chinese characters of 3 bytes each and a space, 13 bytes in UTF-8, so the
    // question is exactly 100,000 bytes long. That is well over the 29 KB mentioned above.
    const std::string question = "番茄炒蛋 " + std::string(100'000 - 13, 'a');
    for (const std::string command : {"search", "retrieve"}) {
        SCOPED_TRACE(command);
        const RunResult r = lib.run({command, question});
        // Only the first 2000 bytes of stderr go into the failure message. A start of 0 is valid
        // for an empty string too, so substr cannot throw here.
        EXPECT_EQ(r.exit_code, 0) << r.err.substr(0, 2000);
        EXPECT_NE(r.out.find("recipes/番茄炒蛋.md"), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(home / ".cache" / "Microsoft"));
    for (const auto& entry : fs::directory_iterator(tmp))
        ADD_FAILURE() << "written to the temporary folder: " << entry.path();
}

// Covers the JSON form of retrieve, then what views and scopes let through, then the ways the
// query commands fail. The expected paths come from the four notes of fill().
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
    EXPECT_GE(doc["counts"]["dropped_by_filter"], 1);  // the archived note
    const auto paths = paths_of(doc);
    ASSERT_FALSE(paths.empty());
    EXPECT_EQ(paths.front(), "recipes/番茄炒蛋.md");
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "archive/旧菜谱.md"), 0);
    EXPECT_EQ(doc["sources"][0]["n"], 1);
    EXPECT_EQ(doc["sources"][0]["heading"], "番茄炒蛋");

    // Puts the command in front of the arguments and --json behind them. The lambda returns a
    // value, so it cannot use the ASSERT macros, which need a void function; if the run fails
    // without JSON on stdout, parse throws and ends the test.
    auto retrieve_json = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "retrieve");
        args.push_back("--json");
        const RunResult run = lib.run(args);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        return nlohmann::json::parse(run.out);
    };
    // The view is asked for by one name and reported by another: archive_lib comes back as
    // "Archive". It returns just the note that the All view above dropped.
    const nlohmann::json archive = retrieve_json({"番茄炒蛋的旧做法", "--view", "archive_lib"});
    EXPECT_EQ(archive["view"], "Archive");
    EXPECT_EQ(paths_of(archive), (std::vector<std::string>{"archive/旧菜谱.md"}))
        << archive.dump(2);

    // The budget note is the one whose front matter gives the stage opinion, so it is the only
    // path allowed here.
    const nlohmann::json opinion = retrieve_json({"家庭预算", "--view", "my_opinion_lib"});
    EXPECT_EQ(opinion["view"], "My thinking");
    EXPECT_EQ(paths_of(opinion), (std::vector<std::string>{"project/家庭预算.md"}));

    // Together the two flags name three folders, and only recipes holds notes. A result that is
    // not empty therefore shows that the comma list is split, the space after the comma is
    // ignored, and the second --scope does not replace the first.
    const nlohmann::json scoped =
        retrieve_json({"番茄炒蛋的做法", "--scope", "nowhere/, recipes", "--scope", "x"});
    for (const std::string& path : paths_of(scoped))
        EXPECT_TRUE(path.starts_with("recipes/")) << path;
    EXPECT_FALSE(paths_of(scoped).empty()) << scoped.dump(2);
    // Not checked for being empty: the project folder holds only the budget note, which need not
    // pass as evidence for a cooking question. What matters is that no other folder leaks in.
    const auto elsewhere = paths_of(retrieve_json({"番茄炒蛋的做法", "--scope", "project"}));
    for (const std::string& path : elsewhere)
        EXPECT_TRUE(path.starts_with("project/")) << path;

    // This helper is called directly and skips the dirty check in run(), so the stores must be up
    // to date already, as they are after the runs above. A failed write to stdout has to end in
    // exit code 1, not in a silently cut report.
    for (const std::string command : {"search", "retrieve"}) {
        const RunResult full =
            test::run_lorvane_to_full_disk({{command, "番茄"}, lib.env, lib.dir.path(), {}});
        EXPECT_EQ(full.exit_code, 1) << command;
        EXPECT_TRUE(full.err.starts_with("Error: I/O error (stdout): ")) << full.err;
    }

    // Asking for no chunks is refused by every query command as search refuses k = 0,
    // before anything is printed or scored.
    test::write_file(lib.dir / "labels.tsv",
                     "id\tquestion\texpect\tsource_hint\tnote\nq1\t番茄\tanswer\t\t\n");
    // Each row pairs a command line with the start of the usage text expected on stderr. "+0" is
    // there because it is zero as well, and --json must not turn the refusal into a document on
    // stdout. The labels file is real, so eval has nothing but k to object to.
    const struct {
        std::vector<std::string> args;
        std::string usage;
    } no_chunks[] = {
        {{"retrieve", "番茄", "--k", "0"}, "usage: lorvane retrieve <query>"},
        {{"ask", "番茄", "--k", "0"}, "usage: lorvane ask <question>"},
        {{"ask", "番茄", "--k", "+0", "--json"}, "usage: lorvane ask <question>"},
        {{"eval", (lib.dir / "labels.tsv").string(), "--k", "0"},
         "usage: lorvane eval <labels.tsv>"},
        {{"search", "番茄", "0"}, "usage: lorvane search <query> [k]"},
    };
    for (const auto& c : no_chunks) {
        const RunResult none = lib.run(c.args);
        EXPECT_EQ(none.exit_code, 2) << c.args[0] << none.out;
        EXPECT_EQ(none.out, "") << c.args[0];
        EXPECT_TRUE(none.err.starts_with(c.usage)) << none.err;
    }

    // An ill-formed byte in the question still gives a document strict readers accept.
    const RunResult raw = lib.run({"retrieve", "番茄\xff炒蛋", "--json"});
    // The parser rejects text that is not valid UTF-8, so this parse alone proves the output
    // well-formed. The single bad byte becomes one U+FFFD and the characters around it survive.
    EXPECT_EQ(raw.exit_code, 0) << raw.err;
    EXPECT_EQ(nlohmann::json::parse(raw.out)["query"], "番茄\uFFFD炒蛋");

    // An unknown view behaves as all.
    EXPECT_EQ(nlohmann::json::parse(
                  lib.run({"retrieve", "番茄", "--view", "nope", "--json"}).out)["view"],
              "All");
}

// One note gives four chunks, its title and three steps, and all four are recalled. The cap of 1
// keeps one and drops three; with expansion on, those three return as neighbours of the hit, so
// four chunks reach the LLM while the final count stays 1.
TEST(RetrieveCommand, DiversityCapAndExpansionsExactBytes) {
    Library lib;
    lib.note("recipes/番茄炒蛋.md",
             "# 番茄炒蛋\n\n## 第一步\n\n番茄炒蛋的做法：先炒蛋\n\n## "
             "第二步\n\n番茄炒蛋的做法：再炒番茄\n\n"
             "## 第三步\n\n番茄炒蛋的做法：最后调味\n");
    lib.env["MAX_CHUNKS_PER_DOC"] = "1";
    lib.env["SHORT_DOC_EXPAND"] = "false";
    // The expected text holds exact scores, which must not depend on how old the note is when the
    // test runs.
    lib.env["TIME_DECAY_ENABLED"] = "false";
    const nlohmann::json doc =
        nlohmann::json::parse(lib.run({"retrieve", "番茄炒蛋的做法", "--json"}).out);
    EXPECT_EQ(doc["counts"]["final"], 1);
    EXPECT_EQ(doc["counts"]["dropped_by_diversity"], 3);
    EXPECT_EQ(doc["sources"].size(), 1u);

    // The short note comes back whole after its hit, outside the final count.
    lib.env["SHORT_DOC_EXPAND"] = "true";
    const RunResult r = lib.run({"retrieve", "番茄炒蛋的做法"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Builds one packed source as it would reach the LLM. Nothing is added between blocks: the
    // blank line separating them comes from the end of each body, which is why the first three
    // bodies below end in two newlines and the last does not.
    auto block = [](int n, std::string_view heading, std::string_view body) {
        return fmt::format(
            "[S{}]\n标题：番茄炒蛋\n阶段：raw\n时间：2024-05-01\n章节：{}\n\n内容：\n{}", n,
            heading, body);
    };
    // The hit comes first and its neighbours follow in document order, starting with the title
    // chunk. Their scores are 0.97 times those of the hit: rrf goes from 0.01639 to 0.01590 and
    // final from 0.01762 to 0.01709. They show "-" for bm25, although the recall line counts four
    // BM25 hits.
    EXPECT_EQ(r.out,
              "query   : 番茄炒蛋的做法\n"
              "plan    : view=all  mode=factual  stage=prefer opinion\n"
              "recall  : vector=4  bm25=4  fused=4\n"
              "filter  : hard-filter dropped 0 (tags 0) -> kept 4\n"
              "floor   : dropped 0 -> remaining 4\n"
              "diversity: dropped 3 -> final 1 chunks\n"
              "expand  : pulled in 3 adjacent chunks (not counted in the final 1)\n"
              "evidence: found\n"
              "\n"
              "· [raw] 番茄炒蛋  (vec=0.586 bm25=1.63 rrf=0.01639 final=0.01762)\n"
              "  recipes/番茄炒蛋.md\n"
              "  heading: 番茄炒蛋 > 第一步\n"
              "  ## 第一步  番茄炒蛋的做法：先炒蛋…\n"
              "· [raw] 番茄炒蛋  (vec=0.586 bm25=- rrf=0.01590 final=0.01709)\n"
              "  recipes/番茄炒蛋.md\n"
              "  heading: 番茄炒蛋\n"
              "  # 番茄炒蛋…\n"
              "· [raw] 番茄炒蛋  (vec=0.586 bm25=- rrf=0.01590 final=0.01709)\n"
              "  recipes/番茄炒蛋.md\n"
              "  heading: 番茄炒蛋 > 第二步\n"
              "  ## 第二步  番茄炒蛋的做法：再炒番茄…\n"
              "· [raw] 番茄炒蛋  (vec=0.586 bm25=- rrf=0.01590 final=0.01709)\n"
              "  recipes/番茄炒蛋.md\n"
              "  heading: 番茄炒蛋 > 第三步\n"
              "  ## 第三步  番茄炒蛋的做法：最后调味 …\n"
              "\n---- Context Packing (4 chunks sent to the LLM) ----\n" +
                  block(1, "番茄炒蛋 > 第一步", "## 第一步\n\n番茄炒蛋的做法：先炒蛋\n\n") +
                  block(2, "番茄炒蛋", "# 番茄炒蛋\n\n") +
                  block(3, "番茄炒蛋 > 第二步", "## 第二步\n\n番茄炒蛋的做法：再炒番茄\n\n") +
                  block(4, "番茄炒蛋 > 第三步", "## 第三步\n\n番茄炒蛋的做法：最后调味") + "\n");
}

// The words asked for stand only in the file name, not in the note's text, and the question wraps
// them in filler words. Both rounds use the same index and differ in one variable, so the change
// of verdict comes from the retry. Finding no evidence is still exit code 0.
TEST(RetrieveCommand, RetryTurnsNoEvidenceIntoFound) {
    Library lib;
    lib.note("notes/量子纠缠实验.md", "贝尔不等式的验证记录\n");
    for (const auto& [retry, evidence] : std::vector<std::pair<std::string, std::string>>{
             {"true", "found"}, {"false", "no_evidence"}}) {
        SCOPED_TRACE(retry);
        lib.env["AUTO_RETRY_ENABLED"] = retry;
        const RunResult r = lib.run({"retrieve", "请问量子纠缠实验是什么"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find("evidence: " + evidence + "\n"), std::string::npos) << r.out;
    }
}

// The timing line with its numbers masked.
std::string masked(std::string out) {
    // Both patterns need digits before "ms", so "retrieval=12ms  embed=3ms" becomes "retrieval=Tms
    // embed=Tms", while "llm=not called" stays as it is and can be compared exactly.
    out = std::regex_replace(out, std::regex("retrieval=[0-9]+ms  embed=[0-9]+ms"),
                             "retrieval=Tms  embed=Tms");
    return std::regex_replace(out, std::regex("llm=[0-9]+ms"), "llm=Tms");
}

// One note of three chunks (its title and two steps), answered by an endpoint on 127.0.0.1.
struct AskLibrary : Library {
    // Not used by the binary until connect() puts its address into env, so a test that skips
    // connect() gets the behaviour without an LLM.
    test::LlmServer llm;

    AskLibrary() {
        note("recipes/番茄炒蛋.md",
             "# 番茄炒蛋\n\n## 第一步\n\n番茄炒蛋的做法：先炒蛋\n\n## "
             "第二步\n\n番茄炒蛋的做法：再炒番茄\n");
    }
    // The binary adds the rest of the path itself, according to style: /chat/completions for
    // "openai" and /messages for "anthropic".
    void connect(const std::string& style) {
        env["LLM_BASE_URL"] = llm.url("/v1");
        env["LLM_MODEL"] = "main-model";
        env["LLM_API_STYLE"] = style;
    }
    // Reads the system prompt of the latest request. Only the Anthropic style has it as a
    // top-level "system" field, the OpenAI style sends it among the messages, so connect with
    // "anthropic" before using this.
    std::string system_prompt() { return llm.last().json()["system"]; }
};

// The recall line says 2 final chunks but three sources are listed: the third is the rest of the
// short note, pulled in by expansion and not part of the final count.
TEST(AskCommand, RetrievalOnlyReportExactBytes) {
    AskLibrary lib;
    const RunResult r = lib.run({"ask", "番茄炒蛋的做法"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(masked(r.out),
              "LLM     : not configured -> retrieval-only with sources\n"
              "\n"
              "question: 番茄炒蛋的做法\n"
              "plan    : view=all  mode=factual  stage=prefer opinion\n"
              "recall  : vector=3 bm25=3 fused=3 -> hard-filter 0 -> floor 0 -> final 2 chunks\n"
              "evidence: found\n"
              "mode    : retrieval_only\n"
              "degrade : LLM is not configured; returning retrieval results and sources only\n"
              "\n"
              "answer  : (no LLM; sources only)\n"
              "uncited sources : [\"S1\", \"S2\", \"S3\"]\n"
              "\n"
              "timing  : retrieval=Tms  embed=Tms  llm=not called (retrieval only)\n");
    // The report alone could not show this: with no LLM configured, not a single request may
    // arrive.
    EXPECT_EQ(lib.llm.count(), 0u);
}

TEST(AskCommand, AnswersThroughBothStylesWithCheckedCitations) {
    AskLibrary lib;
    // The reply cites S2 twice and S9, which does not exist as there are three sources. Both [S2]
    // marks become [1], the number of the first citation, and [S9] is removed together with the
    // space before it. The pair gives the prompt and completion tokens reported below.
    lib.llm.answer({"先炒蛋 [S2]，再炒番茄 [S2]，另见 [S9]。", "served", std::pair{120u, 30u}});
    for (const std::string style : {"openai", "anthropic"}) {
        SCOPED_TRACE(style);
        lib.connect(style);
        const RunResult r = lib.run({"ask", "番茄炒蛋的做法"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // A second run of the same question supplies the chunk id for the text report of the
        // first. That works because nothing is ingested in between, so S2 is the same chunk in
        // both.
        const nlohmann::json doc =
            nlohmann::json::parse(lib.run({"ask", "番茄炒蛋的做法", "--json"}).out);
        ASSERT_EQ(doc["sources"].size(), 3u);
        ASSERT_EQ(doc["citations"].size(), 1u);
        const std::string s2_chunk = doc["citations"][0]["chunk_id"];
        EXPECT_FALSE(s2_chunk.empty());
        EXPECT_EQ(masked(r.out),
                  "LLM     : " + style +
                      "-compatible / main-model\n"
                      "\n"
                      "question: 番茄炒蛋的做法\n"
                      "plan    : view=all  mode=factual  stage=prefer opinion\n"
                      "recall  : vector=3 bm25=3 fused=3 -> hard-filter 0 -> floor 0 -> final 2 "
                      "chunks\n"
                      "evidence: found\n"
                      "mode    : answered\n"
                      "\n"
                      "answer  :\n"
                      "先炒蛋 [1]，再炒番茄 [1]，另见。\n"
                      "\n"
                      "citations:\n"
                      "  [1] 番茄炒蛋 ← S2 (" +
                      s2_chunk +
                      ")\n"
                      "\n"
                      "invalid citations dropped: [\"S9\"]\n"
                      "uncited sources : [\"S1\", \"S3\"]\n"
                      "\n"
                      "tokens  : prompt=120 completion=30\n"
                      "\n"
                      "timing  : retrieval=Tms  embed=Tms  llm=Tms\n");
        const test::Received got = lib.llm.last();
        // The latest request is the one from the JSON run, since that came second.
        EXPECT_EQ(got.path, style == "openai" ? "/v1/chat/completions" : "/v1/messages");
        EXPECT_EQ(doc["result"], "answered");
        EXPECT_EQ(doc["llm"], (nlohmann::json{{"completion_tokens", 30},
                                              {"model", "main-model"},
                                              {"prompt_tokens", 120},
                                              {"provider", style + "-compatible"}}));
        // Pairs that begin with a string build an object, and the outer braces make an array of
        // one. In the same way json{"S9"} below is the array ["S9"], not a string.
        EXPECT_EQ(doc["citations"],
                  (nlohmann::json{{{"chunk_id", s2_chunk}, {"n", 1}, {"source_id", "S2"}}}));
        // In ask, n is the citation number and not the position in the list: S1 was not cited and
        // has null, S2 is second and has 1.
        EXPECT_EQ(doc["sources"][0]["n"], nullptr);
        EXPECT_EQ(doc["sources"][1]["n"], 1);
        EXPECT_EQ(doc["invalid_citations"], (nlohmann::json{"S9"}));
        EXPECT_EQ(doc["uncited_source_ids"], (nlohmann::json{"S1", "S3"}));
        EXPECT_TRUE(doc["timings"]["llm_ms"].is_number_unsigned());
    }
}

TEST(AskCommand, JsonEnvelopeAloneOnStdout) {
    AskLibrary lib;
    const RunResult r = lib.run({"ask", "番茄炒蛋的做法", "--json"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Stdout has to begin with the document itself, indented by two spaces, with no report line
    // before it.
    ASSERT_TRUE(r.out.starts_with("{\n  \"answer\": \"\",\n")) << r.out;
    ASSERT_TRUE(r.out.ends_with("}\n"));
    const nlohmann::json doc = nlohmann::json::parse(r.out);
    std::vector<std::string> keys;
    for (const auto& [key, value] : doc.items())
        keys.push_back(key);
    // The parsed object hands out its keys in alphabetical order, so this checks which keys exist,
    // not the order in which they were printed. A key added to the envelope has to be added here.
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "answer", "citations", "degrade_reason", "error", "evidence", "evidence_zh",
                        "invalid_citations", "kind", "llm", "question", "result", "retrieval",
                        "schema", "sources", "timings", "uncited_source_ids"}));
    EXPECT_EQ(doc["kind"], "ask");
    EXPECT_EQ(doc["schema"], "lorvane/cli/1");
    EXPECT_EQ(doc["result"], "retrieval_only");
    EXPECT_EQ(doc["evidence_zh"], "强");
    EXPECT_EQ(doc["error"], nullptr);
    // Without an LLM the four fields are still present and hold null, so a reader need not test
    // whether they exist.
    EXPECT_EQ(doc["llm"], (nlohmann::json{{"completion_tokens", nullptr},
                                          {"model", nullptr},
                                          {"prompt_tokens", nullptr},
                                          {"provider", nullptr}}));
    EXPECT_EQ(doc["retrieval"]["hops"], 1);
    EXPECT_EQ(doc["retrieval"]["extra_queries"], nlohmann::json::array());
    EXPECT_EQ(doc["retrieval"]["counts"]["final"], 2);
    EXPECT_EQ(doc["timings"]["llm_ms"], nullptr);
    for (const char* key : {"embed_ms", "retrieval_ms", "total_ms"})
        EXPECT_TRUE(doc["timings"][key].is_number_unsigned()) << key;
    EXPECT_GE(doc["timings"]["total_ms"], doc["timings"]["retrieval_ms"]);
    const nlohmann::json& s1 = doc["sources"][0];
    EXPECT_EQ(s1["index"], 1);
    EXPECT_EQ(s1["source_id"], "S1");
    EXPECT_EQ(s1["doc_time"], "2024-05-01");
    EXPECT_EQ(s1["path"], "recipes/番茄炒蛋.md");
    EXPECT_EQ(s1["stage"], "raw");
    EXPECT_EQ(s1["n"], nullptr);
    // Pins the number of fields of a source, so adding or removing one fails here even though only
    // some are checked by value.
    EXPECT_EQ(s1.size(), 14u);
}

TEST(AskCommand, AnswerLanguageFromTheFlagOrTheQuestion) {
    AskLibrary lib;
    lib.connect("anthropic");
    const std::string english_block = "\n\n【输出语言 / Output language】\n";
    // The flag wins over the language of the question. Without it, a single Chinese word is enough
    // to make a mixed question count as Chinese, even when it starts in English.
    const struct {
        std::vector<std::string> args;
        bool english;
    } cases[] = {
        {{"ask", "番茄炒蛋的做法", "--lang", "en"}, true}, {{"ask", "番茄炒蛋的做法"}, false},
        {{"ask", "tomato eggs 番茄炒蛋"}, false},          {{"ask", "tomato eggs"}, true},
        {{"ask", "tomato eggs", "--lang", "zh"}, false},
    };
    for (const auto& c : cases) {
        const RunResult r = lib.run(c.args);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // A question without evidence is refused, and then the language shows in the refusal
        // itself. The prompt is not looked at in that case, as the last request received may
        // belong to an earlier question.
        if (r.out.find("mode    : refused") != std::string::npos) {
            EXPECT_NE(r.out.find(c.english ? "I couldn't find" : "我没有在你的知识库里"),
                      std::string::npos)
                << c.args[1];
            continue;
        }
        // Compares both ways: the block must be there for English and must be absent otherwise.
        EXPECT_EQ(lib.system_prompt().find(english_block) != std::string::npos, c.english)
            << c.args[1];
    }
}

// The address is checked before anything is printed, so stdout stays empty instead of holding half
// a report.
TEST(AskCommand, MisconfiguredLlmEndsBeforeAnyOutput) {
    AskLibrary lib;
    lib.env["LLM_BASE_URL"] = "not a url";
    lib.env["LLM_MODEL"] = "m";
    const RunResult r = lib.run({"ask", "番茄炒蛋的做法"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
}

TEST(AskCommand, WeakQuestionRunsTheSecondHop) {
    AskLibrary lib;
    lib.note("money/家庭预算.md",
             "# 家庭预算\n\n## 记账\n\n家庭预算的记账方法：每月记账\n\n## "
             "分类\n\n家庭预算的记账方法与分类\n");
    // Nothing is strong and every hit passes; the tomato note's repeated chunks make the
    // evidence weak.
    lib.env["EVIDENCE_VECTOR_STRONG_MAX"] = "0.01";
    // A vector distance between 0.01 and 1.9 thus counts as weak at best, and 100000 is out of
    // reach for the BM25 scores of such short notes.
    lib.env["EVIDENCE_VECTOR_WEAK_MAX"] = "1.9";
    lib.env["EVIDENCE_BM25_STRONG_MIN"] = "100000";
    lib.env["EVIDENCE_BM25_WEAK_MIN"] = "100000";
    const RunResult r = lib.run({"ask", "番茄炒蛋的做法以及家庭预算的记账方法", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const nlohmann::json doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc["evidence"], "weak_evidence");
    // One more than the single hop of an ordinary question, with the queries made for it listed
    // beside the count.
    EXPECT_EQ(doc["retrieval"]["hops"], 2);
    EXPECT_FALSE(doc["retrieval"]["extra_queries"].empty());
    for (const auto& q : doc["retrieval"]["extra_queries"])
        EXPECT_TRUE(q.is_string() && !q.get<std::string>().empty());
}

}  // namespace
}  // namespace lorvane::main
