/*
 * Checks how a note's metadata is derived: its title from the body or else the path, its opening
 * link from the path, its source type from path and extension, and the format of generated ids.
 * The functions are called on literal strings, mostly through tables of cases that pair inputs
 * with the expected result. No files are read and the tests share no state, so they can run in any
 * order.
 */
#include "ingestion/pipeline/note_meta.hpp"

#include <gtest/gtest.h>

#include <string>

#include "domain/uuid.hpp"

namespace lorvane::ingestion {
namespace {

TEST(NoteTitle, FirstHeadingOrFileName) {
    struct Case {
        std::string body;
        std::string rel_path;
        std::string title;
    };
    const std::string forty_blank_lines(40, '\n');
    const Case cases[] = {
        {"# Weekly plan\nbody", "a/x.md", "Weekly plan"},
        {"intro\n\n  ## **Design** \r\nmore", "x.md", "Design"},
        {"#NoSpace\n", "x.md", "NoSpace"},  // no space needed after the '#' run
        {"###### six\n", "x.md", "six"},
        {"####### seven\n# one", "x.md", "one"},  // seven '#' is no heading; the next one is
        {"#   \n# later", "x.md", "later"},       // a heading without text is passed over
        {"# def main\n# Real", "2024.05.01 weekly.md", "2024.05.01 weekly"},  // first only
        {"# import os", "dir/notes.txt", "notes"},
        {"# fn run", "run.md", "run"},
        {"# class A", "c.md", "c"},
        {"# //comment", "c.md", "c"},
        {"# /*x*/", "c.md", "c"},
        {"## #tag", "tagged.md", "tagged"},
        {"# a ```b``` c", "fence.md", "fence"},
        {"# ~~~", "tilde.md", "tilde"},
        {"# ***", "stars.md", "stars"},
        {"# `code`", "c.md", "code"},
        {forty_blank_lines + "# late", "late.md", "late"},  // beyond the first 40 lines
        {"no heading at all", "archive.tar.md", "archive.tar"},
        {"", "noext", "noext"},
        {"# 标题", "zh.md", "标题"},
    };
    for (const Case& c : cases) {
        // A failure inside the loop would name only the shared assertion line, so the trace adds
        // the body of the failing case.
        SCOPED_TRACE(c.body);
        EXPECT_EQ(note_title(c.body, c.rel_path, 200), c.title);
    }
}

TEST(NoteTitle, LengthLimitCountsCharacters) {
    // The five characters take 15 bytes in UTF-8, so passing at a limit of 5 shows that bytes are
    // not what is counted. At a limit of 4 the heading is not shortened: it is given up and the
    // file name is used.
    const std::string five_cjk = "知识库笔记";
    EXPECT_EQ(note_title("# " + five_cjk, "f.md", 5), five_cjk);
    EXPECT_EQ(note_title("# " + five_cjk, "f.md", 4), "f");
}

// The slash stays as it is, so folders remain visible in the link. Encoding works on UTF-8 bytes,
// so 中 becomes the three groups E4, B8 and AD, and a space becomes %20 rather than a plus sign.
TEST(SourceUri, PercentEncodesEveryOtherByte) {
    EXPECT_EQ(source_uri_for("a b/c.md"), "obsidian://open?file=a%20b/c.md");
    EXPECT_EQ(source_uri_for("A-z_0.9~/x"), "obsidian://open?file=A-z_0.9~/x");
    EXPECT_EQ(source_uri_for("中.md"), "obsidian://open?file=%E4%B8%AD.md");
    EXPECT_EQ(source_uri_for("a+b&c#?.md"), "obsidian://open?file=a%2Bb%26c%23%3F.md");
}

// A keyword in the path outranks the extension: a .txt file with a diary word is still a Journal.
// The extension decides only between Note and Other, for paths where no keyword matches.
TEST(SourceType, KeywordGroupsInOrder) {
    struct Case {
        std::string path;
        std::string extension;
        domain::SourceType type;
    };
    const Case cases[] = {
        {"Daily Notes/2024-05-01.md", "md", domain::SourceType::Journal},
        {"Chat with projects/x.md", "md", domain::SourceType::Chat},  // chat is tested first
        {"notes/plain.txt", "txt", domain::SourceType::Other},
        {"notes/plain.markdown", "markdown", domain::SourceType::Note},
        {"会议/周会.md", "md", domain::SourceType::Meeting},
        {"x/MEETING.md", "md", domain::SourceType::Meeting},  // lower-cased before the search
        {"web/Clipping.md", "md", domain::SourceType::Webclip},
        {"书摘/三体.md", "md", domain::SourceType::Reading},
        {"Projects/2024/plan.md", "md", domain::SourceType::Project},
        {"我的日记.txt", "txt", domain::SourceType::Journal},
        {"对话/聊天记录.md", "md", domain::SourceType::Chat},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(classify_source_type(c.path, c.extension), c.type);
    }
}

TEST(Uuid, VersionFourHyphenatedLowerCase) {
    const std::string a = domain::uuid_v4();
    ASSERT_EQ(a.size(), 36u);
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            EXPECT_EQ(a[i], '-');
        } else {
            EXPECT_TRUE((a[i] >= '0' && a[i] <= '9') || (a[i] >= 'a' && a[i] <= 'f')) << a;
        }
    }
    EXPECT_EQ(a[14], '4');
    // The character at 19 carries the variant, whose top two bits are 10 in binary, which leaves
    // 8, 9, a and b. The one at 14 is the version.
    EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
    EXPECT_NE(domain::uuid_v4(), a);
}

}  // namespace
}  // namespace lorvane::ingestion
