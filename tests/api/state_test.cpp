/*
 * Calls the token check, the login handler and the error mapping directly, without a server, so
 * that header values and internal states that are hard to produce over HTTP can be tested. A
 * fixture builds an ApiState on temporary storage; tokens issued on it are then checked through
 * hand-made header lists. The error tests need no state and compare kinds, messages and finished
 * bodies.
 */
#include "api/state.hpp"

#include <gtest/gtest.h>

#include "storage/migrations/runner.hpp"
#include "support/temp_dir.hpp"

namespace lorvane::api {
namespace {

// dir comes first so that it is destroyed last: state goes before the directory its storage lives
// in.
struct StateFixture {
    test::TempDir dir;
    config_store::AppConfig config;
    std::unique_ptr<ApiState> state;

    // The state gets its own constant copy of the config, so the password must be set before it is
    // built; changing config afterwards has no effect on it. The migrations also have to run
    // first.
    explicit StateFixture(std::string password = "pw") {
        config.rag_password = std::move(password);
        storage::SqliteStore store = storage::open_database(dir / "rag.sqlite");
        storage::run_migrations(store);
        state = std::make_unique<ApiState>(
            std::make_shared<const config_store::AppConfig>(config), store, nullptr,
            storage::connect_vector_store(dir / "lance", 512),
            storage::bm25::Bm25Index::open_or_create(dir / "tantivy"), nullptr);
    }
};

TEST(SessionToken, CheckedExactlyAsSent) {
    StateFixture f;
    const std::string token = issue_session_token(*f.state);
    // nullopt means no header at all, which differs from an empty value. An empty result means the
    // token was accepted, hence the EXPECT_FALSE below.
    const auto check = [&](std::optional<std::string> value) {
        runtime::HttpHeaders headers;
        if (value) {
            headers.push_back({"x-session-token", *value});
        }
        return check_session_token(*f.state, headers);
    };
    EXPECT_FALSE(check(token));
    const std::string missing = "missing X-Session-Token; call /api/login first";
    const std::string expired =
        "session expired (every service restart invalidates all tokens); log in again";
    struct Case {
        std::optional<std::string> value;
        const std::string& message;
    };
    // A newline or a non-ASCII byte makes the value unreadable, so it counts as missing even
    // behind a valid token. A trailing blank or tab is readable but gives another token, so it
    // counts as expired.
    const Case cases[] = {
        {std::nullopt, missing},   {"", missing},          {token + "\n", missing},
        {"\xc3\xa9", missing},     {token + " ", expired}, {token + "\t", expired},
        {"never-issued", expired},
    };
    for (const Case& c : cases) {
        auto error = check(c.value);
        ASSERT_TRUE(error) << c.value.value_or("(none)");
        EXPECT_EQ(error->kind, ApiErrorKind::Unauthorized);
        EXPECT_EQ(error->message, c.message);
    }

    // Marks the token store as unusable. A valid token and the right password must then give an
    // internal error, not a 401. Nothing resets the flag, so this comes last.
    f.state->tokens->broken = true;
    auto broken = check(token);
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->kind, ApiErrorKind::Internal);
    EXPECT_EQ(broken->message, "token lock is poisoned");
    EXPECT_EQ(handle_login(*f.state, {"pw"}).status, 500);
}

TEST(Login, PasswordsAndTheUnsetOne) {
    StateFixture f;
    EXPECT_EQ(handle_login(*f.state, {"pw"}).status, 200);
    EXPECT_EQ(
        handle_login(*f.state, {"pw "}).body,
        R"({"error":{"code":401,"message":"wrong password","type":"invalid_request_error"}})");
    EXPECT_EQ(handle_login(*f.state, {""}).status, 401);
    // Of the three attempts only the successful one stored a token.
    EXPECT_EQ(f.state->tokens->tokens.size(), 1u);

    // The empty password equals the configured one, yet the login is refused: an unset password
    // must not let everyone in.
    StateFixture unset("");
    EXPECT_EQ(handle_login(*unset.state, {""}).body,
              R"({"error":{"code":401,"message":"the server has no RAG_PASSWORD configured; )"
              R"(login refused","type":"invalid_request_error"}})");
}

TEST(ApiErrorFromApp, KindsAndTexts) {
    using domain::AppError;
    struct Case {
        AppError error;
        ApiErrorKind kind;
        std::string message;
    };
    // Config and invalid errors are the caller's to mend and lose their prefix. The other kinds
    // become internal errors and keep it, so "gone" turns into "Index error: gone".
    const Case cases[] = {
        {AppError::config("vault is not a directory: /v"), ApiErrorKind::BadRequest,
         "vault is not a directory: /v"},
        {AppError::invalid("bad"), ApiErrorKind::BadRequest, "bad"},
        {AppError::storage("disk I/O error"), ApiErrorKind::Internal,
         "Storage error: disk I/O error"},
        {AppError::provider("embedding failed: x"), ApiErrorKind::Internal,
         "Provider error: embedding failed: x"},
        {AppError::index("gone"), ApiErrorKind::Internal, "Index error: gone"},
        {AppError::io("/f", "No such file or directory"), ApiErrorKind::Internal,
         "I/O error (/f): No such file or directory"},
    };
    for (const Case& c : cases) {
        const ApiError mapped = api_error_from_app(c.error);
        EXPECT_EQ(mapped.kind, c.kind) << c.message;
        EXPECT_EQ(mapped.message, c.message);
    }
    // The kind alone decides both the status code and the type text.
    EXPECT_EQ(api_error_response({ApiErrorKind::Conflict, "x"}).body,
              R"({"error":{"code":409,"message":"x","type":"conflict_error"}})");
    EXPECT_EQ(api_error_response({ApiErrorKind::NotImplemented, "x"}).status, 501);
}

}  // namespace
}  // namespace lorvane::api
