// `lorvane serve` as its clients see it: curl for the raw routes and their failures.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/api_server.hpp"
#include "support/binary_env.hpp"
#include "support/fixture_models.hpp"
#include "support/other_process.hpp"
#include "support/raw_http.hpp"
#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"

namespace lorvane::test {
namespace {

// Uses regex_match, so the pattern must cover the whole text; a reply with extra bytes before or
// after the expected part fails.
MATCHER_P(FullyMatches, pattern, "matches " + std::string(pattern)) {
    return std::regex_match(arg, std::regex(pattern));
}

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Builds the error object the API answers with, keys in the fixed order code, message, type,
// because the tests compare whole bodies. The message goes in without JSON escaping, so it must
// hold no quote, backslash or control character. error_body(401, "wrong password") gives
// {"error":{"code":401,"message":"wrong password","type":"invalid_request_error"}}.
std::string error_body(int code, const std::string& message,
                       const std::string& type = "invalid_request_error") {
    return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":")" + message +
           R"(","type":")" + type + R"("}})";
}

// The two token refusals differ on purpose: this one is for a token that is absent, empty or
// unreadable, kExpired for a readable one the server does not know.
const std::string kMissing = error_body(401, "missing X-Session-Token; call /api/login first");
const std::string kExpired =
    error_body(401, "session expired (every service restart invalidates all tokens); log in again");

// One server process serves the whole suite, so tokens and sessions made in one test are still
// there in the next. A test that leaves sessions behind would upset the count in the Sessions
// test.
class ServeTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The single note gives the server a vault that is not empty. The tests use the server
        // straight away and start nothing themselves.
        server_ = new ApiServer(
            std::map<std::string, std::string>{{"a.md", "# Apples\n\napples are red\n"}});
    }
    static void TearDownTestSuite() {
        // The pointer is cleared after the delete, so a repeated run of the suite starts again
        // from null.
        delete server_;
        server_ = nullptr;
    }
    static ApiServer* server_;
};

ApiServer* ServeTest::server_ = nullptr;

// Sends requests to the guarded routes with no usable token and expects the same 401 body from
// each. The bodies that are sent are well formed, because a malformed one would be answered before
// the token is looked at (see BodiesAreReadBeforeTheToken).
TEST_F(ServeTest, GuardedRoutesRefuseWithoutAToken) {
    const ApiServer& s = *server_;
    struct Case {
        std::vector<std::string> args;
    };
    // Each row is a full curl argument list with the URL last, so args.back() names the route in a
    // failure message. The last two rows do send the header, one empty and one with a control
    // character, and both count as missing rather than expired.
    const std::vector<std::vector<std::string>> guarded = {
        {s.url("/api/health")},
        {s.url("/api/stats")},
        {s.url("/api/collections")},
        {s.url("/api/sessions")},
        {"-H", "Content-Type: application/json", "-d", "{}", s.url("/api/sessions")},
        {s.url("/api/sessions/x")},
        {"-X", "DELETE", s.url("/api/sessions/x")},
        {"-X", "POST", s.url("/api/ingest")},
        {s.url("/api/ingest/status")},
        {"-X", "POST", s.url("/api/reindex")},
        {"-H", "Content-Type: application/json", "-d", R"({"messages":[]})",
         s.url("/v1/chat/completions")},
        {"-H", "X-Session-Token;", s.url("/api/health")},  // present, empty
        {"-H", "X-Session-Token: a\x01b", s.url("/api/health")},
    };
    for (const auto& args : guarded) {
        const auto reply = s.curl(args);
        EXPECT_EQ(reply.status, 401) << args.back();
        EXPECT_EQ(reply.body, kMissing) << args.back();
    }
    // The refused POST to /api/ingest above must not have left a run in progress; a real token is
    // needed to ask.
    EXPECT_EQ(
        s.get("/api/ingest/status", s.login()).body.find("\"running\":false") != std::string::npos,
        true);
}

