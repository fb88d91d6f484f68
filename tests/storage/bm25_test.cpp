/*
 * Exercises the SQLite FTS5 keyword index from raw text to ranked hits: splitting into tokens,
 * building a MATCH expression from user input, opening, locking and committing a folder, and
 * scoring. Most index tests stage documents in a temporary folder with write_bm25_documents,
 * publish them with commit_bm25, then read through a writable or a read-only handle. Order
 * matters: staged writes stay unseen until a commit, and a second writable open of a folder fails
 * while an owner of the first is alive. Ranking is checked against a formula worked out here and
 * against a plain SQL query on the same database file.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "domain/error.hpp"
#include "storage/bm25/analyzer.hpp"
#include "storage/bm25/bm25_index.hpp"
#include "storage/bm25/fts5_ext.hpp"
#include "storage/bm25/query.hpp"
#include "storage/segment/cut.hpp"
#include "support/capture_error.hpp"
#include "support/temp_dir.hpp"

namespace lorvane::storage::bm25 {
namespace {

namespace fs = std::filesystem;

// Compared as a prefix, so the error detail may go on after the closing bracket; a change to the
// wording before it breaks the lock tests.
const std::string kLockMessage =
    "could not create the SQLite FTS5 writer (the directory lock was still held after 2s; is "
    "another process writing?)";
// Compared in full, for a refused write and a refused commit alike.
const std::string kReadOnlyMessage =
    "this BM25 index was opened **read-only** (to coexist with another writer); reopen it with "
    "Bm25Index::open_or_create for writing";

// Keeps the rank order, so comparing the result with a list checks the ranking too. A test that
// cares only about which chunks match has to sort first.
std::vector<std::string> ids(const std::vector<Bm25Hit>& hits) {
    std::vector<std::string> out;
    for (const auto& hit : hits) {
        out.push_back(hit.chunk_id);
    }
    return out;
}

// Commits once, after the last document. The returned handle is the writer, so it holds the
// folder's lock for as long as a copy of the pointer lives; a second writable open of that folder
// in the same test would wait and fail.
std::shared_ptr<Bm25Index> index_with(const fs::path& folder,
                                      const std::vector<Bm25Document>& docs) {
    auto index = Bm25Index::open_or_create(folder);
    for (const auto& doc : docs) {
        write_bm25_documents(*index, doc);
    }
    commit_bm25(*index);
    return index;
}

// Blanks, punctuation and the underscore all separate tokens, and lower-casing reaches beyond
// ASCII. The length case pins the limit from both sides: 39 letters are kept, 40 are dropped whole
// rather than cut, and the token after them still comes through.
TEST(Bm25Analyzer, SplitsLowerCasesAndDropsLongPieces) {
    struct Case {
        std::string text;
        std::vector<std::string> tokens;
    };
    const std::vector<Case> cases = {
        {"Hello, WORLD_x 42", {"hello", "world", "x", "42"}},
        {"机器 学习", {"机器", "学习"}},
        {"ÜBER Straße ΣΟΦΊΑ", {"über", "straße", "σοφία"}},
        {std::string(39, 'a') + " " + std::string(40, 'b') + " c", {std::string(39, 'a'), "c"}},
        {"😀 -- ++", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> tokens;
        // Returning true for every token lets the walk reach the end of the text. The view is
        // copied into an owned string, so the list does not depend on how long the view stays
        // valid.
        bm25::for_each_token(c.text, [&](std::string_view t, std::size_t, std::size_t) {
            tokens.emplace_back(t);
            return true;
        });
        EXPECT_EQ(tokens, c.tokens) << c.text;
    }
}

// Each token comes out lower-cased inside double quotes, so FTS5 syntax typed by a user (AND, NOT,
// NEAR, a column filter, a star) is searched as plain words or disappears. The input is expected
// to be segmented by blanks already; a single piece that holds several tokens, such as foo-bar,
// turns into a phrase.
TEST(Bm25Query, UserTextBecomesQuotedTokensOnly) {
    struct Case {
        std::string segmented;
        std::string expression;
    };
    const std::vector<Case> cases = {
        {"机器 学习", R"("机器" OR "学习")"},
        {R"(" 机器 学习 " 模型)", R"("机器 学习" OR "模型")"},
        {R"(Hello " World)", R"("hello" OR "world")"},  // an unclosed quote is punctuation
        {"a AND b NOT c", R"("a" OR "and" OR "b" OR "not" OR "c")"},
        {"title : x * ( NEAR ) ^ 2", R"("title" OR "x" OR "near" OR "2")"},
        {"foo-bar", R"("foo bar")"},
        {"* : ( ) \"\"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bm25::base_match_expression(c.segmented), c.expression) << c.segmented;
    }
    // A term made only of quotes, backslashes and blanks gives an empty expression, which means
    // there is nothing to require. Unlike the base expression, this function takes unsegmented
    // text: the four characters come back as a phrase of two words.
    EXPECT_EQ(bm25::required_phrase_expression(R"( "\ " \\ )"), "");
    EXPECT_EQ(bm25::required_phrase_expression(R"("机器学习")"), R"("机器 学习")");
    // The brackets around the base are needed because AND binds tighter than OR in FTS5. Without
    // them the expression would read as "a" OR ("b" AND "c d" AND "e"), and a row with only "a"
    // would pass.
    EXPECT_EQ(bm25::combine_match_expression(R"("a" OR "b")", {R"("c d")", R"("e")"}),
              R"(("a" OR "b") AND "c d" AND "e")");
}

// The alternatives of an expression, split at " OR " (tokens never hold a blank and "OR").
std::vector<std::string> alternatives_of(const std::string& expression) {
    // An empty expression gives an empty list, not a list with one empty string.
    std::vector<std::string> out;
    std::size_t start = 0;
    while (!expression.empty()) {
        const std::size_t at = expression.find(" OR ", start);
        // For the last piece `at` is npos; npos - start is still at least as long as what remains,
        // so substr simply runs to the end of the string.
        out.push_back(expression.substr(start, at - start));
        if (at == std::string::npos)
            break;
        start = at + 4;
    }
    return out;
}

TEST(Bm25Query, LongTextsKeepABoundedQuery) {
    constexpr int distinct = bm25::kMaxDistinctAlternatives;
    constexpr int tokens = bm25::kMaxQueryTokens;
    // The expected numbers below hold only under these relations. Ten repeats must fit after the
    // distinct bound is reached, and a full second round of the kept words must fit into the token
    // budget.
    static_assert(distinct + 10 < tokens && distinct * 2 <= tokens);
    // words(5, 3) gives "w0 w1 w2 w0 w1 ". The trailing blank lets two results be joined without
    // merging the words at the seam.
    auto words = [](int count, int different) {
        std::string text;
        for (int i = 0; i < count; ++i)
            text += "w" + std::to_string(i % different) + " ";
        return text;
    };
    auto word = [](int i) { return "\"w" + std::to_string(i) + "\""; };
    struct Case {
        std::string segmented;
        std::size_t alternatives;
        std::string last;
    };
    // In the second case the first round keeps w0 up to the distinct bound and skips the remaining
    // thousands; the second round adds the kept words again, hence twice the bound. That works
    // only if skipped words cost nothing from the token budget.
    const std::vector<Case> cases = {
        // Within the bounds everything stays, repeats included.
        {words(tokens - 6, distinct), tokens - 6, word((tokens - 7) % distinct)},
        // A distinct word past the bound and every later new one are left out; repeats of
        // kept words still come in until the token budget is spent.
        {words(100'000, 50'000), 2 * distinct, word(distinct - 1)},
        {words(distinct + 30, distinct + 30) + words(10, 10), distinct + 10, word(9)},
        {words(100'000, 1), tokens, word(0)},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> kept =
            alternatives_of(bm25::base_match_expression(c.segmented));
        EXPECT_EQ(kept.size(), c.alternatives) << c.segmented.substr(0, 40);
        EXPECT_EQ(kept.back(), c.last) << c.segmented.substr(0, 40);
    }

    // A long quoted span keeps its first tokens, within the budget the words before it left.
    std::string span;
    for (int i = 0; i < 5'000; ++i)
        span += "t" + std::to_string(i) + " ";
    // The words a and b use two tokens, so the phrase gets the budget minus two and nothing is
    // left for the word after it: three alternatives. With a budget of 100 the phrase would hold
    // t0 to t97, which is 98 tokens with 97 blanks between them.
    const std::vector<std::string> quoted =
        alternatives_of(bm25::base_match_expression("a b \"" + span + "\" after"));
    ASSERT_EQ(quoted.size(), 3u);
    EXPECT_EQ(std::count(quoted[2].begin(), quoted[2].end(), ' '), tokens - 2 - 1);
    EXPECT_TRUE(quoted[2].ends_with(" t" + std::to_string(tokens - 3) + "\""));

    // A required phrase is cut by the same token limit but has it to itself, so it keeps as many
    // tokens as the limit allows, with one blank fewer.
    const std::string required = bm25::required_phrase_expression(span);
    EXPECT_EQ(std::count(required.begin(), required.end(), ' '), tokens - 1);

    // Surplus required terms are dropped without an error: the first ones are kept in the order
    // given, and the rest never reach the expression.
    bm25::Bm25QueryOptions options;
    for (int i = 0; i < 500; ++i)
        options.required_terms.push_back("r" + std::to_string(i));
    std::string want = "(\"x\")";
    for (std::size_t i = 0; i < bm25::kMaxRequiredPhrases; ++i)
        want += " AND \"r" + std::to_string(i) + "\"";
    EXPECT_EQ(bm25::prepare_bm25_query("x", options).match, want);
}

// Opening read-only is not free of side effects: it creates the missing folder with its parents
// and leaves the marker, as a writable open does. Each mode gets a temporary directory of its own,
// so the second round cannot find what the first one made.
TEST(Bm25Index, MissingFolderOpensEmptyInBothModes) {
    for (const bool writable : {true, false}) {
        test::TempDir dir;
        const fs::path folder = dir / "data" / "tantivy";
        auto index =
            writable ? Bm25Index::open_or_create(folder) : Bm25Index::open_read_only(folder);
        EXPECT_TRUE(fs::is_directory(folder));
        EXPECT_TRUE(has_bm25_marker(folder));
        EXPECT_EQ(index->writable(), writable);
        EXPECT_EQ(bm25_doc_count(*index), 0u);
        EXPECT_TRUE(bm25_search_default(*index, "anything", 10).empty());
    }
}

// A folder that already holds someone else's file must not be marked as the index's own, even
// though it can be opened as an index. An existing but empty folder counts as a fresh start and is
// marked.
TEST(Bm25Index, MarksOnlyFoldersItStartsFromScratch) {
    test::TempDir dir;
    test::write_file(dir / "busy" / "notes.md", "mine");
    Bm25Index::open_read_only(dir / "busy");
    EXPECT_FALSE(has_bm25_marker(dir / "busy"));

    fs::create_directories(dir / "empty");
    Bm25Index::open_read_only(dir / "empty");
    EXPECT_TRUE(has_bm25_marker(dir / "empty"));
}

TEST(Bm25Index, RefusesWhatIsNotAnIndex) {
    test::TempDir dir;
    test::write_file(dir / "file", "x");
    // A plain file where the folder should be is a file-system error, so its kind is Io. A folder
    // whose database file is unreadable, as below, is reported as Index.
    EXPECT_EQ(lorvane::test::capture_error([&] { Bm25Index::open_read_only(dir / "file"); }).kind(),
              domain::ErrorKind::Io);

    // SQLite recognises a database by a fixed header at the start of the file; 4096 times the
    // letter z does not have it.
    test::write_file(dir / "garbage" / "bm25.sqlite", std::string(4096, 'z'));
    const domain::AppError garbage =
        lorvane::test::capture_error([&] { Bm25Index::open_or_create(dir / "garbage"); });
    EXPECT_EQ(garbage.kind(), domain::ErrorKind::Index);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test. The text that follows the prefix is left unchecked.
    EXPECT_EQ(garbage.detail().rfind("could not open/create the SQLite FTS5 index: ", 0), 0u)
        << garbage.detail();
}

// Each call reads the latest commit, whatever the reader's previous call left behind.
TEST(Bm25Index, EveryCallSeesTheCommitsMadeSinceTheLastOne) {
    test::TempDir dir;
    auto writer = Bm25Index::open_or_create(dir / "idx");
    auto reader = Bm25Index::open_read_only(dir / "idx");
    write_bm25_documents(*writer, {"c1", "alpha notes", "", ""});
    commit_bm25(*writer);

    // Count and search take turns with commits on one long-lived reader. SQLite keeps an open read
    // transaction on the snapshot it began with, so a call that left one open would make the next
    // call miss the newer commit.
    EXPECT_EQ(bm25_doc_count(*reader), 1u);
    write_bm25_documents(*writer, {"c2", "bravo notes", "", ""});
    commit_bm25(*writer);
    EXPECT_EQ(ids(bm25_search_default(*reader, "bravo", 10)), std::vector<std::string>{"c2"});

    write_bm25_documents(*writer, {"c3", "charlie notes", "", ""});
    commit_bm25(*writer);
    EXPECT_EQ(bm25_doc_count(*reader), 3u);
}

TEST(Bm25Index, PendingWritesAreInvisibleUntilCommitAndReplaceById) {
    test::TempDir dir;
    auto writer = Bm25Index::open_or_create(dir / "idx");
    auto reader = Bm25Index::open_read_only(dir / "idx");

    write_bm25_documents(*writer, {"c1", "向量检索的召回率", "", ""});
    write_bm25_documents(*writer, {"c2", "关键词检索", "", ""});
    // The writer's own handle is checked too: its searches do not see what it has staged itself,
    // so a pending write looks the same from both sides.
    for (const Bm25Index* handle : {writer.get(), reader.get()}) {
        EXPECT_EQ(bm25_doc_count(*handle), 0u);
        EXPECT_TRUE(bm25_search_default(*handle, "检索", 10).empty());
    }
    commit_bm25(*writer);
    for (const Bm25Index* handle : {writer.get(), reader.get()}) {
        EXPECT_EQ(bm25_doc_count(*handle), 2u);
        EXPECT_EQ(ids(bm25_search_default(*handle, "召回率", 10)), std::vector<std::string>{"c1"});
    }

    // The same chunk id again replaces the document: its old words no longer find it.
    write_bm25_documents(*writer, {"c1", "全新的内容", "", ""});
    // Two writes of one id within a single batch leave only the last. The text of the first
    // replacement is never found, and the count stays at 2 because c1 was replaced and not added.
    write_bm25_documents(*writer, {"c1", "最后的版本", "", ""});
    commit_bm25(*writer);
    EXPECT_EQ(bm25_doc_count(*reader), 2u);
    EXPECT_TRUE(bm25_search_default(*reader, "召回率", 10).empty());
    EXPECT_TRUE(bm25_search_default(*reader, "全新", 10).empty());
    EXPECT_EQ(ids(bm25_search_default(*reader, "版本", 10)), std::vector<std::string>{"c1"});
}

TEST(Bm25Index, ReadOnlyHandleRefusesEveryWrite) {
    test::TempDir dir;
    auto index = Bm25Index::open_read_only(dir / "idx");
    const std::vector<std::function<void()>> writes = {
        [&] {
            write_bm25_documents(*index, {"c1", "text", "", ""});
        },
        [&] { commit_bm25(*index); },
    };
    // The commit is refused although nothing has been staged, so the check depends on the handle's
    // mode and not on pending work.
    for (const auto& write : writes) {
        const domain::AppError e = lorvane::test::capture_error(write);
        EXPECT_EQ(e.kind(), domain::ErrorKind::Index);
        EXPECT_EQ(e.detail(), kReadOnlyMessage);
    }
}

TEST(Bm25Index, WriterLockIsHeldUntilTheLastOwnerLetsGo) {
    test::TempDir dir;
    auto writer = Bm25Index::open_or_create(dir / "idx");
    // Copying the pointer takes no second lock; both names own the same open writer.
    auto shared = writer;  // e.g. the engine and the tools

    const auto start = std::chrono::steady_clock::now();
    const domain::AppError e =
        lorvane::test::capture_error([&] { Bm25Index::open_or_create(dir / "idx"); });
    // The wait is announced as two seconds. The bound sits slightly below that to leave room for
    // timing, while still proving that the second open waited.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
    EXPECT_EQ(e.detail().rfind(kLockMessage, 0), 0u) << e.detail();
    // Readers do not need the writer lock, so this succeeds while the writer is still open.
    EXPECT_NO_THROW(Bm25Index::open_read_only(dir / "idx"));

    write_bm25_documents(*writer, {"c1", "never committed", "", ""});
    wait_bm25_merge(std::move(writer));  // another owner remains: still open
    EXPECT_NO_THROW(write_bm25_documents(*shared, {"c2", "still writable", "", ""}));
    // This call gives up the last owner, so the index closes and the lock is freed. It waits for
    // merges but does not commit: the count below is 0, not 2.
    wait_bm25_merge(std::move(shared));

    // Closing dropped the pending writes and freed the lock.
    auto again = Bm25Index::open_or_create(dir / "idx");
    EXPECT_EQ(bm25_doc_count(*again), 0u);
}

// Only another holder is waited for; a lock that cannot be taken for any other reason
// fails at once with the system's error.
TEST(Bm25Index, LockFailureOtherThanAHolderIsReportedAtOnce) {
    test::TempDir dir;
    // The first open creates the folder and its lock file; reset drops the handle at once, so
    // nobody holds the lock when the file is swapped.
    Bm25Index::open_or_create(dir / "idx").reset();
    fs::remove(dir / "idx" / "writer.lock");
    // A directory in the lock file's place makes the open fail for every user, root included,
    // which taking away permissions would not. No holder exists, so waiting could not help.
    fs::create_directory(dir / "idx" / "writer.lock");
    const auto start = std::chrono::steady_clock::now();
    const domain::AppError e =
        lorvane::test::capture_error([&] { Bm25Index::open_or_create(dir / "idx"); });
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_EQ(e.kind(), domain::ErrorKind::Index);
    EXPECT_EQ(e.detail(), "could not create the SQLite FTS5 writer: could not open the lock file " +
                              (dir / "idx" / "writer.lock").string() + ": Is a directory");
}

TEST(Bm25Index, SearchesRunAlongsideTheWriterFromManyThreads) {
    test::TempDir dir;
    auto index = Bm25Index::open_or_create(dir / "idx");
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> readers;
    // The four readers share the writer's handle instead of opening their own, so searching,
    // counting and committing on one object at the same time is what is put to the test.
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!done) {
                const auto hits = bm25_search_default(*index, "共享 句柄", 5);
                const auto count = bm25_doc_count(*index);
                // The search has to run before the count. Documents are only added here, so a hit
                // implies a later count of at least 1; in the opposite order a commit between the
                // two calls could give count 0 with hits and raise a false failure.
                if (hits.size() > 5 || (count == 0 && !hits.empty())) {
                    ++failures;
                }
            }
        });
    }
    for (int i = 0; i < 50; ++i) {
        write_bm25_documents(*index, {"c" + std::to_string(i), "共享的句柄", "", ""});
        commit_bm25(*index);
    }
    // Has to be set before the joins, since the readers loop until they see it. After the joins
    // the totals are final, and asking for 100 hits shows that exactly 50 exist.
    done = true;
    for (auto& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(bm25_doc_count(*index), 50u);
    EXPECT_EQ(bm25_search_default(*index, "句柄", 100).size(), 50u);
}

// A writer in another process: it excludes our writer, and our read-only handle sees its
// commits but not its pending writes.
TEST(Bm25Index, WriterInAnotherProcess) {
    test::TempDir dir;
    const fs::path folder = dir / "idx";
    // The two pipes keep the processes in step: the child reports 'a' after its commit and 'b'
    // after its uncommitted write, and blocks each time until the parent sends a byte.
    int to_child[2];
    int to_parent[2];
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(to_parent), 0);
    // The parent has no index open at this point, which matters because an SQLite connection must
    // not be carried across a fork.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Each side closes the pipe ends it does not use. If the child dies early, the parent's
        // read then returns 0 and its assertion fails, where an open copy of the write end would
        // leave it blocked.
        close(to_child[1]);
        close(to_parent[0]);
        // This byte is sent if opening or committing throws. After the first exchange it holds the
        // parent's 'n' instead, so a later exception also sends something other than the expected
        // 'b'.
        char step = 'e';
        try {
            auto index = Bm25Index::open_or_create(folder);
            write_bm25_documents(*index, {"c1", "来自另一个进程", "", ""});
            commit_bm25(*index);
            step = 'a';
            if (write(to_parent[1], &step, 1) != 1 || read(to_child[0], &step, 1) != 1) {
                _exit(2);
            }
            write_bm25_documents(*index, {"c2", "尚未提交", "", ""});
            step = 'b';
            if (write(to_parent[1], &step, 1) != 1 || read(to_child[0], &step, 1) != 1) {
                _exit(2);
            }
            // _exit ends the process without running destructors or the test framework's exit
            // handlers, so the staged c2 is never committed and the lock goes away with the
            // process.
            _exit(0);  // ends without committing
        } catch (...) {
            const ssize_t ignored = write(to_parent[1], &step, 1);
            (void)ignored;
            _exit(1);
        }
    }
    close(to_child[0]);
    close(to_parent[1]);
    char step = 0;
    ASSERT_EQ(read(to_parent[0], &step, 1), 1);
    ASSERT_EQ(step, 'a');

    // The child is blocked in its read and holds the lock throughout, so this open runs through
    // the whole wait before it fails.
    const domain::AppError e =
        lorvane::test::capture_error([&] { Bm25Index::open_or_create(folder); });
    EXPECT_EQ(e.detail().rfind(kLockMessage, 0), 0u) << e.detail();
    auto reader = Bm25Index::open_read_only(folder);
    EXPECT_EQ(bm25_doc_count(*reader), 1u);
    EXPECT_EQ(ids(bm25_search_default(*reader, "进程", 5)), std::vector<std::string>{"c1"});

    ASSERT_EQ(write(to_child[1], "n", 1), 1);
    ASSERT_EQ(read(to_parent[0], &step, 1), 1);
    ASSERT_EQ(step, 'b');
    EXPECT_EQ(bm25_doc_count(*reader), 1u);
    EXPECT_TRUE(bm25_search_default(*reader, "提交", 5).empty());

    ASSERT_EQ(write(to_child[1], "q", 1), 1);
    int status = 0;
    // Reaping the child first makes sure that the process, and its lock with it, is gone before
    // the writable open below.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(to_child[1]);
    close(to_parent[0]);

    auto writer = Bm25Index::open_or_create(folder);
    EXPECT_EQ(bm25_doc_count(*writer), 1u);
}

TEST(Bm25Search, MatchingRules) {
    test::TempDir dir;
    // "ml" has the two words side by side and "split" has them apart. That difference separates
    // the queries that need a phrase from those that accept either word.
    auto index = index_with(dir / "idx", {
                                             {"latin", "Rust and SQLite notes", "", ""},
                                             {"ml", "我们讨论机器学习的模型评估方法", "", ""},
                                             {"split", "机器在工厂里，学习在学校里", "", ""},
                                             {"rain", "明天下雨", "", ""},
                                         });
    struct Case {
        std::string query;
        std::vector<std::string> required;
        std::vector<std::string> expected;  // sorted: only which chunks match
    };
    const std::vector<Case> cases = {
        {"SQLITE", {}, {"latin"}},
        {"sqlite RUST", {}, {"latin"}},
        {"机器学习", {}, {"ml", "split"}},
        {"机器 下雨", {}, {"ml", "rain", "split"}},  // words are alternatives
        {"模型 OR 下雨", {}, {"ml", "rain"}},
        {"机器学习", {"机器学习"}, {"ml"}},
        {"机器学习", {R"( "\ )"}, {"ml", "split"}},  // nothing left of the term: ignored
        {"机器学习", {"下雨"}, {"ml", "split"}},     // no hit has it: searched without
        {"\"机器学习\"", {}, {"ml"}},                // quotes make a phrase
        {"!!! ???", {}, {}},
    };
    // The results are sorted because these cases settle only which chunks match; rank is left to
    // the tests that follow.
    for (const auto& c : cases) {
        std::vector<std::string> got =
            ids(bm25_search(*index, c.query, 10, Bm25QueryOptions{c.required, 2.0f, 1.5f}));
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.expected) << c.query;
    }
    EXPECT_EQ(ids(bm25_search_default(*index, "机器学习", 1)), std::vector<std::string>{"ml"});
    // Asking for zero hits is an error and not an empty result.
    const domain::AppError e =
        lorvane::test::capture_error([&] { bm25_search_default(*index, "机器", 0); });
    EXPECT_EQ(e.kind(), domain::ErrorKind::Index);
}

// BM25 per field: k1 1.2, b 0.75, idf ln(1 + (N - n + 0.5) / (n + 0.5)) with n and the
// average length of that field, times the field's boost, summed over fields and words.
TEST(Bm25Search, ScoresArePerFieldBm25WithBoosts) {
    test::TempDir dir;
    auto index = index_with(dir / "idx", {
                                             {"a", "alpha beta", "alpha", ""},
                                             {"b", "beta beta gamma delta", "", "alpha"},
                                             {"c", "gamma", "", ""},
                                         });
    // The 3.0 is the number of documents, 2.2 is k1 + 1 and 0.25 is 1 - b. For alpha in a's
    // content, part(1, 1, 2, 7/3) has idf ln(1 + 2.5/1.5) = 0.981 and a length factor of 2.2 /
    // 2.071 = 1.062, about 1.042 together.
    const auto part = [](double n, double tf, double len, double avg) {
        const double idf = std::log(1.0 + (3.0 - n + 0.5) / (n + 0.5));
        return idf * tf * 2.2 / (tf + 1.2 * (0.25 + 0.75 * len / avg));
    };
    // content: 7 tokens over 3 docs; title: 1; heading: 1.
    const double a_alpha = part(1, 1, 2, 7.0 / 3) + 3.0 * part(1, 1, 1, 1.0 / 3);
    // Empty fields count towards the average: one heading token over three documents gives 1/3, so
    // this single-token heading is three times the average length. The factor falls to 2.2 / 4 =
    // 0.55 before the boost of 2.5 is applied.
    const double b_alpha = 2.5 * part(1, 1, 1, 1.0 / 3);
    const double a_beta = part(2, 1, 2, 7.0 / 3);
    const double b_beta = part(2, 2, 4, 7.0 / 3);

    const auto hits = bm25_search(*index, "alpha beta", 10, Bm25QueryOptions{{}, 3.0f, 2.5f});
    ASSERT_EQ(ids(hits), (std::vector<std::string>{"a", "b"}));
    EXPECT_NEAR(hits[0].score, a_alpha + a_beta, 1e-4);
    EXPECT_NEAR(hits[1].score, b_alpha + b_beta, 1e-4);

    // A required phrase adds its own part to the words it repeats.
    const auto required = bm25_search(*index, "gamma", 10, Bm25QueryOptions{{"beta gamma"}, 1, 1});
    ASSERT_EQ(ids(required), std::vector<std::string>{"b"});
    // The word gamma is in b and c, so its n is 2. The phrase is scored as one more term that
    // occurs once, in b alone, so its n is 1; both use the content length of 4. Document c is
    // dropped because it lacks the phrase.
    EXPECT_NEAR(required[0].score, part(2, 1, 4, 7.0 / 3) + part(1, 1, 4, 7.0 / 3), 1e-4);
}

// Each document holds the searched word once, each in a different field, so the word is equally
// rare in all three fields and the default boosts decide the order.
TEST(Bm25Search, DefaultRanksTitleAboveText) {
    test::TempDir dir;
    auto index = index_with(dir / "idx", {
                                             {"in-text", "数据库 笔记", "周报", "周报"},
                                             {"in-title", "周报 笔记", "数据库", "周报"},
                                             {"in-heading", "周报 笔记", "周报", "数据库"},
                                         });
    EXPECT_EQ(ids(bm25_search_default(*index, "数据库", 10)),
              (std::vector<std::string>{"in-title", "in-heading", "in-text"}));
}

// Every matching row ranked, with the ranking function's plain form and SQLite's own sort.
std::vector<Bm25Hit> fully_ranked(const fs::path& folder, const std::string& match, double title,
                                  double heading, std::size_t k) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2((folder / "bm25.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    // SQLite registers extensions per connection, so this fresh one needs them before the
    // statement is prepared. An empty string means success.
    EXPECT_EQ(register_bm25_extensions(db), "");
    sqlite3_stmt* stmt = nullptr;
    // The second sort key settles equal scores by row id, the lower one first. The top-k search
    // must break ties in the same way, or the comparison fails at the cut.
    EXPECT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT i.chunk_id, lorvane_bm25(bm25_docs, ?1, ?2) AS s "
                                 "FROM bm25_docs JOIN bm25_ids AS i ON i.doc = bm25_docs.rowid "
                                 "WHERE bm25_docs MATCH ?3 ORDER BY s DESC, bm25_docs.rowid",
                                 -1, &stmt, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_bind_double(stmt, 1, title);
    sqlite3_bind_double(stmt, 2, heading);
    sqlite3_bind_text(stmt, 3, match.c_str(), -1, SQLITE_TRANSIENT);
    std::vector<Bm25Hit> hits;
    // The step runs before the size check, so one row past k may be fetched, but it is never
    // stored.
    while (sqlite3_step(stmt) == SQLITE_ROW && hits.size() < k) {
        hits.push_back({reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                        static_cast<float>(sqlite3_column_double(stmt, 1))});
    }
    // The statement has to go first: sqlite3_close refuses to close a connection that still has
    // unfinalized statements.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return hits;
}

// The top k skips rows that cannot reach it; what it returns must be the full ranking's
// head, ties at the cut included. The library has one word in every chunk, words of every
// frequency, and repeated chunks whose equal scores straddle the cut.
TEST(Bm25Search, TopKIsTheHeadOfTheFullRanking) {
    test::TempDir dir;
    // The fixed seed lets a failure be repeated with the same library of chunks on the same
    // standard library.
    std::mt19937 rng(11);
    const std::vector<std::string> words = {"note",  "index", "vault", "graph",  "model",
                                            "cache", "query", "rust",  "sqlite", "zebra"};
    // Word i is drawn with weight 1/(i+1): "note" is common, "zebra" rare.
    std::discrete_distribution<std::size_t> pick(
        {1.0, 0.5, 0.33, 0.25, 0.2, 0.16, 0.14, 0.12, 0.11, 0.02});
    std::uniform_int_distribution<int> length(1, 30);
    const auto text = [&](int n) {
        std::string out;
        for (int i = 0; i < n; ++i)
            out += words[pick(rng)] + " ";
        return out;
    };
    std::vector<Bm25Document> docs;
    for (int i = 0; i < 400; ++i) {
        // The leading "note " guarantees that word in every chunk whatever is drawn. Only every
        // third chunk has a title and every fifth a heading, so average field lengths are well
        // below those of the filled fields.
        docs.push_back({"c" + std::to_string(i), "note " + text(length(rng)),
                        i % 3 == 0 ? text(2) : "", i % 5 == 0 ? text(3) : ""});
        if (i % 7 == 0) {
            for (int copy = 0; copy < 3; ++copy) {
                // docs.back() is the previous twin from the second round on, so the names grow:
                // c0-0, then c0-0-1, then c0-0-1-2. They stay unique, and the text and therefore
                // the score is identical.
                Bm25Document twin = docs.back();
                twin.chunk_id += "-" + std::to_string(copy);
                docs.push_back(twin);
            }
        }
    }
    const fs::path folder = dir / "idx";
    auto index = index_with(folder, docs);

    struct Case {
        std::string query;
        std::vector<std::string> required;
    };
    // A required term used here has to occur together with the query in some chunk. Otherwise
    // bm25_search falls back to searching without it, while the plain SQL ranking would return
    // nothing.
    const std::vector<Case> cases = {
        {"note", {}},        // every chunk
        {"note index", {}},  // common words together
        {"note zebra", {}},  // a rare word decides the head
        {"zebra", {}},       // fewer matches than most k
        {"cache rust sqlite", {}},
        {"quasar note", {}},  // a word that no chunk holds
        {"\"note index\" graph", {}},
        {"note", {"vault"}},
    };
    for (const Case& c : cases) {
        // The library has 400 chunks and 174 twins, 574 in all, so k = 2000 asks for more than can
        // match and must return every match.
        for (const std::size_t k : {1u, 2u, 5u, 40u, 2000u}) {
            for (const auto& [title, heading] : {std::pair{2.0f, 1.5f}, std::pair{1.0f, 1.0f}}) {
                SCOPED_TRACE(c.query + " k=" + std::to_string(k));
                const Bm25QueryOptions options{c.required, title, heading};
                const std::vector<Bm25Hit> got = bm25_search(*index, c.query, k, options);
                const std::vector<Bm25Hit> want = fully_ranked(
                    folder, prepare_bm25_query(c.query, options).match, title, heading, k);
                // Keeps two empty lists from passing as agreement.
                ASSERT_FALSE(want.empty());
                ASSERT_EQ(ids(got), ids(want));
                // The id lists are equal by now, so both have the same length and want[i] exists.
                // Scores are compared exactly, with no tolerance: skipping rows must not change
                // how a kept row is scored.
                for (std::size_t i = 0; i < got.size(); ++i)
                    EXPECT_EQ(got[i].score, want[i].score) << got[i].chunk_id;
            }
        }
    }
}

}  // namespace
}  // namespace lorvane::storage::bm25
