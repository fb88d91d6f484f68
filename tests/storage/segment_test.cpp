#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "domain/utf8.hpp"
#include "storage/segment/cut.hpp"
#include "storage/segment/dictionary_builder.hpp"
#include "storage/segment/dictionary_data.hpp"
#include "storage/segment/prefix_dict.hpp"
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
    const std::string text_dict = test::read_file(LORVANE_SEGMENT_DICT_TEXT);
    const std::string_view dict = text_dict;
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

// Each thread keeps its own scratch: threads cutting different texts at once, and a run
// long enough that its scratch is given back, give what one thread alone gives.
TEST(CutChineseWords, ConcurrentCallsAgreeWithOneThread) {
    std::vector<std::string> texts =
        split_lines(test::read_file(LORVANE_FIXTURES_DIR "/segment/corpus.txt"));
    std::string long_run;
    for (int i = 0; i < 6'000; ++i) {  // 84,000 characters without a break
        long_run += "研究生命的起源中华人民共和国";
    }
    texts.push_back(long_run);
    std::vector<std::string> expected;
    for (const std::string& text : texts) {
        expected.push_back(cut_chinese_words(text));
    }

    constexpr int kThreads = 4;
    std::vector<std::vector<std::string>> got(kThreads, std::vector<std::string>(texts.size()));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round) {
                // Every thread walks the texts from its own starting point.
                for (std::size_t k = 0; k < texts.size(); ++k) {
                    const std::size_t i = (k + static_cast<std::size_t>(t) * 7) % texts.size();
                    got[t][i] = cut_chinese_words(texts[i]);
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(got[t], expected) << "thread " << t;
    }
}

// The dictionary laid out at build time holds exactly the words of the text it came from,
// each with the log probability its frequency gives, read here with a parse of its own.
TEST(PrefixDictionary, HoldsExactlyTheWordsOfTheTextDictionary) {
    std::unordered_map<std::string, std::uint64_t> frequency;
    std::uint64_t total = 0;
    std::istringstream lines(test::read_file(LORVANE_SEGMENT_DICT_TEXT));
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) {
            continue;
        }
        std::istringstream fields(line);
        std::string word;
        std::uint64_t freq = 0;
        ASSERT_TRUE(static_cast<bool>(fields >> word >> freq)) << line;
        frequency[word] = freq;
        total += freq;
    }
    ASSERT_GT(frequency.size(), 300'000u);

    const PrefixDictionary dict(embedded_dictionary());
    const double log_total = std::log(static_cast<double>(total));
    EXPECT_EQ(dict.total_frequency(), total);
    EXPECT_EQ(dict.unknown_log_probability(), std::log(1.0) - log_total);

    std::unordered_map<std::string, PrefixDictionary::Node> node_of;  // every prefix
    std::vector<std::string> missing;
    for (const auto& [word, freq] : frequency) {
        PrefixDictionary::Node node = PrefixDictionary::kRoot;
        for (std::size_t at = 0; at < word.size() && node != PrefixDictionary::kNone;) {
            node = dict.child(node, domain::utf8::decode(word, at));
            node_of.emplace(word.substr(0, at), node);
        }
        if (node == PrefixDictionary::kNone) {
            missing.push_back(word);
        }
    }
    EXPECT_TRUE(missing.empty()) << missing.size() << " words missing, e.g. " << missing.front();

    std::vector<std::string> wrong;
    std::unordered_map<PrefixDictionary::Node, std::string> prefix_of;
    for (const auto& [prefix, node] : node_of) {
        if (node == PrefixDictionary::kNone) {
            continue;
        }
        if (!prefix_of.emplace(node, prefix).second) {
            wrong.push_back(prefix + " shares a node with " + prefix_of[node]);
        }
        const auto it = frequency.find(prefix);
        const bool word = it != frequency.end() && it->second > 0;
        if (dict.is_word(node) != word ||
            (word &&
             dict.log_probability(node) != std::log(static_cast<double>(it->second)) - log_total)) {
            wrong.push_back(prefix);
        }
    }
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " prefixes wrong, e.g. " << wrong.front();
    EXPECT_EQ(dict.node_count(), node_of.size() + 1);  // no node beyond the prefixes
}

// What the real dictionary lacks: repeated words, malformed lines, a zero frequency, words
// outside the Basic Multilingual Plane and a node with many children.
TEST(PrefixDictionary, LaysOutTheCornersOfItsText) {
    std::string text =
        "中 10 n\n"
        "中国 5 ns\n"
        "  人民 3  \n"
        "中国 7 ns\n"
        "坏行\n"
        "错 x\n"
        " 9 n\n"
        "零 0\n"
        "\xF0\xA0\x80\x80 4\n"       // U+20000
        "\xF0\xA0\x80\x80中 2\r\n";  // a word under it, with a CR LF ending
    for (char digit = '0'; digit <= '9'; ++digit) {
        text += std::string("a") + digit + " 1\n";
    }
    const std::string blob = build_prefix_dictionary(text);
    const PrefixDictionary dict(blob);
    const std::uint64_t total = 10 + 5 + 3 + 7 + 0 + 4 + 2 + 10;
    const double log_total = std::log(static_cast<double>(total));
    EXPECT_EQ(dict.total_frequency(), total);
    EXPECT_EQ(dict.unknown_log_probability(), -log_total);

    auto find = [&](std::string_view word) {
        PrefixDictionary::Node node = PrefixDictionary::kRoot;
        for (std::size_t at = 0; at < word.size() && node != PrefixDictionary::kNone;) {
            node = dict.child(node, domain::utf8::decode(word, at));
        }
        return node;
    };
    struct Case {
        std::string word;
        int frequency;  // 0: a prefix but no word; -1: not in the dictionary
    };
    std::vector<Case> cases = {
        {"中", 10},
        {"中国", 7},
        {"人", 0},
        {"人民", 3},
        {"零", 0},
        {"坏", -1},
        {"错", -1},
        {"国", -1},
        {"中人", -1},
        {"a", 0},
        {"ab", -1},
        {"\xF0\xA0\x80\x80", 4},
        {"\xF0\xA0\x80\x80中", 2},
        {"\xF0\xA0\x80\x81", -1},
    };
    for (char digit = '0'; digit <= '9'; ++digit) {
        cases.push_back({std::string("a") + digit, 1});
    }
    for (const Case& c : cases) {
        const PrefixDictionary::Node node = find(c.word);
        if (c.frequency < 0) {
            EXPECT_EQ(node, PrefixDictionary::kNone) << c.word;
            continue;
        }
        ASSERT_NE(node, PrefixDictionary::kNone) << c.word;
        EXPECT_EQ(dict.is_word(node), c.frequency > 0) << c.word;
        if (c.frequency > 0) {
            EXPECT_EQ(dict.log_probability(node), std::log(double(c.frequency)) - log_total)
                << c.word;
        }
    }
    // The root, 中 人 零 U+20000 a, 中国 人民 U+20000中, a0 to a9.
    EXPECT_EQ(dict.node_count(), 1u + 5 + 3 + 10);

    EXPECT_THROW(PrefixDictionary(std::string_view(blob).substr(0, blob.size() - 2)),
                 std::invalid_argument);
}

}  // namespace
}  // namespace lorvane::storage::segment
