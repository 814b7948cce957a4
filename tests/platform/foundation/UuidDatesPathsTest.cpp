/*
 * Covers identifiers, points in time and directory locations. UUIDs and dates are checked by
 * converting to text and back and by refusing malformed input. The path tests read the environment
 * on each call, so the one that changes HOME works in a strict order: save, change, check,
 * restore.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <set>

#include "platform/foundation/Dates.hpp"
#include "platform/foundation/Paths.hpp"
#include "platform/foundation/Regex.hpp"
#include "platform/foundation/Uuid.hpp"

using platform::UUID;
namespace dates = platform::dates;
namespace paths = platform::paths;

TEST(Uuid, RandomVersionFourInUpperCaseCanonicalForm) {
    // The third group starts with the version digit 4, and the fourth with 8, 9, A or B, whose top
    // two bits are the variant 10.
    platform::Regex form("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        std::string text = UUID::random().uuidString();
        EXPECT_TRUE(form.matchesAny(text)) << text;
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(Uuid, ParsesEitherCaseAndRefusesMalformedText) {
    auto parsed = UUID::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->uuidString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(UUID::parse(parsed->uuidString()), parsed);
    // Beyond the empty string: no hyphens, one digit short, a letter that is not hexadecimal, one
    // digit too many, and a plus in place of a hyphen.
    for (const char* bad : {"", "e621e1f8c36c495a93fc0c247a3e6e5f", "e621e1f8-c36c-495a-93fc-0c247a3e6e5",
                            "g621e1f8-c36c-495a-93fc-0c247a3e6e5f", "e621e1f8-c36c-495a-93fc-0c247a3e6e5f0",
                            "e621e1f8+c36c-495a-93fc-0c247a3e6e5f"}) {
        EXPECT_FALSE(UUID::parse(bad)) << bad;
    }
}

TEST(Dates, ReferenceDateAndISO8601) {
    auto reference = dates::fromTimeIntervalSinceReferenceDate(0);
    EXPECT_EQ(dates::iso8601(reference), "2001-01-01T00:00:00Z");
    // The reference date is 978307200 seconds after the start of 1970.
    EXPECT_DOUBLE_EQ(dates::timeIntervalSince1970(reference), 978307200.0);
    // A quarter of a second is exact in binary, so the later comparisons for equality are not
    // upset by rounding.
    auto date = dates::fromTimeIntervalSinceReferenceDate(735741000.25);
    EXPECT_DOUBLE_EQ(dates::timeIntervalSinceReferenceDate(date), 735741000.25);
    EXPECT_EQ(dates::iso8601(date, true), "2024-04-25T12:30:00.250Z");
    // Seconds beyond the clock's range stop at its ends instead of wrapping round.
    for (double far : {1e10, 1e300, HUGE_VAL}) {
        // The ends lie at 9.0e9 seconds either side of 1970, a little inside the 9.22e9 that a
        // signed 64-bit count of nanoseconds can hold.
        EXPECT_NEAR(dates::timeIntervalSince1970(dates::fromTimeIntervalSinceReferenceDate(far)), 9.0e9, 1) << far;
        EXPECT_NEAR(dates::timeIntervalSince1970(dates::fromTimeIntervalSinceReferenceDate(-far)), -9.0e9, 1) << far;
        EXPECT_NEAR(dates::timeIntervalSince1970(dates::fromTimeIntervalSince1970(far)), 9.0e9, 1) << far;
    }

    EXPECT_EQ(dates::parseISO8601("2024-04-25T12:30:00.250Z"), date);
    // 14:30 at two hours ahead and 07:30 at five hours behind are both 12:30 UTC. The offset may
    // be written with or without its colon.
    EXPECT_EQ(dates::parseISO8601("2024-04-25T14:30:00.25+02:00"), date);
    EXPECT_EQ(dates::parseISO8601("2024-04-25T07:30:00.25-0500"), date);
    for (const char* bad : {"", "2024-04-25", "2024-02-30T00:00:00Z", "2024-04-25T12:30:00", "2024-04-25T24:00:00Z",
                            "2024-04-25T12:30:00Zjunk"}) {
        EXPECT_FALSE(dates::parseISO8601(bad)) << bad;
    }
    // Before 1970 too.
    EXPECT_EQ(dates::iso8601(dates::fromTimeIntervalSince1970(-1.5), true), "1969-12-31T23:59:58.500Z");
}

TEST(Dates, LocalTimeOfDay) {
    platform::Regex form("^\\d{2}:\\d{2}:\\d{2}\\.\\d{3}$");
    EXPECT_TRUE(form.matchesAny(dates::localTimeOfDayMillis(std::chrono::system_clock::now())));
}

TEST(Paths, DirectoriesFollowTheEnvironment) {
    const char* oldHome = std::getenv("HOME");
    // The value is copied at once because setenv may invalidate the pointer from getenv, which
    // later serves only to tell whether HOME was set.
    std::string savedHome = oldHome ? oldHome : "";
    setenv("HOME", "/tmp/velmora-home", 1);
    unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(paths::homeDirectory(), "/tmp/velmora-home");
    EXPECT_EQ(paths::applicationSupportDirectory(), "/tmp/velmora-home/.local/share");
    EXPECT_EQ(paths::cachesDirectory(), "/tmp/velmora-home/.cache");
    setenv("XDG_DATA_HOME", "/tmp/xdg", 1);
    EXPECT_EQ(paths::applicationSupportDirectory(), "/tmp/xdg");
    // A relative value is ignored and the default under HOME is used again.
    setenv("XDG_DATA_HOME", "relative", 1);
    EXPECT_EQ(paths::applicationSupportDirectory(), "/tmp/velmora-home/.local/share");
    unsetenv("XDG_DATA_HOME");
    EXPECT_FALSE(paths::temporaryDirectory().empty());
    if (oldHome) setenv("HOME", savedHome.c_str(), 1); else unsetenv("HOME");
}

TEST(Paths, ContainmentIsLexical) {
    const std::filesystem::path root = "/cache/models";
    for (const char* inside : {"a.bin", "dir/a.bin", "dir/../b.bin", "./c"}) {
        EXPECT_TRUE(paths::isContained(root, inside)) << inside;
    }
    // The empty path, the single dot and a/.. all resolve to the root itself, which does not count
    // as being inside it.
    for (const char* outside : {"", ".", "..", "../x", "a/../../x", "/etc/passwd", "a/.."}) {
        EXPECT_FALSE(paths::isContained(root, outside)) << outside;
    }
}
