#include "providers/tokenizer/tokenizer.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/error.hpp"
#include "support/temp_dir.hpp"

namespace lorvane::providers {
namespace {

using nlohmann::json;
using test::TempDir;

// ---------------------------------------------------------------------------------------
// Fixture tokenizer.json files.

json added_token(int id, const std::string& content, bool lstrip = false) {
    return {{"id", id},        {"content", content},  {"single_word", false}, {"lstrip", lstrip},
            {"rstrip", false}, {"normalized", false}, {"special", true}};
}

json special(const std::string& token, int type_id) {
    return {{"SpecialToken", {{"id", token}, {"type_id", type_id}}}};
}

json sequence(const std::string& id, int type_id) {
    return {{"Sequence", {{"id", id}, {"type_id", type_id}}}};
}

json special_entry(const std::string& token, int id) {
    return {{"id", token}, {"ids", {id}}, {"tokens", {token}}};
}

// A BERT WordPiece tokenizer over CJK characters and ASCII pieces.
json bert_tokenizer() {
    std::vector<std::string> vocab = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"};
    for (char c = 'a'; c <= 'z'; ++c) {
        vocab.push_back(std::string(1, c));
        vocab.push_back("##" + std::string(1, c));
    }
    for (char c = '0'; c <= '9'; ++c) {
        vocab.push_back(std::string(1, c));
        vocab.push_back("##" + std::string(1, c));
    }
    for (const char* piece :
         {"the",   "of",       "and",     "to",     "in",     "is",       "for",   "hello",
          "world", "model",    "token",   "search", "note",   "vault",    "embed", "##ding",
          "##s",   "##ing",    "##ed",    "un",     "##able", "##believ", "cafe",  "naive",
          "##ize", "istanbul", "sis",     "##y",    "##phos", "vector",   "bm",    "##25",
          ".",     ",",        "!",       "?",      "(",      ")",        ":",     ";",
          "'",     "\"",       "-",       "#",      "[",      "]",        "/",     "。",
          "，",    "！",       "？",      "、",     "（",     "）",       "「",    "」",
          "σ",     "ß",        "strasse", "i̇",      "tm"}) {
        vocab.push_back(piece);
    }
    const std::string cjk =
        "的一是在不了有和人这中大为上个国我以要他时来用们生到作地于出就分对成会可主发年动同工也"
        "能下过子说产种面而方后多定行学法所民得经十三之进着等部度家电力里如水化高自二理起小物现"
        "实加量都两体制机当使点从业本去把性好应开它合还因由其些然前外天政四日那社义事平形相全表"
        "间样与关各重新线内数正心反你明看原又么利比或但质气第向道命此变条只没结解问意建月公无系"
        "军很情者最立代想已通并提直题笔记检索混排序文章篇关于引号括号";
    std::set<std::string> seen(vocab.begin(), vocab.end());
    for (std::size_t pos = 0; pos < cjk.size(); pos += 3) {
        const std::string ch = cjk.substr(pos, 3);
        if (seen.insert(ch).second) {
            vocab.push_back(ch);
        }
    }
    json ids = json::object();
    for (std::size_t i = 0; i < vocab.size(); ++i) {
        ids[vocab[i]] = i;
    }
    return {
        {"version", "1.0"},
        {"truncation", nullptr},
        {"padding", nullptr},
        {"added_tokens",
         {added_token(0, "[PAD]"), added_token(1, "[UNK]"), added_token(2, "[CLS]"),
          added_token(3, "[SEP]"), added_token(4, "[MASK]")}},
        {"normalizer",
         {{"type", "BertNormalizer"},
          {"clean_text", true},
          {"handle_chinese_chars", true},
          {"strip_accents", nullptr},
          {"lowercase", true}}},
        {"pre_tokenizer", {{"type", "BertPreTokenizer"}}},
        {"post_processor",
         {{"type", "TemplateProcessing"},
          {"single", {special("[CLS]", 0), sequence("A", 0), special("[SEP]", 0)}},
          {"pair",
           {special("[CLS]", 0), sequence("A", 0), special("[SEP]", 0), sequence("B", 1),
            special("[SEP]", 1)}},
          {"special_tokens",
           {{"[CLS]", special_entry("[CLS]", 2)}, {"[SEP]", special_entry("[SEP]", 3)}}}}},
        {"decoder", {{"type", "WordPiece"}, {"prefix", "##"}, {"cleanup", true}}},
        {"model",
         {{"type", "WordPiece"},
          {"unk_token", "[UNK]"},
          {"continuing_subword_prefix", "##"},
          {"max_input_chars_per_word", 100},
          {"vocab", ids}}},
    };
}

// Mixed Chinese/English texts with the cases that tell tokenizers apart: accents, case
// mappings, controls, white space variants, full-width forms, emoji, literal special
// tokens, over-long words and texts longer than the model input.
std::vector<std::string> corpus() {
    std::string long_chinese;
    for (int i = 0; i < 40; ++i) {
        long_chinese += "向量检索和全文检索混合排序，笔记里的文章都要建索引。";
    }
    std::string long_english;
    for (int i = 0; i < 60; ++i) {
        long_english += "the model is searching notes in the vault and embedding tokens. ";
    }
    return {
        "",
        " ",
        "Hello, world!",
        "向量检索和 BM25 混合排序。",
        "我的笔记 vault 里有 3 篇关于 embedding 的文章",
        "Café naïve résumé ÉCOLE e\u0301 A\u0301",
        "İstanbul ΣΊΣΥΦΟΣ Straße ǅ",
        "tabs\tand\nnewlines\r\nand  double   spaces\u3000ideographic\u00a0nbsp",
        "control\x01"
        "chars\u200b"
        "and\ufeff"
        "format\ue000private\u0378unassigned\x7f",
        std::string("nul\0between", 11) + " and \ufffd replacement",
        "emoji 😀 and 🥰 and symbols ™ ① ﬁ …",
        "full-width ＡＢＣ１２３　ｘ and 「引号」（括号）",
        "[CLS] literal [SEP] tokens[MASK]and [UNK] [cls]",
        "<s> literal </s> <mask> tokens hello<mask>world hello <mask> world <pad>",
        std::string(101, 'a') + " " + std::string(100, 'b') + " " + std::string(99, 'c'),
        "unbelievable modeling embedded tokenize untokenizable",
        "2024-05-01 12:30, v1.5.2 #tag [[wiki link]] (x/y)",
        "한국어 テキスト ｶﾞ カタカナ",
        "xy xyz zyx",
        "  leading and trailing spaces  ",
        "▁already marked ▁▁twice",
        "⸂punct⸃ ⹃newer⹃ 𠀀 𫠠 𬺰 abc𠀀def",
        long_chinese,
        long_english,
    };
}

std::vector<std::pair<std::string, std::string>> pairs(const std::vector<std::string>& texts) {
    const std::string& long_chinese = texts[texts.size() - 2];
    const std::string& long_english = texts.back();
    return {
        {"什么是向量检索？", "向量检索和 BM25 混合排序。"},
        {"", "Hello, world!"},
        {"hello", ""},
        {"where is the vault?", long_english},
        {long_chinese, "短"},
        {long_chinese, long_english},
        {long_english.substr(0, 300), long_chinese},
        {"[SEP] inside", "query <mask> pair"},
    };
}

// ---------------------------------------------------------------------------------------
// The reference library, run through node.

struct Expected {
    std::vector<std::int64_t> ids;
    std::vector<std::int64_t> type_ids;
    std::vector<std::int64_t> attention_mask;
};

std::string quoted(const std::filesystem::path& path) {
    return "'" + path.string() + "'";
}

json run_oracle(const std::filesystem::path& tokenizer, const json& request, const TempDir& dir) {
    const std::filesystem::path modules =
        std::filesystem::path(LORVANE_SOURCE_DIR) / "third_party/node/node_modules";
    if (!std::filesystem::exists(modules / "tokenizers")) {
        ADD_FAILURE() << "the reference tokenizers package is missing; run scripts/setup.sh";
        return {};
    }
    const auto request_path = dir / "request.json";
    const auto output_path = dir / "oracle.json";
    test::write_file(request_path, request.dump());
    const std::string command =
        "NODE_PATH=" + quoted(modules) + " node " +
        quoted(std::filesystem::path(LORVANE_FIXTURES_DIR) / "tokenizer_oracle.js") + " " +
        quoted(tokenizer) + " " + quoted(request_path) + " > " + quoted(output_path);
    if (std::system(command.c_str()) != 0) {
        ADD_FAILURE() << "the reference tokenizer failed: " << command;
        return {};
    }
    return json::parse(test::read_file(output_path));
}

void expect_same(const Encoding& actual, const json& expected, const std::string& what) {
    EXPECT_EQ(actual.ids, expected.at("ids").get<std::vector<std::int64_t>>()) << what;
    EXPECT_EQ(actual.type_ids, expected.at("type_ids").get<std::vector<std::int64_t>>()) << what;
    EXPECT_EQ(actual.attention_mask, expected.at("attention_mask").get<std::vector<std::int64_t>>())
        << what;
}

// Encodes the corpus with both implementations at several lengths and compares.
void expect_agrees_with_reference(const json& spec) {
    TempDir dir;
    const auto path = dir / "tokenizer.json";
    test::write_file(path, spec.dump());
    const auto tokenizer = Tokenizer::from_file(path);

    const auto texts = corpus();
    const auto text_pairs = pairs(texts);
    const std::vector<std::size_t> lengths = {512, 16, 5};
    json request = {{"max_lengths", lengths}, {"singles", texts}, {"pairs", json::array()}};
    for (const auto& [a, b] : text_pairs) {
        request["pairs"].push_back({a, b});
    }
    const json oracle = run_oracle(path, request, dir);
    if (oracle.is_null()) {
        return;
    }
    for (const std::size_t length : lengths) {
        const json& expected = oracle.at(std::to_string(length));
        for (std::size_t i = 0; i < texts.size(); ++i) {
            expect_same(tokenizer->encode(texts[i], length), expected.at("singles").at(i),
                        "max " + std::to_string(length) + ", text: " + texts[i].substr(0, 200));
        }
        for (std::size_t i = 0; i < text_pairs.size(); ++i) {
            expect_same(tokenizer->encode_pair(text_pairs[i].first, text_pairs[i].second, length),
                        expected.at("pairs").at(i),
                        "max " + std::to_string(length) + ", pair " + std::to_string(i));
        }
    }
}

TEST(Tokenizer, BertWordPieceAgreesWithReference) {
    expect_agrees_with_reference(bert_tokenizer());
}

TEST(Tokenizer, BertWordPieceBasics) {
    TempDir dir;
    test::write_file(dir / "tokenizer.json", bert_tokenizer().dump());
    const auto tokenizer = Tokenizer::from_file(dir / "tokenizer.json");
    EXPECT_EQ(tokenizer->pad_id(), 0);
    EXPECT_EQ(tokenizer->token_to_id("[SEP]"), 3);
    EXPECT_EQ(tokenizer->token_to_id("##ding"), tokenizer->token_to_id("##ding"));
    EXPECT_EQ(tokenizer->token_to_id("absent"), std::nullopt);

    const Encoding hello = tokenizer->encode("Hello 中", 512);
    EXPECT_EQ(hello.ids, (std::vector<std::int64_t>{2, *tokenizer->token_to_id("hello"),
                                                    *tokenizer->token_to_id("中"), 3}));
    EXPECT_EQ(hello.type_ids, (std::vector<std::int64_t>{0, 0, 0, 0}));
    EXPECT_EQ(hello.attention_mask, (std::vector<std::int64_t>{1, 1, 1, 1}));

    // Malformed UTF-8 reads as U+FFFD, which the cleaning drops.
    EXPECT_EQ(tokenizer->encode("ab\xff\xfe", 512).ids, tokenizer->encode("ab", 512).ids);
}

}  // namespace
}  // namespace lorvane::providers
