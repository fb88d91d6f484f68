/*
 * Compares the tokenizer with a reference library on generated definitions, and checks its read
 * limits, refusals and error messages directly. Two builders return complete tokenizer.json
 * documents, one for WordPiece and one for Unigram; the latter includes a normalization table that
 * build_charsmap packs from plain rules. expect_agrees_with_reference writes a definition to a
 * temporary directory, where both sides load the same file, sends the corpus and its pairs to a
 * node process in one request, and compares the results length by length. Other tests load the
 * same definitions, changed where a refusal is expected.
 */
#include "providers/tokenizer/tokenizer.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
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
    // With normalized false the content is looked for in the raw text, so "[CLS]" is found before
    // lowercasing while "[cls]" stays ordinary text. lstrip makes the token take in the white
    // space on its left.
    return {{"id", id},        {"content", content},  {"single_word", false}, {"lstrip", lstrip},
            {"rstrip", false}, {"normalized", false}, {"special", true}};
}

// A template step that inserts a token by its text; the number comes from the special_tokens entry
// of the same name.
json special(const std::string& token, int type_id) {
    return {{"SpecialToken", {{"id", token}, {"type_id", type_id}}}};
}

// A template step that stands for a whole text: A is the first and B the second, and type_id marks
// its tokens.
json sequence(const std::string& id, int type_id) {
    return {{"Sequence", {{"id", id}, {"type_id", type_id}}}};
}

// Ties a token named in a template to its id, which has to agree with the id in added_tokens.
json special_entry(const std::string& token, int id) {
    return {{"id", token}, {"ids", {id}}, {"tokens", {token}}};
}

