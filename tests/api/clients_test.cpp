// The local API under the clients its users run: the official openai npm client and a
// real browser (headless chromium through puppeteer-core).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/api_server.hpp"
#include "support/run_binary.hpp"
#include "support/skip.hpp"
#include "support/temp_dir.hpp"

namespace lorvane::test {
namespace {

using nlohmann::json;

// Runs a node script and returns what it printed on stdout as JSON. Output that does not parse
// becomes a test failure showing both streams, which the bare exception would not include.
json run_client(const std::string& script, const std::vector<std::string>& args) {
    const RunResult result = run_node_script(script, args);
    // Does not stop at a bad exit code, so the output is still parsed.
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    try {
        return json::parse(result.out);
    } catch (const json::exception&) {
        ADD_FAILURE() << "not JSON: " << result.out << result.err;
        return json::object();
    }
}

TEST(OpenAiClient, SessionsThroughGetAndPost) {
    if (!have_tool("/usr/bin/node")) {
        LORVANE_SKIP_UNLESS_CI("node is missing");
    }
    // A fresh server holds no sessions, which is why the list below must have exactly the one the
    // script creates.
    ApiServer s;
    const json out =
        run_client("api_openai_client.js", {std::to_string(s.port()), s.login(), "sessions"});
    EXPECT_EQ(out["created"]["title"], "from openai");
    EXPECT_EQ(out["created"]["collection_id"], "all");
    ASSERT_TRUE(out["list"].is_array());
    EXPECT_EQ(out["list"].size(), 1u);
    EXPECT_EQ(out["detail"]["session"]["session_id"], out["created"]["session_id"]);
    // Compared with an empty array, so null or a missing key would fail.
    EXPECT_EQ(out["detail"]["messages"], json::array());
    // The client picks this exception class from the status 404.
    EXPECT_EQ(out["missing"]["name"], "NotFoundError");
    EXPECT_EQ(out["missing"]["status"], 404);
}

TEST(Browser, PageLoginAndRebinding) {
    if (!have_tool("/usr/bin/node") || !have_tool("/usr/bin/chromium")) {
        LORVANE_SKIP_UNLESS_CI("node or chromium is missing");
    }
    ApiServer s;
    // Keeps the browser's profile and the screenshot out of the user's own folders.
    TempDir profile;
    const json out =
        run_client("api_browser.js", {std::to_string(s.port()), (profile / "profile").string(),
                                      (profile / "page.png").string()});
    EXPECT_EQ(out["status"], 200);
    EXPECT_EQ(out["title"], "Lorvane 本地接口");
    EXPECT_EQ(out["heading"], "Lorvane 本地接口");
    EXPECT_EQ(out["lang"], "zh-CN");
    EXPECT_EQ(out["rows"], 12);
    EXPECT_EQ(out["login"]["status"], 200);
    EXPECT_EQ(out["login"]["ok"], true);
    EXPECT_EQ(out["login"]["health"], 200);
    // file_size throws when the file is missing, so a screenshot that was never written fails the
    // test too.
    EXPECT_TRUE(std::filesystem::file_size(profile / "page.png") > 0);
    // The server refuses by the host name in the request: a foreign name is turned away even
    // though the connection reaches the local port.
    EXPECT_EQ(out["rebind"]["status"], 403);
    EXPECT_EQ(out["rebind"]["body"],
              R"({"error":{"code":403,"message":"requests for non-local hosts are rejected",)"
              R"("type":"invalid_request_error"}})");
}

}  // namespace
}  // namespace lorvane::test
