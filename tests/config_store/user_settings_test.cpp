/*
 * Covers reading the desktop app's settings file, first the parser on strings and then the loader
 * on real paths. Accepted documents are checked field by field, and rejected ones by error kind,
 * message and position. The loader tests put different things at the settings path and separate
 * three results: defaults when nothing is there, parsed settings for a regular file, and an I/O
 * error for the rest. Since a wrong loader could block for ever on some of these, that case runs
 * in a child process.
 */
#include "config_store/user_settings.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "domain/error.hpp"
#include "support/temp_dir.hpp"

namespace lorvane::config_store {
namespace {

using namespace std::string_literals;

namespace fs = std::filesystem;

TEST(UserSettings, ReadsKnownKeysAndIgnoresTheRest) {
    struct Case {
        const char* name;
        std::string json;
        std::function<bool(const UserSettings&)> check;
    };
    // Unknown keys are skipped whole: the nested vault_path of 3 causes no type error and does not
    // touch the real field, and an unknown key may even appear twice. An integer is accepted where
    // a float is expected, so a temperature of 1 reads as 1.0.
    const Case cases[] = {
        {"empty object gives the defaults", "{}",
         [](const UserSettings& s) {
             return !s.onboarding_done && s.llm_api_style == "openai" && s.local_api_port == 8000 &&
                    s.embedding_dim == 512 && s.embedding_model == "bge-small-zh-v1.5" &&
                    s.evidence_bm25_weak_min == 25.5f && s.global_shortcut == "Ctrl+Shift+Space";
         }},
        {"byte-order mark", "\xEF\xBB\xBF{\"vault_path\": \"/v\"}",
         [](const UserSettings& s) { return s.vault_path == "/v"; }},
        {"unknown keys of any shape",
         R"({"newer": {"a": [1, {"b": null}], "vault_path": 3}, "x": null, "llm_model": "m",
             "x": [2]})",
         [](const UserSettings& s) { return s.llm_model == "m" && s.vault_path.empty(); }},
        {"every type",
         R"({"onboarding_done": true, "local_api_port": 65535, "embedding_dim": 1024,
             "llm_temperature": 1, "evidence_vector_weak_max": 0.95, "prefer_opinion": false})",
         [](const UserSettings& s) {
             return s.onboarding_done && s.local_api_port == 65535 && s.embedding_dim == 1024 &&
                    s.llm_temperature == 1.0f && s.evidence_vector_weak_max == 0.95f &&
                    !s.prefer_opinion;
         }},
        {"escapes in strings", R"({"vault_path": "C:\\kb \u4e2d"})",
         [](const UserSettings& s) { return s.vault_path == "C:\\kb 中"; }},
    };
    for (const Case& c : cases) {
        try {
            // The second argument is the file name used in error messages; the parser works on the
            // text alone.
            EXPECT_TRUE(c.check(parse_user_settings(c.json, "config.json"))) << c.name;
        } catch (const domain::AppError& e) {
            ADD_FAILURE() << c.name << ": " << e.what();
        }
    }
}

// A number outside a field's range is an "invalid value", while a value of the wrong sort is an
// "invalid type", so -1 gives the first for a port and the second for a path.
TEST(UserSettings, RejectsWhatTheDesktopAppWouldNotWrite) {
    struct Case {
        std::string json;
        std::string reason;
    };
    // For a scalar the column is that of its last character. In {"vault_path": -1} the key fills
    // columns 2 to 13 and -1 fills 16 and 17, so 17 is reported. A list is reported at its opening
    // bracket, and a duplicate key at its closing quote. The rows with a NUL byte need the s
    // suffix, because a string built from a plain literal would stop at that byte.
    const Case cases[] = {
        {R"({"llm_model": null})", "invalid type: null, expected a string at line 1 column 18"},
        {"{\n  \"local_api_port\": 70000\n}",
         "invalid value: integer `70000`, expected u16 at line 2 column 25"},
        {R"({"local_api_port": -1})",
         "invalid value: integer `-1`, expected u16 at line 1 column 21"},
        {R"({"vault_path": -1})",
         "invalid type: integer `-1`, expected a string at line 1 column 17"},
        {R"({"prefer_opinion": -2})",
         "invalid type: integer `-2`, expected a boolean at line 1 column 21"},
        {R"({"embedding_dim": 1.5})",
         "invalid type: floating point `1.5`, expected u64 at line 1 column 21"},
        {R"({"onboarding_done": "true"})",
         "invalid type: string \"true\", expected a boolean at line 1 column 26"},
        {R"({"llm_temperature": [1]})", "invalid type: sequence, expected f32 at line 1 column 21"},
        {R"({"vault_path": "a", "vault_path": "b"})",
         "duplicate field `vault_path` at line 1 column 32"},
        {"[]", "invalid type: sequence, expected struct UserSettings at line 1 column 1"},
        {"\"text\"",
         "invalid type: string \"text\", expected struct UserSettings at line 1 column 6"},
        {"{\"vault_path\": \"a\",}", "parse error at line 1, column 20"},
        {"", "parse error at line 1, column 1"},
        {"{} {}", "parse error at line 1, column 4"},
        // A NUL byte ends nothing: what follows it is still the file.
        {"{\"onboarding_done\": true}\0{"s, "a NUL byte is not valid JSON at line 1 column 26"},
        {"{\n\"vault_path\": \"a\0b\"}"s, "a NUL byte is not valid JSON at line 2 column 17"},
    };
    for (const Case& c : cases) {
        try {
            parse_user_settings(c.json, "/home/u/config.json");
            ADD_FAILURE() << c.json << ": accepted";
        } catch (const domain::AppError& e) {
            EXPECT_EQ(e.kind(), domain::ErrorKind::Config);
            const std::string& detail = e.detail();
            // The start and the end are compared separately, which leaves room for further parser
            // text after the position.
            EXPECT_TRUE(detail.starts_with("could not parse /home/u/config.json: " + c.reason))
                << c.json << "\n"
                << detail;
            EXPECT_TRUE(
                detail.ends_with(" (delete or rename this file, then run the desktop app "
                                 "once to complete setup)"))
                << detail;
        }
    }
}

