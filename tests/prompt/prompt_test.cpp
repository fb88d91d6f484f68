/*
 * Pins the exact text that the prompt functions produce, by byte count and by full or partial
 * comparison, so that a small change to a fixed string fails here. The tests share no state and
 * can run in any order. A language code is an optional string: empty means undecided, and the
 * functions that take it then answer in Chinese. Sizes count UTF-8 bytes, in which a Chinese
 * character takes three.
 */
#include "prompt/prompt.hpp"

#include <gtest/gtest.h>

#include "domain/utf8.hpp"

namespace lorvane::prompt {
namespace {

using retrieval::EvidenceStrength;
using Code = std::optional<std::string>;

// An empty want means undecided. English needs at least one ASCII letter and no character from the
// ideograph ranges, so digits alone, accented letters alone and mixed text stay undecided. The \U
// escape takes exactly eight hex digits, which leaves the a in the last row as a letter of its
// own.
TEST(AnswerLanguage, DetectsEnglishOnlyWithoutIdeographs) {
    const struct {
        const char* text;
        Code want;
    } cases[] = {
        {"", {}},
        {"2024 12", {}},
        {"budget", "en"},
        {"Équipe très déçue", "en"},  // accented capital first, ASCII letters later
        {"éà", {}},
        {"budget 预算", {}},
        {"カナabc", "en"},  // kana are no ideographs
        {"Ａ", {}},         // fullwidth Latin
        {"x\uF900", {}},
        {"x\u3400", {}},
        {"\U00020000a", "en"},  // outside the three ranges
    };
    for (const auto& c : cases)
        EXPECT_EQ(detect_answer_language(c.text), c.want) << c.text;
}

TEST(AnswerLanguage, OnlyATwoLetterEnSelectsEnglish) {
    const std::string english =
        "I couldn't find enough evidence in your knowledge base to answer this question.";
    const std::string chinese = "我没有在你的知识库里找到足够依据来回答这个问题。";
    // Measured as well as compared, so the same edit made here and in the function still fails.
    // The Chinese reply is 24 characters of three bytes.
    EXPECT_EQ(english.size(), 79u);
    EXPECT_EQ(chinese.size(), 72u);
    for (const Code& code : {Code("en"), Code("EN"), Code("En"), Code("eN")})
        EXPECT_EQ(no_evidence_reply(code), english) << *code;
    // A region suffix or a longer word that starts with en gets Chinese. The last entry is an
    // empty optional, hence value_or in the failure text.
    for (const Code& code : {Code("en-US"), Code("zh"), Code(""), Code("eng"), Code()})
        EXPECT_EQ(no_evidence_reply(code), chinese) << code.value_or("(none)");
}

TEST(SystemPrompt, RulesIntentLineAndLanguageBlockByteForByte) {
    const struct {
        domain::Intent intent;
        std::size_t intent_line_bytes;
    } intents[] = {
        {domain::Intent::Factual, 93},  {domain::Intent::Opinion, 74},
        {domain::Intent::Timeline, 84}, {domain::Intent::Comparison, 78},
        {domain::Intent::Summary, 81},
    };
    // Zero marks the blank lines. These 18 lines are the same for each intent: 1296 bytes plus 18
    // line feeds, so the Factual rules with their 93-byte last line come to 1407.
    const std::size_t line_bytes[18] = {97,  96, 0,  27, 81, 95, 84, 87, 78,
                                        139, 90, 99, 81, 0,  18, 47, 94, 83};
    for (const auto& c : intents) {
        const std::string rules = system_prompt_rules(c.intent);
        std::vector<std::string> lines;
        std::size_t from = 0;
        for (std::size_t at; (at = rules.find('\n', from)) != std::string::npos; from = at + 1)
            lines.push_back(rules.substr(from, at - from));
        // The loop stops at the last line feed, and what follows it is the intent line. Rules that
        // ended in a line feed would leave an empty string here.
        lines.push_back(rules.substr(from));
        ASSERT_EQ(lines.size(), 19u);
        for (std::size_t i = 0; i < 18; ++i)
            EXPECT_EQ(lines[i].size(), line_bytes[i]) << "line " << i + 1 << ": " << lines[i];
        EXPECT_EQ(lines[18].size(), c.intent_line_bytes) << lines[18];
        EXPECT_TRUE(lines[18].starts_with("- ")) << lines[18];

        const std::string en = build_system_prompt(c.intent, "En");
        const std::string zh = build_system_prompt(c.intent, std::nullopt);
        // The language block has a fixed size whatever the intent: for Factual, 1407 bytes become
        // 1638 in English and 1571 in Chinese.
        EXPECT_EQ(en.size(), rules.size() + 231);
        EXPECT_EQ(zh.size(), rules.size() + 164);
        EXPECT_TRUE(en.starts_with(rules + "\n\n【输出语言 / Output language】\n"));
        EXPECT_TRUE(zh.starts_with(rules + "\n\n【输出语言】\n"));
        EXPECT_TRUE(en.ends_with("e.g. [S1].\n"));
        EXPECT_TRUE(zh.ends_with("例如 [S1]。\n"));
    }
    EXPECT_EQ(build_system_prompt(domain::Intent::Summary, "eng"),
              build_system_prompt(domain::Intent::Summary, "zh"));
    EXPECT_NE(system_prompt_rules(domain::Intent::Opinion).find("**2~4 条**"), std::string::npos);
}

TEST(UserMessage, NoteContextQuestionAndHint) {
    const std::string head = "以下是来自用户个人知识库的检索结果，请基于它们回答问题。\n";
    const std::string open = "======== 知识库资料开始 ========\n";
    const std::string close = "\n======== 知识库资料结束 ========\n\n用户问题：";
    EXPECT_EQ(evidence_prompt_note("问", "[S1] x", EvidenceStrength::Found, std::nullopt),
              head + "\n" + open + "[S1] x" + close + "问");
    EXPECT_EQ(evidence_prompt_note("问", "", EvidenceStrength::Found, "提示"),
              head + "\n" + open + close + "问\n\n提示");

    const std::string weak = evidence_prompt_note("q", "c", EvidenceStrength::WeakEvidence, {});
    const std::string none = evidence_prompt_note("q", "c", EvidenceStrength::NoEvidence, {});
    const std::string bare = evidence_prompt_note("q", "c", EvidenceStrength::Found, {});
    EXPECT_EQ(weak.size(), bare.size() + 134);
    // The extra 95 bytes are a note of 31 three-byte characters and two line feeds.
    EXPECT_EQ(none.size(), bare.size() + 95);
    EXPECT_NE(weak.find(head + "\n注意：本次检索到的证据相关性偏弱，"), std::string::npos);
    EXPECT_NE(weak.find("确定结论。\n\n" + open), std::string::npos);
    EXPECT_NE(
        none.find(head + "\n注意：本次没有检索到任何证据，请直接说明知识库中没有足够依据。\n\n" +
                  open),
        std::string::npos);
}

// A trigger word adds the glossary terms that the question does not hold yet. The match minds
// case, so seo does not count as SEO. With all terms present the text stays as it is, but the hint
// is still given; terms without a trigger bring neither.
TEST(Glossary, WidensTriggeredQuestionsFromTheUnexpandedText) {
    const struct {
        const char* question;
        const char* expanded;
        bool hint;
    } cases[] = {
        {"怎么做分发", "怎么做分发 推广 渠道 获客 SEO 社媒", true},
        {"分发和SEO", "分发和SEO 推广 渠道 获客 社媒", true},
        {"发分怎么做", "发分怎么做 推广 渠道 获客 SEO 社媒", true},
        {"推广渠道", "推广渠道", false},
        {"分发推广渠道获客SEO社媒", "分发推广渠道获客SEO社媒", true},
        {"分发和seo", "分发和seo 推广 渠道 获客 SEO 社媒", true},
        {"", "", false},
    };
    for (const auto& c : cases) {
        const TermHint got = term_hint_prompt(c.question);
        EXPECT_EQ(got.expanded, c.expanded) << c.question;
        EXPECT_EQ(got.hint.has_value(), c.hint) << c.question;
    }
    const std::string hint = *term_hint_prompt("分发").hint;
    EXPECT_EQ(hint.size(), 224u);
    EXPECT_EQ(domain::utf8::length(hint), 86u);
    EXPECT_NE(hint.find("如果原文里             同时出现"), std::string::npos);
    EXPECT_NE(hint.find("\u201C发分/分发\u201D"), std::string::npos);
}

TEST(Refusal, PhrasesAfterFullLowerCasing) {
    // The phrase has 3000 bytes on either side, so a search limited to the start or end of an
    // answer would miss it.
    std::string long_answer(3000, 'x');
    long_answer += "知识库中没有";
    long_answer += std::string(3000, 'y');
    const struct {
        std::string answer;
        bool want;
    } cases[] = {
        {"There is Not Enough Evidence here.", true},
        {"I CAN'T CONFIRM that.", true},
        {"I can\u2019t confirm that.", false},  // typographic apostrophe
        {long_answer, true},
        {"INSUFFICIENT data", true},
        {"NO RELEVANT notes", true},
        {"没有足够的信息。", true},
        {"无法判断", true},
        {"答案是蒸馏 [1]。", false},
        {"not  enough evidence", false},  // no normalisation of spacing
        {"", false},
        // U+0130 lower-cases to "i" and U+0307, so it never reads as a plain "i".
        {"\u0130NSUFFICIENT", false},
        {"CANNOT CONF\u0130RM", false},
        {"cannot conf\u0130rm", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(looks_like_refusal(c.answer), c.want) << c.answer.substr(0, 60);
}

}  // namespace
}  // namespace lorvane::prompt
