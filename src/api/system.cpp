/*
 * Serves the static index page and the token-protected views of the service: health, index
 * statistics, the catalog of collections and the reindex refusal. The JSON handlers check the
 * token first, then read counts from the stores, so a store failure surfaces as an exception
 * instead of a partial reply. Object keys are written by hand in byte order, which is why
 * "index_version" comes before "indexed" ('_' sorts below 'e'). A new key should be placed
 * accordingly.
 */
#include "api/system.hpp"

#include <fmt/format.h>

#include "api/json_writer.hpp"
#include "domain/enums.hpp"
#include "ingestion/pipeline/ingest.hpp"
#include "storage/sqlite/chunks.hpp"
#include "storage/sqlite/ingest_runs.hpp"

namespace lorvane::api {

namespace {

// What the reindex refusal and the page's note call the two index stores.
constexpr std::string_view kVectorStoreName = "vector table";
constexpr std::string_view kBm25LibraryName = "SQLite FTS5";

}  // namespace

// Fixed text with nothing substituted at run time. The endpoint table repeats the router's routes,
// apart from the page itself, and the note spells out both store names, so changes to the router's
// table or to the name constants have to be copied here by hand. The raw string ends at the first
// `)html"`, which therefore must not occur in the page.
const std::string_view INDEX_PAGE_HTML = R"html(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1, viewport-fit=cover">
<title>Lorvane 本地接口</title>
<style>
  :root { color-scheme: light dark; }
  body { font: 15px/1.7 -apple-system, "Segoe UI", "Microsoft YaHei", sans-serif; max-width: 760px; margin: 0 auto; padding: 40px 20px; }
  h1 { font-size: 20px; }
  p.sub { color: #6b7280; font-size: 13px; }
  code { background: rgba(127, 127, 127, 0.15); border-radius: 4px; padding: 1px 5px; }
  table { width: 100%; border-collapse: collapse; font-size: 13.5px; }
  th, td { text-align: left; padding: 6px 8px; border-bottom: 1px solid rgba(127, 127, 127, 0.2); }
  th { color: #6b7280; font-size: 12px; text-transform: uppercase; }
  td.m { color: #2563eb; font-weight: bold; }
  .note { border-left: 3px solid #f59e0b; background: rgba(245, 158, 11, 0.08); padding: 10px 14px; }
</style>
</head>
<body>
<h1>Lorvane 本地接口</h1>
<p class="sub">这是给外部工具用的本地接口，供智能体工具和任意 OpenAI SDK 调用。正式的桌面界面属于后续开发阶段，将在独立窗口中运行。</p>
<p>除 <code>/api/login</code> 外，所有接口都需要请求头 <code>X-Session-Token</code>。 token 只存在内存，服务重启即失效。</p>
<table>
<thead><tr><th>方法</th><th>路径</th><th>说明</th></tr></thead>
<tbody>
<tr><td class="m">POST</td><td><code>/api/login</code></td><td>密码换 token</td></tr>
<tr><td class="m">GET</td><td><code>/api/health</code></td><td>存活与索引概况</td></tr>
<tr><td class="m">GET</td><td><code>/api/stats</code></td><td>文档/切片/索引统计</td></tr>
<tr><td class="m">GET</td><td><code>/api/collections</code></td><td>五个检索视图</td></tr>
<tr><td class="m">GET</td><td><code>/api/sessions</code></td><td>会话列表</td></tr>
<tr><td class="m">POST</td><td><code>/api/sessions</code></td><td>新建会话</td></tr>
<tr><td class="m">GET</td><td><code>/api/sessions/{id}</code></td><td>会话详情与消息</td></tr>
<tr><td class="m">DELETE</td><td><code>/api/sessions/{id}</code></td><td>删除会话</td></tr>
<tr><td class="m">POST</td><td><code>/api/ingest</code></td><td>增量入库 + 建索引</td></tr>
<tr><td class="m">GET</td><td><code>/api/ingest/status</code></td><td>入库进行中与未完成切片</td></tr>
<tr><td class="m">POST</td><td><code>/api/reindex</code></td><td>501：需停服后用 CLI 执行</td></tr>
<tr><td class="m">POST</td><td><code>/v1/chat/completions</code></td><td>OpenAI 兼容问答（回答带引用）</td></tr>
</tbody>
</table>
<p class="note"><b>安全边界：</b>该门禁只防同一台电脑上别人随手打开网页，<br>
不能保护磁盘上的 Markdown / SQLite / vector table / SQLite FTS5 文件 ——<br>
也不能阻止你自己把服务开到局域网。默认只监听 <code>127.0.0.1</code>。</p>
</body>
</html>
)html";

// The last field of each entry is descriptive text for the client; no filter is evaluated from it
// here. Creating a session does not consult this list either: it checks the name with
// `domain::parse_view`, so the ids here have to agree with what that accepts. "all" is also the
// collection a new session gets when none is sent.
std::vector<CollectionDto> collection_catalog() {
    return {
        {"all", "All", "all active content"},
        {"my_opinion_lib", "My thinking", "knowledge_stage in (opinion, digest)"},
        {"material_lib", "Reference material", "knowledge_stage = raw"},
        {"timeline_lib", "Timeline", "any stage, ordered by time"},
        {"archive_lib", "Archive", "lifecycle = archived (off by default)"},
    };
}

// Needs neither state nor headers, as the page says nothing about the data. The text is copied
// because the reply owns its body.
ApiReply handle_index_page() {
    return {200, "text/html; charset=utf-8", std::string(INDEX_PAGE_HTML)};
}

ApiReply handle_health(const ApiState& state, const runtime::HttpHeaders& headers) {
    if (auto denied = check_session_token(state, headers)) {
        return api_error_response(*denied);
    }
    // The counts are the only store read here. If it throws, no JSON has been started, and the
    // router answers with an error instead of a reply whose status is "ok".
    const storage::IndexCounts counts = storage::count_index_stats(state.store);
    JsonWriter w;
    w.begin_object();
    w.key("chunks").integer(counts.chunks);
    w.key("documents").integer(counts.documents);
    w.key("embedding_dim").unsigned_integer(state.embedder->dim());
    w.key("embedding_model").string(state.config->embedding_model);
    // The same count appears as "error" in the statistics reply; clients see two names for one
    // value.
    w.key("error_chunks").integer(counts.error);
    w.key("index_version").string(ingestion::INDEX_VERSION);
    w.key("indexed").integer(counts.indexed);
    // A null provider is a valid setup in which only retrieval works, so it is reported and not
    // treated as a failure.
    w.key("llm_configured").boolean(state.llm != nullptr);
    w.key("pending").integer(counts.pending);
    w.key("status").string("ok");
    w.end_object();
    return json_reply(w.take());
}

// Writes just the value, so the caller must have written the key already. Without a recorded run
// the value is null, not an empty object; a run with no finish time keeps its object and has null
// only for "finished_at".
void write_latest_run(JsonWriter& w, const std::optional<storage::LatestIngestRun>& run) {
    if (!run) {
        w.null();
        return;
    }
    w.begin_object();
    w.key("finished_at").string_or_null(run->finished_at);
    w.key("started_at").string(run->started_at);
    w.key("status").string(run->status);
    w.end_object();
}

ApiReply handle_stats(const ApiState& state, const runtime::HttpHeaders& headers) {
    if (auto denied = check_session_token(state, headers)) {
        return api_error_response(*denied);
    }
    const storage::IndexCounts counts = storage::count_index_stats(state.store);
    const std::optional<storage::LatestIngestRun> run = storage::latest_ingest_run(state.store);
    JsonWriter w;
    w.begin_object();
    w.key("chunks").integer(counts.chunks);
    w.key("documents").integer(counts.documents);
    w.key("embedding_model").string(state.config->embedding_model);
    w.key("error").integer(counts.error);
    // Failed chunks count against completeness as well as waiting ones: with 9 indexed, 1 failed
    // and 0 pending this is false. It looks only at those two counts, so it is true when both are
    // zero because nothing is stored.
    w.key("fully_indexed").boolean(counts.pending == 0 && counts.error == 0);
    w.key("index_version").string(ingestion::INDEX_VERSION);
    w.key("indexed").integer(counts.indexed);
    w.key("last_ingest");
    write_latest_run(w, run);
    w.key("llm_model");
    // The key is already written, so each branch has to write exactly one value to keep the object
    // well formed. Testing the pointer first also avoids calling `model()` on a null provider.
    if (state.llm) {
        w.string(state.llm->model());
    } else {
        w.null();
    }
    w.key("pending").integer(counts.pending);
    w.end_object();
    return json_reply(w.take());
}

ApiReply handle_collections(const ApiState& state, const runtime::HttpHeaders& headers) {
    if (auto denied = check_session_token(state, headers)) {
        return api_error_response(*denied);
    }
    return json_reply(to_json(collection_catalog()));
}

// Deletes and rebuilds nothing: once the token is accepted it gathers two counts and returns a
// refusal naming the command to run with the service stopped.
ApiReply handle_reindex(const ApiState& state, const runtime::HttpHeaders& headers) {
    if (auto denied = check_session_token(state, headers)) {
        return api_error_response(*denied);
    }
    std::uint64_t vector_rows = 0;
    try {
        // A missing table is not opened, and its count stays at the initial 0. The value returned
        // by opening the table is used as the row count.
        if (storage::vector_table_exists(state.vectors)) {
            vector_rows = storage::open_vector_table(state.vectors);
        }
    } catch (const domain::AppError&) {
        vector_rows = 0;  // the refusal reports what it can; a count it cannot read is 0
    }
    // Read outside the try block, so unlike the vector count a failure here is not replaced by 0
    // but leaves the handler and is answered by the router. `bm25` must not be null.
    const std::uint64_t bm25_docs = storage::bm25::bm25_doc_count(*state.bm25);
    return api_error_response(
        {ApiErrorKind::NotImplemented,
         fmt::format("reindex over HTTP is not supported while the service is running (it "
                     "holds the {}/{} handles and cannot delete the directories). Stop the "
                     "service and run: lorvane reindex  (current vector rows {}, BM25 docs {})",
                     kVectorStoreName, kBm25LibraryName, vector_rows, bm25_docs)});
}

}  // namespace lorvane::api