TEST_F(ServeTest, LoginAndTokens) {
    const ApiServer& s = *server_;
    const std::string first = s.login();
    const std::string second = s.login();
    // The shape of a random (version 4) UUID: the third group starts with 4 and the fourth with 8,
    // 9, a or b. Lower case matters, since the upper-case copy is refused below.
    EXPECT_THAT(
        first, FullyMatches("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    EXPECT_NE(first, second);
    // The first token still works after the second login, so a new login does not end earlier
    // ones.
    EXPECT_EQ(s.get("/api/collections", first).status, 200);
    EXPECT_EQ(s.get("/api/collections", second).status, 200);

    std::string upper = first;
    for (char& c : upper) {
        // The cast to unsigned char is required: toupper is undefined for negative values other
        // than EOF, which a plain char may hold.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // The token is compared as sent: blanks around it make another token.
    for (const std::string& token :
         {first + "x", upper, std::string("never-issued"), first + " ", " " + first}) {
        // The header is handed to curl as one argument, so the blanks reach the server as part of
        // the line. Every variant gets the expired text, the same as a token that was never
        // issued.
        const auto reply = s.curl({"-H", "X-Session-Token: " + token, s.url("/api/health")});
        EXPECT_EQ(reply.body, kExpired) << token;
    }

    // In the raw string the \n stays a backslash and an n, which the JSON reader turns into a
    // newline. The password is then "pw" plus a newline, and it is refused because nothing is
    // trimmed. The next check shows that a prefix is not enough either.
    EXPECT_EQ(s.post("/api/login", R"({"password":"pw\n"})").body,
              error_body(401, "wrong password"));
    EXPECT_EQ(s.post("/api/login", R"({"password":"p"})").body, error_body(401, "wrong password"));
    // The password is right here; the content type alone causes the 415, and the reply is plain
    // text instead of the error object.
    const auto plain = s.curl(
        {"-H", "Content-Type: text/plain", "-d", R"({"password":"pw"})", s.url("/api/login")});
    EXPECT_EQ(plain.status, 415);
    EXPECT_EQ(plain.body, "Expected request with `Content-Type: application/json`");
    // Two allowances in one request: a charset parameter after the media type is accepted, and the
    // body may be an array that gives the fields by position, so ["pw"] stands for
    // {"password":"pw"}.
    EXPECT_EQ(s.curl({"-H", "Content-Type: application/json; charset=utf-8", "-d", R"(["pw"])",
                      s.url("/api/login")})
                  .status,
              200);
}

// None of these requests carries a token, yet the chat and session routes answer 400 or 422
// instead of 401. That proves the order: the body is parsed first and the token checked after it.
TEST_F(ServeTest, BodiesAreReadBeforeTheToken) {
    const ApiServer& s = *server_;
    struct Case {
        std::string path;
        std::string body;
        int status;
    };
    // 400 is for text that cannot be read as one JSON value, such as a cut-off object or a second
    // value after the first; 422 is for sound JSON of the wrong shape. A repeated key is a shape
    // error (422), even though its last value would fit, while one array element too many is a
    // 400.
    const Case cases[] = {
        {"/v1/chat/completions", "{", 400},
        {"/v1/chat/completions", R"({"model":null,"model":"m","messages":[]})", 422},
        {"/api/sessions", "{\"title\":", 400},
        {"/api/sessions", R"({"title":1})", 422},
        {"/api/login", "{}", 422},
        {"/api/login", R"({"password":null})", 422},
        {"/api/login", R"(["pw","x"])", 400},
        {"/api/login", R"({"password":"pw"} {})", 400},
    };
    for (const Case& c : cases) {
        const auto reply = s.post(c.path, c.body);
        EXPECT_EQ(reply.status, c.status) << c.path << " " << c.body;
        // Body errors come as plain text, so a client must not expect the JSON error object for
        // them.
        EXPECT_THAT(reply.body, ::testing::Not(StartsWith("{"))) << c.body;
    }
    // The full text is pinned once: it names the field, the value found and the type wanted.
    EXPECT_EQ(s.post("/api/sessions", R"({"title":1})").body,
              "Failed to deserialize the JSON body into the target type: title: invalid type: "
              "integer `1`, expected a string");
}

// Routing answers 404 and 405 with empty bodies and without asking for a token. The Host and
// Origin checks come before routing.
TEST_F(ServeTest, UnknownPathsMethodsHostsAndOrigins) {
    const ApiServer& s = *server_;
    auto reply = s.get("/api/nothing");
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, "");
    // A trailing slash makes another path; it is neither redirected nor treated as /api/health.
    reply = s.get("/api/health/");
    EXPECT_EQ(reply.status, 404);
    // Known paths with a method they do not serve. /api/health and /api/sessions are guarded, but
    // the wrong method is reported before the missing token.
    for (const auto& [method, path] :
         std::vector<std::pair<std::string, std::string>>{{"PUT", "/api/login"},
                                                          {"GET", "/api/login"},
                                                          {"DELETE", "/api/sessions"},
                                                          {"POST", "/api/health"},
                                                          {"PATCH", "/api/sessions/x"},
                                                          {"GET", "/v1/chat/completions"}}) {
        reply = s.curl({"-X", method, s.url(path)});
        EXPECT_EQ(reply.status, 405) << method << " " << path;
        EXPECT_EQ(reply.body, "");
    }
    const std::string host_refused = error_body(403, "requests for non-local hosts are rejected");
    const std::string origin_refused =
        error_body(403, "requests from non-local origins are rejected");
    // The information page needs no token, yet a foreign Host is refused there too. In the next
    // check the path does not exist and the answer is still 403, not 404.
    EXPECT_EQ(s.curl({"-H", "Host: rebind.test", s.url("/")}).body, host_refused);
    EXPECT_EQ(s.curl({"-H", "Host: rebind.test", s.url("/api/nothing")}).status, 403);
    // The password is correct, so only the foreign Origin can cause the refusal; no token is
    // handed out.
    EXPECT_EQ(s.curl({"-H", "Origin: http://evil.test", "-H", "Content-Type: application/json",
                      "-d", R"({"password":"pw"})", s.url("/api/login")})
                  .body,
              origin_refused);
    // Browsers send the word null as Origin for opaque origins such as sandboxed frames. It is
    // refused like a foreign one, while a request with no Origin header passes in the other tests.
    EXPECT_EQ(s.curl({"-H", "Origin: null", s.url("/")}).status, 403);
    EXPECT_EQ(s.curl({"-H", "Origin;", s.url("/")}).body, origin_refused);  // present, empty
    // The name localhost with the server's own port is accepted as Origin, and as Host in the
    // check after it, although the server listens on 127.0.0.1.
    EXPECT_EQ(
        s.curl({"-H", "Origin: http://localhost:" + std::to_string(s.port()), s.url("/")}).status,
        200);
    EXPECT_EQ(s.curl({"-H", "Host: localhost:" + std::to_string(s.port()), s.url("/")}).status,
              200);
}

// The cap must hold whether the length is announced or only becomes known while reading. The body
// here is 4194304 letters plus 15 bytes of JSON around them, 4194319 in all.
TEST_F(ServeTest, BodiesOverTheCapAre413ChunkedOrNot) {
    const ApiServer& s = *server_;
    const std::filesystem::path big = s.root() / "big.json";
    write_file(big, R"({"password":")" + std::string(4 * 1024 * 1024, 'a') + R"("})");
    for (const bool chunked : {false, true}) {
        // --data-binary sends the file unchanged, and reading it from a file avoids the system's
        // limit on argument length.
        std::vector<std::string> args = {"-H", "Content-Type: application/json", "--data-binary",
                                         "@" + big.string()};
        if (chunked) {
            // With this header curl sends no Content-Length, so the server has to count the bytes
            // as they arrive.
            args.insert(args.end(), {"-H", "Transfer-Encoding: chunked"});
        }
        args.push_back(s.url("/api/login"));
        EXPECT_EQ(s.curl(args).status, 413) << chunked;
    }
    // Just under the cap is read (and refused for its password).
    write_file(big, R"({"password":")" + std::string(4 * 1024 * 1024 - 20, 'a') + R"("})");
    // This body has 4194304 - 20 + 15 = 4194299 bytes. "wrong password" can only be the answer if
    // the whole JSON was read and parsed.
    const auto reply =
        s.curl({"-H", "Content-Type: application/json", "-H", "Transfer-Encoding: chunked",
                "--data-binary", "@" + big.string(), s.url("/api/login")});
    EXPECT_EQ(reply.body, error_body(401, "wrong password"));
}

// Requests whose end could be read in two ways must be refused, because two readers could disagree
// on where the next request starts. They are written by hand on a raw socket, since curl sets the
// framing itself.
TEST_F(ServeTest, AmbiguousFramingIsRefused) {
    const ApiServer& s = *server_;
    // Exactly 17 bytes, the number the framing lines below rely on; changing the password means
    // changing them too.
    const std::string body = R"({"password":"pw"})";
    const std::string head =
        "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
    struct Case {
        std::string framing;
        int status;
    };
    // Lengths that disagree, or a length beside chunked, give 400. Equal lengths leave no doubt
    // and the login succeeds.
    const Case cases[] = {
        {"Content-Length: 17\r\nContent-Length: 16\r\n", 400},
        {"Content-Length: 17\r\nTransfer-Encoding: chunked\r\n", 400},
        {"Content-Length: 17\r\nContent-Length: 17\r\n", 200},  // the same length twice
    };
    for (const Case& c : cases) {
        // Each case gets a new connection, so what a refused request leaves behind cannot affect
        // the next one.
        RawConnection raw(s.port());
        // Each framing line ends with its own CRLF; the extra one is the blank line that closes
        // the headers.
        ASSERT_TRUE(raw.send(head + c.framing + "\r\n" + body));
        const auto reply = raw.read_reply();
        ASSERT_TRUE(reply) << c.framing;
        EXPECT_EQ(reply_status(*reply), c.status) << c.framing;
    }
}

// A reply must say plainly whether the connection stays open. Here the 200 keeps it, and the 404,
// 405 and 413 close it.
TEST_F(ServeTest, EveryReplyStatesOneConnectionRule) {
    const ApiServer& s = *server_;
    struct Case {
        std::string request;
        int status;
        std::string connection;
    };
    // One byte above 4 MiB, while a body of 4194299 bytes is read in the cap test, so the limit
    // lies between the two.
    const std::string big(4 * 1024 * 1024 + 1, 'a');
    // The last two requests have no Host header and are still answered by path and size. The final
    // one also lacks a Content-Type, but the size is reported first.
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200, "keep-alive"},
        {"PUT /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 405, "close"},
        {"GET /nothing HTTP/1.1\r\n\r\n", 404, "close"},
        {"POST /api/login HTTP/1.1\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" +
             big,
         413, "close"},
    };
    for (const Case& c : cases) {
        RawConnection raw(s.port());
        ASSERT_TRUE(raw.send(c.request));
        const auto reply = raw.read_reply();
        ASSERT_TRUE(reply) << c.status;
        EXPECT_EQ(reply_status(*reply), c.status);
        EXPECT_EQ(reply_header(*reply, "Connection"), c.connection) << c.status;
        // Keep-Alive must be present exactly when Connection says keep-alive, never beside close.
        EXPECT_EQ(reply_header(*reply, "Keep-Alive").has_value(), c.connection == "keep-alive")
            << c.status;
    }
}

// Slow or silent clients must not hold up others, nor cost a thread each.
TEST_F(ServeTest, AnswersBesideIdleAndTricklingConnections) {
    const ApiServer& s = *server_;
    // Must come before the clients are made: this process needs 564 sockets open at once, which a
    // low descriptor limit would not allow.
    raise_open_file_limit();
    const std::string token = s.login();
    // Counted before the slow clients connect, and after a login so that the server has already
    // handled a request. The same number is expected at the end.
    const std::size_t threads = thread_count(s.process().pid());
    SlowClients slow(s.port(), 500, 64);
    // 500 + 64 = 564. Without this check a failed connect would make the rest pass with less load
    // than intended. The connections stay open until slow goes out of scope at the end of the
    // test.
    ASSERT_EQ(slow.connected(), 564U);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(s.get("/api/collections", token).status, 200);
    }
    EXPECT_EQ(thread_count(s.process().pid()), threads);
}

