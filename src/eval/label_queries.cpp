/*
 * Drafts labels by running worksheet questions through the retriever and recording its own verdict
 * as the expected one. start_label_queries validates and trims the worksheet without touching the
 * stores, finish_label_queries retrieves row by row and passes each result to draft_row, and
 * write_label_draft turns the collected rows into text. The draft is built in memory and emitted
 * after the last question, so a retrieval that throws halfway leaves no partial draft behind.
 */
#include "eval/label_queries.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "domain/error.hpp"
#include "engine/stores.hpp"
#include "eval/files.hpp"
#include "eval/text.hpp"

namespace lorvane::eval {

namespace {

// These words go unchanged into the expect column, so they must stay among those
// parse_label_expect accepts when eval reads the draft.
std::string_view expect_word(retrieval::EvidenceStrength evidence) {
    switch (evidence) {
        case retrieval::EvidenceStrength::Found:
            return "answer";
        case retrieval::EvidenceStrength::WeakEvidence:
            return "weak";
        case retrieval::EvidenceStrength::NoEvidence:
            break;
    }
    return "none";
}

}  // namespace

LabelDraftRow draft_row(const std::string& question, const retrieval::RetrievalResult& result) {
    // Points into `result` and is null without hits; each use below must handle the null case.
    const retrieval::RetrievalHit* top = result.hits.empty() ? nullptr : &result.hits.front();
    LabelDraftRow row;
    row.question = question;
    row.expect = std::string(expect_word(result.evidence));
    if (top != nullptr) {
        row.source_hint = top->source_path;
    }
    // Without hits the note reads top=- vec=None bm25=None, and source_hint stays unset.
    row.note = fmt::format("AUTO status={} top={} vec={} bm25={} — 请人工核对后删掉 AUTO",
                           retrieval::word(result.evidence),
                           top != nullptr ? top->source_path : std::string("-"),
                           optional_f32_debug(top != nullptr ? top->vector_distance : std::nullopt),
                           optional_f32_debug(top != nullptr ? top->bm25_score : std::nullopt));
    return row;
}

namespace {

// The worksheet read and cut to the rows this run labels.
struct LabelQueriesJob {
    LabelQueriesRequest request;
    std::vector<WorksheetRow> rows;
    // The row count before the cut to the limit, kept for the header.
    std::size_t worksheet_rows = 0;
};

LabelQueriesJob start_label_queries(const LabelQueriesRequest& request, std::ostream& out) {
    if (request.out) {
        refuse_overwriting_input(request.worksheet, *request.out);
    }
    std::string text;
    try {
        text = read_text_file(request.worksheet);
    } catch (const domain::AppError& e) {
        // Adds the worksheet's name to the error and keeps it an AppError.
        throw e.context(fmt::format("读取工作表失败：{}", request.worksheet));
    }
    LabelQueriesJob job{request, read_worksheet(text), 0};
    // read_worksheet drops rows without a question, so a file holding just a header ends here too.
    if (job.rows.empty()) {
        throw std::runtime_error("工作表里没有查询（先跑 audit-queries --out 生成）");
    }
    job.worksheet_rows = job.rows.size();
    // A limit of 0 counts as 1, and a limit above the row count is cut to it: 50 with 12 rows
    // gives 12. As the list is not empty here, n is at least 1 and the resize below can only
    // shrink it.
    const std::uint64_t n =
        std::min<std::uint64_t>(std::max<std::uint64_t>(request.limit, 1), job.rows.size());
    job.rows.resize(n);
    out << "Lorvane label-queries\n"
        << fmt::format("工作表: {}（{} 行，本次处理 {}）\n", request.worksheet, job.worksheet_rows,
                       n)
        << '\n'
        << std::flush;
    return job;
}

void finish_label_queries(const LabelQueriesJob& job, const retrieval::RetrievalContext& context,
                          const providers::EmbeddingProvider& embedder, std::ostream& out,
                          std::ostream& err) {
    retrieval::RetrievalOptions options;
    options.allow_retry = true;
    options.mode = retrieval::RecallMode::Hybrid;
    options.view = domain::RetrievalView::All;

    std::vector<LabelDraftRow> draft;
    const std::size_t n = job.rows.size();
    for (std::size_t i = 0; i < n; ++i) {
        const std::string& question = job.rows[i].question;
        const retrieval::RetrievalResult result =
            retrieval::retrieve(question, embedder, context, options);
        draft.push_back(draft_row(question, result));
        // Each question keeps its own line, because the text ends in a line feed; the padded
        // number keeps the columns aligned up to 999.
        err << fmt::format("\r  {:>3}/{} {} -> {}\n", i + 1, n, question, draft.back().expect)
            << std::flush;
    }
    err << '\n' << std::flush;

    const std::string text = write_label_draft(draft);
    // Without --out the draft itself goes to `out`, followed by a hint on how to save it.
    if (!job.request.out) {
        out << '\n' << text << "\n加 --out 文件.tsv 可保存草案\n" << std::flush;
        return;
    }
    try {
        write_file_atomically(*job.request.out, text);
    } catch (const domain::AppError& e) {
        throw e.context(fmt::format("写入失败：{}", job.request.out->string()));
    }
    out << '\n'
        << fmt::format("已写入草案：{}（{} 行）\n", job.request.out->string(), n)
        << "下一步：逐行核对 expect 与 source_hint，删掉 note 里的 AUTO 前缀，再跑 eval\n"
        << std::flush;
}

}  // namespace

void run_label_queries(const LabelQueriesRequest& request, const config_store::AppConfig& config,
                       std::ostream& out, std::ostream& err) {
    const LabelQueriesJob job = start_label_queries(request, out);
    engine::Stores stores = engine::open_stores(config, engine::kCommandStores);
    finish_label_queries(job, stores.retrieval_context(config), *stores.embedder, out, err);
    // Reached when finish_label_queries returns normally; an exception skips this call and unwinds
    // through the destructor of `stores`.
    engine::close_stores(stores, engine::DatabaseClose::Optimize);
}

}  // namespace lorvane::eval