// A BERT WordPiece tokenizer over CJK characters and ASCII pieces.
json bert_tokenizer() {
    // The position in this list becomes the id, so the first five have to stay in step with the
    // added tokens 0 to 4 below.
    std::vector<std::string> vocab = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"};
    for (char c = 'a'; c <= 'z'; ++c) {
        // Each letter is listed alone and as a continuation, so a word of plain letters can be
        // spelled out when no longer piece fits.
        vocab.push_back(std::string(1, c));
        vocab.push_back("##" + std::string(1, c));
    }
    for (char c = '0'; c <= '9'; ++c) {
        vocab.push_back(std::string(1, c));
        vocab.push_back("##" + std::string(1, c));
    }
    // cafe and naive are listed without accents, since lowercase with strip_accents left null
    // removes accents before the lookup.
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
    // Starts from the pieces already listed: a repeated character would otherwise move its id to
    // the later position and leave a hole at the earlier one.
    std::set<std::string> seen(vocab.begin(), vocab.end());
    // Advances by 3 because every character in cjk takes three bytes in UTF-8; a character of
    // another width would be cut apart.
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
    // max_input_chars_per_word makes a longer word one [UNK]: the corpus word of 101 letters a
    // crosses the limit, that of 100 letters b does not. In a pair the second text and its closing
    // [SEP] get type 1.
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

// A SentencePiece precompiled charsmap: a darts-clone double array over the UTF-8 keys,
// each leaf holding the offset of its NUL-terminated replacement, all in base64.
std::string build_charsmap(const std::map<std::string, std::string>& rules) {
    // A trie node over key bytes. value is set where a key ends, and such a node can still have
    // children, as ｶ is a key and also begins ｶﾞ.
    struct Node {
        std::map<unsigned char, std::size_t> children;
        std::optional<std::uint32_t> value;
    };
    std::vector<Node> nodes(1);
    std::string replacements;
    for (const auto& [key, replacement] : rules) {
        std::size_t node = 0;
        for (const char ch : key) {
            const auto c = static_cast<unsigned char>(ch);
            auto it = nodes[node].children.find(c);
            if (it == nodes[node].children.end()) {
                // push_back can move the nodes, so the child map is reached again through the
                // index and the old iterator is replaced.
                nodes.push_back({});
                it = nodes[node].children.emplace(c, nodes.size() - 1).first;
            }
            node = it->second;
        }
        // The offset is taken before the text is added, so it points to the first byte of this
        // replacement; an empty one points straight to its NUL.
        nodes[node].value = static_cast<std::uint32_t>(replacements.size());
        replacements += replacement;
        replacements.push_back('\0');
    }

    std::vector<std::uint32_t> units(1, 0);
    std::vector<bool> used(1, true);
    std::set<std::size_t> bases;
    // Grows both arrays together and leaves the gaps as zero units marked free, so later nodes can
    // use them.
    const auto claim = [&](std::size_t pos) {
        if (pos >= units.size()) {
            units.resize(pos + 1, 0);
            used.resize(pos + 1, false);
        }
        used[pos] = true;
    };
    const auto is_free = [&](std::size_t pos) { return pos >= used.size() || !used[pos]; };
    // Each node's children sit at (its position ^ offset) ^ label, a leaf's value at label 0;
    // no two nodes share a base, so a missing label never lands on a stranger's child.
    std::vector<std::pair<std::size_t, std::size_t>> pending = {{0, 0}};
    while (!pending.empty()) {
        const auto [node_index, pos] = pending.back();
        pending.pop_back();
        const Node& node = nodes[node_index];
        // Happens just for the root of an empty rule set, since any other node lies on the way to
        // a key.
        if (node.children.empty() && !node.value) {
            continue;
        }
        // Offset 0 would put the base on the node's own unit. With the rules from charsmap_rules
        // the root rejects 1 as well: the key byte 01 would land on 1 ^ 1 = 0, the root itself.
        // Offset 2 puts it at 3 and fits. The search ends because positions past the end are free.
        std::uint32_t offset = 1;
        for (;; ++offset) {
            const std::size_t base = pos ^ offset;
            // The base itself has to be free just when the node has a value, for that is where the
            // value goes.
            bool fits = !bases.contains(base) && (!node.value || is_free(base));
            for (const auto& [label, child] : node.children) {
                fits = fits && is_free(base ^ label);
            }
            if (fits) {
                break;
            }
        }
        const std::size_t base = pos ^ offset;
        bases.insert(base);
        // The low 8 bits already hold the label written by the parent, hence the OR. The offset
        // starts at bit 10, and bit 8 tells that a value sits at the base.
        units[pos] |= offset << 10;
        if (node.value) {
            units[pos] |= 1U << 8;
            claim(base);
            // Bit 31 tells a value from a node, so the offset in replacements has to stay below
            // 2^31.
            units[base] = *node.value | (1U << 31);
        }
        for (const auto& [label, child] : node.children) {
            // Keys may not contain a zero byte, whose label would claim the base a second time.
            claim(base ^ label);
            units[base ^ label] = label;
            pending.push_back({child, base ^ label});
        }
    }

    std::string blob;
    const auto put = [&](std::uint32_t v) {
        // Writes the lowest byte first whatever the host's order: 256 units make 1024 bytes,
        // written as 00 04 00 00.
        for (int i = 0; i < 4; ++i) {
            blob.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
        }
    };
    // The size is given in bytes and not in units; a reader finds the replacements right after
    // that many bytes of units.
    put(static_cast<std::uint32_t>(units.size() * 4));
    for (const std::uint32_t unit : units) {
        put(unit);
    }
    blob += replacements;

    static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Three bytes become four digits. A single last byte such as 4D gives 4D0000, whose first two
    // groups are 19 and 16, so the output is TQ==.
    for (std::size_t i = 0; i < blob.size(); i += 3) {
        // Without the cast a byte above 7F could be negative and fill the upper bits with ones.
        std::uint32_t bits = static_cast<unsigned char>(blob[i]) << 16;
        if (i + 1 < blob.size()) {
            bits |= static_cast<unsigned char>(blob[i + 1]) << 8;
        }
        if (i + 2 < blob.size()) {
            bits |= static_cast<unsigned char>(blob[i + 2]);
        }
        out.push_back(digits[(bits >> 18) & 63]);
        out.push_back(digits[(bits >> 12) & 63]);
        out.push_back(i + 1 < blob.size() ? digits[(bits >> 6) & 63] : '=');
        out.push_back(i + 2 < blob.size() ? digits[bits & 63] : '=');
    }
    return out;
}

// NFKC-like rules: full-width forms, white space variants, removals, ligatures, and keys
// of more than one character (a combining sequence, a half-width voiced kana).
std::map<std::string, std::string> charsmap_rules() {
    std::map<std::string, std::string> rules;
    // Writes at most three bytes, so it serves code points up to U+FFFF.
    const auto utf8 = [](char32_t cp) {
        std::string out;
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
        return out;
    };
    for (char32_t cp = 0xFF01; cp <= 0xFF5E; ++cp) {
        // The full-width block follows ASCII in the same order: U+FF21 is 20 hex past U+FF01, and
        // 20 + 21 hex is 41, the letter A.
        rules[utf8(cp)] = std::string(1, static_cast<char>(cp - 0xFF01 + 0x21));
    }
    for (const char* space : {"\t", "\n", "\r", "\u00a0", "\u3000"}) {
        rules[space] = " ";
    }
    for (const char* gone : {"\x01", "\x7f", "\u200b", "\ufeff"}) {
        rules[gone] = "";
    }
    rules["ﬁ"] = "fi";
    rules["™"] = "TM";
    rules["①"] = "1";
    rules["…"] = "...";
    rules["e\u0301"] = "é";
    rules["ｶ"] = "カ";
    rules["ﾞ"] = "\u3099";
    rules["ｶﾞ"] = "ガ";
    return rules;
}

// An XLM-R style Unigram tokenizer: Precompiled charsmap and space folding, Metaspace,
// Unigram pieces with scores, "<s> A </s></s> B </s>" pairs.
json unigram_tokenizer() {
    // An array of [piece, score] entries whose position is the id; the first four match the added
    // tokens and unk_id. json::array is needed because a braced list of pairs that begin with a
    // string would turn into an object.
    json vocab = json::array({{"<s>", 0.0}, {"<pad>", 0.0}, {"</s>", 0.0}, {"<unk>", 0.0}});
    const auto add = [&](const std::string& piece, double score) {
        vocab.push_back({piece, score});
    };
    add("▁", -2.0);
    int i = 0;
    for (const char* word :
         {"▁the",   "▁model", "▁is",     "▁search",  "▁searching", "ing",    "▁note", "s",
          "▁in",    "▁vault", "▁and",    "▁embed",   "ding",       "▁token", "ize",   "▁hello",
          "▁world", "▁Hello", "▁un",     "believ",   "able",       "▁tab",   "▁new",  "line",
          "▁space", "▁lead",  "▁trail",  "▁literal", "▁already",   "▁mark",  "ed",    "▁twice",
          "▁query", "▁pair",  "▁inside", "▁where",   "▁Café",      "▁na",    "ïve",   "▁ré",
          "sum",    "é",      "▁É",      "COLE",     "▁TM",        "fi",     "...",   "▁1",
          "2",      "3",      "▁ABC",    "▁full",    "-",          "width",  "▁x",    "▁ガ",
          "カ",     "タ",     "ナ",      "▁カ",      "▁テ",        "キ",     "ス",    "ト"}) {
        add(word, -3.0 - 0.25 * (i++ % 7));
    }
    i = 0;
    for (char c = 'a'; c <= 'z'; ++c) {
        // Single letters score far below words, so a listed word beats its own spelling. The whole
        // piece ▁the scores -3, while ▁t, h and e add up to -6.6 - 6.2 - 6.4 = -19.2.
        add(std::string(1, c), -6.0 - 0.1 * (i % 5));
        add("▁" + std::string(1, c), -6.5 - 0.1 * (i++ % 3));
    }
    for (char c = 'A'; c <= 'Z'; ++c) {
        add(std::string(1, c), -7.0);
    }
    for (char c = '0'; c <= '9'; ++c) {
        add(std::string(1, c), -5.5);
    }
    for (const char* punct : {".",  ",",  "!",  "?",  "(",  ")",  ":",  "/", "#", "[", "]",
                              "。", "，", "？", "「", "」", "（", "）", "'", "<", ">"}) {
        add(punct, -4.0);
    }
    // A tie: "xy" scores exactly as "x" then "y".
    add("x", -2.5);
    // x and y were listed with lower scores in the letter loop; the tie relies on these later
    // entries.
    add("y", -2.5);
    add("xy", -5.0);
    i = 0;
    for (const char* chinese :
         {"▁向量", "检索", "▁检索", "和", "全文", "混合",  "排序", "笔记", "里",   "的",
          "文章",  "都",   "要",    "建", "索引", "▁我的", "有",   "篇",   "关于", "▁什么",
          "是",    "向",   "量",    "检", "索",   "▁短",   "引号", "括号", "全",   "文",
          "混",    "合",   "排",    "序", "笔",   "记",    "▁里",  "▁有",  "▁篇",  "▁的"}) {
        add(chinese, -3.5 - 0.5 * (i++ % 4));
    }
    // The mask token gets the first id after the model's vocabulary, so vocab must be complete by
    // now. The charsmap runs before the Replace step: tabs and U+3000 have to be spaces already
    // when runs of two or more are folded into one.
    return {
        {"version", "1.0"},
        {"truncation", nullptr},
        {"padding", nullptr},
        {"added_tokens",
         {added_token(0, "<s>"), added_token(1, "<pad>"), added_token(2, "</s>"),
          added_token(3, "<unk>"), added_token(static_cast<int>(vocab.size()), "<mask>", true)}},
        {"normalizer",
         {{"type", "Sequence"},
          {"normalizers",
           {{{"type", "Precompiled"}, {"precompiled_charsmap", build_charsmap(charsmap_rules())}},
            {{"type", "Replace"}, {"pattern", {{"Regex", " {2,}"}}}, {"content", " "}}}}}},
        {"pre_tokenizer",
         {{"type", "Metaspace"},
          {"replacement", "▁"},
          {"prepend_scheme", "always"},
          {"split", true}}},
        {"post_processor",
         {{"type", "TemplateProcessing"},
          {"single", {special("<s>", 0), sequence("A", 0), special("</s>", 0)}},
          {"pair",
           {special("<s>", 0), sequence("A", 0), special("</s>", 0), special("</s>", 0),
            sequence("B", 0), special("</s>", 0)}},
          {"special_tokens",
           {{"<s>", special_entry("<s>", 0)}, {"</s>", special_entry("</s>", 2)}}}}},
        {"decoder",
         {{"type", "Metaspace"},
          {"replacement", "▁"},
          {"prepend_scheme", "always"},
          {"split", true}}},
        {"model", {{"type", "Unigram"}, {"unk_id", 3}, {"vocab", vocab}, {"byte_fallback", false}}},
    };
}

// Mixed Chinese/English texts with the cases that tell tokenizers apart: accents, case
// mappings, controls, white space variants, full-width forms, emoji, literal special
// tokens, over-long words and texts longer than the model input.
std::string repeated(const std::string& unit, std::size_t bytes) {
    // Adds whole units, so the result can be longer than asked: 向 with 4 bytes gives 6. It is
    // exact when bytes is a multiple of the unit, which the read-limit test relies on. An empty
    // unit would loop forever.
    std::string text;
    while (text.size() < bytes) {
        text += unit;
    }
    return text;
}

// The long Chinese and long English texts have to stay last, in this order, because pairs picks
// them by position.
std::vector<std::string> corpus() {
    std::string long_chinese;
    for (int i = 0; i < 40; ++i) {
        long_chinese += "向量检索和全文检索混合排序，笔记里的文章都要建索引。";
    }
    std::string long_english;
    for (int i = 0; i < 60; ++i) {
        long_english += "the model is searching notes in the vault and embedding tokens. ";
    }
    // The text with a NUL is given its length, 3 + 1 + 7 = 11, as it would otherwise end at the
    // NUL. The control text is split after \x01 because the c that follows is a hex digit.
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
        // Few tokens over many bytes: read in several windows before the 512 tokens fill.
        repeated("hello" + std::string(40, ' ') + "<mask>" + std::string(30, ' ') + "e\u0301 " +
                     std::string(20, ' ') + "[SEP]x  \t" + std::string(150, 'z') + " ",
                 90000),
        repeated("向量" + std::string(80, ' ') + "检\u0301索" + std::string(40, ' '), 60000),
        std::string(40000, ' ') + "Café naïve résumé " + long_english,
        repeated(std::string(120, 'w') + "9 ", 80000),
        repeated("检索, (x)" + std::string(70, ' ') + "<s>." + std::string(50, ' '), 70000),
        long_chinese,
        long_english,
    };
}

