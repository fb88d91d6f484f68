// Encoding speed of the tokenizer on ~450-token mixed Chinese/English chunks.
// LORVANE_BENCH_TOKENIZER may name a real tokenizer.json to measure as well.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/utf8.hpp"
#include "providers/tokenizer/tokenizer.hpp"

namespace {

using lorvane::providers::Tokenizer;
using nlohmann::json;

// Both vocabularies below hold these 15 words without an ending, while chunks() writes them with
// an added "s", so an encoder has to split "models" rather than find it whole.
const std::vector<std::string> kEnglish = {"the",     "model",  "search", "note",  "vault",
                                           "embed",   "token",  "index",  "query", "vector",
                                           "ranking", "hybrid", "local",  "store", "answer"};

// The seed is fixed, so each call returns the same 1000 texts and the two tokenizer models are
// timed on equal input.
std::vector<std::string> chunks() {
    std::vector<std::string> out;
    std::uint32_t seed = 7;
    // A linear congruential generator: unsigned arithmetic wraps modulo 2^32, which C++ defines,
    // so the sequence is the same on every platform. The assignment both advances the state and
    // yields the new value.
    const auto next = [&] { return seed = seed * 1664525U + 1013904223U; };
    for (int c = 0; c < 1000; ++c) {
        std::string text;
        for (int i = 0; i < 300; ++i) {
            // The remainder keeps code points in 0x4E00 to 0x59B7, the same 3000 that both
            // vocabulary builders enter. Widening this range without theirs would make characters
            // fall to the unknown token.
            lorvane::domain::utf8::append(text, 0x4E00 + next() % 3000);
            // True at i = 9, 19 and so on up to 299, which places 30 English words among the 300
            // Chinese characters.
            if (i % 10 == 9) {
                text += " " + kEnglish[next() % kEnglish.size()] + "s, ";
            }
        }
        text += "。";
        out.push_back(std::move(text));
    }
    return out;
}

// The file name is fixed, so a later run overwrites the earlier file. The stream is a temporary
// that is closed at the end of its statement, so the contents are flushed before the caller opens
// the path.
std::filesystem::path write(const std::string& name, const json& definition) {
    const auto path = std::filesystem::temp_directory_path() / name;
    std::ofstream(path) << definition.dump();
    return path;
}

json special(const char* id, int type_id) {
    return {{"SpecialToken", {{"id", id}, {"type_id", type_id}}}};
}
json sequence(const char* id, int type_id) {
    return {{"Sequence", {{"id", id}, {"type_id", type_id}}}};
}

// Here a piece's id is the value stored with it. Numbering runs on without gaps: 0 to 3 for the
// special tokens, 4 to 3003 for the characters, 3004 to 3018 for the words and 3019 to 3021 for
// the last three pieces.
std::filesystem::path wordpiece_file() {
    json vocab = {{"[PAD]", 0}, {"[UNK]", 1}, {"[CLS]", 2}, {"[SEP]", 3}};
    int id = 4;
    for (char32_t cp = 0x4E00; cp < 0x4E00 + 3000; ++cp) {
        vocab[lorvane::domain::utf8::encode(cp)] = id++;
    }
    for (const auto& word : kEnglish) {
        vocab[word] = id++;
    }
    // The ## prefix marks a piece that continues a word, so "models" becomes "model" and "##s".
    for (const char* piece : {"##s", ",", "。"}) {
        vocab[piece] = id++;
    }
    // The ids 2 and 3 in the template must stay equal to those of [CLS] and [SEP] in the
    // vocabulary above.
    return write("lorvane_bench_wordpiece.json",
                 {{"added_tokens", json::array()},
                  {"normalizer", {{"type", "BertNormalizer"}, {"lowercase", true}}},
                  {"pre_tokenizer", {{"type", "BertPreTokenizer"}}},
                  {"post_processor",
                   {{"type", "TemplateProcessing"},
                    {"single", {special("[CLS]", 0), sequence("A", 0), special("[SEP]", 0)}},
                    {"pair",
                     {special("[CLS]", 0), sequence("A", 0), special("[SEP]", 0), sequence("B", 1),
                      special("[SEP]", 1)}},
                    {"special_tokens",
                     {{"[CLS]", {{"id", "[CLS]"}, {"ids", {2}}, {"tokens", {"[CLS]"}}}},
                      {"[SEP]", {{"id", "[SEP]"}, {"ids", {3}}, {"tokens", {"[SEP]"}}}}}}}},
                  {"model", {{"type", "WordPiece"}, {"unk_token", "[UNK]"}, {"vocab", vocab}}}});
}

std::filesystem::path unigram_file() {
    // Here a piece's id is its position, so these four must stay first and in this order: the
    // template uses ids 0 and 2, and unk_id is 3. json::array is needed because a plain list of
    // string-first pairs would become an object.
    json vocab = json::array({{"<s>", 0.0}, {"<pad>", 0.0}, {"</s>", 0.0}, {"<unk>", 0.0}});
    // Metaspace turns spaces into this mark. A space before a Chinese character has no joined
    // piece to match, so the mark needs an entry of its own.
    vocab.push_back({"▁", -3.0});
    for (char32_t cp = 0x4E00; cp < 0x4E00 + 3000; ++cp) {
        // Scores run from -8.0 down to -8.6. For 0x4E00 and 0x4E01 they are -8.4 and -8.5,
        // together -16.9, so the two-character piece at -9.0 wins wherever both stand side by
        // side.
        vocab.push_back({lorvane::domain::utf8::encode(cp), -8.0 - (cp % 7) * 0.1});
        // Two-character words, so the lattice has choices.
        vocab.push_back(
            {lorvane::domain::utf8::encode(cp) + lorvane::domain::utf8::encode(cp + 1), -9.0});
    }
    for (const auto& word : kEnglish) {
        vocab.push_back({"▁" + word, -5.0});
    }
    for (const char* piece : {"s", ",", "。"}) {
        vocab.push_back({piece, -4.0});
    }
    return write(
        "lorvane_bench_unigram.json",
        {{"added_tokens", json::array()},
         {"normalizer", {{"type", "Replace"}, {"pattern", {{"Regex", " {2,}"}}}, {"content", " "}}},
         {"pre_tokenizer", {{"type", "Metaspace"}, {"prepend_scheme", "always"}}},
         {"post_processor",
          {{"type", "TemplateProcessing"},
           {"single", {special("<s>", 0), sequence("A", 0), special("</s>", 0)}},
           {"pair",
            {special("<s>", 0), sequence("A", 0), special("</s>", 0), special("</s>", 0),
             sequence("B", 0), special("</s>", 0)}},
           {"special_tokens",
            {{"<s>", {{"id", "<s>"}, {"ids", {0}}, {"tokens", {"<s>"}}}},
             {"</s>", {{"id", "</s>"}, {"ids", {2}}, {"tokens", {"</s>"}}}}}}}},
         {"model", {{"type", "Unigram"}, {"unk_id", 3}, {"vocab", vocab}}}});
}

// Loading the tokenizer and making the texts stay outside the timed loop. One iteration encodes
// all 1000 texts, so the reported time is for the whole set and the item rate is in texts per
// second.
void encode_chunks(benchmark::State& state, const std::filesystem::path& file) {
    const auto tokenizer = Tokenizer::from_file(file);
    const auto texts = chunks();
    std::size_t tokens = 0;
    for (auto _ : state) {
        for (const auto& text : texts) {
            const auto encoding = tokenizer->encode(text, 512);
            tokens += encoding.ids.size();
            benchmark::DoNotOptimize(encoding.ids.data());
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * texts.size()));
    state.counters["tokens_per_text"] =
        static_cast<double>(tokens) / static_cast<double>(state.iterations() * texts.size());
}

void BM_WordPiece(benchmark::State& state) {
    encode_chunks(state, wordpiece_file());
}
void BM_Unigram(benchmark::State& state) {
    encode_chunks(state, unigram_file());
}
BENCHMARK(BM_WordPiece)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Unigram)->Unit(benchmark::kMillisecond);

