/*
 * Answers one question from the command line: checks the arguments, opens the stores and the model
 * client, runs the question through the answer service, and prints an envelope or a text report.
 * The clock starts first, so the reported time includes opening the stores. Errors are not caught
 * here but pass to the caller.
 */
#include "main/ask_command.hpp"

#include <chrono>
#include <iostream>

#include "engine/stores.hpp"
#include "main/usage.hpp"
#include "prompt/prompt.hpp"
#include "providers/llm/client.hpp"
#include "report/ask_json.hpp"
#include "report/envelope.hpp"
#include "report/query_report.hpp"
#include "services/chat_service.hpp"

namespace lorvane::main {

int run_ask(const Invocation& invocation) {
    const auto started = std::chrono::steady_clock::now();
    const Args args = invocation.args;
    const bool json = has_json_flag(args);
    const std::string& question = invocation.positional;
    // No chunks means no evidence to answer from: a malformed call, as in retrieve.
    const std::optional<std::uint64_t> k = arg_usize(args, "--k");
    // True only when --k holds the number 0; an absent or unreadable value leaves k empty and goes
    // on. The test comes before the stores are opened, so a refused call does not touch them.
    if (k == 0u)
        return refuse_with_usage("ask");

    engine::Stores stores = engine::open_stores(invocation.config, engine::kCommandStores);
    const std::shared_ptr<providers::llm::LlmClient> llm =
        providers::llm::build_llm_client(invocation.config);
    // Flushed at once so that the line shows while the answer is still being worked out. With
    // --json it is left out, since stdout then carries the envelope.
    if (!json) {
        report::print_ask_llm_line(std::cout, llm.get());
        std::cout << std::flush;
    }

    services::AskRequest request;
    request.question = question;
    request.k = k;
    request.lang = arg_value(args, "--lang");
    // The language is detected from the question only when --lang gives no value.
    if (!request.lang)
        request.lang = prompt::detect_answer_language(question);
    request.view = arg_view(args);
    // llm.get() passes a bare pointer, so the local shared pointer must stay alive until
    // ask_question returns.
    const services::AnswerServices services{stores.retrieval_context(invocation.config),
                                            *stores.embedder, llm.get(), nullptr};
    const services::AnswerResult result = services::ask_question(services, std::move(request));
    const auto total_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - started)
                              .count();

    if (json) {
        report::print_envelope(std::cout,
                               report::ask_json(result, static_cast<std::uint64_t>(total_ms)));
    } else {
        report::print_ask_report(std::cout, result);
        std::cout << std::flush;
    }
    engine::close_stores(stores, engine::DatabaseClose::Optimize);
    return 0;
}

}  // namespace lorvane::main
