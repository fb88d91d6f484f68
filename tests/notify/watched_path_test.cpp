/*
 * Pins down which paths the watcher cares about, using path text alone for a vault such as "/v". A
 * note must pass both the folder rules and the extension rules, the folder check applies the first
 * kind by itself, and path_key gives the comparable form of a path. The options start from the
 * defaults, and one test changes them step by step.
 */
#include "notify/watched_path.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lorvane::notify {
namespace {

struct PathCase {
    const char* path;
    bool watched;
};

TEST(IsWatchedPath, KeepsOnlyNotesBelowTheVaultOutsideHiddenAndIgnoredFolders) {
    const WatchOptions options = default_watch_options();
    // Some rows look alike but fail for different reasons. "/vault/a.md" shares only text with
    // "/v", not a component; "/v/../w/a.md" starts with the vault but leads out of it;
    // "/v/notes.md~" has the extension "md~". A byte that is not valid UTF-8 is accepted in a
    // folder name but matches no extension.
    const PathCase cases[] = {
        {"/v/note.md", true},
        {"/v/notes/deep/Report.MD", true},
        {"/v/a.markdown", true},
        {"/v/a.TXT", true},
        {"/v/_inbox_mcp/_from_inbox/t.txt", true},
        {"/v//notes/./a.md", true},
        {"/v/n\xff/a.md", true},
        {"/v/.obsidian/workspace.json", false},
        {"/v/.obsidian/x.md", false},
        {"/v/.inbox/a.md", false},
        {"/v/.inbox-archive/a.md", false},
        {"/v/.note.md", false},
        {"/v/notes/Node_Modules/x.md", false},
        {"/v/.Trash/x.md", false},
        {"/v/notes/.git/x.md", false},
        {"/v/notes.md~", false},
        {"/v/README", false},
        {"/v/notes.", false},
        {"/v/a.m\xff", false},
        {"/v", false},
        {"/v/", false},
        {"/vault/a.md", false},
        {"/w/a.md", false},
        {"/v/../w/a.md", false},
        {"v/a.md", false},
    };
    for (const PathCase& c : cases) {
        EXPECT_EQ(is_watched_path("/v", c.path, options), c.watched) << c.path;
    }
}

// Trailing slashes on the vault make no difference, but a relative vault never contains an
// absolute path. The options build up from one step to the next, so the order of the checks
// matters.
TEST(IsWatchedPath, ComparesTheVaultByComponentsAndFollowsTheOptions) {
    WatchOptions options = default_watch_options();
    EXPECT_TRUE(is_watched_path("/v/", "/v/a.md", options));
    EXPECT_TRUE(is_watched_path("/v//", "/v/a.md", options));
    EXPECT_TRUE(is_watched_path("rel/v", "rel/v/a.md", options));
    EXPECT_FALSE(is_watched_path("rel/v", "/rel/v/a.md", options));

    // Ignored names match whole components without regard to case, so "Archive" also covers
    // "archive".
    options.ignored_dirs.push_back("Archive");
    EXPECT_FALSE(is_watched_path("/v", "/v/archive/a.md", options));
    // The file name is a component like any other.
    options.ignored_dirs.push_back("draft.md");
    EXPECT_FALSE(is_watched_path("/v", "/v/DRAFT.md", options));

    options.extensions = {"org"};
    EXPECT_TRUE(is_watched_path("/v", "/v/a.ORG", options));
    EXPECT_FALSE(is_watched_path("/v", "/v/a.md", options));
    // An empty list lets nothing through; it does not mean that every extension is accepted.
    options.extensions.clear();
    EXPECT_FALSE(is_watched_path("/v", "/v/a.org", options));
}

// False does not mean that a folder is watched: "/w/.git" gives false because it lies outside the
// vault. A folder below a hidden one counts too, as "/v/.obsidian/plugins" shows.
TEST(IsUnwatchedFolder, IsTrueBelowHiddenAndIgnoredFoldersOnly) {
    const WatchOptions options = default_watch_options();
    EXPECT_FALSE(is_unwatched_folder("/v", "/v", options));
    EXPECT_FALSE(is_unwatched_folder("/v", "/v/notes", options));
    EXPECT_FALSE(is_unwatched_folder("/v", "/v/_inbox_mcp", options));
    EXPECT_FALSE(is_unwatched_folder("/v", "/w/.git", options));
    EXPECT_TRUE(is_unwatched_folder("/v", "/v/.git", options));
    EXPECT_TRUE(is_unwatched_folder("/v", "/v/.inbox", options));
    EXPECT_TRUE(is_unwatched_folder("/v", "/v/notes/NODE_MODULES", options));
    EXPECT_TRUE(is_unwatched_folder("/v", "/v/.obsidian/plugins", options));
}

// Equal keys mean equal components, whatever the doubled slashes, "." parts or trailing slash.
// Component borders must survive in the key, or "/v/ab" and "/v/a/b" would fall together.
TEST(PathKey, IsSharedByPathsWithEqualComponents) {
    EXPECT_EQ(path_key("/v/a.md"), path_key("/v//a.md"));
    EXPECT_EQ(path_key("/v/./a.md"), path_key("/v/a.md"));
    EXPECT_EQ(path_key("/v/notes/"), path_key("/v/notes"));
    EXPECT_NE(path_key("/v/a.md"), path_key("v/a.md"));
    EXPECT_NE(path_key("/v/ab"), path_key("/v/a/b"));
    // A key is a prefix of another exactly when the first path is an ancestor.
    EXPECT_TRUE(path_key("/v/notes/a.md").starts_with(path_key("/v/notes")));
    // A plain text prefix would match here; the key must also mark where "notes" ends.
    EXPECT_FALSE(path_key("/v/notes2/a.md").starts_with(path_key("/v/notes")));
}

}  // namespace
}  // namespace lorvane::notify
