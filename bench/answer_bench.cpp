/*
 * Times the work around the model call when a question is answered, with no model behind it. Eight
 * made-up notes are packed once into a context with its sources, and a fixed reply citing them is
 * built beside it; the benchmarks share this data read-only. One runs the prompt building,
 * citation check and refusal test, one encodes a request body and parses a response, and one runs
 * the citation check alone on growing text. Their fixed inputs are built before the timed loops,
 * so only the repeated work is measured.
 */
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "config_store/app_config.hpp"
#include "config_store/derived.hpp"
#include "domain/token_estimate.hpp"
#include "prompt/citation.hpp"
#include "prompt/prompt.hpp"
#include "providers/llm/client.hpp"
#include "providers/llm/wire.hpp"
#include "retrieval/packing.hpp"
#include "retrieval/records.hpp"

namespace {

using namespace lorvane;

const std::string kQuestion = "番茄炒蛋的做法有哪些讲究，先炒蛋还是先炒番茄？";

// What one answer works on after its retrieval: eight packed sources near 3,000 tokens.
struct Captured {
    // The packed text that goes into the user prompt; the markers in `reply` refer to the sources
    // packed with it.
    std::string context;
    std::vector<retrieval::ContextSource> sources;
    std::string reply;  // about 2 KB with 20 markers, one of them unknown
};

// Built on the first call and kept for the process, so later benchmarks and repeated runs get
// identical input without paying for it again.
const Captured& captured() {
    static const Captured c = [] {
        std::vector<retrieval::RetrievalHit> hits;
        for (int i = 0; i < 8; ++i) {
            retrieval::RetrievalHit hit;
            hit.chunk_id = "chunk-" + std::to_string(i);
            hit.doc_id = "doc-" + std::to_string(i);
            hit.source_title = "菜谱笔记 " + std::to_string(i);
            hit.source_path = "recipes/note-" + std::to_string(i) + ".md";
            hit.source_type = "note";
            hit.heading_path = "做法 > 第" + std::to_string(i) + "步";
            hit.doc_mtime_ms = 1714552200000;
            // The sentence is 16 characters, 48 bytes in UTF-8, so 24 copies give each hit 1,152
            // bytes of text.
            for (int j = 0; j < 24; ++j)
                hit.chunk_text += "番茄炒蛋的做法：先炒蛋再炒番茄。";
            hits.push_back(std::move(hit));
        }
        retrieval::PackedContext packed = retrieval::pack_context(hits, {0, 120});
        Captured out{std::move(packed.text), std::move(packed.sources), {}};
        for (int i = 0; i < 20; ++i) {
            out.reply += "根据笔记，先把蛋炒到七分熟再盛出，番茄单独炒软出汁后再下蛋 ";
            // Markers cycle through S1 to S8: i = 7 gives S8, i = 8 gives S1 again and i = 18
            // gives S3. The last sentence cites S9, one past the eight hits, so the check also
            // meets a marker without a source.
            out.reply += i == 19 ? "[S9]" : "[S" + std::to_string(i % 8 + 1) + "]";
            out.reply += "。\n";
        }
        return out;
    }();
    return c;
}

// The step's own work per question: the glossary, both prompts, the result's copies of
// the sources and context, the citation check and the refusal test.
void BM_AnswerStepOwnWork(benchmark::State& state) {
    const Captured& c = captured();
    const config_store::AppConfig config = config_store::default_config();
    for (auto _ : state) {
        const prompt::TermHint hint = prompt::term_hint_prompt(kQuestion);
        // The copies are part of the measured work, and they leave the shared data untouched for
        // the next iteration.
        std::vector<retrieval::ContextSource> sources = c.sources;
        std::string context = c.context;
        std::vector<std::string> uncited;
        for (const auto& s : sources)
            uncited.push_back(s.source_id);
        providers::llm::LlmRequest request;
        request.system = prompt::build_system_prompt(domain::Intent::Factual, std::nullopt);
        request.messages = {
            {"user", prompt::evidence_prompt_note(kQuestion, context,
                                                  retrieval::EvidenceStrength::Found, hint.hint)}};
        request.temperature = config.llm_temperature;
        request.max_tokens = config_store::answer_max_tokens(config, domain::Intent::Factual);
        prompt::CitationCheck check = prompt::validate_citations(c.reply, sources);
        // The refusal test reads the answer that the citation check returns, not the raw reply, so
        // the check has to run first.
        benchmark::DoNotOptimize(prompt::looks_like_refusal(check.answer));
        benchmark::DoNotOptimize(request);
        benchmark::DoNotOptimize(check);
        benchmark::DoNotOptimize(uncited);
    }
    // Counted after the loop, so the token estimate adds nothing to the measured time.
    state.counters["context_tokens"] = static_cast<double>(domain::estimate_tokens(c.context));
    state.counters["reply_bytes"] = static_cast<double>(c.reply.size());
}
BENCHMARK(BM_AnswerStepOwnWork);

// What the client does with the same request and reply: encode the body, parse the answer.
void BM_ClientEncodeAndParse(benchmark::State& state) {
    const Captured& c = captured();
    config_store::AppConfig config = config_store::default_config();
    // The address only has to fill the config: the loop encodes and parses but sends nothing.
    config.llm_base_url = "http://127.0.0.1:1/v1";
    config.llm_model = "m";
    const auto client = providers::llm::build_llm_client(config);
    providers::llm::LlmRequest request;
    request.system = prompt::build_system_prompt(domain::Intent::Factual, std::nullopt);
    request.messages = {
        {"user", prompt::evidence_prompt_note(kQuestion, c.context,
                                              retrieval::EvidenceStrength::Found, std::nullopt)}};
    request.temperature = config.llm_temperature;
    request.max_tokens = 512;
    // Serialized once before the loop, so the timing covers parsing the text but not producing it.
    // The extra brace level around "message" makes "choices" an array holding one object.
    const std::string reply =
        nlohmann::json{{"model", "m"},
                       {"choices", {{{"message", {{"role", "assistant"}, {"content", c.reply}}}}}},
                       {"usage", {{"prompt_tokens", 3000}, {"completion_tokens", 700}}}}
            .dump();
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            providers::llm::write_json(providers::llm::build_llm_body(*client, request, false)));
        benchmark::DoNotOptimize(
            providers::llm::parse_llm_response(*client, nlohmann::json::parse(reply)));
    }
}
BENCHMARK(BM_ClientEncodeAndParse);

// The citation check per byte, on answers of state.range(0) bytes with a marker about
// every 100 bytes.
void BM_ValidateCitations(benchmark::State& state) {
    const Captured& c = captured();
    std::string answer;
    // Whole sentences are added until the size is reached, so the answer can run past range(0) by
    // less than one sentence and no marker or UTF-8 character is cut.
    for (int i = 0; answer.size() < static_cast<std::size_t>(state.range(0)); ++i) {
        // The numbers run from s1 to s12 in lower case, so with eight sources four of every twelve
        // markers name no source. The [note] is a bracket that is not a numbered marker.
        answer += "番茄炒蛋先炒蛋再炒番茄，这是笔记里写的 [s" + std::to_string(i % 12 + 1) +
                  "] 还有一些 [note] 文字。\n";
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(prompt::validate_citations(answer, c.sources));
    // Uses the real length of the answer, not range(0), so the overshoot doesn't distort the rate.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
}
// 10 KiB and 1 MiB: if the check is linear in the answer's length, both report a similar byte
// rate.
BENCHMARK(BM_ValidateCitations)->Arg(10 << 10)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
