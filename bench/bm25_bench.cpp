// BM25 indexing and query latency over 100,000 chunks, and our ranking function against
// FTS5's built-in bm25() on the same table and the same MATCH expressions.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "storage/bm25/bm25_index.hpp"
#include "storage/bm25/fts5_ext.hpp"
#include "storage/bm25/query.hpp"
#include "storage/segment/cut.hpp"

namespace {

namespace fs = std::filesystem;
constexpr int kChunks = 100'000;
// Equal to the LIMIT 40 written out in the SQL of the ranking benchmarks; change them together.
constexpr std::size_t kRecallK = 40;

// Words of the segmenter's dictionary, drawn by their frequency, make text with a natural
// spread of common and rare terms.
class WordSource {
  public:
    // The fixed seed makes the word sequence repeatable for the same dictionary and the same order
    // of calls.
    WordSource() : rng_(7) {
        std::ifstream in(LORVANE_SEGMENT_DICT_TEXT, std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        const std::string_view dict = text;
        std::vector<double> weights;
        for (std::size_t pos = 0; pos < dict.size();) {
            std::size_t end = dict.find('\n', pos);
            // The last line may lack a newline; it then runs to the end of the text, and `end + 1`
            // ends the loop.
            end = end == std::string_view::npos ? dict.size() : end;
            const std::string_view line = dict.substr(pos, end - pos);
            const std::size_t space = line.find(' ');
            words_.emplace_back(line.substr(0, space));
            // A line is a word, a space and its frequency. stod stops at the first character that
            // isn't part of the number, so later fields are ignored, but it throws on an empty
            // line.
            weights.push_back(std::stod(std::string(line.substr(space + 1))));
            pos = end + 1;
        }
        pick_ = std::discrete_distribution<std::size_t>(weights.begin(), weights.end());
    }
    std::string text(int words, bool punctuate) {
        std::string out;
        for (int i = 0; i < words; ++i) {
            out += words_[pick_(rng_)];
            // A comma follows every fifteenth word, at i = 14, 29 and so on, so a text of 120
            // words has eight.
            if (punctuate && i % 15 == 14) {
                out += "，";
            }
        }
        return out;
    }
    // A query word of middling frequency.
    const std::string& query_word() {
        for (;;) {
            // Drawn evenly over the dictionary, not by frequency, so the very common words don't
            // dominate the queries as they do the texts.
            const std::string& w = words_[rng_() % words_.size()];
            // Six bytes are two Chinese characters in UTF-8, so single characters are passed over.
            // The loop has no other exit: the dictionary must hold at least one word this long.
            if (w.size() >= 6) {
                return w;
            }
        }
    }

  private:
    // One generator serves both texts and query words, so each draw changes what comes after it.
    std::mt19937 rng_;
    std::vector<std::string> words_;
    std::discrete_distribution<std::size_t> pick_;
};

WordSource& words() {
    static WordSource source;
    return source;
}

fs::path index_folder() {
    static const fs::path folder = [] {
        fs::path f = fs::temp_directory_path() / ("lorvane-bm25-bench-" + std::to_string(getpid()));
        // Clears what an earlier process with the same id may have left, so the index starts
        // empty.
        fs::remove_all(f);
        std::atexit([] { fs::remove_all(index_folder()); });
        return f;
    }();
    return folder;
}

// Stays 0 until built_index() has run; the build time is kept here because the build happens only
// once.
double g_index_seconds = 0.0;

// The first call generates the documents and builds the index; later calls return the same one.
// Benchmarks call it before their loops, except BM_Bm25Indexing, which exists to report the build.
std::shared_ptr<lorvane::storage::bm25::Bm25Index>& built_index() {
    static std::shared_ptr<lorvane::storage::bm25::Bm25Index> index = [] {
        // All texts are generated before the clock starts, so drawing random words doesn't count
        // as indexing.
        std::vector<lorvane::storage::bm25::Bm25Document> docs;
        docs.reserve(kChunks);
        for (int i = 0; i < kChunks; ++i) {
            docs.push_back({"c_" + std::to_string(i), words().text(120, true),
                            words().text(4, false), words().text(3, false)});
        }
        // A throwaway cut before the clock starts, so whatever the segmenter sets up on first use
        // is left out of the indexing time.
        lorvane::storage::segment::cut_chinese_words("预热");
        const auto start = std::chrono::steady_clock::now();
        auto idx = lorvane::storage::bm25::Bm25Index::open_or_create(index_folder());
        for (int i = 0; i < kChunks; ++i) {
            lorvane::storage::bm25::write_bm25_documents(*idx, docs[i]);
            // Commits after documents 1,000, 2,000 and so on, 100 times for 100,000 chunks. The
            // commit after the loop covers a remainder if kChunks stops being a multiple of 1,000.
            if (i % 1000 == 999) {
                lorvane::storage::bm25::commit_bm25(*idx);
            }
        }
        lorvane::storage::bm25::commit_bm25(*idx);
        g_index_seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return idx;
    }();
    return index;
}

// The same 64 queries of three words for every benchmark.
const std::vector<std::string>& queries() {
    // Drawn from the generator that built_index() also uses, so the words depend on which of the
    // two runs first in the process.
    static const std::vector<std::string> out = [] {
        std::vector<std::string> qs;
        for (int i = 0; i < 64; ++i) {
            // The three words are joined without spaces, so the segmenter has to find their
            // borders itself.
            qs.push_back(words().query_word() + words().query_word() + words().query_word());
        }
        return qs;
    }();
    return out;
}

void BM_Bm25Indexing(benchmark::State& state) {
    for (auto _ : state) {
        // Builds the index only if nothing has done so yet. The counters therefore come from the
        // stored build time, while the benchmark's own time also includes generating the texts.
        benchmark::DoNotOptimize(built_index().get());
    }
    state.counters["chunks"] = kChunks;
    state.counters["chunks/s"] = g_index_seconds > 0 ? kChunks / g_index_seconds : 0;
    state.counters["seconds"] = g_index_seconds;
}
BENCHMARK(BM_Bm25Indexing)->Iterations(1)->Unit(benchmark::kSecond);

// The whole search as recall calls it: segmentation, parsing, ranking, chunk ids.
void BM_Bm25Search(benchmark::State& state) {
    // Built ahead of the loop, as are the queries, so neither is part of the search time.
    auto& index = *built_index();
    const std::vector<std::string>& qs = queries();
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            lorvane::storage::bm25::bm25_search_default(index, qs[i++ % qs.size()], kRecallK));
    }
}
BENCHMARK(BM_Bm25Search)->Unit(benchmark::kMicrosecond);

