/*
 * Covers rewording after a search: retry_query reduces a question to its content words, while
 * suggest_queries offers up to three alternatives built from the planned query.
 */
#include "retrieval/rephrase.hpp"

#include <gtest/gtest.h>

namespace lorvane::retrieval {
namespace {

using Texts = std::vector<std::string>;

TEST(RetryQuery, ContentWordsLowerCased) {
    // Question words and single characters are dropped, so Qwen2.5-7B becomes "qwen2 7b". Adjacent
    // repeats collapse but separated ones stay. No value means that no words are left or that the
    // result equals the trimmed question: "RAG" gives "rag", but "rag" gives nothing.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"RAG 检索增强生成的原理是什么", "rag 检索 增强 生成 原理"},
        {"帮我看看关于知识库的笔记", "知识库 笔记"},
        {"请问如何配置 Qwen2.5-7B 模型", "配置 qwen2 7b 模型"},
        {"RAG", "rag"},
        {"rag", std::nullopt},
        {"  rag  ", std::nullopt},
        {"什么是什么？", std::nullopt},
        {"请问，如何……", std::nullopt},
        {"", std::nullopt},
        {"知识库 知识库 向量", "知识库 向量"},
        {"知识库 向量 知识库", std::nullopt},
        {"知识库，向量，知识库", "知识库 向量 知识库"},
        {"Vector DB", "vector db"},
    };
    for (const auto& [question, want] : cases)
        EXPECT_EQ(retry_query(question), want) << question;
}

RetrievalResult result_for(std::string query) {
    RetrievalResult result;
    result.plan.query = std::move(query);
    return result;
}

TEST(SuggestQueries, ShorterQueriesAndTheUntaggedOne) {
    // The number is how many tags the plan held. Long queries are cut to their first four and
    // first two words. A query with tags also gets a version without them, "ask plan", unless
    // nothing would remain.
    const std::tuple<const char*, std::size_t, Texts> cases[] = {
        {"深度学习入门教程笔记整理方法总结", 0, {"深度 学习 入门教程 笔记", "深度 学习"}},
        {"人类简史读书笔记", 0, {"人类 简史 读书笔记", "人类 简史"}},
        {"项目管理方法论", 0, {"项目管理 方法论"}},
        {"知识库", 0, {}},
        {"知识库 ", 0, {}},
        {"读书 知识库", 0, {}},
        {"读书知识库", 0, {"读书 知识库"}},
        {"ask #project plan", 1, {"ask project plan", "ask project", "ask plan"}},
        {"ask #project plan", 0, {"ask project plan", "ask project"}},
        {"#a #b", 2, {}},
        {"", 0, {}},
    };
    for (const auto& [query, tags, want] : cases) {
        EXPECT_EQ(suggest_queries(result_for(query), tags), want) << query;
    }
    EXPECT_LE(suggest_queries(result_for("甲乙 丙丁 戊己 庚辛 #x"), 1).size(), 3u);
}

TEST(PushUniqueSuggestion, TrimsAndSkipsRepeats) {
    Texts queries;
    push_unique_suggestion(" 向量检索 ", "  知识库  ", queries);
    push_unique_suggestion(" 向量检索 ", "知识库", queries);
    // The original query is trimmed before comparing too, so padding cannot bring it back as a
    // suggestion. Comparison is case-sensitive, which is why both spellings of Knowledge stay.
    push_unique_suggestion(" 向量检索 ", "\u3000向量检索", queries);
    push_unique_suggestion(" 向量检索 ", " \t ", queries);
    push_unique_suggestion(" 向量检索 ", "Knowledge", queries);
    push_unique_suggestion(" 向量检索 ", "knowledge", queries);
    EXPECT_EQ(queries, (Texts{"知识库", "Knowledge", "knowledge"}));
}

}  // namespace
}  // namespace lorvane::retrieval
