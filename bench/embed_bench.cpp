// Embedding throughput and where its time goes.
//
// The models folder is LORVANE_BENCH_MODELS when set (e.g. one holding a real
// models--Xenova--bge-small-zh-v1.5), else the generated fixture models.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "config_store/app_config.hpp"
#include "providers/embedding/onnx_embedder.hpp"
#include "providers/hub/cache.hpp"
#include "providers/onnx/text_batch.hpp"
#include "providers/onnx/text_embedding.hpp"

namespace {

namespace fs = std::filesystem;
using namespace lorvane;

fs::path models_dir() {
    if (const char* chosen = std::getenv("LORVANE_BENCH_MODELS"); chosen != nullptr && *chosen) {
        return chosen;
    }
    static const fs::path generated = [] {
        std::string pattern = (fs::temp_directory_path() / "lorvane-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        const std::string command = "/usr/bin/python3 '" LORVANE_SOURCE_DIR
                                    "/tests/fixtures/make_models.py' '" +
                                    pattern + "'";
        if (std::system(command.c_str()) != 0) {
            throw std::runtime_error("the fixture model generator failed");
        }
        return fs::path(pattern) / "models";
    }();
    return generated;
}

// 1,000 chunk-like texts of about 450 tokens: Chinese prose with English words mixed in.
const std::vector<std::string>& chunks() {
    static const std::vector<std::string> texts = [] {
        const char* han[] = {"的",   "是",   "在",   "知识", "笔记", "检索", "向量", "模型",
                             "中国", "时间", "问题", "方法", "系统", "数据", "学习", "工作"};
        const char* words[] = {"vector", "index", "sqlite", "markdown", "note", "query"};
        std::vector<std::string> out;
        unsigned seed = 1;
        for (int t = 0; t < 1000; ++t) {
            std::string text;
            for (int i = 0; i < 265; ++i) {
                seed = seed * 1103515245u + 12345u;
                text += (seed >> 16) % 10 == 0 ? std::string(" ") + words[(seed >> 8) % 6] + " "
                                               : han[(seed >> 12) % 16];
            }
            out.push_back(std::move(text));
        }
        return out;
    }();
    return texts;
}

std::unique_ptr<providers::OnnxEmbedder>& embedder() {
    static auto e = providers::init_embedding_model(models_dir(), "bge-small-zh-v1.5");
    return e;
}

void BM_Embed1000Chunks(benchmark::State& state) {
    auto& e = *embedder();
    for (auto _ : state) {
        auto vectors = e.embed(chunks());
        benchmark::DoNotOptimize(vectors.data());
    }
    state.counters["texts_per_second"] = benchmark::Counter(
        double(chunks().size()) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Embed1000Chunks)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same work as embed, phase by phase: the share of the time spent outside Run
// (tokenising, padding, pooling, scaling).
void BM_EmbedPhases(benchmark::State& state) {
    const auto snapshot = [] {
        const auto repo = providers::hub::repo_folder(models_dir(), "Xenova/bge-small-zh-v1.5");
        return repo / "snapshots" / *providers::hub::read_main_revision(repo);
    }();
    providers::onnx::TextEmbedding model(snapshot / "onnx/model.onnx", snapshot / "tokenizer.json",
                                         512);
    using clock = std::chrono::steady_clock;
    double outside = 0;
    double inside = 0;
    std::size_t tokens = 0;
    for (auto _ : state) {
        const auto& texts = chunks();
        for (std::size_t start = 0; start < texts.size(); start += 256) {
            auto t0 = clock::now();
            std::vector<providers::Encoding> encodings;
            for (std::size_t i = start; i < std::min(texts.size(), start + 256); ++i) {
                encodings.push_back(model.tokenizer().encode(texts[i], 512));
                tokens += encodings.back().ids.size();
            }
            auto batch = providers::onnx::pad_batch(encodings, model.tokenizer().pad_id());
            auto inputs = providers::onnx::text_inputs(batch, model.session());
            auto t1 = clock::now();
            auto out = model.session().run(inputs, model.output_name());
            auto t2 = clock::now();
            const auto width = static_cast<std::size_t>(out.shape().back());
            std::vector<std::vector<float>> vectors;
            for (std::size_t row = 0; row < batch.rows; ++row) {
                const float* first = out.data().data() + row * batch.columns * width;
                vectors.emplace_back(first, first + width);
                double sum = 0;
                for (float x : vectors.back()) {
                    sum += double(x) * x;
                }
                for (float& x : vectors.back()) {
                    x /= float(std::sqrt(sum) + 1e-12);
                }
            }
            benchmark::DoNotOptimize(vectors.data());
            auto t3 = clock::now();
            outside += std::chrono::duration<double>((t1 - t0) + (t3 - t2)).count();
            inside += std::chrono::duration<double>(t2 - t1).count();
        }
    }
    state.counters["share_outside_run_pct"] = 100.0 * outside / (outside + inside);
    state.counters["tokens_per_text"] =
        double(tokens) / double(chunks().size() * state.iterations());
}
BENCHMARK(BM_EmbedPhases)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
