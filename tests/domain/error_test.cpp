/*
 * Covers the three things an AppError carries besides its kind: the printed text, the chain of
 * causes and the lock mark. Errors come from one factory per kind, and context() then wraps them
 * in outer messages. The tests check that wrapping changes what() and lengthens the chain but
 * leaves the kind and the mark alone.
 */
#include "domain/error.hpp"

#include <gtest/gtest.h>

namespace lorvane {
namespace {

TEST(AppError, PrintedFormsAndCauses) {
    struct Case {
        domain::AppError error;
        std::string text;
        std::vector<std::string> causes;
    };
    // Storage, migrate and I/O errors list their source text as a cause as well as printing it;
    // the other kinds here carry only a message, so their list stays empty.
    const Case cases[] = {
        {domain::AppError::config("bad"), "Config error: bad", {}},
        {domain::AppError::storage("database is locked"),
         "Storage error: database is locked",
         {"database is locked"}},
        {domain::AppError::migrate("checksum changed"),
         "Migration failed: checksum changed",
         {"checksum changed"}},
        {domain::AppError::io("/x/y", "No such file or directory"),
         "I/O error (/x/y): No such file or directory",
         {"No such file or directory"}},
        {domain::AppError::invalid("odd"), "Invalid data: odd", {}},
        {domain::AppError::provider("down"), "Provider error: down", {}},
        {domain::AppError::index("broken"), "Index error: broken", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.what(), c.text);
        EXPECT_EQ(c.error.causes(), c.causes) << c.text;
    }
}

TEST(AppError, ContextWrapsOutermostFirst) {
    const domain::AppError wrapped = domain::AppError::io("/d", "Permission denied")
                                         .context("could not open the store")
                                         .context("could not load the configuration");
    EXPECT_STREQ(wrapped.what(), "could not load the configuration");
    // The newest context is what() itself and so is not repeated here. Below it come the earlier
    // context, the original error as printed, and that error's own source: three entries after two
    // wraps.
    EXPECT_EQ(wrapped.causes(),
              (std::vector<std::string>{"could not open the store",
                                        "I/O error (/d): Permission denied", "Permission denied"}));
    EXPECT_EQ(wrapped.kind(), domain::ErrorKind::Io);
    EXPECT_EQ(domain::AppError::io("/d", "e").debug(), "Io { path: \"/d\", source: \"e\" }");
    EXPECT_EQ(domain::AppError::config("m").debug(), "Config(\"m\")");
}

TEST(AppError, TheLockMarkIsSetOnlyWhereAskedAndSurvivesContext) {
    // The message text alone, even "database is locked", does not set the mark; it has to be
    // requested.
    EXPECT_FALSE(domain::AppError::storage("database is locked").lock_conflict());
    const domain::AppError marked =
        domain::AppError::storage("database is locked").with_lock_conflict();
    EXPECT_TRUE(marked.lock_conflict());
    EXPECT_TRUE(marked.context("could not open the engine").lock_conflict());
    // Only the detail text passes into the new error, so the mark on `marked` is lost, and passing
    // the unmarked I/O error's false leaves it unset.
    EXPECT_FALSE(domain::AppError::migrate(marked.detail())
                     .with_lock_conflict(domain::AppError::io("blocks", "x").lock_conflict())
                     .lock_conflict());
}

}  // namespace
}  // namespace lorvane