std::vector<std::pair<std::string, std::string>> pairs(const std::vector<std::string>& texts) {
    const std::string& long_chinese = texts[texts.size() - 2];
    const std::string& long_english = texts.back();
    // Covers an empty side, one long side in either position and two long ones, so cutting has to
    // take tokens from one text or both. The 300-byte cut is at a character border, as that text
    // is ASCII.
    return {
        {"什么是向量检索？", "向量检索和 BM25 混合排序。"},
        {"", "Hello, world!"},
        {"hello", ""},
        {"where is the vault?", long_english},
        {long_chinese, "短"},
        {long_chinese, long_english},
        {long_english.substr(0, 300), long_chinese},
        {"[SEP] inside", "query <mask> pair"},
        // Halving goes by the tokens of the words read until the limit.
        {"x x x x x x", "b b b b b b b b b b b b"},
        {"c c c c c c c c", "向向向向向向"},
        {"向向向向向向向向", "b b b b b b b b b b b b"},
        {"unbelievable embedding tokens", "model model model model model model model"},
    };
}

// ---------------------------------------------------------------------------------------
// The reference library, run through node.

struct Expected {
    std::vector<std::int64_t> ids;
    std::vector<std::int64_t> type_ids;
    std::vector<std::int64_t> attention_mask;
};

