// Reads credentials from a real Secret Service: a gnome-keyring-daemon in a private D-Bus
// session, started by the test, with items written by secret-tool. The lookups run in a
// copy of this test program started inside that session (the probe below), so that the
// session bus never goes away under a running test.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "config_store/loader.hpp"
#include "domain/error.hpp"
#include "secret/credential.hpp"
#include "support/keyring.hpp"
#include "support/run_binary.hpp"
#include "support/skip.hpp"
#include "support/temp_dir.hpp"

namespace lorvane::secret {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

std::string outcome(std::string_view target) {
    try {
        const auto text = read_credential(target);
        return text ? "text:" + *text : "none";
    } catch (const domain::AppError& e) {
        return "error:" + e.detail();
    }
}

// Inside the keyring session this program runs only this test, which prints what the
// lookups and the loader give.
class KeyringProbe : public testing::Test {
  public:
    void TestBody() override {
        std::string report;
        for (std::string_view target : {kLlmApiKeyTarget, kLocalApiPasswordTarget}) {
            report += "probe:" + std::string(target) + "=" + outcome(target) + "\n";
        }
        try {
            const config_store::AppConfig config = config_store::load_config();
            report += "probe:llm_api_key=" + config.llm_api_key.value_or("<absent>") + "\n";
            report += "probe:rag_password=" + config.rag_password + "\n";
            report +=
                "probe:llm_credential_error=" + config.llm_credential_error.value_or("<absent>") +
                "\n";
        } catch (const domain::AppError& e) {
            report += "probe:load_config=" + e.detail() + "\n";
        }
        std::fputs(report.c_str(), stdout);
        std::fflush(stdout);
    }
};

const bool kProbeRegistered = [] {
    if (std::getenv("LORVANE_KEYRING_PROBE") == nullptr) {
        return false;
    }
    testing::RegisterTest("KeyringProbe", "Report", nullptr, nullptr, __FILE__, __LINE__,
                          []() -> testing::Test* { return new KeyringProbe; });
    return true;
}();

std::map<std::string, std::string> parse_report(const std::string& out) {
    std::map<std::string, std::string> values;
    std::size_t start = 0;
    while (start < out.size()) {
        std::size_t end = out.find('\n', start);
        if (end == std::string::npos) {
            end = out.size();
        }
        const std::string line = out.substr(start, end - start);
        const std::size_t eq = line.find('=');
        if (line.starts_with("probe:") && eq != std::string::npos) {
            values[line.substr(6, eq - 6)] = line.substr(eq + 1);
        }
        start = end + 1;
    }
    return values;
}

// Starts a keyring holding `items` (target -> stored bytes) and runs the probe with
// `config_json` as the settings file and `env` added to its environment; `log`, when
// given, receives what the probe wrote to stderr.
std::map<std::string, std::string> probe(const std::map<std::string, std::string>& items,
                                         const std::string& config_json,
                                         const std::map<std::string, std::string>& env = {},
                                         std::string* log = nullptr) {
    test::TempDir dir;
    test::write_file(dir / "lorvane" / "config.json", config_json);
    std::map<std::string, std::string> session_env = env;
    session_env["LORVANE_HOME"] = (dir / "lorvane").string();
    session_env["LORVANE_KEYRING_PROBE"] = "1";
    session_env["NO_COLOR"] = "1";
    const test::RunResult result =
        test::run_in_keyring(items, fs::read_symlink("/proc/self/exe"),
                             {"--gtest_filter=KeyringProbe.Report"}, session_env);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    if (log != nullptr) {
        *log = result.err;
    }
    return parse_report(result.out);
}

const std::string kFinishedSettings =
    R"({"onboarding_done": true, "vault_path": "/vault", "llm_base_url": "http://127.0.0.1:9",
        "llm_model": "m")";

TEST(SecretService, StoredCredentialsReachTheConfiguration) {
    if (!test::keyring_tools_present()) {
        LORVANE_SKIP_UNLESS_CI("gnome-keyring, secret-tool or dbus-run-session is not installed");
    }
    const auto values = probe({{"lorvane:llm_api_key",
                                "\xFF\xFEs\0k\0-\0"
                                "1\0\0\0"s},
                               {"lorvane:local_api_password", "  pw-local  "}},
                              kFinishedSettings + R"(, "local_api_enabled": true})");
    EXPECT_EQ(values.at("lorvane:llm_api_key"), "text:sk-1");
    EXPECT_EQ(values.at("lorvane:local_api_password"), "text:pw-local");
    EXPECT_EQ(values.at("llm_api_key"), "sk-1");
    EXPECT_EQ(values.at("rag_password"), "pw-local");
    EXPECT_EQ(values.at("llm_credential_error"), "<absent>");
}

TEST(SecretService, MissingAndUnreadableEntries) {
    if (!test::keyring_tools_present()) {
        LORVANE_SKIP_UNLESS_CI("gnome-keyring, secret-tool or dbus-run-session is not installed");
    }
    // An unreadable key is kept for the LLM client, even when the environment has a key.
    auto values = probe({{"lorvane:llm_api_key", "ab\tcd"}}, kFinishedSettings + "}",
                        {{"LLM_API_KEY", "sk-env"}});
    EXPECT_TRUE(values.at("lorvane:llm_api_key").starts_with("error:could not read the API key"));
    EXPECT_EQ(values.at("lorvane:local_api_password"), "none");
    EXPECT_EQ(values.at("llm_api_key"), "sk-env");
    EXPECT_TRUE(values.at("llm_credential_error").starts_with("could not read the API key"))
        << values.at("llm_credential_error");

    // Without an LLM the same key is only a warning, and nothing is kept.
    std::string log;
    values = probe({{"lorvane:llm_api_key", "ab\tcd"}},
                   R"({"onboarding_done": true, "vault_path": "/vault"})", {}, &log);
    EXPECT_EQ(values.at("llm_credential_error"), "<absent>");
    EXPECT_NE(log.find("lorvane::config_store"), std::string::npos) << log;
    EXPECT_NE(log.find("ignoring unreadable LLM credential (LLM is not configured): Config error: "
                       "could not read the API key from the Secret Service: the stored value "
                       "contains control characters"),
              std::string::npos)
        << log;

    // Nothing stored: no key, and an enabled local API has no password.
    values = probe({}, kFinishedSettings + R"(, "local_api_enabled": true})");
    EXPECT_EQ(values.at("lorvane:llm_api_key"), "none");
    EXPECT_EQ(values.at("load_config"),
              "when LOCAL_API_ENABLED=true, RAG_PASSWORD must be set (no password means no gate)");
}

TEST(SecretService, NoSessionBusMeansNoCredential) {
    ASSERT_FALSE(kProbeRegistered);
    test::TempDir dir;
    const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string address = "unix:path=" + (dir / "no-bus").string();
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    const std::string result = outcome(kLlmApiKeyTarget);
    if (saved != nullptr) {
        setenv("DBUS_SESSION_BUS_ADDRESS", saved, 1);
    } else {
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    EXPECT_EQ(result, "none");
}

}  // namespace
}  // namespace lorvane::secret
