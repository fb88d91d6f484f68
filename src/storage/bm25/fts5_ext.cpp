#include "storage/bm25/fts5_ext.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <queue>
#include <string_view>
#include <vector>

#include <sqlite3.h>
#include "storage/bm25/analyzer.hpp"

namespace lorvane::storage::bm25 {

namespace {

constexpr int kColumns = 3;  // content, title, heading
constexpr double kK1 = 1.2;
constexpr double kB = 0.75;

// ---- tokenizer -----------------------------------------------------------------------

// The tokenizer keeps no state; FTS5 only needs a non-null handle.
Fts5Tokenizer* tokenizer_handle() {
    static char handle;
    return reinterpret_cast<Fts5Tokenizer*>(&handle);
}

int tokenizer_create(void*, const char**, int, Fts5Tokenizer** out) {
    *out = tokenizer_handle();
    return SQLITE_OK;
}

void tokenizer_delete(Fts5Tokenizer*) {}

int tokenizer_tokenize(Fts5Tokenizer*, void* ctx, int, const char* text, int size,
                       int (*token)(void*, int, const char*, int, int, int)) {
    int rc = SQLITE_OK;
    for_each_token(std::string_view(text, static_cast<std::size_t>(size)),
                   [&](std::string_view t, std::size_t begin, std::size_t end) {
                       rc = token(ctx, 0, t.data(), static_cast<int>(t.size()),
                                  static_cast<int>(begin), static_cast<int>(end));
                       return rc == SQLITE_OK;
                   });
    return rc;
}

// ---- ranking -------------------------------------------------------------------------

// What one query needs for every row it scores, computed on its first row, and the best
// scores given so far when the query wants only the top `keep`.
struct QueryStats {
    int phrases = 0;
    std::vector<double> idf;       // phrases x columns
    std::vector<bool> in_column;   // phrases x columns: does any row hold the phrase there
    std::vector<bool> in_any_row;  // per phrase
    double average_length[kColumns] = {};
    std::size_t keep = 0;                   // 0: every row is scored
    std::vector<int> frequency;             // phrases x columns, of the current row
    std::vector<Fts5PhraseIter> instances;  // per phrase, of the current row
    std::vector<int> first_column;          // per phrase: -1 when the row lacks it
    std::vector<int> offsets;               // per phrase
    std::priority_queue<double, std::vector<double>, std::greater<>> best;
    sqlite3_int64 last_row = 0;
    double last_score = 0.0;
    bool scored_any = false;
};

struct ColumnHits {
    std::int64_t rows[kColumns] = {};
};

int count_phrase_columns(const Fts5ExtensionApi* api, Fts5Context* fts, void* user) {
    auto* hits = static_cast<ColumnHits*>(user);
    Fts5PhraseIter iter;
    int column = -1;
    int rc = api->xPhraseFirstColumn(fts, 0, &iter, &column);
    if (rc != SQLITE_OK) {
        return rc;
    }
    for (; column >= 0; api->xPhraseNextColumn(fts, &iter, &column)) {
        if (column < kColumns) {
            ++hits->rows[column];
        }
    }
    return SQLITE_OK;
}

int compute_stats(const Fts5ExtensionApi* api, Fts5Context* fts, QueryStats& stats) {
    sqlite3_int64 rows = 0;
    int rc = api->xRowCount(fts, &rows);
    if (rc != SQLITE_OK) {
        return rc;
    }
    for (int c = 0; c < kColumns; ++c) {
        sqlite3_int64 tokens = 0;
        rc = api->xColumnTotalSize(fts, c, &tokens);
        if (rc != SQLITE_OK) {
            return rc;
        }
        stats.average_length[c] =
            rows > 0 ? static_cast<double>(tokens) / static_cast<double>(rows) : 0.0;
    }
    stats.phrases = api->xPhraseCount(fts);
    stats.idf.assign(static_cast<std::size_t>(stats.phrases) * kColumns, 0.0);
    stats.in_column.assign(static_cast<std::size_t>(stats.phrases) * kColumns, false);
    stats.in_any_row.assign(static_cast<std::size_t>(stats.phrases), false);
    const double n_total = static_cast<double>(rows);
    for (int p = 0; p < stats.phrases; ++p) {
        ColumnHits hits;
        rc = api->xQueryPhrase(fts, p, &hits, count_phrase_columns);
        if (rc != SQLITE_OK) {
            return rc;
        }
        for (int c = 0; c < kColumns; ++c) {
            const double n = static_cast<double>(hits.rows[c]);
            stats.idf[static_cast<std::size_t>(p) * kColumns + c] =
                std::log(1.0 + (n_total - n + 0.5) / (n + 0.5));
            stats.in_column[static_cast<std::size_t>(p) * kColumns + c] = hits.rows[c] > 0;
            if (hits.rows[c] > 0) {
                stats.in_any_row[static_cast<std::size_t>(p)] = true;
            }
        }
    }
    return SQLITE_OK;
}

void delete_stats(void* p) {
    delete static_cast<QueryStats*>(p);
}

// One phrase's part in one field, boosted.
double field_part(double boost, double idf, double tf, double length, double average) {
    const double norm = average > 0.0 ? 1.0 - kB + kB * length / average : 1.0;
    return boost * idf * (tf * (kK1 + 1.0)) / (tf + kK1 * norm);
}

// Above any score of a row that holds these phrases: a part stays below idf x (k1 + 1)
// however often the phrase occurs, and is 0 in a field that no row holds it in.
double presence_ceiling(const QueryStats& stats, const double boost[kColumns]) {
    double ceiling = 0.0;
    for (int p = 0; p < stats.phrases; ++p) {
        if (stats.first_column[static_cast<std::size_t>(p)] < 0) {
            continue;
        }
        for (int c = 0; c < kColumns; ++c) {
            const std::size_t at = static_cast<std::size_t>(p) * kColumns + c;
            if (stats.in_column[at]) {
                ceiling += boost[c] * stats.idf[at] * (kK1 + 1.0);
            }
        }
    }
    return ceiling * (1.0 + 1e-9);
}

// Above any score the row can have: a field holds at least as many tokens as its most
// frequent phrase has occurrences, and a shorter field only scores higher. The margin
// covers the rounding of the two sums.
double score_ceiling(const QueryStats& stats, const std::vector<int>& frequency,
                     const double boost[kColumns]) {
    double ceiling = 0.0;
    for (int c = 0; c < kColumns; ++c) {
        int shortest = 0;
        for (int p = 0; p < stats.phrases; ++p)
            shortest = std::max(shortest, frequency[static_cast<std::size_t>(p) * kColumns + c]);
        for (int p = 0; p < stats.phrases; ++p) {
            const int tf = frequency[static_cast<std::size_t>(p) * kColumns + c];
            if (tf > 0) {
                ceiling +=
                    field_part(boost[c], stats.idf[static_cast<std::size_t>(p) * kColumns + c], tf,
                               shortest, stats.average_length[c]);
            }
        }
    }
    return ceiling * (1.0 + 1e-9);
}

void finish_row(QueryStats& stats, sqlite3_int64 row, double score, sqlite3_context* ctx) {
    stats.last_row = row;
    stats.last_score = score;
    stats.scored_any = true;
    sqlite3_result_double(ctx, score);
}

// Per-field BM25 of every phrase of the query, each field's part times its boost, summed.
// With a third argument k, a row that cannot reach the best k scores given so far gets
// minus infinity instead, which keeps it out of a top k without reading its field lengths.
void rank_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc,
                   sqlite3_value** argv) {
    double boost[kColumns] = {1.0, 2.0, 1.5};
    if (argc >= 1) {
        boost[1] = sqlite3_value_double(argv[0]);
    }
    if (argc >= 2) {
        boost[2] = sqlite3_value_double(argv[1]);
    }

    auto* stats = static_cast<QueryStats*>(api->xGetAuxdata(fts, 0));
    if (stats == nullptr) {
        auto* fresh = new QueryStats;
        int rc = compute_stats(api, fts, *fresh);
        // The ceiling holds only for boosts that cannot turn a part negative.
        const bool boosts_bound = std::isfinite(boost[1]) && std::isfinite(boost[2]) &&
                                  boost[1] >= 0.0 && boost[2] >= 0.0;
        if (argc >= 3 && boosts_bound && sqlite3_value_int64(argv[2]) > 0) {
            fresh->keep = static_cast<std::size_t>(sqlite3_value_int64(argv[2]));
        }
        if (rc == SQLITE_OK) {
            rc = api->xSetAuxdata(fts, fresh, delete_stats);  // frees it on failure too
        } else {
            delete fresh;
        }
        if (rc != SQLITE_OK) {
            sqlite3_result_error_code(ctx, rc);
            return;
        }
        stats = fresh;
    }

    // The best scores count each row once, however often SQLite asks for its score.
    const sqlite3_int64 row = api->xRowid(fts);
    if (stats->keep > 0 && stats->scored_any && row == stats->last_row) {
        sqlite3_result_double(ctx, stats->last_score);
        return;
    }

    const std::size_t phrases = static_cast<std::size_t>(stats->phrases);
    stats->instances.resize(phrases);
    stats->first_column.resize(phrases);
    std::vector<int>& offsets = stats->offsets;
    offsets.resize(phrases);
    for (std::size_t p = 0; p < phrases; ++p) {
        // A phrase that no row holds is in no row: its instances need no look.
        stats->first_column[p] = -1;
        if (!stats->in_any_row[p]) {
            continue;
        }
        const int rc = api->xPhraseFirst(fts, static_cast<int>(p), &stats->instances[p],
                                         &stats->first_column[p], &offsets[p]);
        if (rc != SQLITE_OK) {
            sqlite3_result_error_code(ctx, rc);
            return;
        }
    }
    const bool full = stats->keep > 0 && stats->best.size() >= stats->keep;
    if (full && presence_ceiling(*stats, boost) < stats->best.top()) {
        finish_row(*stats, row, -std::numeric_limits<double>::infinity(), ctx);
        return;
    }

    std::vector<int>& frequency = stats->frequency;
    frequency.assign(phrases * kColumns, 0);
    for (std::size_t p = 0; p < phrases; ++p) {
        int column = stats->first_column[p];
        for (; column >= 0; api->xPhraseNext(fts, &stats->instances[p], &column, &offsets[p])) {
            if (column < kColumns) {
                ++frequency[p * kColumns + column];
            }
        }
    }

    double score = -std::numeric_limits<double>::infinity();
    if (!full || score_ceiling(*stats, frequency, boost) >= stats->best.top()) {
        int length[kColumns] = {-1, -1, -1};
        score = 0.0;
        for (int p = 0; p < stats->phrases; ++p) {
            for (int c = 0; c < kColumns; ++c) {
                const int tf = frequency[static_cast<std::size_t>(p) * kColumns + c];
                if (tf == 0) {
                    continue;
                }
                if (length[c] < 0) {
                    const int rc = api->xColumnSize(fts, c, &length[c]);
                    if (rc != SQLITE_OK) {
                        sqlite3_result_error_code(ctx, rc);
                        return;
                    }
                }
                score +=
                    field_part(boost[c], stats->idf[static_cast<std::size_t>(p) * kColumns + c], tf,
                               length[c], stats->average_length[c]);
            }
        }
        if (stats->keep > 0) {
            stats->best.push(score);
            if (stats->best.size() > stats->keep) {
                stats->best.pop();
            }
        }
    }
    finish_row(*stats, row, score, ctx);
}

fts5_api* fts5_api_of(sqlite3* db) {
    fts5_api* api = nullptr;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr) != SQLITE_OK) {
        return nullptr;
    }
    sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    return api;
}

}  // namespace

std::string register_bm25_extensions(sqlite3* db) {
    fts5_api* api = fts5_api_of(db);
    if (api == nullptr || api->iVersion < 2) {
        return "this SQLite has no usable FTS5 extension";
    }
    fts5_tokenizer tokenizer{tokenizer_create, tokenizer_delete, tokenizer_tokenize};
    if (api->xCreateTokenizer(api, kTokenizerName, nullptr, &tokenizer, nullptr) != SQLITE_OK) {
        return std::string("could not register the FTS5 tokenizer: ") + sqlite3_errmsg(db);
    }
    if (api->xCreateFunction(api, kRankFunctionName, nullptr, rank_function, nullptr) !=
        SQLITE_OK) {
        return std::string("could not register the FTS5 ranking function: ") + sqlite3_errmsg(db);
    }
    return {};
}

}  // namespace lorvane::storage::bm25