TEST_F(ServeTest, InformationPageNeedsNoToken) {
    const ApiServer& s = *server_;
    // -i makes curl put the response headers in front of the page, which is why Content-Type is
    // looked for in reply.body.
    const auto reply = s.curl({"-i", s.url("/")});
    EXPECT_EQ(reply.status, 200);
    EXPECT_THAT(reply.body, HasSubstr("Content-Type: text/html; charset=utf-8"));
    EXPECT_THAT(reply.body, HasSubstr("<title>Lorvane 本地接口</title>"));
    EXPECT_THAT(
        reply.body,
        HasSubstr("<td class=\"m\">POST</td><td><code>/v1/chat/completions</code></td><td>OpenAI "
                  "兼容问答（回答带引用）</td>"));
}

TEST_F(ServeTest, SystemRoutes) {
    const ApiServer& s = *server_;
    const std::string token = s.login();
    // Compares the whole list, so order, labels and filters are all part of the contract. The raw
    // strings need the delimiter j because the text itself contains )" after "digest" and would
    // end a plain one early.
    EXPECT_EQ(
        s.get("/api/collections", token).body,
        R"j([{"id":"all","label":"All","stage_filter":"all active content"},)j"
        R"j({"id":"my_opinion_lib","label":"My thinking","stage_filter":"knowledge_stage in (opinion, digest)"},)j"
        R"j({"id":"material_lib","label":"Reference material","stage_filter":"knowledge_stage = raw"},)j"
        R"j({"id":"timeline_lib","label":"Timeline","stage_filter":"any stage, ordered by time"},)j"
        R"j({"id":"archive_lib","label":"Archive","stage_filter":"lifecycle = archived (off by default)"}])j");
    const auto reindex =
        s.curl({"-X", "POST", "-H", "X-Session-Token: " + token, s.url("/api/reindex")});
    EXPECT_EQ(reindex.status, 501);
    // The message is fixed except for the two row counts, which depend on the indexed note. Braces
    // and parentheses in it are escaped because the pattern is a regular expression.
    EXPECT_THAT(
        reindex.body,
        FullyMatches(
            R"j(\{"error":\{"code":501,"message":"reindex over HTTP is not supported while the service is running \(it holds the vector table/SQLite FTS5 handles and cannot delete the directories\). Stop the service and run: lorvane reindex  \(current vector rows [0-9]+, BM25 docs [0-9]+\)","type":"not_implemented"\}\})j"));
}

