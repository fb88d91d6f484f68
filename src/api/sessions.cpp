/*
 * Lists, creates, reads and deletes stored chat sessions for callers holding a login token. Each
 * handler returns the token error before touching the store, then turns rows into JSON. Store
 * exceptions are not caught here; they pass up to the caller.
 */
#include "api/sessions.hpp"

#include <fmt/format.h>

#include "api/json_writer.hpp"
#include "domain/enums.hpp"
#include "domain/uuid.hpp"
#include "storage/sqlite/sessions.hpp"

namespace lorvane::api {

ApiReply handle_list_sessions(const ApiState& state, const runtime::HttpHeaders& headers) {
    if (auto denied = check_session_token(state, headers)) {
        return api_error_response(*denied);
    }
    std::vector<SessionDto> sessions;
    for (storage::SessionRow& row : storage::list_sessions(state.store, kSessionListLimit)) {
        // No field mapping is needed, since SessionDto is an alias of the stored row type.
        sessions.push_back(std::move(row));
    }
    return json_reply(to_json(sessions));
}

ApiReply handle_create_session(const ApiState& state, const runtime::HttpHeaders& headers,
                               const CreateSessionRequest& request) {
    if (auto denied = check_session_token(state, headers)) {
        return api_error_response(*denied);
    }
    const std::string session_id = domain::uuid_v4();
    // Stored as sent once it names a view: blanks and letter case stay.
    const std::string collection = request.collection.value_or("all");
    if (!domain::parse_view(collection)) {
        return api_error_response(
            {ApiErrorKind::BadRequest, fmt::format("unknown collection: {}", collection)});
    }
    // The view points into `request.title`, which outlives the store call. A title that was not
    // sent stays empty as an optional, distinct from a title sent as "".
    std::optional<std::string_view> title;
    if (request.title) {
        title = *request.title;
    }
    storage::create_session(state.store, session_id, title, collection);
    // Read back so that the reply shows the row as stored, including values this function never
    // set.
    std::optional<storage::SessionRow> row = storage::get_session(state.store, session_id);
    if (!row) {
        return api_error_response(
            {ApiErrorKind::Internal, "the session could not be read after creation"});
    }
    return json_reply(to_json(*row));
}

ApiReply handle_get_session(const ApiState& state, const runtime::HttpHeaders& headers,
                            const std::string& id) {
    if (auto denied = check_session_token(state, headers)) {
        return api_error_response(*denied);
    }
    std::optional<storage::SessionRow> row = storage::get_session(state.store, id);
    if (!row) {
        return api_error_response(
            {ApiErrorKind::NotFound, fmt::format("session not found: {}", id)});
    }
    SessionDetail detail{std::move(*row), {}};
    for (storage::MessageRow& m : storage::list_messages(state.store, id, kSessionMessageLimit)) {
        // Filled by position, so the order must follow MessageDto's declaration; swapping two of
        // the string members would still compile and put values under the wrong keys.
        detail.messages.push_back({std::move(m.message_id), std::move(m.role), std::move(m.content),
                                   std::move(m.retrieval_status), std::move(m.created_at)});
    }
    return json_reply(to_json(detail));
}

ApiReply handle_delete_session(const ApiState& state, const runtime::HttpHeaders& headers,
                               const std::string& id) {
    if (auto denied = check_session_token(state, headers)) {
        return api_error_response(*denied);
    }
    // Zero is taken as "no such session", so deleting the same id a second time answers not found.
    if (storage::delete_session(state.store, id) == 0) {
        return api_error_response(
            {ApiErrorKind::NotFound, fmt::format("session not found: {}", id)});
    }
    JsonWriter w;
    w.begin_object().key("deleted").string(id).key("ok").boolean(true).end_object();
    return json_reply(w.take());
}

}  // namespace lorvane::api
