/*
 * Turns error kinds and application errors into HTTP replies. An application error is first
 * reduced to an ApiError, whose kind then picks both the status and the "type" text. The status is
 * looked up once per reply, so the body's "code" and the reply's status cannot differ.
 */
#include "api/errors.hpp"

#include "api/json_writer.hpp"

namespace lorvane::api {

int status_of(ApiErrorKind kind) noexcept {
    switch (kind) {
        case ApiErrorKind::Unauthorized:
            return 401;
        case ApiErrorKind::BadRequest:
            return 400;
        case ApiErrorKind::NotFound:
            return 404;
        case ApiErrorKind::Conflict:
            return 409;
        case ApiErrorKind::NotImplemented:
            return 501;
        case ApiErrorKind::Internal:
            return 500;
        case ApiErrorKind::Forbidden:
            return 403;
    }
    // Reached only by a value outside the enum, since each kind returns above; it is then answered
    // as an internal error.
    return 500;
}

std::string_view type_of(ApiErrorKind kind) noexcept {
    switch (kind) {
        case ApiErrorKind::Conflict:
            return "conflict_error";
        case ApiErrorKind::NotImplemented:
            return "not_implemented";
        case ApiErrorKind::Internal:
            return "internal_error";
        default:
            // Unauthorized, BadRequest, NotFound and Forbidden share this text, so a client tells
            // them apart by the code.
            return "invalid_request_error";
    }
}

ApiReply json_reply(std::string body) {
    return {200, "application/json", std::move(body)};
}

ApiReply api_error_response(const ApiError& error) {
    const int status = status_of(error.kind);
    JsonWriter w;
    w.begin_object().key("error").begin_object();
    w.key("code").integer(status);
    w.key("message").string(error.message);
    w.key("type").string(type_of(error.kind));
    w.end_object().end_object();
    return {status, "application/json", w.take()};
}

ApiError api_error_from_app(const domain::AppError& error) {
    if (error.kind() == domain::ErrorKind::Config || error.kind() == domain::ErrorKind::Invalid) {
        return {ApiErrorKind::BadRequest, error.detail()};
    }
    return {ApiErrorKind::Internal, error.text()};
}

}  // namespace lorvane::api