// Follows sessions from creation to deletion. The steps depend on each other: the list count needs
// both created sessions, and the deletion needs the id from the first.
TEST_F(ServeTest, Sessions) {
    const ApiServer& s = *server_;
    const std::string token = s.login();
    // An empty object is enough: the title becomes null and the collection "all".
    auto created = s.post("/api/sessions", "{}", token);
    ASSERT_EQ(created.status, 200) << created.body;
    EXPECT_THAT(
        created.body,
        FullyMatches(
            R"j(\{"session_id":"[0-9a-f-]{36}","title":null,"collection_id":"all",)j"
            R"j("created_at":"[0-9T:.Z-]{24}","updated_at":"[0-9T:.Z-]{24}","message_count":0\})j"));
    // 13 is the length of created_at":" up to the value, and updated_at has as many letters, so
    // the same offset serves both. A timestamp has 24 characters, and a new session has two equal
    // ones.
    EXPECT_EQ(created.body.substr(created.body.find("created_at") + 13, 24),
              created.body.substr(created.body.find("updated_at") + 13, 24));
    // {"session_id":" takes 15 characters, and the id after it 36.
    const std::string id = created.body.substr(15, 36);

    // The collection is recognised despite its blanks and capitals but is given back as it was
    // sent. An empty title stays an empty string and does not turn into null.
    auto kept = s.post("/api/sessions", R"({"title":"","collection":" Material_LIB "})", token);
    EXPECT_THAT(kept.body, HasSubstr(R"("title":"","collection_id":" Material_LIB ",)"));
    auto refused = s.post("/api/sessions", R"({"collection":"nope"})", token);
    EXPECT_EQ(refused.body, error_body(400, "unknown collection: nope"));

    auto list = s.get("/api/sessions", token);
    EXPECT_EQ(list.status, 200);
    // One opening brace per session in the list: the default one and the Material_LIB one. The
    // refused request must not have added a third.
    EXPECT_EQ(std::count(list.body.begin(), list.body.end(), '{'), 2) << list.body;

    auto detail = s.get("/api/sessions/" + id, token);
    EXPECT_THAT(detail.body, StartsWith(R"({"session":{"session_id":")" + id));
    EXPECT_THAT(detail.body, HasSubstr(R"(,"messages":[]})"));
    EXPECT_EQ(s.get("/api/sessions/unknown-id", token).body,
              error_body(404, "session not found: unknown-id"));

    // The same arguments are sent twice: the first call deletes and confirms, the second finds
    // nothing and gets 404, so a repeated delete is not reported as success.
    const std::vector<std::string> del = {"-X", "DELETE", "-H", "X-Session-Token: " + token,
                                          s.url("/api/sessions/" + id)};
    EXPECT_EQ(s.curl(del).body, R"({"deleted":")" + id + R"(","ok":true})");
    EXPECT_EQ(s.curl(del).body, error_body(404, "session not found: " + id));
}

// The vault exists and only the setting that enables the API is absent, so the refusal cannot be
// blamed on a bad vault.
TEST(ServeCommand, RefusesWhenOffWithoutOpeningAnything) {
    TempDir dir;
    std::filesystem::create_directories(dir / "vault");
    RunOptions options;
    options.args = {"serve"};
    options.env = binary_env(dir.path(), dir / "vault", dir / "data", fixture_models_dir());
    const RunResult result = run_lorvane(options);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "Error: the local API is off by default. To enable it set LOCAL_API_ENABLED=true "
              "and RAG_PASSWORD.\nthe desktop app is the normal interface; no port is needed.\n");
    // The setting is checked before any storage is touched; not even the data directory is
    // created.
    EXPECT_FALSE(std::filesystem::exists(dir / "data"));
}

