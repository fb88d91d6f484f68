/*
 * Checks the ONNX layer from finding the runtime library up to text embeddings, against graphs
 * from the fixture cache. Later tests take the steps of a text in turn: encodings are grouped by
 * length under a token budget, padded to a rectangle, given the input names the graph declares and
 * run through a Session. The embedding test then compares the whole path with texts run alone and
 * with one batch padded in stored order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/error.hpp"
#include "providers/hub/cache.hpp"
#include "providers/onnx/runtime.hpp"
#include "providers/onnx/text_batch.hpp"
#include "providers/onnx/text_embedding.hpp"
#include "support/env_guard.hpp"
#include "support/fixture_models.hpp"
#include "support/temp_dir.hpp"

namespace lorvane::providers::onnx {
namespace {

namespace fs = std::filesystem;

// The main revision names the snapshot directory. It is dereferenced unchecked, so the repository
// must be in the fixture cache.
fs::path snapshot_file(const std::string& repo, const std::string& file) {
    auto rev = hub::read_main_revision(hub::repo_folder(test::fixture_models_dir(), repo));
    return hub::repo_folder(test::fixture_models_dir(), repo) / "snapshots" / *rev / file;
}

fs::path embedding_graph() {
    return snapshot_file("Xenova/bge-small-zh-v1.5", "onnx/model.onnx");
}
fs::path rerank_graph() {
    return snapshot_file("BAAI/bge-reranker-base", "onnx/model.onnx");
}

TEST(OnnxRuntime, LibraryComesFromTheVariableAloneWhenSet) {
    test::IsolatedEnv env;
    // Read before the variable is set: the list then starts with a libonnxruntime.so.1 and ends
    // with the path fixed at build time. Once set, the variable replaces the whole list, so a
    // wrong path there has no fallback.
    auto defaults = library_candidates();
    ASSERT_FALSE(defaults.empty());
    EXPECT_EQ(defaults.back(), fs::path(LORVANE_DEFAULT_ORT_LIBRARY));
    EXPECT_EQ(defaults.front().filename(), "libonnxruntime.so.1");

    env.set(kLibraryVariable, "/opt/ort/libonnxruntime.so.1");
    EXPECT_EQ(library_candidates(), std::vector<fs::path>{"/opt/ort/libonnxruntime.so.1"});
}

TEST(OnnxRuntime, DescribesTheGraphAndRunsItOverCallerMemory) {
    EXPECT_FALSE(Runtime::get().version().empty());
    Session session(embedding_graph());
    ASSERT_EQ(session.inputs().size(), 3u);
    for (const auto& input : session.inputs()) {
        EXPECT_EQ(input.element_type, c::kElementInt64) << input.name;
        // -1 marks a dimension left open until run time, here the rows and the tokens per row.
        EXPECT_EQ(input.shape, (std::vector<std::int64_t>{-1, -1})) << input.name;
    }
    ASSERT_EQ(session.outputs().size(), 1u);
    EXPECT_EQ(session.outputs()[0].name, "last_hidden_state");
    EXPECT_EQ(session.outputs()[0].shape, (std::vector<std::int64_t>{-1, -1, 512}));

    // Row 1 is row 0 with its tokens in another order behind padding; inputs are given
    // in a different order than the graph declares them.
    std::vector<std::int64_t> ids{2, 40, 41, 3, 0, 2, 41, 40, 3, 0};
    std::vector<std::int64_t> mask{1, 1, 1, 1, 0, 1, 1, 1, 1, 0};
    std::vector<std::int64_t> types(10, 0);
    std::vector<Int64Input> inputs{{"token_type_ids", types, {2, 5}},
                                   {"attention_mask", mask, {2, 5}},
                                   {"input_ids", ids, {2, 5}}};
    FloatTensor out = session.run(inputs, "last_hidden_state");
    ASSERT_EQ(out.shape(), (std::vector<std::int64_t>{2, 5, 512}));
    auto data = out.data();
    ASSERT_EQ(data.size(), 2u * 5 * 512);
    float energy = 0;
    for (std::size_t k = 0; k < 512; ++k) {
        // Compares the first position of both rows; row 1 starts after 5 positions of 512 values,
        // at 2560.
        EXPECT_NEAR(data[k], data[5 * 512 + k], 1e-6) << k;
        energy += data[k] * data[k];
    }
    // Two rows of zeros would pass the comparison above, so the row must also hold something.
    EXPECT_GT(energy, 0.01f);
}

TEST(OnnxRuntime, FailuresCarryTheRuntimeMessage) {
    test::TempDir dir;
    test::write_file(dir / "broken.onnx", "this is not a model");
    for (const auto& path : {dir / "broken.onnx", dir / "absent.onnx"}) {
        try {
            Session session(path);
            ADD_FAILURE() << path;
        } catch (const domain::AppError& e) {
            EXPECT_EQ(e.kind(), domain::ErrorKind::Provider);
            EXPECT_FALSE(e.detail().empty());
        }
    }

    Session session(embedding_graph());
    // Two values fill the shape {1, 2}, while {1, 4} claims four and must be refused rather than
    // read past the end.
    std::vector<std::int64_t> ids{2, 3};
    struct Case {
        const char* name;
        std::vector<Int64Input> inputs;
        std::string message;
    } cases[] = {
        {"unknown input", {{"no_such_input", ids, {1, 2}}}, "Invalid input name: no_such_input"},
        {"shape larger than the buffer", {{"input_ids", ids, {1, 4}}}, "not enough space"},
    };
    for (auto& c : cases) {
        try {
            session.run(c.inputs, "last_hidden_state");
            ADD_FAILURE() << c.name;
        } catch (const domain::AppError& e) {
            EXPECT_EQ(e.kind(), domain::ErrorKind::Provider) << c.name;
            EXPECT_NE(e.detail().find(c.message), std::string::npos)
                << c.name << ": " << e.detail();
        }
    }
}

TEST(TextBatch, PadsToTheLongestAndFeedsTypeIdsOnlyWhereTheGraphHasThem) {
    // Each encoding lists ids, type ids and attention mask, in that order. Padding the second to 3
    // columns adds the pad id 9 twice, with mask 0 and type 0.
    std::vector<providers::Encoding> encodings{
        {{5, 6, 7}, {0, 0, 1}, {1, 1, 1}},
        {{5}, {0}, {1}},
    };
    TextBatch batch = pad_batch(encodings, 9);
    EXPECT_EQ(batch.rows, 2u);
    EXPECT_EQ(batch.columns, 3u);
    EXPECT_EQ(batch.ids, (std::vector<std::int64_t>{5, 6, 7, 5, 9, 9}));
    EXPECT_EQ(batch.attention_mask, (std::vector<std::int64_t>{1, 1, 1, 1, 0, 0}));
    EXPECT_EQ(batch.type_ids, (std::vector<std::int64_t>{0, 0, 1, 0, 0, 0}));

    Session with_types(embedding_graph());
    Session without_types(rerank_graph());
    check_text_inputs(with_types);
    check_text_inputs(without_types);
    EXPECT_EQ(text_inputs(batch, with_types).size(), 3u);
    auto inputs = text_inputs(batch, without_types);
    ASSERT_EQ(inputs.size(), 2u);
    EXPECT_EQ(inputs[0].name, "input_ids");
    EXPECT_EQ(inputs[1].name, "attention_mask");
    EXPECT_EQ(inputs[0].shape, (std::vector<std::int64_t>{2, 3}));
}

TEST(TextBatch, GroupsByLengthWithinTheBudget) {
    struct Case {
        std::string name;
        std::vector<std::size_t> lengths;
        std::size_t budget;
        std::vector<std::vector<std::size_t>> groups;
    };
    // A group costs its rows times its longest text. For lengths {4, 1, 4, 2, 1} and a budget of
    // 8, texts 1, 4 and 3 cost 3 x 2 = 6; a text of length 4 would make it 4 x 4 = 16, so a new
    // group starts, and 2 x 4 = 8 just fits. Texts without tokens do not form a group of their own
    // when another follows: text 2 joins them although 3 x 5 = 15 exceeds 10.
    const std::vector<Case> cases = {
        {"one group when all fit", {3, 1, 2}, 100, {{1, 2, 0}}},
        {"shortest first, closed at the budget", {4, 1, 4, 2, 1}, 8, {{1, 4, 3}, {0, 2}}},
        {"equal lengths keep their order", {2, 2, 2, 2}, 4, {{0, 1}, {2, 3}}},
        {"a text over the budget runs alone", {9, 1}, 4, {{1}, {0}}},
        {"texts without tokens join the next group", {0, 0, 5, 5}, 10, {{0, 1, 2}, {3}}},
        {"nothing", {}, 8, {}},
    };
    for (const Case& c : cases) {
        std::vector<providers::Encoding> encodings;
        for (const std::size_t length : c.lengths) {
            // Type ids and mask stay empty, as the number of ids alone decides the grouping.
            encodings.push_back({std::vector<std::int64_t>(length, 7), {}, {}});
        }
        EXPECT_EQ(length_groups(encodings, c.budget), c.groups) << c.name;
    }
}

// Grouped runs give every text the vector it gets alone, and the one it got when a batch
// ran padded to its longest in stored order.
TEST(TextEmbedding, GroupingChangesNoVector) {
    TextEmbedding model(embedding_graph(),
                        snapshot_file("Xenova/bge-small-zh-v1.5", "tokenizer.json"), 512);
    std::vector<std::string> texts;
    const std::string words[] = {"向量", "检索 ", "notes ", "知识", "index ", "的"};
    for (std::size_t i = 0; i < 300; ++i) {
        std::string text;
        // Word counts follow (i * 37) % 301, which runs 0, 37, 74 and so on and repeats none in
        // 300 texts, so the lengths are spread and out of order. Text 0 is empty.
        for (std::size_t w = 0; w < (i * 37) % 301; ++w) {
            text += words[(i + w) % 6];
        }
        texts.push_back(std::move(text));
    }
    EmbedStats stats;
    const auto together = model.embed(texts, 256, &stats);
    ASSERT_EQ(together.size(), texts.size());
    EXPECT_GT(stats.runs, 2u);  // two batches, each in several groups
    // A full batch of lengths spread evenly pads little.
    EmbedStats full;
    model.embed(std::span(texts).first(256), 256, &full);
    EXPECT_LT(double(full.padded_tokens), 1.15 * double(full.tokens));

    // Encodes the first batch in stored order, for one run in which every row is padded to the
    // longest.
    std::vector<providers::Encoding> first_batch;
    for (std::size_t i = 0; i < 256; ++i) {
        first_batch.push_back(model.tokenizer().encode(texts[i], 512));
    }
    const BatchOutput stored = run_batch(
        TextModel{Tokenizer::from_file(snapshot_file("Xenova/bge-small-zh-v1.5", "tokenizer.json")),
                  std::make_unique<Session>(embedding_graph())},
        first_batch, model.output_name());
    const auto width = static_cast<std::size_t>(stored.output.shape().back());
    const auto max_difference = [](const std::vector<float>& a, std::span<const float> b) {
        // Vectors of different length start at 1, far above the limit, so a size mismatch cannot
        // pass.
        float most = a.size() == b.size() ? 0.0f : 1.0f;
        for (std::size_t k = 0; k < std::min(a.size(), b.size()); ++k) {
            most = std::max(most, std::abs(a[k] - b[k]));
        }
        return most;
    };
    for (std::size_t i = 0; i < texts.size(); i += 7) {
        const auto alone = model.embed(std::span(&texts[i], 1), 256);
        EXPECT_LT(max_difference(alone[0], together[i]), 1e-5f) << i;
        if (i < 256) {
            // Row i starts at i x columns x width, and the width values taken there belong to its
            // first token, the position whose vector the embedding must equal.
            const auto row = stored.output.data().subspan(i * stored.columns * width, width);
            EXPECT_LT(max_difference(together[i], row), 1e-5f) << i;
        }
    }
}

TEST(TextEmbedding, RefusesToPoolABatchWithoutTokens) {
    // A tokenizer without special tokens encodes the empty text to nothing at all.
    auto definition = nlohmann::json::parse(
        test::read_file(snapshot_file("Xenova/bge-small-zh-v1.5", "tokenizer.json")));
    definition["post_processor"] = nullptr;
    test::TempDir dir;
    test::write_file(dir / "tokenizer.json", definition.dump());
    TextEmbedding model(embedding_graph(), dir / "tokenizer.json", 512);

    // Beside a text with tokens the empty one becomes a row of padding, so both get a vector.
    // Alone it leaves a batch of 0 columns, which has no first position to read.
    EXPECT_EQ(model.embed(std::vector<std::string>{"", "vector"}, 256).size(), 2u);
    try {
        model.embed(std::vector<std::string>{""}, 256);
        ADD_FAILURE() << "no error";
    } catch (const domain::AppError& e) {
        EXPECT_EQ(e.kind(), domain::ErrorKind::Provider);
        EXPECT_NE(e.detail().find("for a batch of 1 texts of 0 tokens"), std::string::npos)
            << e.detail();
    }
}

}  // namespace
}  // namespace lorvane::providers::onnx
