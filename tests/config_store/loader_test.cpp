/*
 * Runs the complete configuration load against temporary folders, checking how the defaults, the
 * settings file and the environment are layered. A fixture builds a private home folder and
 * environment, each test writes settings or model folders into it, and the load is repeated after
 * changes to see which source wins. The last test calls the model folder check directly, since the
 * search for a models folder depends on which entry names count as a match.
 */
#include "config_store/loader.hpp"

#include <gtest/gtest.h>

#include "config_store/model_search.hpp"
#include "domain/error.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

namespace lorvane::config_store {
namespace {

namespace fs = std::filesystem;

// A configuration folder with the given settings file; the environment holds only
// LORVANE_HOME and what the test sets.
struct Home {
    // Declared first because the home path is built from it, and members are initialised in
    // declaration order. Destruction runs in reverse, so the environment guard goes before the
    // folder its variables point into.
    test::TempDir dir;
    test::IsolatedEnv env;
    fs::path home = dir / "home";

    explicit Home(const std::string& settings) {
        env.set("LORVANE_HOME", home.string());
        // Points into the temporary folder, so a lookup based on HOME cannot reach the real user's
        // files.
        env.set("HOME", (dir / "user").string());
        // Empty text means that no settings file is written, which is how a test asks for a first
        // start.
        if (!settings.empty()) {
            test::write_file(home / "config.json", settings);
        }
    }
};

// The extra text is pasted straight after the vault path, so it must be empty or begin with a
// comma. The spaces around /vault are deliberate: the load has to trim them.
std::string finished(const std::string& extra) {
    return R"({"onboarding_done": true, "vault_path": "  /vault  ")" + extra + "}";
}

// Three states count as unfinished: no file, a file without the onboarding flag, and a finished
// flag with a blank vault path. In all of them the whole file is ignored, so the model name is
// dropped as well, and the data path stays relative although LORVANE_HOME is set.
TEST(LoadConfig, SettingsApplyOnlyWhenSetupIsFinished) {
    for (const std::string& settings :
         {std::string(), std::string(R"({"vault_path": "/vault", "llm_model": "m"})"),
          std::string(R"({"onboarding_done": true, "vault_path": " \t", "llm_model": "m"})")}) {
        Home home(settings);
        const AppConfig config = load_config();
        EXPECT_EQ(config.obsidian_vault, fs::path()) << settings;
        EXPECT_EQ(config.sqlite_path, "./data/rag.sqlite") << settings;
        EXPECT_FALSE(config.llm_model) << settings;
    }
}

TEST(LoadConfig, SettingsBecomeTheRecord) {
    Home home(finished(R"(, "llm_base_url": " http://127.0.0.1:1/v1 ", "llm_model": "  ",
        "llm_api_style": " Claude ", "llm_fast_model": " fast ", "llm_temperature": 0.7,
        "prefer_opinion": false, "time_decay_enabled": false, "local_api_port": 9000,
        "evidence_vector_strong_max": 0.5, "evidence_bm25_weak_min": 10,
        "embedding_model": "  ", "embedding_dim": 0)"));
    // The fast model without a main model breaks the settings' own validation...
    try {
        load_config();
        ADD_FAILURE() << "accepted a fast model without a main model";
    } catch (const domain::AppError& e) {
        EXPECT_TRUE(e.detail().starts_with("LLM_FAST_MODEL is set but")) << e.what();
    }
    // ...which the environment cannot mend afterwards.
    home.env.set("LLM_MODEL", "m");
    EXPECT_THROW(load_config(), domain::AppError);

    // The new file drops the fast model and names a main model, so the settings now pass
    // validation and the environment gets its turn.
    test::write_file(home.home / "config.json",
                     finished(R"(, "llm_base_url": " http://127.0.0.1:1/v1 ", "llm_model": " m ",
        "llm_api_style": " Claude ", "llm_temperature": 0.7, "prefer_opinion": false,
        "time_decay_enabled": false, "local_api_port": 9000, "evidence_vector_strong_max": 0.5,
        "evidence_bm25_weak_min": 10, "embedding_model": "  ", "embedding_dim": 0,
        "data_dir_override": " /elsewhere ")"));
    home.env.set("LLM_MODEL", "from-env");
    const AppConfig config = load_config();
    EXPECT_EQ(config.obsidian_vault, "/vault");
    EXPECT_EQ(config.llm_base_url, "http://127.0.0.1:1/v1");
    // The environment is applied after the file, so it beats the " m " stored there.
    EXPECT_EQ(config.llm_model, "from-env");
    EXPECT_EQ(config.llm_api_style, "claude");
    EXPECT_EQ(config.llm_temperature, 0.7f);
    EXPECT_FALSE(config.prefer_opinion);
    EXPECT_FALSE(config.time_decay_enabled);
    EXPECT_EQ(config.app_port, 9000);
    EXPECT_EQ(config.evidence_vector_strong_max, 0.5f);
    EXPECT_EQ(config.evidence_bm25_weak_min, 10.0f);
    // A blank model name and a dimension of 0 in the file mean "not set" and leave the defaults in
    // place, instead of failing validation.
    EXPECT_EQ(config.embedding_model, "bge-small-zh-v1.5");
    EXPECT_EQ(config.embedding_dim, 512u);
    // The override replaces the data folder itself, so the four paths sit directly under
    // /elsewhere with no data level between.
    EXPECT_EQ(config.sqlite_path, "/elsewhere/rag.sqlite");
    EXPECT_EQ(config.lance_path, "/elsewhere/lance");
    EXPECT_EQ(config.tantivy_path, "/elsewhere/tantivy");
    EXPECT_EQ(config.fastembed_cache_dir, "/elsewhere/models");
    // A URL and a model without a key still load, with no credential error recorded.
    EXPECT_FALSE(config.llm_api_key);
    EXPECT_FALSE(config.llm_credential_error);
}

TEST(LoadConfig, DataPathsDefaultUnderTheConfigurationFolder) {
    Home home(finished(""));
    const AppConfig config = load_config();
    EXPECT_EQ(config.sqlite_path, home.home / "data" / "rag.sqlite");
    EXPECT_EQ(config.fastembed_cache_dir, home.home / "data" / "models");
    EXPECT_FALSE(fs::exists(home.home / "data")) << "loading creates nothing";
}

// The steps climb from the weakest source to the strongest and leave the weaker copies in place,
// so each new result proves precedence and not just that one candidate was left.
TEST(LoadConfig, ModelSearchWhenTheModelsFolderLacksTheModel) {
    Home home(finished(R"(, "embedding_model": "bge-m3")"));
    const fs::path shared = home.dir / "xdg" / "lorvane" / "models";
    const fs::path program_files = home.dir / "pf";
    home.env.set("XDG_DATA_HOME", (home.dir / "xdg").string());
    home.env.set("PROGRAMFILES", program_files.string());

    // Only an installed copy holds the model: it becomes the models folder.
    fs::create_directories(program_files / "Lorvane" / "resources" / "models" /
                           "models--BAAI--bge-m3");
    EXPECT_EQ(load_config().fastembed_cache_dir,
              program_files / "Lorvane" / "resources" / "models");

    // The shared data folder comes first.
    fs::create_directories(shared / "models--BAAI--bge-m3");
    EXPECT_EQ(load_config().fastembed_cache_dir, shared);

    // The configured folder wins when it has the model.
    fs::create_directories(home.home / "data" / "models" / "models--bge-m3");
    // This entry has no publisher part in its name, and it still counts as the model.
    EXPECT_EQ(load_config().fastembed_cache_dir, home.home / "data" / "models");
    fs::remove_all(home.home / "data");

    // And the environment overrides the search.
    home.env.set("FASTEMBED_CACHE_DIR", "/env/models");
    // Nothing here creates this folder: a path from the environment is taken without checking that
    // it holds the model.
    EXPECT_EQ(load_config().fastembed_cache_dir, "/env/models");
}

// The shared folder does hold the default model, so a search would have found it. Without finished
// settings the default path must come back unchanged.
TEST(LoadConfig, NoSearchWithoutFinishedSettings) {
    Home home("");
    home.env.set("XDG_DATA_HOME", (home.dir / "xdg").string());
    fs::create_directories(home.dir / "xdg" / "lorvane" / "models" /
                           "models--Xenova--bge-small-zh-v1.5");
    EXPECT_EQ(load_config().fastembed_cache_dir, "./data/models");
}

TEST(ModelCache, EntryNames) {
    test::TempDir dir;
    struct Case {
        const char* entry;
        bool matches;
    };
    // A match starts with "models--" and ends with "--" plus the model name, and case matters. In
    // models--bge-small-zh-v1.5 the same two dashes serve both ends. The "large-" row fails
    // because a single dash, not two, stands before the name.
    const Case cases[] = {
        {"models--Xenova--bge-small-zh-v1.5", true},
        {"models--bge-small-zh-v1.5", true},  // prefix and suffix overlap
        {"models--Xenova--bge-small-zh-v1.5.lock", false},
        {"model--Xenova--bge-small-zh-v1.5", false},
        {"Models--Xenova--bge-small-zh-v1.5", false},
        {"models--Xenova--large-bge-small-zh-v1.5", false},
    };
    for (const Case& c : cases) {
        // A folder of its own for each entry keeps an earlier match from making a later row
        // succeed.
        const fs::path folder = dir / c.entry;
        test::write_file(folder / c.entry, "");  // a file counts as well as a folder
        EXPECT_EQ(has_local_model_cache(folder, "bge-small-zh-v1.5"), c.matches) << c.entry;
    }
    // A folder that does not exist is a plain "no", not an error.
    EXPECT_FALSE(has_local_model_cache(dir / "missing", "bge-small-zh-v1.5"));
}

}  // namespace
}  // namespace lorvane::config_store