// Complements the test above: here the service is enabled and opens its storage, then fails at the
// bind. The listening banner must not appear, since a reader of stdout would take it for a running
// server.
TEST(ServeCommand, PortInUseFailsAfterOpeningWithNothingOnStdout) {
    TempDir dir;
    std::filesystem::create_directories(dir / "vault");
    const int port = free_loopback_port();
    // Another listener with SO_REUSEADDR: the server must not share the port.
    const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    ::setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // Listening matters, not just binding: on Linux two sockets with SO_REUSEADDR can share an
    // address as long as neither listens, so without this call the server's bind might succeed.
    ASSERT_EQ(::listen(blocker, 1), 0);

    RunOptions options;
    options.args = {"serve"};
    options.env = binary_env(dir.path(), dir / "vault", dir / "data", fixture_models_dir());
    options.env["LOCAL_API_ENABLED"] = "true";
    options.env["RAG_PASSWORD"] = "pw";
    options.env["APP_PORT"] = std::to_string(port);
    const RunResult result = run_lorvane(options);
    ::close(blocker);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    // Only the start is compared; the address and the system's reason are what a user needs to
    // find the conflict.
    EXPECT_THAT(result.err, StartsWith("Error: I/O error (127.0.0.1:" + std::to_string(port) +
                                       "): Address already in use\n"));
    // The database file shows that storage was opened before the port was tried.
    EXPECT_TRUE(std::filesystem::exists(dir / "data" / "rag.sqlite"));
}

