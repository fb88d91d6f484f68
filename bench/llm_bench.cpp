/*
 * Times three steps of LLM message handling on text held in memory: parsing a streamed answer,
 * removing a reasoning block from a complete text, and building a request body as JSON. The inputs
 * are fixed text put together before the timed loops.
 */
#include <string>

#include <benchmark/benchmark.h>

#include "config_store/app_config.hpp"
#include "providers/llm/client.hpp"
#include "providers/llm/sse.hpp"
#include "providers/llm/think.hpp"
#include "providers/llm/wire.hpp"

namespace {

using namespace lorvane;

// A streamed answer of `events` deltas with a reasoning block in front, delivered in
// network-sized chunks.
std::string stream_body(int events) {
    std::string body =
        "data: {\"model\":\"m\",\"choices\":[{\"delta\":{\"content\":\"<think>plan</think>\"}}]}"
        "\n\n";
    for (int i = 0; i < events; ++i) {
        body += "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"证据显示 token " +
                std::to_string(i) + " \"}}]}\n\n";
    }
    return body + "data: [DONE]\n\n";
}

void BM_SseParserStream(benchmark::State& state) {
    const std::string body = stream_body(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // The parser carries state from one push to the next and is finished at the end of the
        // stream, so each iteration needs a new one.
        providers::llm::SseParser parser("m", config_store::LlmApiStyle::OpenAi);
        std::size_t shown = 0;
        // The cuts ignore event and character borders, so an event or a multi-byte character can
        // be split between two pushes. substr shortens the last piece: a body of 3,000 bytes
        // arrives as 1,400, 1,400 and 200.
        for (std::size_t at = 0; at < body.size(); at += 1400) {
            for (const auto& piece : parser.push(std::string_view(body).substr(at, 1400))) {
                shown += piece.size();
            }
        }
        benchmark::DoNotOptimize(shown);
        benchmark::DoNotOptimize(parser.finish());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_SseParserStream)->Arg(100)->Arg(2000);

void BM_StripThinkTags(benchmark::State& state) {
    // The block is closed and comes first: 7 + 4,000 + 8 = 4,015 bytes of tags and reasoning,
    // followed by 200 pieces of answer.
    std::string text = "<think>" + std::string(4000, 'r') + "</think>";
    for (int i = 0; i < 200; ++i) {
        text += "答案的一部分 [S1] ";
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(providers::llm::strip_think_tags(text));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StripThinkTags);

void BM_BuildLlmBody(benchmark::State& state) {
    config_store::AppConfig config = config_store::default_config();
    config.llm_base_url = "http://127.0.0.1:1/v1";
    config.llm_model = std::string("m");
    // Built once outside the loop, so the timing covers only the body and its JSON text, for a
    // prompt of 14,000 characters.
    const auto client = providers::llm::build_llm_client(config);
    providers::llm::LlmRequest request;
    request.system = std::string(2000, 's');
    request.messages = {{"user", std::string(12000, 'q')}};
    request.max_tokens = 1024;
    request.temperature = 0.2f;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            providers::llm::write_json(providers::llm::build_llm_body(*client, request, true)));
    }
}
BENCHMARK(BM_BuildLlmBody);

}  // namespace

BENCHMARK_MAIN();
