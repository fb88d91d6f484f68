#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "domain/utf8.hpp"
#include "storage/segment/cut.hpp"
#include "storage/segment/dictionary_data.hpp"
#include "support/temp_dir.hpp"

namespace lorvane::storage::segment {
namespace {

// Debian's python3-jieba cuts the same texts in accurate mode without HMM, as the oracle.
std::vector<std::string> jieba_cut(const std::vector<std::string>& texts) {
    test::TempDir dir;
    test::write_file(dir / "in.json", nlohmann::json(texts).dump());
    const std::string script =
        "import sys, json, logging, jieba\n"
        "jieba.setLogLevel(logging.ERROR)\n"
        "texts = json.load(open(sys.argv[1], encoding='utf-8'))\n"
        "out = [' '.join(jieba.cut(t, cut_all=False, HMM=False)) for t in texts]\n"
        "json.dump(out, open(sys.argv[2], 'w', encoding='utf-8'), ensure_ascii=False)\n";
    test::write_file(dir / "cut.py", script);
    const std::string command = "/usr/bin/python3 '" + (dir / "cut.py").string() + "' '" +
                                (dir / "in.json").string() + "' '" + (dir / "out.json").string() +
                                "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) {
        ADD_FAILURE() << "the python3-jieba oracle did not run";
        return {};
    }
    return nlohmann::json::parse(test::read_file(dir / "out.json")).get<std::vector<std::string>>();
}

void expect_same_as_jieba(const std::vector<std::string>& texts) {
    const std::vector<std::string> expected = jieba_cut(texts);
    ASSERT_EQ(expected.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(cut_chinese_words(texts[i]), expected[i]) << "input: " << texts[i];
    }
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        end = end == std::string::npos ? text.size() : end;
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

TEST(CutChineseWords, AgreesWithJiebaOnTheMixedCorpus) {
    const std::string corpus = test::read_file(LORVANE_FIXTURES_DIR "/segment/corpus.txt");
    std::vector<std::string> texts = split_lines(corpus);
    texts.push_back(corpus);  // the whole text at once: line breaks and blank runs inside
    expect_same_as_jieba(texts);
}

// Random texts built from dictionary words, the characters of their runs and everything
// that lies between runs, so ambiguous joins and ties of the route get exercised.
TEST(CutChineseWords, AgreesWithJiebaOnRandomTexts) {
    std::vector<std::string> words;
    const std::string_view dict = segment::embedded_dictionary();
    for (std::size_t pos = 0; pos < dict.size();) {
        std::size_t end = dict.find('\n', pos);
        end = end == std::string_view::npos ? dict.size() : end;
        words.emplace_back(dict.substr(pos, dict.find(' ', pos) - pos));
        pos = end + 1;
    }
    const std::vector<std::string> extras = {" ", "  ", "\t", "\r\n", "\n", "，",     "。", "a",
                                             "Z", "7",  "-",  ".",    "+",  "#",      "&",  "_",
                                             "%", "😀",  "é",  "𠀀",   "㐀", "\u3000", "ｂ", "x1"};
    std::mt19937 rng(20240520);
    std::vector<std::string> texts;
    for (int t = 0; t < 400; ++t) {
        std::string text;
        const int pieces = 1 + static_cast<int>(rng() % 12);
        for (int p = 0; p < pieces; ++p) {
            const unsigned roll = rng() % 10;
            const std::string& word = words[rng() % words.size()];
            if (roll < 6) {
                text += word;
            } else if (roll < 8) {
                // A piece of a word: its first character or its tail.
                const std::size_t len = domain::utf8::length(word);
                text += std::string(domain::utf8::slice(word, rng() % len, len));
            } else {
                text += extras[rng() % extras.size()];
            }
        }
        texts.push_back(std::move(text));
    }
    expect_same_as_jieba(texts);
}

TEST(CutChineseWords, KeepsTheTextAndIsStable) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"研究生命的起源", "研究 生命 的 起源"},
        {"abc123", "abc123"},
        {"\xff\xfe中文", "\xff \xfe 中文"},  // malformed bytes come through untouched
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cut_chinese_words(c.input), c.expected);
    }

    const std::string text = "混合文本：Python3.11版本发布了，速度提升了25%；😀";
    const std::string cut = cut_chinese_words(text);
    EXPECT_EQ(cut_chinese_words(text), cut);
    std::string joined;
    for (char ch : cut) {
        if (ch != ' ') {
            joined += ch;
        }
    }
    EXPECT_EQ(joined, text);
}

}  // namespace
}  // namespace lorvane::storage::segment
