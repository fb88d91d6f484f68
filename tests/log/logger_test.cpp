/*
 * Checks the log filter text format and the way loggers pick up an installed sink and filter. The
 * first test parses filter strings and asks the result for the level of given targets. The second
 * writes through named loggers into a string stream and compares the whole output. It replaces the
 * process-wide logging setup, so it must install a standard one again before it ends.
 */
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "log/filter.hpp"
#include "log/logger.hpp"

namespace lorvane::log {
namespace {

using spdlog::level::level_enum;

TEST(LogFilter, Parsing) {
    struct Case {
        const char* text;
        bool parses;
        level_enum fallback;
        std::vector<std::pair<const char*, level_enum>> targets;
    };
    // The longest matching prefix wins, and it matches whole "::" segments: lorvane::engine=debug
    // covers lorvane::engine::open but not lorvane::engineering. Without a bare level the fallback
    // is warn. Blanks and empty parts are ignored, but one bad part rejects the whole text.
    const Case cases[] = {
        {"info", true, level_enum::info, {{"lorvane::engine", level_enum::info}}},
        {"info,lorvane::engine=debug",
         true,
         level_enum::info,
         {{"lorvane::engine", level_enum::debug},
          {"lorvane::engine::open", level_enum::debug},
          {"lorvane::engineering", level_enum::info},
          {"lorvane", level_enum::info}}},
        {"lorvane=error, lorvane::mcp=TRACE",
         true,
         level_enum::warn,
         {{"lorvane::mcp::settings", level_enum::trace}, {"lorvane::notify", level_enum::err}}},
        {" warning , ", true, level_enum::warn, {}},
        {"off", true, level_enum::off, {}},
        {"", false, {}, {}},
        {"verbose", false, {}, {}},
        {"info,lorvane=loud", false, {}, {}},
        {"=info", false, {}, {}},
    };
    for (const Case& c : cases) {
        const auto filter = parse_log_filter(c.text);
        ASSERT_EQ(filter.has_value(), c.parses) << c.text;
        // Text that was expected to fail gives no filter to inspect.
        if (!filter) {
            continue;
        }
        EXPECT_EQ(filter->fallback, c.fallback) << c.text;
        for (const auto& [target, level] : c.targets) {
            EXPECT_EQ(filter->level_for(target), level) << c.text << " " << target;
        }
    }
    // The default lets warnings through in general but holds the clustering target to errors.
    const LogFilter fallback = default_log_filter();
    EXPECT_EQ(fallback.level_for("lorvane::engine"), level_enum::warn);
    EXPECT_EQ(fallback.level_for(kClusteringTarget), level_enum::err);
}

TEST(Logger, EveryTargetSharesTheInstalledSinkAndFilter) {
    // This logger is created before install, so its output shows that existing loggers are
    // switched to the new sink and level too.
    auto before = logger("lorvane::test::before");
    std::ostringstream out;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    // The pattern leaves out the time, which makes the output exactly comparable.
    sink->set_pattern("%l %n: %v");
    install(sink, *parse_log_filter("error,lorvane::test=info"));
    auto after = logger("lorvane::test::after");
    // Asking twice for a name returns the same object.
    EXPECT_EQ(logger("lorvane::test::after"), after);

    before->info("one");
    after->info("two");
    after->debug("hidden");
    logger("lorvane::other")->warn("hidden too");
    logger("lorvane::other")->error("three");
    EXPECT_EQ(out.str(),
              "info lorvane::test::before: one\ninfo lorvane::test::after: two\n"
              "error lorvane::other: three\n");
    // The installed sink refers to the local stream, which is destroyed when the test returns, so
    // later log calls must not reach it.
    install(std::make_shared<spdlog::sinks::ostream_sink_mt>(std::cerr), default_log_filter());
}

}  // namespace
}  // namespace lorvane::log
