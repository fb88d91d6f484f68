// Embedding throughput and where its time goes.
//
// The models folder is LORVANE_BENCH_MODELS when set, else the generated fixture models.
// For figures that mean something, point it at a model of the published size, such as
// the one tests/fixtures/real_size_model.py writes (random weights, same shape):
//   python3 tests/fixtures/real_size_model.py /tmp/real-size
//   LORVANE_BENCH_MODELS=/tmp/real-size lorvane_embed_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_dirs.hpp"
#include "paired_timing.hpp"
#include "providers/embedding/onnx_embedder.hpp"
#include "providers/hub/cache.hpp"
#include "providers/onnx/runtime.hpp"
#include "providers/onnx/text_batch.hpp"
#include "providers/onnx/text_embedding.hpp"

namespace {

namespace fs = std::filesystem;
using namespace lorvane;
using providers::onnx::SessionSettings;
using providers::onnx::TextEmbedding;

// Dense multiply-adds per token of the real-size shape (4 layers of query, key, value and
// output projections of 512 × 512 and a 512 × 2048 × 2 feed-forward block), times two.
constexpr double kDenseFlopsPerToken = 2.0 * 4 * (4 * 512 * 512 + 2 * 512 * 2048);

const fs::path& root() {
    static const fs::path dir = bench::make_temp_dir("lorvane-embed-bench");
    return dir;
}

const fs::path& models_dir() {
    static const fs::path dir = bench::models_dir(root());
    return dir;
}

fs::path snapshot() {
    const auto repo = providers::hub::repo_folder(models_dir(), "Xenova/bge-small-zh-v1.5");
    return repo / "snapshots" / *providers::hub::read_main_revision(repo);
}

// 1,000 chunk-like texts of 20 to 500 tokens, shuffled as a vault's chunks come: Chinese
// prose with English words mixed in.
const std::vector<std::string>& chunks() {
    static const std::vector<std::string> texts = [] {
        const char* han[] = {"的",   "是",   "在",   "知识", "笔记", "检索", "向量", "模型",
                             "中国", "时间", "问题", "方法", "系统", "数据", "学习", "工作"};
        const char* words[] = {"vector", "index", "sqlite", "markdown", "note", "query"};
        std::vector<std::string> out;
        unsigned seed = 1;
        const auto next = [&seed] {
            seed = seed * 1103515245u + 12345u;
            return seed >> 8;
        };
        for (int t = 0; t < 1000; ++t) {
            std::string text;
            const unsigned pieces = 12 + next() % 280;
            for (unsigned i = 0; i < pieces; ++i) {
                const unsigned r = next();
                text +=
                    r % 10 == 0 ? std::string(" ") + words[(r >> 4) % 6] + " " : han[(r >> 8) % 16];
            }
            out.push_back(std::move(text));
        }
        return out;
    }();
    return texts;
}

void report(benchmark::State& state, const providers::onnx::EmbedStats& stats) {
    state.counters["padded_over_real"] = double(stats.padded_tokens) / double(stats.tokens);
    state.counters["outside_run_pct"] =
        100.0 * (stats.total_seconds - stats.run_seconds) / stats.total_seconds;
    state.counters["texts_per_s"] =
        double(chunks().size() * state.iterations()) / stats.total_seconds;
    state.counters["dense_GFLOPs"] =
        kDenseFlopsPerToken * double(stats.tokens) / stats.total_seconds / 1e9;
}

// The provider as the indexer calls it: every chunk in one call.
void BM_Embed1000Chunks(benchmark::State& state) {
    static auto embedder = providers::init_embedding_model(models_dir(), "bge-small-zh-v1.5");
    for (auto _ : state) {
        auto vectors = embedder->embed(chunks());
        benchmark::DoNotOptimize(vectors.data());
    }
}
BENCHMARK(BM_Embed1000Chunks)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// The runtime's own figures for the same work: padding, the share outside the graph's
// runs, and the dense rate on real tokens (meaningful for the real-size shape only).
void BM_EmbedStats(benchmark::State& state) {
    static TextEmbedding model(snapshot() / "onnx/model.onnx", snapshot() / "tokenizer.json", 512);
    providers::onnx::EmbedStats stats;
    for (auto _ : state) {
        auto vectors = model.embed(chunks(), providers::kEmbeddingBatchSize, &stats);
        benchmark::DoNotOptimize(vectors.data());
    }
    report(state, stats);
}
BENCHMARK(BM_EmbedStats)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// Batches of 256 texts padded to their longest in stored order, on a session with the
// runtime's arena, as embedding ran before, against the grouped path; in alternation.
void BM_StoredOrderAgainstGrouped(benchmark::State& state) {
    SessionSettings old_settings;
    old_settings.arena = true;
    TextEmbedding before(snapshot() / "onnx/model.onnx", snapshot() / "tokenizer.json", 512,
                         old_settings);
    TextEmbedding now(snapshot() / "onnx/model.onnx", snapshot() / "tokenizer.json", 512);
    const auto stored_order = [&] {
        const auto& texts = chunks();
        for (std::size_t start = 0; start < texts.size(); start += 256) {
            std::vector<providers::Encoding> encodings;
            for (std::size_t i = start; i < std::min(texts.size(), start + 256); ++i) {
                encodings.push_back(before.tokenizer().encode(texts[i], 512));
            }
            auto batch = providers::onnx::pad_batch(encodings, before.tokenizer().pad_id());
            auto inputs = providers::onnx::text_inputs(batch, before.session());
            auto out = before.session().run(inputs, before.output_name());
            benchmark::DoNotOptimize(out.data().data());
        }
    };
    const auto grouped = [&] {
        auto vectors = now.embed(chunks(), providers::kEmbeddingBatchSize);
        benchmark::DoNotOptimize(vectors.data());
    };
    bench::time_paired(state, "stored_order", stored_order, "grouped", grouped);
}
BENCHMARK(BM_StoredOrderAgainstGrouped)->Unit(benchmark::kMillisecond)->Iterations(2);

// Session settings, one a run: threads (0 = one per core), graph optimisation level and
// the arena. The time to build the session and to embed one question, then 256 chunks.
void BM_Settings(benchmark::State& state) {
    SessionSettings settings;
    settings.threads = static_cast<int>(state.range(0));
    settings.optimization = static_cast<int>(state.range(1));
    settings.arena = state.range(2) != 0;
    settings.prepack = state.range(3) != 0;
    using Clock = std::chrono::steady_clock;
    double open_s = 0;
    double question_s = 0;
    double batch_s = 0;
    const std::vector<std::string> question{"项目 的 知识 笔记 检索 vector index"};
    const std::vector<std::string> batch(chunks().begin(), chunks().begin() + 256);
    for (auto _ : state) {
        const auto t0 = Clock::now();
        TextEmbedding model(snapshot() / "onnx/model.onnx", snapshot() / "tokenizer.json", 512,
                            settings);
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(model.embed(question, 256).data());
        const auto t2 = Clock::now();
        benchmark::DoNotOptimize(model.embed(batch, 256).data());
        const auto t3 = Clock::now();
        open_s += std::chrono::duration<double>(t1 - t0).count();
        question_s += std::chrono::duration<double>(t2 - t1).count();
        batch_s += std::chrono::duration<double>(t3 - t2).count();
    }
    const double n = double(state.iterations());
    state.counters["open_ms"] = 1e3 * open_s / n;
    state.counters["question_ms"] = 1e3 * question_s / n;
    state.counters["batch256_ms"] = 1e3 * batch_s / n;
}
BENCHMARK(BM_Settings)
    ->ArgNames({"threads", "opt", "arena", "prepack"})
    ->Args({0, 99, 1, 1})
    ->Args({0, 99, 0, 1})
    ->Args({0, 99, 1, 0})
    ->Args({0, 2, 1, 1})
    ->Args({0, 1, 1, 1})
    ->Args({0, 0, 1, 1})
    ->Args({1, 99, 1, 1})
    ->Args({4, 99, 1, 1})
    ->Args({8, 99, 1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// What a one-question process pays: building the session and embedding the question, by
// graph optimisation level and weight prepacking.
void BM_OpenAndAsk(benchmark::State& state) {
    SessionSettings settings;
    settings.optimization = static_cast<int>(state.range(0));
    settings.prepack = state.range(1) != 0;
    const std::vector<std::string> question{"项目 的 知识 笔记 检索 vector index"};
    for (auto _ : state) {
        TextEmbedding model(snapshot() / "onnx/model.onnx", snapshot() / "tokenizer.json", 512,
                            settings);
        benchmark::DoNotOptimize(model.embed(question, 256).data());
    }
}
BENCHMARK(BM_OpenAndAsk)
    ->ArgNames({"opt", "prepack"})
    ->Args({99, 1})
    ->Args({99, 0})
    ->Args({2, 0})
    ->Args({1, 0})
    ->Args({0, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10)
    ->Repetitions(2);

// The machine's own single-precision multiply rate through the same runtime, settings and
// threads: one [8192, 512] × [512, 2048] product a run, the dense layers' shape of work
// (the int64 input is cast first, a cost far below the product's).
void BM_SgemmRate(benchmark::State& state) {
    const fs::path model = root() / "matmul.onnx";
    if (!fs::exists(model)) {
        const std::string command =
            "/usr/bin/python3 -c 'import numpy as np, onnx\n"
            "from onnx import helper, numpy_helper, TensorProto\n"
            "w = numpy_helper.from_array(np.random.default_rng(1).standard_normal((512, 2048))"
            ".astype(np.float32), \"w\")\n"
            "nodes = [helper.make_node(\"Cast\", [\"x\"], [\"xf\"], to=TensorProto.FLOAT), "
            "helper.make_node(\"MatMul\", [\"xf\", \"w\"], [\"y\"])]\n"
            "g = helper.make_graph(nodes, \"m\", "
            "[helper.make_tensor_value_info(\"x\", TensorProto.INT64, [8192, 512])], "
            "[helper.make_tensor_value_info(\"y\", TensorProto.FLOAT, [8192, 2048])], [w])\n"
            "m = helper.make_model(g, opset_imports=[helper.make_opsetid(\"\", 17)])\n"
            "m.ir_version = 8\n"
            "onnx.save(m, \"" +
            model.string() + "\")'";
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("could not write the product model");
            return;
        }
    }
    const providers::onnx::Session session(model);
    std::vector<std::int64_t> x(8192 * 512, 1);
    const std::vector<providers::onnx::Int64Input> inputs{{"x", x, {8192, 512}}};
    for (auto _ : state) {
        benchmark::DoNotOptimize(session.run(inputs, "y").data().data());
    }
    state.counters["GFLOPs"] = benchmark::Counter(2.0 * 8192 * 512 * 2048 / 1e9,
                                                  benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SgemmRate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
