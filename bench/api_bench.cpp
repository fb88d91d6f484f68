// POST /v1/chat/completions over loopback against a stub LLM on 127.0.0.1, at 1 and 8
// concurrent clients, beside the same answer (embedding and answer step) in-process on the
// same stores and a trivial handler of the same HTTP server as the ceiling. The route's
// rate should stay within 0.9x of the in-process one.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <httplib.h>

#include "api/router.hpp"
#include "api/state.hpp"
#include "bench_dirs.hpp"
#include "bench_vault.hpp"
#include "config_store/app_config.hpp"
#include "engine/stores.hpp"
#include "ingestion/indexer/indexer.hpp"
#include "ingestion/pipeline/ingest.hpp"
#include "prompt/prompt.hpp"
#include "providers/llm/client.hpp"
#include "runtime/http_server.hpp"
#include "services/chat_service.hpp"

namespace {

using namespace lorvane;
namespace fs = std::filesystem;

// Also pasted into the JSON of kBody without escaping, so it must stay free of quotes, backslashes
// and control characters.
constexpr const char* kQuestion = "项目 的 知识 笔记 检索 怎么 做 vector index";

using bench::make_temp_dir;
using bench::models_dir;

// A server on 127.0.0.1 running on its own thread until the process ends.
struct Serving {
    // Created in start(); while it is null there is no thread to join, which the destructor relies
    // on.
    std::unique_ptr<runtime::HttpServer> server;
    int port = 0;
    std::thread thread;

    void start(runtime::HttpService service) {
        server = std::make_unique<runtime::HttpServer>(std::move(service));
        // Port 0 lets the system choose a free port. Binding happens here, before the thread
        // starts, so `port` is valid as soon as start() returns and the caller can put it into a
        // URL.
        port = server->bind("127.0.0.1:0");
        // The thread keeps a pointer to this object, so a Serving must stay at its address once
        // started.
        thread = std::thread([this] { server->run(); });
    }
    ~Serving() {
        if (server) {
            // The stop has to come before the join, since the thread ends only when run() returns.
            server->stop();
            thread.join();
        }
    }
};

// A service whose every request gets `body` as JSON.
runtime::HttpService fixed_json(std::string body) {
    runtime::HttpService service;
    service.body_cap = api::kMaxBodyBytes;
    // The handler owns its copy of the body, so it doesn't depend on the argument of fixed_json,
    // which is gone by the time requests arrive.
    service.handle = [body](const runtime::HttpRequest&) {
        runtime::HttpResponse res;
        res.set_content(body, "application/json");
        return res;
    };
    return service;
}

// Everything the benchmarks share. The constructor's order matters: the stub LLM must be listening
// before its port goes into the config, and the config must be complete before the stores and the
// LLM client are made from it.
struct Setup {
    fs::path root = make_temp_dir("lorvane-api-bench");
    config_store::AppConfig config = config_store::default_config();
    std::optional<engine::Stores> stores;
    std::shared_ptr<const providers::llm::LlmProvider> llm;
    Serving stub_llm;
    Serving trivial;
    Serving api;
    std::unique_ptr<api::ApiState> state;
    std::string token;

    Setup() {
        stub_llm.start(fixed_json(
            R"({"id":"x","object":"chat.completion","model":"stub","choices":[{"index":0,)"
            R"("message":{"role":"assistant","content":"见 [S1]。"},"finish_reason":"stop"}],)"
            R"("usage":{"prompt_tokens":10,"completion_tokens":3,"total_tokens":13}})"));
        trivial.start(fixed_json("{}"));

        config.obsidian_vault = bench::bench_vault().vault();
        // The stores live under this process's own temporary folder, while the vault is the shared
        // generated one.
        config.sqlite_path = root / "data" / "rag.sqlite";
        config.lance_path = root / "data" / "lance";
        config.tantivy_path = root / "data" / "tantivy";
        config.fastembed_cache_dir = models_dir(root);
        config.llm_base_url = "http://127.0.0.1:" + std::to_string(stub_llm.port) + "/v1";
        config.llm_model = "stub";
        stores.emplace(engine::open_stores(config, engine::kCommandStores));
        // Ingestion comes first because the indexer works on the chunks that are pending in the
        // store.
        ingestion::run_ingest(stores->store, config, {});
        ingestion::index_pending_chunks(stores->index_stores(), config, {});
        llm = providers::llm::build_llm_client(config);

        // Gets the same stores, embedder and LLM client that BM_AnswerInProcess uses, so the two
        // differ by the route and not by their data.
        state = std::make_unique<api::ApiState>(
            std::make_shared<const config_store::AppConfig>(config), stores->store,
            stores->embedder, stores->vectors, stores->bm25, llm);
        api.start(api::api_http_service(*state));
        // Issued from the state that serves the route; BM_ChatRoute sends it with every request.
        token = api::issue_session_token(*state);
    }
    ~Setup() { fs::remove_all(root); }
};

// With eight threads the first caller builds the setup while the others wait, as the language
// guarantees for a local static. It is reached before the timed loops, so ingestion is not
// measured.
Setup& setup() {
    static Setup s;
    return s;
}

const std::string kBody =
    std::string(R"({"model":"m","messages":[{"role":"user","content":")") + kQuestion + "\"}]}";

void BM_ChatRoute(benchmark::State& state) {
    Setup& s = setup();
    // Each benchmark thread has its own client, hence its own connection.
    httplib::Client client("127.0.0.1", s.api.port);
    // Keeps one connection open across iterations, so the figure is per request and doesn't
    // include a new TCP handshake each time.
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);
    const httplib::Headers headers = {{"X-Session-Token", s.token}};
    for (auto _ : state) {
        auto reply = client.Post("/v1/chat/completions", headers, kBody, "application/json");
        // An empty reply means the transport failed, so it is tested before the status is read.
        // The break is needed because SkipWithError doesn't leave the loop by itself.
        if (!reply || reply->status != 200) {
            state.SkipWithError("the route failed");
            break;
        }
    }
    // Each thread reports its own iterations and the library adds them up, so the rate is for all
    // clients together.
    state.SetItemsProcessed(state.iterations());
}

void BM_AnswerInProcess(benchmark::State& state) {
    Setup& s = setup();
    for (auto _ : state) {
        // Embedding sits inside the loop on purpose: the route gets only text and has to embed it
        // too. One text goes in, and its vector is moved out below.
        auto vectors = providers::embed_on_blocking_pool(s.stores->embedder, {kQuestion});
        services::AskRequest ask;
        ask.question = kQuestion;
        ask.query_vector = std::move(vectors.front());
        ask.lang = prompt::detect_answer_language(kQuestion);
        const services::AnswerServices services{s.stores->retrieval_context(s.config),
                                                *s.stores->embedder, s.llm.get(), nullptr};
        benchmark::DoNotOptimize(services::answer_question(services, ask));
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_TrivialHandler(benchmark::State& state) {
    Setup& s = setup();
    // Same client settings and request body as BM_ChatRoute, so what separates the two is the work
    // behind the handler.
    httplib::Client client("127.0.0.1", s.trivial.port);
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);
    for (auto _ : state) {
        auto reply = client.Post("/", kBody, "application/json");
        if (!reply || reply->status != 200) {
            state.SkipWithError("the trivial handler failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// Wall-clock time is needed for the rates: a client thread mostly waits for the server, and its
// own CPU time would leave that wait out.
BENCHMARK(BM_ChatRoute)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_AnswerInProcess)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_TrivialHandler)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
