#include "storage/bm25/fts5_ext.hpp"

#include <cmath>
#include <cstdint>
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

// What one query needs for every row it scores, computed on its first row.
struct QueryStats {
    int phrases = 0;
    std::vector<double> idf;  // phrases x columns
    double average_length[kColumns] = {};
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
        }
    }
    return SQLITE_OK;
}

void delete_stats(void* p) {
    delete static_cast<QueryStats*>(p);
}

// Per-field BM25 of every phrase of the query, each field's part times its boost, summed.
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

    int length[kColumns] = {-1, -1, -1};
    double score = 0.0;
    for (int p = 0; p < stats->phrases; ++p) {
        int frequency[kColumns] = {};
        Fts5PhraseIter iter;
        int column = -1;
        int offset = 0;
        int rc = api->xPhraseFirst(fts, p, &iter, &column, &offset);
        if (rc != SQLITE_OK) {
            sqlite3_result_error_code(ctx, rc);
            return;
        }
        for (; column >= 0; api->xPhraseNext(fts, &iter, &column, &offset)) {
            if (column < kColumns) {
                ++frequency[column];
            }
        }
        for (int c = 0; c < kColumns; ++c) {
            if (frequency[c] == 0) {
                continue;
            }
            if (length[c] < 0) {
                rc = api->xColumnSize(fts, c, &length[c]);
                if (rc != SQLITE_OK) {
                    sqlite3_result_error_code(ctx, rc);
                    return;
                }
            }
            const double tf = frequency[c];
            const double average = stats->average_length[c];
            const double norm =
                average > 0.0 ? 1.0 - kB + kB * static_cast<double>(length[c]) / average : 1.0;
            score += boost[c] * stats->idf[static_cast<std::size_t>(p) * kColumns + c] *
                     (tf * (kK1 + 1.0)) / (tf + kK1 * norm);
        }
    }
    sqlite3_result_double(ctx, score);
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
