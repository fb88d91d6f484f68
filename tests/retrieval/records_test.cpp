/*
 * Covers the small request and configuration records: mode words are parsed, per-request overrides
 * are laid over the shared configuration, and evidence thresholds are read from it.
 */
#include "retrieval/records.hpp"

#include <gtest/gtest.h>

namespace lorvane::retrieval {
namespace {

TEST(RecallMode, ParsesTrimmedFoldedWords) {
    // Blank text, including the ideographic space, selects the default Hybrid. An unknown word
    // gives no value, so callers can tell it from a blank one. Only outer space is trimmed, hence
    // "bm 25" fails.
    const std::pair<const char*, std::optional<RecallMode>> cases[] = {
        {"", RecallMode::Hybrid},
        {" \u3000\t", RecallMode::Hybrid},
        {"hybrid", RecallMode::Hybrid},
        {"ALL", RecallMode::Hybrid},
        {"Semantic", RecallMode::Semantic},
        {"vector", RecallMode::Semantic},
        {"keyword", RecallMode::Keyword},
        {" BM25 ", RecallMode::Keyword},
        {"fuzzy", std::nullopt},
        {"bm 25", std::nullopt},
    };
    for (const auto& [text, want] : cases)
        EXPECT_EQ(parse_recall_mode(text), want) << text;
    EXPECT_EQ(word(RecallMode::Keyword), "keyword");
    EXPECT_EQ(word(EvidenceStrength::WeakEvidence), "weak_evidence");
}

TEST(RequestOverrides, CopyOnlyWhenAnOverrideIsGiven) {
    config_store::AppConfig shared;
    shared.prefer_opinion = true;
    shared.time_decay_enabled = true;

    RetrievalOptions none;
    const EffectiveConfig same = apply_request_overrides(none, shared);
    EXPECT_FALSE(same.is_copy());
    // Without overrides the result refers to the caller's object itself, so that object must
    // outlive it.
    EXPECT_EQ(&same.get(), &shared);

    RetrievalOptions decay_off;
    decay_off.time_decay = false;
    const EffectiveConfig copy = apply_request_overrides(decay_off, shared);
    ASSERT_TRUE(copy.is_copy());
    // Only the overridden field changes in the copy. The shared configuration keeps its value, so
    // one request cannot affect the next.
    EXPECT_FALSE(copy->time_decay_enabled);
    EXPECT_TRUE(copy->prefer_opinion);
    EXPECT_TRUE(shared.time_decay_enabled);

    RetrievalOptions opinion_off;
    opinion_off.prefer_opinion = false;
    EXPECT_FALSE(apply_request_overrides(opinion_off, shared)->prefer_opinion);
    EXPECT_TRUE(apply_request_overrides(opinion_off, shared)->time_decay_enabled);
}

TEST(EvidenceThresholds, CopiedFromConfiguration) {
    config_store::AppConfig config;
    // Only this field is changed; the other three expectations pin the configuration defaults.
    config.evidence_bm25_weak_min = 7.5f;
    const EvidenceThresholds t = evidence_thresholds(config);
    EXPECT_EQ(t.vector_strong_max, 0.71f);
    EXPECT_EQ(t.vector_weak_max, 0.90f);
    EXPECT_EQ(t.bm25_strong_min, 50.0f);
    EXPECT_EQ(t.bm25_weak_min, 7.5f);
}

}  // namespace
}  // namespace lorvane::retrieval
