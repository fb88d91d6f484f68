#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "storage/sqlite/sessions.hpp"

namespace lorvane::api {

// ---- request records, read from the bodies of login, create session and chat ----

struct LoginRequest {
    std::string password;
};

struct CreateSessionRequest {
    std::optional<std::string> title;
    std::optional<std::string> collection;
};

struct ChatMessageDto {
    std::string role;
    std::string content;
};

struct RagOptions {
    std::optional<std::string> collection;
    std::optional<std::uint64_t> final_k;
    std::optional<bool> prefer_opinion;
    std::optional<bool> time_decay;
    std::optional<std::string> session_id;
};

struct ChatCompletionsRequest {
    std::optional<std::string> model;
    std::vector<ChatMessageDto> messages;
    bool stream = false;
    std::optional<RagOptions> rag_options;
};

// A body refused before its route runs: 415 (not a JSON media type), 400 (not exactly one
// well-formed JSON value, or a positional array longer than its record), 422 (JSON that
// does not fit the record). `text` is the plain-text reply, naming the path to the failing
// value and the record.
struct BodyRejection {
    int status = 400;
    std::string text;
};

template <class Record>
using BodyResult = std::variant<Record, BodyRejection>;

// Reads a record from a request's Content-Type and whole body. Members are read in
// order and compared byte for byte with the record's keys; unknown keys are skipped at any
// depth; a key given twice is refused even when both values are equal; no value is
// converted between JSON types; null stands for "absent" only where the record allows it.
// Each record is also accepted as an array of its values in declared order.
BodyResult<LoginRequest> read_login_request(std::string_view content_type, std::string_view body);
BodyResult<CreateSessionRequest> read_create_session_request(std::string_view content_type,
                                                             std::string_view body);
BodyResult<ChatCompletionsRequest> read_chat_completions_request(std::string_view content_type,
                                                                 std::string_view body);

// ---- response records, written in their declared key order ----

struct LoginResponse {
    bool ok = true;
    std::string token;
};

// A session as the routes write it: the stored row with its message count.
using SessionDto = storage::SessionRow;

struct MessageDto {
    std::string message_id;
    std::string role;
    std::string content;
    std::optional<std::string> retrieval_status;
    std::string created_at;
};

struct SessionDetail {
    SessionDto session;
    std::vector<MessageDto> messages;
};

struct CollectionDto {
    std::string id;
    std::string label;
    std::string stage_filter;
};

struct CitedSource {
    std::string source_id;
    std::optional<std::uint64_t> citation_number;
    std::string chunk_id;
    std::string doc_id;
    std::string source_title;
    std::string source_path;
    std::optional<std::string> source_uri;
    std::string source_type;
    std::string knowledge_stage;
    std::int64_t importance = 0;
    std::vector<std::string> tags;
    std::optional<std::string> heading_path;
    std::string source_time;
    std::string create_time;
    std::optional<float> similarity;
    std::optional<float> vector_distance;
    std::optional<float> bm25_score;
    double final_score = 0.0;
    std::string chunk_text;
};

struct ChatChoice {
    std::uint64_t index = 0;
    ChatMessageDto message;
    std::string finish_reason = "stop";
};

struct RetrievalSummary {
    std::string status;
    std::string answer_kind;
    std::uint64_t vector_count = 0;
    std::uint64_t bm25_count = 0;
    std::uint64_t fused_count = 0;
    std::uint64_t dropped_by_filter = 0;
    std::uint64_t dropped_by_relevance = 0;
    std::uint64_t dropped_by_diversity = 0;
    std::uint64_t final_count = 0;
    std::optional<std::string> degrade_reason;
    std::optional<std::string> error;
};

struct TokenUsage {
    std::uint32_t prompt_tokens = 0;
    std::uint32_t completion_tokens = 0;
    std::uint32_t total_tokens = 0;
};

struct ChatCompletionResponse {
    std::string id;
    std::string object = "chat.completion";
    std::int64_t created = 0;
    std::string model;
    std::vector<ChatChoice> choices;
    RetrievalSummary retrieval;
    std::vector<CitedSource> sources;
    std::vector<std::string> invalid_citations;
    std::vector<std::string> uncited_sources;
    std::optional<TokenUsage> usage;
};

std::string to_json(const LoginResponse& record);
std::string to_json(const SessionDto& record);
std::string to_json(const std::vector<SessionDto>& records);
std::string to_json(const SessionDetail& record);
std::string to_json(const std::vector<CollectionDto>& records);
std::string to_json(const ChatCompletionResponse& record);
// The array of sources as a message stores it.
std::string to_json(const std::vector<CitedSource>& records);

}  // namespace lorvane::api