// The match expressions of the queries, with a very common word added when `common`.
std::vector<std::string> match_expressions(bool common) {
    std::vector<std::string> matches;
    for (const std::string& q : queries()) {
        // The segmentation is done here, once per query, so race() measures only what SQLite does
        // with the finished expression.
        matches.push_back(lorvane::storage::bm25::base_match_expression(
            lorvane::storage::segment::cut_chinese_words(common ? q + " 的" : q)));
    }
    return matches;
}

// Two top-k queries over the same MATCH expressions on one connection, each run in turn;
// the counter "ratio" is the first's time over the second's.
void race(benchmark::State& state, const char* first_sql, const char* second_sql,
          const std::vector<std::string>& matches, const char* first_name,
          const char* second_name) {
    // Makes sure the database file exists and is committed before a second, read-only connection
    // opens it.
    built_index();
    sqlite3* db = nullptr;
    sqlite3_open_v2((index_folder() / "bm25.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    // Must come before the statements are prepared: SQLite resolves function names while
    // compiling, and lorvane_bm25 would be unknown.
    lorvane::storage::bm25::register_bm25_extensions(db);
    sqlite3_stmt* first = nullptr;
    sqlite3_stmt* second = nullptr;
    sqlite3_prepare_v2(db, first_sql, -1, &first, nullptr);
    sqlite3_prepare_v2(db, second_sql, -1, &second, nullptr);
    const auto run = [](sqlite3_stmt* stmt, const std::string& match) {
        // SQLITE_STATIC means SQLite keeps the pointer without copying. That holds because `match`
        // belongs to the caller's vector, which outlives the run.
        sqlite3_bind_text(stmt, 1, match.data(), static_cast<int>(match.size()), SQLITE_STATIC);
        int rows = 0;
        // Steps through all the rows, so the whole query is paid for.
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            ++rows;
        }
        // Needed before the next bind, which SQLite refuses on a statement that is still running.
        sqlite3_reset(stmt);
        return rows;
    };
    double first_s = 0;
    double second_s = 0;
    std::size_t i = 0;
    for (auto _ : state) {
        // Both statements get the same expression in the same iteration, so slow drifts of the
        // machine touch both sides alike.
        const std::string& match = matches[i++ % matches.size()];
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(run(first, match));
        auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(run(second, match));
        auto t2 = std::chrono::steady_clock::now();
        first_s += std::chrono::duration<double>(t1 - t0).count();
        second_s += std::chrono::duration<double>(t2 - t1).count();
    }
    const double n = static_cast<double>(state.iterations());
    // Mean microseconds per query: 0.5 s over 1,000 iterations gives 500. The benchmark's own time
    // is the sum of both queries, so these counters are the ones to compare.
    state.counters[first_name] = first_s / n * 1e6;
    state.counters[second_name] = second_s / n * 1e6;
    state.counters["ratio"] = second_s > 0 ? first_s / second_s : 0;
    // Statements go before the connection, since sqlite3_close refuses to close while any are
    // left.
    sqlite3_finalize(first);
    sqlite3_finalize(second);
    sqlite3_close(db);
}

// Our ranking function over every match against FTS5's built-in bm25().
void BM_RankingVsBuiltin(benchmark::State& state) {
    // The sort directions differ because FTS5's bm25() gives better matches smaller, negative
    // values, while ours is sorted from the largest down.
    race(state,
         "SELECT rowid, lorvane_bm25(bm25_docs, 2.0, 1.5) AS s FROM bm25_docs "
         "WHERE bm25_docs MATCH ?1 ORDER BY s DESC LIMIT 40",
         "SELECT rowid, bm25(bm25_docs, 1.0, 2.0, 1.5) AS s FROM bm25_docs "
         "WHERE bm25_docs MATCH ?1 ORDER BY s LIMIT 40",
         match_expressions(false), "ours_us", "builtin_us");
}
BENCHMARK(BM_RankingVsBuiltin)->Unit(benchmark::kMicrosecond);

// The top 40 as recall asks for it, scoring in full only rows that can still reach it,
// against every match scored; range(0) 1 adds the most common word to every query.
void BM_TopKVsFullRanking(benchmark::State& state) {
    // The 40 given to the function and the LIMIT belong together. Sorting equal scores by rowid
    // makes the order definite, so both statements are asked for the same rows.
    race(state,
         "SELECT rowid, lorvane_bm25(bm25_docs, 2.0, 1.5, 40) AS s FROM bm25_docs "
         "WHERE bm25_docs MATCH ?1 ORDER BY s DESC, rowid LIMIT 40",
         "SELECT rowid, lorvane_bm25(bm25_docs, 2.0, 1.5) AS s FROM bm25_docs "
         "WHERE bm25_docs MATCH ?1 ORDER BY s DESC, rowid LIMIT 40",
         match_expressions(state.range(0) == 1), "top_k_us", "full_us");
}
BENCHMARK(BM_TopKVsFullRanking)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
