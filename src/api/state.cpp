/*
 * Holds the state that requests share and guards it with login tokens. A correct password yields a
 * fresh token that goes into an in-memory set, and later requests are checked against that set
 * under a reader/writer lock.
 */
#include "api/state.hpp"

#include <mutex>

#include <openssl/crypto.h>

#include "domain/hash.hpp"
#include "domain/uuid.hpp"

namespace lorvane::api {

// The token set and the ingest flag are created here, not passed in. Copies of the state share
// them through their pointers, so a token issued through one copy is accepted through another.
ApiState::ApiState(std::shared_ptr<const config_store::AppConfig> config_,
                   storage::SqliteStore store_,
                   std::shared_ptr<const providers::EmbeddingProvider> embedder_,
                   storage::VectorStore vectors_, std::shared_ptr<storage::bm25::Bm25Index> bm25_,
                   std::shared_ptr<const providers::llm::LlmProvider> llm_)
    : config(std::move(config_)),
      store(std::move(store_)),
      embedder(std::move(embedder_)),
      vectors(std::move(vectors_)),
      bm25(std::move(bm25_)),
      tokens(std::make_shared<TokenSet>()),
      ingest_running(std::make_shared<std::atomic<bool>>(false)),
      llm(std::move(llm_)) {}

std::optional<ApiError> check_session_token(const ApiState& state,
                                            const runtime::HttpHeaders& headers) {
    const std::string* header = runtime::find_header(headers, "X-Session-Token");
    bool usable = header != nullptr && !header->empty();
    if (usable) {
        for (char c : *header) {
            const auto byte = static_cast<unsigned char>(c);
            // Accepts bytes 32 to 126 and tab. A UTF-8 lead byte such as 0xC3 is 195 and makes the
            // header unusable, before the lock is taken.
            if ((byte < 32 || byte > 126) && byte != '\t') {
                usable = false;
                break;
            }
        }
    }
    if (!usable) {
        return ApiError{ApiErrorKind::Unauthorized,
                        "missing X-Session-Token; call /api/login first"};
    }
    // Shared, so checks can run side by side; only issuing a token needs the lock exclusively.
    std::shared_lock lock(state.tokens->lock);
    if (state.tokens->broken) {
        return ApiError{ApiErrorKind::Internal, "token lock is poisoned"};
    }
    if (state.tokens->tokens.contains(*header)) {
        return std::nullopt;
    }
    return ApiError{ApiErrorKind::Unauthorized,
                    "session expired (every service restart invalidates all tokens); log in again"};
}

std::string issue_session_token(const ApiState& state) {
    std::string token = domain::uuid_v4();
    std::unique_lock lock(state.tokens->lock);
    if (state.tokens->broken) {
        throw domain::AppError::invalid("token lock is poisoned");
    }
    try {
        state.tokens->tokens.insert(token);
    } catch (...) {
        // Set while the write lock is still held, so no check can see the set after a failed
        // insert without also seeing the flag.
        state.tokens->broken = true;
        throw;
    }
    return token;
}

ApiReply handle_login(const ApiState& state, const LoginRequest& request) {
    const std::string& configured = state.config->rag_password;
    // Without this test an unset password would match a login that sends an empty one.
    if (configured.empty()) {
        return api_error_response({ApiErrorKind::Unauthorized,
                                   "the server has no RAG_PASSWORD configured; login refused"});
    }
    // Digests of equal length compared in constant time: neither the bytes nor the length
    // of the password show in the timing.
    const domain::Sha256Digest expected = domain::sha256(configured);
    const domain::Sha256Digest given = domain::sha256(request.password);
    if (CRYPTO_memcmp(expected.data(), given.data(), expected.size()) != 0) {
        return api_error_response({ApiErrorKind::Unauthorized, "wrong password"});
    }
    std::string token;
    try {
        token = issue_session_token(state);
    } catch (const domain::AppError& e) {
        // Reports a broken set as an internal error; left to the router, it would go through the
        // general AppError mapping instead.
        return api_error_response({ApiErrorKind::Internal, e.detail()});
    } catch (const std::exception&) {
        return api_error_response({ApiErrorKind::Internal, "token lock is poisoned"});
    }
    return json_reply(to_json(LoginResponse{true, std::move(token)}));
}

}  // namespace lorvane::api
