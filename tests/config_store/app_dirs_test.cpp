/*
 * Checks how the configuration directory is chosen from environment variables and how the storage
 * paths are built beneath it. Each row of the first test runs in its own isolated environment, so
 * a variable set for one row cannot decide the next; the second test needs no environment, since
 * the paths follow from the given root.
 */
#include "config_store/app_dirs.hpp"

#include <gtest/gtest.h>

#include "domain/error.hpp"
#include "support/env_guard.hpp"

namespace lorvane::config_store {
namespace {

TEST(AppDirs, ConfigurationDirectoryByPrecedence) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> vars;
        std::string dir;  // empty: no directory can be determined
    };
    // LORVANE_HOME is trimmed and used as it stands, so "  /kb  " gives /kb, while the other
    // sources get a lorvane subfolder. A blank value counts as unset and the next source is tried.
    const Case cases[] = {
        {{{"LORVANE_HOME", "  /kb  "}, {"APPDATA", "/appdata"}}, "/kb"},
        {{{"LORVANE_HOME", " \t "}, {"APPDATA", "/appdata"}, {"HOME", "/h"}}, "/appdata/lorvane"},
        {{{"XDG_CONFIG_HOME", "/xdg"}, {"HOME", "/h"}}, "/xdg/lorvane"},
        {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}}, "/h/.config/lorvane"},
        {{{"LORVANE_HOME", ""}}, ""},
    };
    for (const Case& c : cases) {
        test::IsolatedEnv env;
        for (const auto& [key, value] : c.vars) {
            env.set(key, value);
        }
        try {
            const AppDirs dirs = resolve_config_dir();
            EXPECT_EQ(dirs.config_dir, c.dir);
        } catch (const domain::AppError& e) {
            EXPECT_EQ(c.dir, "") << e.what();
            EXPECT_EQ(e.detail(),
                      "could not read HOME or XDG_CONFIG_HOME, so the config directory is "
                      "unknown (set LORVANE_HOME to override)");
        }
    }
}

TEST(AppDirs, StandardPaths) {
    const AppDirs dirs = derive_app_dirs("/kb");
    EXPECT_EQ(dirs.config_file, "/kb/config.json");
    EXPECT_EQ(dirs.data_dir, "/kb/data");
    EXPECT_EQ(dirs.sqlite_path, "/kb/data/rag.sqlite");
    EXPECT_EQ(dirs.vector_table_dir, "/kb/data/lance");
    EXPECT_EQ(dirs.bm25_index_dir, "/kb/data/tantivy");
    EXPECT_EQ(dirs.models_dir, "/kb/data/models");
}

}  // namespace
}  // namespace lorvane::config_store
