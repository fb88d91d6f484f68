#pragma once

#include <string_view>
#include <vector>

#include "api/errors.hpp"
#include "api/json_writer.hpp"
#include "api/records.hpp"
#include "api/state.hpp"
#include "runtime/http_message.hpp"
#include "storage/sqlite/ingest_runs.hpp"

namespace lorvane::api {

// The information page served at "/", the same bytes for every request.
extern const std::string_view INDEX_PAGE_HTML;

// The five retrieval views, in view order.
std::vector<CollectionDto> collection_catalog();

// null, or {"finished_at","started_at","status"} of the run.
void write_latest_run(JsonWriter& w, const std::optional<storage::LatestIngestRun>& run);

ApiReply handle_index_page();
ApiReply handle_health(const ApiState& state, const runtime::HttpHeaders& headers);
ApiReply handle_stats(const ApiState& state, const runtime::HttpHeaders& headers);
ApiReply handle_collections(const ApiState& state, const runtime::HttpHeaders& headers);
// Always 501 once the token is valid: the server holds the index handles a rebuild deletes.
ApiReply handle_reindex(const ApiState& state, const runtime::HttpHeaders& headers);

}  // namespace lorvane::api