// The quotes keep the shell from splitting a path with spaces; the path itself must not contain a
// single quote.
std::string quoted(const std::filesystem::path& path) {
    return "'" + path.string() + "'";
}

// Runs the reference once over the whole request and returns its parsed output. When the package
// is missing or the command fails, it records a test failure and returns null, which the caller
// has to check before reading.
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

// at throws when a key is absent, so an incomplete reference result cannot pass unseen.
void expect_same(const Encoding& actual, const json& expected, const std::string& what) {
    EXPECT_EQ(actual.ids, expected.at("ids").get<std::vector<std::int64_t>>()) << what;
    EXPECT_EQ(actual.type_ids, expected.at("type_ids").get<std::vector<std::int64_t>>()) << what;
    EXPECT_EQ(actual.attention_mask, expected.at("attention_mask").get<std::vector<std::int64_t>>())
        << what;
}

// Encodes the corpus with both implementations at several lengths and compares.
void expect_agrees_with_reference(const json& definition) {
    TempDir dir;
    const auto path = dir / "tokenizer.json";
    test::write_file(path, definition.dump());
    const auto tokenizer = Tokenizer::from_file(path);

    const auto texts = corpus();
    const auto text_pairs = pairs(texts);
    // Short limits force cutting. At 5 a WordPiece pair spends 3 on special tokens and keeps 2,
    // while a Unigram pair spends 4 and keeps 1.
    const std::vector<std::size_t> lengths = {512, 16, 9, 7, 5};
    json request = {{"max_lengths", lengths}, {"singles", texts}, {"pairs", json::array()}};
    for (const auto& [a, b] : text_pairs) {
        request["pairs"].push_back({a, b});
    }
    const json oracle = run_oracle(path, request, dir);
    // The failure is already recorded, and calling at on a null value would throw.
    if (oracle.is_null()) {
        return;
    }
    for (const std::size_t length : lengths) {
        // Results are keyed by the length as text, since JSON object keys are strings.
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

TEST(Tokenizer, XlmrUnigramAgreesWithReference) {
    expect_agrees_with_reference(unigram_tokenizer());
}

TEST(Tokenizer, BertWordPieceBasics) {
    TempDir dir;
    test::write_file(dir / "tokenizer.json", bert_tokenizer().dump());
    const auto tokenizer = Tokenizer::from_file(dir / "tokenizer.json");
    EXPECT_EQ(tokenizer->pad_id(), 0);
    EXPECT_EQ(tokenizer->token_to_id("[SEP]"), 3);
    EXPECT_TRUE(tokenizer->token_to_id("##ding").has_value());
    EXPECT_EQ(tokenizer->token_to_id("absent"), std::nullopt);

    const Encoding hello = tokenizer->encode("Hello 中", 512);
    EXPECT_EQ(hello.ids, (std::vector<std::int64_t>{2, *tokenizer->token_to_id("hello"),
                                                    *tokenizer->token_to_id("中"), 3}));
    EXPECT_EQ(hello.type_ids, (std::vector<std::int64_t>{0, 0, 0, 0}));
    EXPECT_EQ(hello.attention_mask, (std::vector<std::int64_t>{1, 1, 1, 1}));

    // Malformed UTF-8 reads as U+FFFD, which the cleaning drops.
    EXPECT_EQ(tokenizer->encode("ab\xff\xfe", 512).ids, tokenizer->encode("ab", 512).ids);
}

// However long the text, reading stops soon after the tokens the model keeps, and what
// it keeps is what the shortest prefix holding them gives.
TEST(Tokenizer, ReadsLongTextsOnlyAsFarAsTheKeptTokens) {
    constexpr std::size_t kFourMiB = 4 << 20;
    // Past the kept tokens, at most a window's worth more.
    constexpr std::size_t kSlack = 64 * 1024;
    struct Case {
        std::string name;
        json definition;
        std::string unit;
        // A prefix that yields exactly the kept tokens, in units.
        std::size_t kept_units;
    };
    // 510 is the limit of 512 less the two special tokens, with one unit for each token kept. The
    // sparse case spreads its words over 510 x 205 = 104550 bytes, so how far to read depends on
    // the tokens found and not on a fixed size.
    const std::vector<Case> cases = {
        {"bert, ideographs without spaces", bert_tokenizer(), "向", 510},
        {"bert, words", bert_tokenizer(), "hello ", 510},
        {"bert, sparse words", bert_tokenizer(), "model" + std::string(200, ' '), 510},
        {"unigram, words", unigram_tokenizer(), "hello ", 510},
    };
    TempDir dir;
    for (const Case& c : cases) {
        test::write_file(dir / "tokenizer.json", c.definition.dump());
        const auto tokenizer = Tokenizer::from_file(dir / "tokenizer.json");
        const std::string text = repeated(c.unit, kFourMiB);
        const std::string prefix = repeated(c.unit, c.kept_units * c.unit.size());
        const Encoding whole = tokenizer->encode(text, 512);
        EXPECT_EQ(whole.ids.size(), 512u) << c.name;
        EXPECT_LE(whole.bytes_read, prefix.size() + kSlack) << c.name;
        const Encoding kept = tokenizer->encode(prefix, 512);
        EXPECT_EQ(whole.ids, kept.ids) << c.name;
        EXPECT_EQ(kept.bytes_read, prefix.size()) << c.name;

        // A pair reads each side only as far as its share.
        const Encoding pair = tokenizer->encode_pair(text, text, 512);
        EXPECT_EQ(pair.ids.size(), 512u) << c.name;
        EXPECT_LE(pair.bytes_read, 2 * (prefix.size() + kSlack)) << c.name;
    }
}

TEST(Tokenizer, RefusesWhatItCannotEncodeFaithfully) {
    struct Case {
        const char* what;
        // Edits a valid definition in place, so the one change is what the loader refuses.
        std::function<void(json&)> change;
        const char* message;
    };
    // message is looked for inside the error text. The changed unk_token is refused because the
    // WordPiece vocabulary lists [UNK] instead, and "(" is a group left open.
    const std::vector<Case> cases = {
        {"normalizer",
         [](json& t) {
             t["normalizer"] = {{"type", "NFKC"}};
         },
         "\"NFKC\""},
        {"pre-tokenizer",
         [](json& t) {
             t["pre_tokenizer"] = {{"type", "ByteLevel"}};
         },
         "\"ByteLevel\""},
        {"model",
         [](json& t) {
             t["model"] = {{"type", "BPE"}};
         },
         "\"BPE\""},
        {"post-processor",
         [](json& t) {
             t["post_processor"] = {{"type", "RobertaProcessing"}};
         },
         "\"RobertaProcessing\""},
        {"unknown token", [](json& t) { t["model"]["unk_token"] = "<unk>"; }, "\"<unk>\""},
        {"single-word added token", [](json& t) { t["added_tokens"][0]["single_word"] = true; },
         "single_word"},
        {"byte fallback",
         [](json& t) {
             // byte_fallback belongs to the Unigram model, so the WordPiece document is replaced
             // whole before the edit.
             t = unigram_tokenizer();
             t["model"]["byte_fallback"] = true;
         },
         "byte_fallback"},
        {"charsmap",
         [](json& t) {
             t = unigram_tokenizer();
             t["normalizer"]["normalizers"][0]["precompiled_charsmap"] = "not base64!";
         },
         "base64"},
        {"regex",
         [](json& t) {
             t = unigram_tokenizer();
             t["normalizer"]["normalizers"][1]["pattern"]["Regex"] = "(";
         },
         "does not compile"},
        {"structure", [](json& t) { t.erase("model"); }, "is malformed"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        json definition = bert_tokenizer();
        c.change(definition);
        test::write_file(dir / "tokenizer.json", definition.dump());
        try {
            Tokenizer::from_file(dir / "tokenizer.json");
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const domain::AppError& e) {
            EXPECT_EQ(e.kind(), domain::ErrorKind::Provider) << c.what;
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
                << c.what << ": " << e.what();
        }
    }
}

TEST(Tokenizer, ReportsUnreadableFiles) {
    TempDir dir;
    test::write_file(dir / "broken.json", "{\"model\": ");
    // absent.json is not created and broken.json stops after a key; both errors have to name the
    // path.
    for (const auto& path : {dir / "absent.json", dir / "broken.json"}) {
        try {
            Tokenizer::from_file(path);
            ADD_FAILURE() << path << ": accepted";
        } catch (const domain::AppError& e) {
            EXPECT_EQ(e.kind(), domain::ErrorKind::Provider);
            EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
        }
    }
}

TEST(Tokenizer, XlmrUnigramBasics) {
    TempDir dir;
    test::write_file(dir / "tokenizer.json", unigram_tokenizer().dump());
    const auto tokenizer = Tokenizer::from_file(dir / "tokenizer.json");
    EXPECT_EQ(tokenizer->pad_id(), 1);
    // An added token outside the model vocabulary.
    EXPECT_TRUE(tokenizer->token_to_id("<mask>").has_value());
    // Unknown characters in a row become one unknown token.
    const Encoding unknown = tokenizer->encode("😀😀", 512);
    // The second id is the word mark that Metaspace puts before the text.
    EXPECT_EQ(unknown.ids, (std::vector<std::int64_t>{0, *tokenizer->token_to_id("▁"), 3, 2}));
    const Encoding pair = tokenizer->encode_pair("hello", "world", 512);
    // The template puts two closing tokens between the texts and gives both sides type 0, unlike
    // the WordPiece one.
    EXPECT_EQ(pair.ids, (std::vector<std::int64_t>{0, *tokenizer->token_to_id("▁hello"), 2, 2,
                                                   *tokenizer->token_to_id("▁world"), 2}));
    EXPECT_EQ(pair.type_ids, std::vector<std::int64_t>(6, 0));
}

}  // namespace
}  // namespace lorvane::providers