TEST(ServeCommand, BannerAfterTheBindAndAMisconfiguredLlmOnStderr) {
    // An unusable LLM address must not stop the service: it starts without the LLM, prints the
    // reason on stderr and keeps stdout to the normal banner.
    ApiServer s(std::map<std::string, std::string>{},
                {{"LLM_BASE_URL", "not a url"}, {"LLM_MODEL", "m"}});
    EXPECT_EQ(
        s.process().out(),
        "Lorvane local API listening on http://127.0.0.1:" + std::to_string(s.port()) +
            "\nindex version: 4\nembedding: bge-small-zh-v1.5 (dim=512)\n"
            "LLM      : not configured (retrieval only)\n\n"
            "auth     : every route except /api/login needs X-Session-Token\n"
            "warning  : this only gates the local web UI; it does not protect files on disk\n");
    EXPECT_THAT(s.process().err(),
                StartsWith("LLM is misconfigured; starting in retrieval-only mode: "));
    const std::string token = s.login();
    // With no notes the counts are zero. index_version is a string, not a number, and
    // llm_configured is false although both LLM settings were given.
    EXPECT_EQ(
        s.get("/api/health", token).body,
        R"({"chunks":0,"documents":0,"embedding_dim":512,"embedding_model":"bge-small-zh-v1.5",)"
        R"("error_chunks":0,"index_version":"4","indexed":0,"llm_configured":false,)"
        R"("pending":0,"status":"ok"})");
    // An empty index counts as fully indexed, because nothing is pending. last_ingest is null
    // until a run has taken place.
    EXPECT_EQ(s.get("/api/stats", token).body,
              R"({"chunks":0,"documents":0,"embedding_model":"bge-small-zh-v1.5","error":0,)"
              R"("fully_indexed":true,"index_version":"4","indexed":0,"last_ingest":null,)"
              R"("llm_model":null,"pending":0})");
    EXPECT_EQ(s.get("/api/ingest/status", token).body,
              R"({"error_chunks":0,"last_run":null,"pending_chunks":0,"running":false})");

    // A restart forgets every token.
    s.stop();
    // The same object starts the service again, and the token issued before the stop is now
    // unknown.
    s.start();
    EXPECT_EQ(s.get("/api/health", token).body, kExpired);
}

