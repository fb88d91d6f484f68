/*
 * Checks the rules a configuration must satisfy and the values computed from an accepted one. The
 * rule table changes the defaults in one respect per row and compares the error text, with an
 * empty text meaning that validation passed. Because the defaults pass, a message can be traced to
 * the change in its row. The remaining tests call the helpers that derive the API style, the
 * thinking switch, the answer length, loopback hosts and keyword query options.
 */
#include "config_store/validate.hpp"

#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "config_store/derived.hpp"
#include "domain/error.hpp"

namespace lorvane::config_store {
namespace {

// Turns validation into a string so that passing and failing rows share one comparison. The kind
// check is non-fatal, so the message is still returned if the kind is wrong.
std::string failure(const AppConfig& config) {
    try {
        validate_config(config);
        return "";
    } catch (const domain::AppError& e) {
        EXPECT_EQ(e.kind(), domain::ErrorKind::Config);
        return e.detail();
    }
}

// Many rows sit on a limit or one step past it, such as 40 and 41 for FINAL_K or 127 and 128 for
// the context size, so an inclusive bound turned exclusive is caught. Several messages contain the
// offending value, which makes the numbers in the rows part of the expected text.
TEST(ValidateConfig, RulesInOrder) {
    // NaN compares false with everything, so how a rule is written decides whether it slips
    // through. The range rules for the rerank weight, lambda and the heading boost must reject it,
    // while the comparison of the two vector thresholds lets it pass.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::function<void(AppConfig&)> change;
        std::string expected;  // empty: passes
    };
    const Case cases[] = {
        {"defaults", [](AppConfig&) {}, ""},
        {"dim 0", [](AppConfig& c) { c.embedding_dim = 0; },
         "EMBEDDING_DIM must be greater than 0"},
        {"overlap = max", [](AppConfig& c) { c.chunk_overlap_tokens = c.chunk_max_tokens; },
         "CHUNK_OVERLAP_TOKENS must be smaller than CHUNK_MAX_TOKENS"},
        {"min = target", [](AppConfig& c) { c.chunk_min_tokens = c.chunk_target_tokens; },
         "CHUNK_MIN_TOKENS must be smaller than CHUNK_TARGET_TOKENS"},
        {"max = embed", [](AppConfig& c) { c.chunk_max_tokens = 512; }, ""},
        {"max > embed", [](AppConfig& c) { c.chunk_max_tokens = 600; },
         "CHUNK_MAX_TOKENS(600) must not exceed EMBED_MAX_TOKENS(512): text beyond the model "
         "window is silently truncated and never reaches the embedding"},
        {"embed 64",
         [](AppConfig& c) {
             // The chunk maximum has to come down too, since it may not exceed the embedding
             // window, and the overlap of 10 stays below it. With the other rules met, the row
             // shows that 64 itself is allowed.
             c.embed_max_tokens = 64;
             c.chunk_max_tokens = 64;
             c.chunk_overlap_tokens = 10;
         },
         ""},
        {"embed 63",
         [](AppConfig& c) {
             // One below the minimum, with 63 <= 63 and 10 < 63 still holding, so the lower bound
             // on the window is the only one of these rules broken.
             c.embed_max_tokens = 63;
             c.chunk_max_tokens = 63;
             c.chunk_overlap_tokens = 10;
         },
         "EMBED_MAX_TOKENS must be at least 64 (otherwise not even one full sentence fits)"},
        {"heading levels 0", [](AppConfig& c) { c.embed_heading_levels = 0; },
         "EMBED_HEADING_LEVELS must be greater than 0 (set EMBED_HEADING_CHARS=0 to disable the "
         "heading chain)"},
        {"title 7", [](AppConfig& c) { c.source_title_max_chars = 7; },
         "SOURCE_TITLE_MAX_CHARS must be at least 8"},
        {"rerank weight nan", [](AppConfig& c) { c.rerank_weight = std::nan(""); },
         "RERANK_WEIGHT must be within [0, 2]"},
        {"rerank candidates 101", [](AppConfig& c) { c.rerank_candidates = 101; },
         "RERANK_CANDIDATES must be within 1..=100"},
        {"unknown model, rerank off", [](AppConfig& c) { c.rerank_model = "x"; }, ""},
        {"unknown model, rerank on",
         [](AppConfig& c) {
             // The model name is looked at only when reranking is on; the row above passes with
             // the same name while it is off.
             c.rerank_model = "x";
             c.rerank_enabled = true;
         },
         "invalid RERANK_MODEL: x (expected bge-reranker-base / bge-reranker-v2-m3)"},
        {"lambda 0 and 1", [](AppConfig& c) { c.expansion_lambda = 1; }, ""},
        {"lambda nan", [nan](AppConfig& c) { c.expansion_lambda = nan; },
         "EXPANSION_LAMBDA must be within [0, 1] (0 = ignore continuity)"},
        {"gamma 0", [](AppConfig& c) { c.expansion_gamma = 0; },
         "EXPANSION_GAMMA must be within (0, 2] (paper default 0.80)"},
        {"gamma 2", [](AppConfig& c) { c.expansion_gamma = 2; }, ""},
        {"radius -1", [](AppConfig& c) { c.expansion_radius = -1; },
         "EXPANSION_RADIUS must be within 1..=3"},
        {"radius 4", [](AppConfig& c) { c.expansion_radius = 4; },
         "EXPANSION_RADIUS must be within 1..=3"},
        {"short chunks 65", [](AppConfig& c) { c.short_doc_max_chunks = 65; },
         "SHORT_DOC_MAX_CHUNKS must be within 1..=64 (currently 65)"},
        {"short chars 499", [](AppConfig& c) { c.short_doc_max_chars = 499; },
         "SHORT_DOC_MAX_CHARS must be within 500..=50000 (currently 499)"},
        {"short chars 50000", [](AppConfig& c) { c.short_doc_max_chars = 50000; }, ""},
        {"per parent 9", [](AppConfig& c) { c.expansion_max_per_parent = 9; },
         "EXPANSION_MAX_PER_PARENT must be within 1..=8"},
        {"title boost 0.5", [](AppConfig& c) { c.bm25_title_boost = 0.5f; },
         "BM25_TITLE_BOOST must be within [1.0, 10.0] (<1 would downweight titles)"},
        {"heading boost nan", [nan](AppConfig& c) { c.bm25_heading_boost = nan; },
         "BM25_HEADING_BOOST must be within [1.0, 10.0]"},
        {"context 127", [](AppConfig& c) { c.context_max_tokens = 127; },
         "CONTEXT_MAX_TOKENS must be 0 (unlimited) or >= 128"},
        {"context 0", [](AppConfig& c) { c.context_max_tokens = 0; }, ""},
        {"context 128", [](AppConfig& c) { c.context_max_tokens = 128; }, ""},
        {"vector strong > weak", [](AppConfig& c) { c.evidence_vector_strong_max = 0.95f; },
         "EVIDENCE_VECTOR_STRONG_MAX must be <= EVIDENCE_VECTOR_WEAK_MAX (smaller distance = "
         "more similar)"},
        {"vector nan passes", [nan](AppConfig& c) { c.evidence_vector_strong_max = nan; }, ""},
        {"bm25 weak > strong", [](AppConfig& c) { c.evidence_bm25_weak_min = 60.0f; },
         "EVIDENCE_BM25_STRONG_MIN must be >= EVIDENCE_BM25_WEAK_MIN (higher score = more "
         "relevant)"},
        {"equal thresholds",
         [](AppConfig& c) {
             // Equal thresholds are allowed in both pairs, although the pairs run in opposite
             // directions: a strong vector match has the smaller distance, a strong BM25 match the
             // higher score.
             c.evidence_bm25_weak_min = c.evidence_bm25_strong_min;
             c.evidence_vector_strong_max = c.evidence_vector_weak_max;
         },
         ""},
        {"final = recall", [](AppConfig& c) { c.final_k = 40; }, ""},
        {"final 41", [](AppConfig& c) { c.final_k = 41; },
         "FINAL_K must be greater than 0 and no larger than recall K"},
        {"final > bm25 recall", [](AppConfig& c) { c.bm25_recall_k = 1; }, ""},
        {"per doc 0", [](AppConfig& c) { c.max_chunks_per_doc = 0; },
         "MAX_CHUNKS_PER_DOC must be greater than 0"},
        {"half-life 0, decay off",
         [](AppConfig& c) {
             // A half-life of 0 matters only while decay is on. The next row leaves decay at its
             // default and is rejected.
             c.time_decay_half_life = 0;
             c.time_decay_enabled = false;
         },
         ""},
        {"half-life 0", [](AppConfig& c) { c.time_decay_half_life = 0; },
         "TIME_DECAY_HALF_LIFE must be greater than 0 (disable TIME_DECAY_ENABLED if a half-life "
         "makes no sense)"},
        {"bad style, no llm", [](AppConfig& c) { c.llm_api_style = "grpc"; }, ""},
        {"bad style, llm",
         [](AppConfig& c) {
             // The style is checked once an endpoint and a model are set; with neither, as in the
             // row above, a bad style is ignored.
             c.llm_api_style = "grpc";
             c.llm_base_url = "http://x";
             c.llm_model = "m";
         },
         "invalid LLM_API_STYLE: grpc (expected openai / anthropic)"},
        {"temperature 2.5", [](AppConfig& c) { c.llm_temperature = 2.5f; },
         "LLM_TEMPERATURE must be within [0, 2]"},
        {"max tokens 0", [](AppConfig& c) { c.llm_max_tokens = 0; },
         "LLM_MAX_TOKENS must be greater than 0"},
        {"fast model without model",
         [](AppConfig& c) {
             // The endpoint alone is not enough: the main model is still missing, so the fast
             // model is refused.
             c.llm_fast_model = "f";
             c.llm_base_url = "http://x";
         },
         "LLM_FAST_MODEL is set but LLM_BASE_URL/LLM_MODEL are missing: the fast model reuses "
         "the main model's endpoint and key"},
        {"fast model with both",
         [](AppConfig& c) {
             c.llm_fast_model = "f";
             c.llm_base_url = "http://x";
             c.llm_model = "m";
         },
         ""},
        {"blank fast model", [](AppConfig& c) { c.llm_fast_model = " "; }, ""},
        {"api on 0.0.0.0",
         [](AppConfig& c) {
             // No password is set here either, as the next row shows, so two rules are broken and
             // the host rule must be the one reported.
             c.local_api_enabled = true;
             c.app_host = "0.0.0.0";
         },
         "when LOCAL_API_ENABLED=true, APP_HOST must be a loopback address (currently 0.0.0.0)"},
        {"api without password",
         [](AppConfig& c) {
             c.local_api_enabled = true;
             c.app_host = "localhost";
         },
         "when LOCAL_API_ENABLED=true, RAG_PASSWORD must be set (no password means no gate)"},
        {"two failures: first wins",
         [](AppConfig& c) {
             // The dimension is reported although it is changed second, because the validator's
             // own order decides. Moving a rule inside it can change which message appears.
             c.max_chunks_per_doc = 0;
             c.embedding_dim = 0;
         },
         "EMBEDDING_DIM must be greater than 0"},
    };
    for (const auto& c : cases) {
        // A fresh copy for each row keeps one row's change from breaking the next.
        AppConfig config = default_config();
        c.change(config);
        EXPECT_EQ(failure(config), c.expected) << c.name;
    }
}

TEST(DerivedSettings, StyleThinkingAndTokens) {
    // Case and outer spaces are ignored and aliases are accepted, so "Claude" means the Anthropic
    // style. An empty string gives no style at all, not a default one.
    EXPECT_EQ(parse_llm_api_style(" OpenAI_Compatible "), LlmApiStyle::OpenAi);
    EXPECT_EQ(parse_llm_api_style("Claude"), LlmApiStyle::Anthropic);
    EXPECT_EQ(parse_llm_api_style(""), std::nullopt);

    AppConfig c = default_config();
    EXPECT_FALSE(thinking_disabled(c));
    // With no explicit setting the answer depends on the model name. The bare name and the one
    // ending in "-Preview" match, but "MiniMax-M3.1" does not, so a simple prefix test would be
    // too broad.
    c.llm_model = "MiniMax-M3-Preview";
    EXPECT_TRUE(thinking_disabled(c));
    c.llm_model = "MiniMax-M3";
    EXPECT_TRUE(thinking_disabled(c));
    c.llm_model = "MiniMax-M3.1";
    EXPECT_FALSE(thinking_disabled(c));
    c.llm_model = "MiniMax-M3";
    // The same model no longer counts under the Anthropic style, so both the name and the style
    // have to fit.
    c.llm_api_style = "anthropic";
    EXPECT_FALSE(thinking_disabled(c));
    c.llm_api_style = "openai";
    // An explicit false beats the model name: name and style match again here, and without this
    // line the result would be true.
    c.llm_disable_thinking = false;
    EXPECT_FALSE(thinking_disabled(c));

    // The default limit is high enough to leave the amounts per intent untouched, so these five
    // lines show the plain values that the later steps raise or cut.
    AppConfig d = default_config();
    EXPECT_EQ(answer_max_tokens(d, domain::Intent::Factual), 320u);
    EXPECT_EQ(answer_max_tokens(d, domain::Intent::Opinion), 1024u);
    EXPECT_EQ(answer_max_tokens(d, domain::Intent::Timeline), 512u);
    EXPECT_EQ(answer_max_tokens(d, domain::Intent::Comparison), 768u);
    EXPECT_EQ(answer_max_tokens(d, domain::Intent::Summary), 1024u);
    // Turning thinking off explicitly raises the factual answer from 320 to 512 tokens.
    d.llm_disable_thinking = true;
    EXPECT_EQ(answer_max_tokens(d, domain::Intent::Factual), 512u);
    // The configured maximum caps the result: a comparison would get 768, so 600 wins.
    d.llm_max_tokens = 600;
    EXPECT_EQ(answer_max_tokens(d, domain::Intent::Comparison), 600u);
    // The cap has a floor of its own. A maximum of 40 would cut the summary's 1024 down to 40, but
    // 64 is returned, so the floor must be applied after the cap.
    d.llm_max_tokens = 40;
    EXPECT_EQ(answer_max_tokens(d, domain::Intent::Summary), 64u);
}

TEST(DerivedSettings, LoopbackAndBm25Options) {
    for (const char* host : {"127.0.0.1", "localhost", "::1"}) {
        EXPECT_TRUE(is_loopback_host(host)) << host;
    }
    for (const char* host : {"127.0.0.2", "[::1]", "LOCALHOST", " localhost", "0.0.0.0"}) {
        EXPECT_FALSE(is_loopback_host(host)) << host;
    }
    AppConfig c = default_config();
    // By default the given terms are passed on as required ones.
    EXPECT_EQ(bm25_query_options(c, {"a"}).required_terms, std::vector<std::string>{"a"});
    // Switching the option off empties the required terms and nothing more: the title and heading
    // boosts keep their defaults of 2.0 and 1.5.
    c.bm25_require_exact_terms = false;
    const auto options = bm25_query_options(c, {"a"});
    EXPECT_TRUE(options.required_terms.empty());
    EXPECT_EQ(options.title_boost, 2.0f);
    EXPECT_EQ(options.heading_boost, 1.5f);
}

}  // namespace
}  // namespace lorvane::config_store