// A 4 MiB question, Chinese with English words: its cost should be that of the 512 tokens
// the model keeps, not of its length.
void BM_HugeQuestion(benchmark::State& state) {
    // Argument 0 selects WordPiece and 1 selects Unigram, which is what the "unigram" label in the
    // registration shows.
    const auto tokenizer =
        Tokenizer::from_file(state.range(0) == 0 ? wordpiece_file() : unigram_file());
    std::string question;
    // A chunk is roughly 1,180 bytes, as these Chinese characters take three bytes each in UTF-8.
    // Reaching 4,194,304 bytes therefore takes about 3,550 chunks, and the modulo starts the 1000
    // texts over more than three times.
    for (std::size_t i = 0; question.size() < (4u << 20); ++i) {
        question += chunks()[i % chunks().size()];
        question += ' ';
    }
    std::size_t read = 0;
    for (auto _ : state) {
        const auto encoding = tokenizer->encode(question, 512);
        read = encoding.bytes_read;
        benchmark::DoNotOptimize(encoding.ids.data());
    }
    state.counters["bytes_read"] = static_cast<double>(read);
}
BENCHMARK(BM_HugeQuestion)->ArgName("unigram")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_ConfiguredFile(benchmark::State& state) {
    const char* file = std::getenv("LORVANE_BENCH_TOKENIZER");
    // An empty value counts as unset. The return leaves before encode_chunks would try to open a
    // file.
    if (file == nullptr || *file == '\0') {
        state.SkipWithError("LORVANE_BENCH_TOKENIZER is not set");
        return;
    }
    encode_chunks(state, file);
}
BENCHMARK(BM_ConfiguredFile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