TEST(UserSettings, FileReading) {
    test::TempDir dir;
    const AppDirs dirs = derive_app_dirs(dir.path());
    EXPECT_FALSE(load_user_settings(dirs).onboarding_done);  // missing: defaults

    test::write_file(dirs.config_file, R"({"onboarding_done": true})");
    EXPECT_TRUE(load_user_settings(dirs).onboarding_done);

    // The file has to go first, since a directory cannot be created where a file of that name
    // exists.
    fs::remove(dirs.config_file);
    fs::create_directories(dirs.config_file);
    try {
        load_user_settings(dirs);
        ADD_FAILURE() << "a folder was read as the settings file";
    } catch (const domain::AppError& e) {
        // An unreadable path is an Io error that carries the path, unlike bad content, which is a
        // Config error with the path in its text.
        EXPECT_EQ(e.kind(), domain::ErrorKind::Io);
        EXPECT_EQ(e.path(), dirs.config_file);
    }
}

// A FIFO or a device in the settings file's place is refused, not waited on: the load runs
// in a child that an alarm ends if it blocks.
TEST(UserSettings, NonRegularFileIsAnIoErrorNotAHang) {
    test::TempDir dir;
    const AppDirs dirs = derive_app_dirs(dir.path());
    fs::create_directories(dirs.config_file.parent_path());
    // Each kind would hang a simple reader in its own way: opening a FIFO for reading waits for a
    // writer that never comes, and /dev/zero never reaches an end of file.
    const std::vector<std::pair<std::string, std::function<void()>>> cases = {
        {"fifo", [&] { ASSERT_EQ(::mkfifo(dirs.config_file.c_str(), 0600), 0); }},
        {"device", [&] { fs::create_symlink("/dev/zero", dirs.config_file); }},
    };
    for (const auto& [name, make] : cases) {
        SCOPED_TRACE(name);
        // Clears what the previous round left, as neither a FIFO nor a link can be made over an
        // existing name. For the link this removes the link, not the device behind it.
        fs::remove(dirs.config_file);
        make();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // Every path through the child must end in _exit. Falling out of this block would let the
        // child run the rest of the test program as a second copy, and a normal exit would run the
        // parent's exit handlers in it.
        if (child == 0) {
            ::alarm(5);
            try {
                load_user_settings(dirs);
            } catch (const domain::AppError& e) {
                // Status 0 requires the right kind, path and text together, so another I/O failure
                // does not pass for the expected refusal.
                const bool io = e.kind() == domain::ErrorKind::Io && e.path() == dirs.config_file &&
                                e.detail() == "not a regular file";
                ::_exit(io ? 0 : 2);
            }
            ::_exit(3);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // SIGALRM ends a process by default, so a load that waits past five seconds shows up here
        // as death by signal and not as an exit status.
        ASSERT_FALSE(WIFSIGNALED(status)) << "the load blocked";
        EXPECT_EQ(WEXITSTATUS(status), 0) << "2: another error, 3: no error";
    }
}

}  // namespace
}  // namespace lorvane::config_store
