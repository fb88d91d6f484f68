/*
 * Turns the audit log of tool calls into a list of distinct queries, prints a preview and, when an
 * output path is given, writes the whole list as a worksheet to be labelled by hand. The log is
 * read completely before anything is printed. Failures to read or write the files leave as the
 * original error with the path added as context.
 */
#include "eval/audit_queries.hpp"

#include <fmt/format.h>

#include "config_store/app_dirs.hpp"
#include "domain/error.hpp"
#include "eval/files.hpp"
#include "eval/worksheet.hpp"

namespace lorvane::eval {

namespace {

// Limits the printed preview, not the worksheet: with 25 queries, 20 rows are printed, then a line
// giving the total of 25, and the file gets all 25.
constexpr std::size_t kShownRows = 20;

std::filesystem::path default_audit_path() {
    try {
        return config_store::resolve_config_dir().config_dir / "mcp-audit.jsonl";
    } catch (const domain::AppError& e) {
        throw e.context("could not find the config directory");
    }
}

}  // namespace

void run_audit_queries(const AuditQueriesRequest& request, std::ostream& out) {
    const std::filesystem::path audit = request.audit ? *request.audit : default_audit_path();
    // Checked before the log is read, so naming the log itself as output ends the command with the
    // log untouched.
    if (request.out) {
        refuse_overwriting_input(audit, *request.out);
    }
    std::string text;
    try {
        text = read_text_file(audit);
    } catch (const domain::AppError& e) {
        throw e.context(
            fmt::format("读取审计文件失败：{}（先让 agent 调几次工具）", audit.string()));
    }

    const std::vector<AuditQuery> queries =
        extract_audit_queries(text, request.min_count, request.limit);
    // Finding no queries is a normal end, not an error; no worksheet is written, even when an
    // output path was given.
    if (queries.empty()) {
        out << fmt::format(
                   "审计里没有可用的查询。\n提示：审计默认在 {}，可用 --audit 指定；只统计 "
                   "search_kb / ask_kb / read_doc。\n",
                   audit.string())
            << std::flush;
        return;
    }
    out << fmt::format("审计：{}\n", audit.string())
        << fmt::format("得到 {} 条不同查询\n\n", queries.size());
    for (std::size_t i = 0; i < queries.size() && i < kShownRows; ++i) {
        const AuditQuery& q = queries[i];
        out << fmt::format("  {:>2}. [{:>2}×] {}  （最近 {}）\n", i + 1, q.seen_times, q.query,
                           q.last_seen);
    }
    if (queries.size() > kShownRows) {
        out << fmt::format("  …共 {} 条，完整清单写入文件\n", queries.size());
    }
    if (!request.out) {
        out << "\n加 --out 文件.tsv 可写出待标注工作表\n" << std::flush;
        return;
    }
    // Pushes the preview out before the file is written, so it is already visible if the write
    // fails.
    out << std::flush;
    try {
        write_file_atomically(*request.out, write_audit_worksheet(queries));
    } catch (const domain::AppError& e) {
        throw e.context(fmt::format("写入失败：{}", request.out->string()));
    }
    out << fmt::format("\n已写入工作表：{}\n", request.out->string())
        << "下一步：给每行填 expect(answer/weak/none) 与 source_hint，另存为 *.tsv，再跑 eval\n"
        << std::flush;
}

}  // namespace lorvane::eval