// Holds one ingest in progress by locking the database from another process, sends a second, and
// then follows the running flag through success, failure and a further run.
TEST(IngestRoute, OneRunAtATime) {
    std::map<std::string, std::string> notes;
    for (int i = 0; i < 80; ++i) {
        // The literal has nine characters, so i % 9 picks a to h or the blank and never the
        // terminator. Notes 0 and 9 both consist of the letter a, but their titles differ.
        notes["n" + std::to_string(i) + ".md"] =
            "# Note " + std::to_string(i) + "\n\n" + std::string(2000, "abcdefgh "[i % 9]) + "\n";
    }
    ApiServer s(notes);
    const std::string token = s.login();
    const std::vector<std::string> post = {"-X", "POST", "-H", "X-Session-Token: " + token,
                                           s.url("/api/ingest")};
    // Declared outside the block because the result can only be collected once the lock holder is
    // gone; waiting for it inside would never end.
    std::future<ApiServer::Reply> first;
    {
        // The admitted run waits for the database while the second request arrives.
        const OtherProcess holder(kHoldWrite, s.root() / "data" / "rag.sqlite");
        // Runs on its own thread, since curl does not return until the ingest has finished. The
        // captured s and post outlive the call.
        first = std::async(std::launch::async, [&] { return s.curl(post); });
        std::string status;
        // The first request needs a moment to be admitted. Polling stops as soon as running is
        // true, or after 400 tries with 5 ms pauses, about two seconds plus the requests.
        for (int i = 0; i < 400 && status.find("\"running\":true") == std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            status = s.get("/api/ingest/status", token).body;
        }
        // The run waits to open its row, so there is none yet.
        EXPECT_EQ(status,
                  R"({"error_chunks":0,"last_run":null,"pending_chunks":0,"running":true})");
        // The second request is refused at once with 409 instead of waiting for the first to end.
        const auto second = s.curl(post);
        EXPECT_EQ(second.status, 409);
        EXPECT_EQ(second.body, error_body(409,
                                          "an ingest is already running; only one ingestion "
                                          "writer is allowed",
                                          "conflict_error"));
    }
    // The holder was destroyed at the closing brace, so the waiting run can now write and finish.
    const auto done = first.get();
    EXPECT_EQ(done.status, 200) << done.body;
    // created and scanned must be exactly 80; chunk counts, row counts and timing vary and are
    // only checked for their form.
    EXPECT_THAT(
        done.body,
        FullyMatches(R"(\{"archived":0,"bm25_docs":[0-9]+,"chunks_written":[0-9]+,"created":80,)"
                     R"("elapsed_ms":[0-9]+,"fm_warnings":0,"index_failed":0,"indexed":[0-9]+,)"
                     R"("ingest_errors":\[\],"replaced":0,"scanned":80,"skipped":0,)"
                     R"("vector_index":".*","vector_rows":[0-9]+\})"));
    EXPECT_THAT(
        s.get("/api/ingest/status", token).body,
        FullyMatches(
            R"(\{"error_chunks":0,"last_run":\{"finished_at":"[^"]+","started_at":"[^"]+","status":"success"\},"pending_chunks":0,"running":false\})"));

    // A vanished vault fails the run and clears the flag; the next run is admitted.
    std::filesystem::rename(s.vault(), s.root() / "elsewhere");
    const auto failed = s.curl(post);
    // This route reports the config error as a 500 and keeps its "Config error: " prefix, unlike
    // api_error_from_app, which maps the same kind to a bad request without it.
    EXPECT_EQ(failed.body,
              error_body(500, "Config error: vault is not a directory: " + s.vault().string(),
                         "internal_error"));
    // The vault must be back under its old name before the next run, which then finds the same 80
    // notes unchanged and skips them all.
    std::filesystem::rename(s.root() / "elsewhere", s.vault());
    const auto again = s.curl(post);
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_THAT(again.body, HasSubstr(R"("skipped":80)"));
    EXPECT_THAT(s.get("/api/stats", token).body, HasSubstr(R"("fully_indexed":true)"));
}

}  // namespace
}  // namespace lorvane::test
