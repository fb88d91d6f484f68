/*
 * Measures retrieval against reviewed labels: each question is embedded, sent through two-hop
 * retrieval and turned into a row, and the rows feed a per-question table and a calibration
 * summary. The work is split around the opening of the stores. start_eval does what needs only
 * files, finish_eval does what needs the embedder and the retrieval context, and run_eval holds
 * the stores open between the two. Results go to `out` and progress to `err`, so with --json `out`
 * carries nothing but the document.
 */
#include "eval/eval_run.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "domain/error.hpp"
#include "engine/stores.hpp"
#include "eval/calibration.hpp"
#include "eval/eval_json.hpp"
#include "eval/eval_row.hpp"
#include "eval/files.hpp"
#include "report/envelope.hpp"
#include "retrieval/two_hop/two_hop.hpp"

namespace lorvane::eval {

void print_progress(std::size_t done, std::size_t total, std::ostream& err) {
    // With 12 rows the counter is redrawn at 5, 10 and 12; the carriage return overwrites the same
    // terminal line.
    if (done == total || done % 5 == 0) {
        err << fmt::format("\r  进度 {}/{}", done, total) << std::flush;
    }
}

namespace {

struct EvalJob {
    EvalRequest request;
    std::vector<EvalLabel> labels;
};

EvalJob start_eval(const EvalRequest& request, std::ostream& out) {
    if (request.out) {
        refuse_overwriting_input(request.labels, *request.out);
    }
    EvalJob job{request, load_labels(request.labels)};
    if (!request.json) {
        out << "Lorvane eval\n"
            << fmt::format("标注文件: {}（{} 行）\n", request.labels, job.labels.size())
            << fmt::format("scope     : {}\n", domain::view_label(request.view)) << '\n'
            << std::flush;
    }
    return job;
}

void finish_eval(const EvalJob& job, const retrieval::RetrievalContext& context,
                 const providers::EmbeddingProvider& embedder, std::ostream& out,
                 std::ostream& err) {
    const EvalRequest& request = job.request;
    // The request chooses k and view, while mode and retry are fixed here, so runs stay
    // comparable.
    retrieval::RetrievalOptions options;
    options.k = request.k;
    options.view = request.view;
    options.mode = retrieval::RecallMode::Hybrid;
    options.allow_retry = true;

    std::vector<EvalRow> rows;
    const std::size_t total = job.labels.size();
    for (const EvalLabel& label : job.labels) {
        const std::vector<providers::Embedding> vectors =
            embedder.embed(std::span(&label.question, 1));
        // front() on an empty vector is undefined, so an empty answer ends the whole run before
        // any report is printed.
        if (vectors.empty()) {
            throw domain::AppError::provider("embedding 返回为空");
        }
        const retrieval::TwoHopResult result = retrieval::two_hop_retrieve(
            context, &embedder, options, label.question, vectors.front());
        rows.push_back(build_eval_row(label, result.result));
        print_progress(rows.size(), total, err);
    }
    // Repeats the final count with a line feed, so that later output starts on its own line.
    err << fmt::format("\r  进度 {}/{}\n", rows.size(), total) << std::flush;

    const std::string table = write_eval_rows(rows);
    const std::string summary = calibrate_thresholds(context.config, rows, request.top);
    if (request.json) {
        report::print_envelope(out, eval_json(rows, summary));
    } else {
        out << '\n' << summary << '\n' << std::flush;
    }
    // Without --out the table is printed in text mode and left out in JSON mode, where it would
    // corrupt the document.
    if (!request.out) {
        if (!request.json) {
            out << "== 逐行结果（用 --out 存成文件方便看）==\n" << table << '\n' << std::flush;
        }
        return;
    }
    try {
        write_file_atomically(*request.out, table);
    } catch (const domain::AppError& e) {
        // The error changes type here: callers see a runtime_error whose text carries the path and
        // the detail.
        throw std::runtime_error(
            fmt::format("写报告失败 {}: {}", request.out->string(), e.detail()));
    }
    if (!request.json) {
        out << fmt::format("逐行报告已写入: {}\n", request.out->string()) << std::flush;
    }
}

}  // namespace

void run_eval(const EvalRequest& request, const config_store::AppConfig& config, std::ostream& out,
              std::ostream& err) {
    const EvalJob job = start_eval(request, out);
    engine::Stores stores = engine::open_stores(config, engine::kCommandStores);
    finish_eval(job, stores.retrieval_context(config), *stores.embedder, out, err);
    engine::close_stores(stores, engine::DatabaseClose::Optimize);
}

}  // namespace lorvane::eval
