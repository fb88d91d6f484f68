#pragma once

#include <string>
#include <string_view>

#include "domain/error.hpp"

namespace lorvane::api {

// The kinds of error reply, each with its status and "type" text. Forbidden answers
// requests that name a host or come from an origin other than the loopback ones.
enum class ApiErrorKind {
    Unauthorized,
    BadRequest,
    NotFound,
    Conflict,
    NotImplemented,
    Internal,
    Forbidden
};

struct ApiError {
    ApiErrorKind kind;
    std::string message;
};

int status_of(ApiErrorKind kind) noexcept;
std::string_view type_of(ApiErrorKind kind) noexcept;

// What a handler answers: a status, a content type and the body bytes.
struct ApiReply {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
};

ApiReply json_reply(std::string body);

// {"error":{"code":STATUS,"message":...,"type":...}} with the kind's status.
ApiReply api_error_response(const ApiError& error);

// Config and Invalid become BadRequest with the bare detail; every other kind Internal
// with the whole display text, its prefix included.
ApiError api_error_from_app(const domain::AppError& error);

}  // namespace lorvane::api
