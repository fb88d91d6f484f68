/*
 * Starts the local API server and blocks in its run loop. The stores are opened first and shared
 * with the routes through an ApiState; a language model client is optional, and without one the
 * pointer stays null and the banner gets no model name. The server lives in an inner block so that
 * it is destroyed before the stores are closed.
 */
#include "main/serve_command.hpp"

#include <signal.h>

#include <iostream>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "api/router.hpp"
#include "api/state.hpp"
#include "engine/stores.hpp"
#include "ingestion/pipeline/ingest.hpp"
#include "providers/llm/client.hpp"
#include "report/serve_report.hpp"
#include "runtime/http_server.hpp"

namespace lorvane::main {

int run_serve(const Invocation& invocation) {
    const config_store::AppConfig& config = invocation.config;
    if (!config.local_api_enabled) {
        throw std::runtime_error(
            "the local API is off by default. To enable it set LOCAL_API_ENABLED=true and "
            "RAG_PASSWORD.\nthe desktop app is the normal interface; no port is needed.");
    }
    engine::Stores stores = engine::open_stores(config, engine::kCommandStores);

    std::shared_ptr<const providers::llm::LlmProvider> llm;
    try {
        llm = providers::llm::build_llm_client(config);
    } catch (const domain::AppError& e) {
        // Only an AppError leads to retrieval-only mode; another exception type leaves run_serve.
        std::cerr << fmt::format("LLM is misconfigured; starting in retrieval-only mode: {}\n",
                                 e.what())
                  << std::flush;
    }

    // Read now because the pointer is moved into the state below and is null afterwards.
    std::optional<std::string> llm_model;
    if (llm) {
        llm_model = llm->model();
    }
    const std::string address = fmt::format("{}:{}", config.app_host, config.app_port);
    {
        // The configuration is copied into shared ownership, so the state does not depend on the
        // lifetime of the invocation.
        auto state = std::make_unique<api::ApiState>(
            std::make_shared<const config_store::AppConfig>(config), stores.store, stores.embedder,
            stores.vectors, stores.bm25, std::move(llm));
        runtime::HttpServer server(api::api_http_service(*state));
        state.reset();  // the routes hold their own copies

        // A client that goes away mid-reply must not end the server.
        ::signal(SIGPIPE, SIG_IGN);
        // Binding comes before the banner, so a bind that throws announces no address.
        server.bind(address);
        report::print_serve_banner(std::cout, address, ingestion::INDEX_VERSION,
                                   stores.embedder->model_name(), stores.embedder->dim(),
                                   llm_model);
        server.run();
    }
    engine::close_stores(stores, engine::DatabaseClose::Optimize);
    return 0;
}

}  // namespace lorvane::main
