// The model fetcher's progress: fitted to the terminal, and a few lines a file in a log.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "bridge/FetchProgress.hpp"
#include "platform/foundation/Text.hpp"

using velmora::bridge::FetchProgress;

namespace {

constexpr const char* kDeepName = "parakeet_unified_encoder.mlmodelc/weights/weight.bin";

/// A clock the test moves.
struct SteppedClock {
    FetchProgress::Clock::time_point now{};
    std::function<FetchProgress::Clock::time_point()> reader() {
        return [this] { return now; };
    }
    void advance(double seconds) {
        now += std::chrono::duration_cast<FetchProgress::Clock::duration>(std::chrono::duration<double>(seconds));
    }
};

/// The texts drawn on a terminal: each after a carriage return, up to the erase of the line's rest.
std::vector<std::string> drawnLines(const std::string& output) {
    std::vector<std::string> drawn;
    std::size_t at = 0;
    while ((at = output.find('\r', at)) != std::string::npos) {
        const std::size_t end = output.find("\x1b[K", at);
        drawn.push_back(output.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1));
        at = end == std::string::npos ? output.size() : end;
    }
    return drawn;
}

}  // namespace

TEST(FetchProgress, ATerminalLineFitsTheWidthItHasAtEachRedraw) {
    // A 120 MB file in steps of 6 MB, a second a step; the terminal narrowed
    // and widened between the redraws.
    const std::vector<int> widths{200, 80, 40, 20, 1, 0, 120};
    std::ostringstream err;
    SteppedClock clock;
    std::size_t call = 0;
    std::vector<int> given;
    FetchProgress progress(
        err,
        [&] {
            given.push_back(widths[call++ % widths.size()]);
            return given.back();
        },
        120'000'000, clock.reader());
    progress.beginFile(kDeepName, 120'000'000, 0);
    for (std::int64_t bytes = 6'000'000; bytes < 120'000'000; bytes += 6'000'000) {
        clock.advance(1);
        progress.bytes(bytes);
    }
    progress.endFile(true);
    progress.finish();

    const std::string output = err.str();
    // One line in all: nothing but the final line feed moves down.
    EXPECT_EQ(output.find('\n'), output.size() - 1) << output;
    const auto drawn = drawnLines(output);
    ASSERT_EQ(drawn.size(), given.size());
    for (std::size_t i = 0; i < drawn.size(); ++i) {
        SCOPED_TRACE(std::to_string(given[i]) + " columns: " + drawn[i]);
        const int columns = given[i] < 1 ? 80 : given[i];
        const std::size_t room = static_cast<std::size_t>(std::max(columns - FetchProgress::spareColumns, 0));
        EXPECT_LE(platform::text::scalarCount(drawn[i]), room);
        EXPECT_EQ(drawn[i].find('\n'), std::string::npos);
    }
    // Wide, the whole name; at 80 columns its end; the last draw says it is all there.
    EXPECT_NE(drawn[0].find(kDeepName), std::string::npos);
    EXPECT_NE(drawn[1].find("  .../weights/weight.bin"), std::string::npos) << drawn[1];
    EXPECT_EQ(drawn.back().rfind("  120 MB of 120 MB (100 %)", 0), 0u);
}

TEST(FetchProgress, ANarrowLineGivesUpTheNameFirstThenTheTimeLeftThenTheRate) {
    struct Case {
        int columns;
        const char* path;
        std::string expected;
    };
    const std::string amount = "45.2 MB of 120 MB (37 %)";  // two spaces before it: 26 columns
    const std::string rate = ", 2.50 MB/s";                 // 11
    const std::string left = ", 30s left";                  // 10
    const Case cases[] = {
        {200, kDeepName, "  " + amount + rate + left + "  " + kDeepName},
        {80, kDeepName, "  " + amount + rate + left + "  .../weights/weight.bin"},  // from a folder's boundary
        {64, kDeepName, "  " + amount + rate + left + "  ...eight.bin"},            // the shortest name kept
        {63, kDeepName, "  " + amount + rate + left},
        {49, kDeepName, "  " + amount + rate},
        {22, kDeepName, "  45.2 MB of 120 MB"},
        {1, kDeepName, ""},
        // Characters beyond ASCII: counted as characters, and cut between them.
        {73, "wörter-größe-maße.bin", "  " + amount + rate + left + "  wörter-größe-maße.bin"},
        {66, "wörter-größe-maße.bin", "  " + amount + rate + left + "  ...ße-maße.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.columns);
        EXPECT_EQ(FetchProgress::fittedLine(amount, rate, left, c.path, c.columns), c.expected);
    }
}

TEST(FetchProgress, ALogGetsALineEveryFewSecondsAndAtEachTenthOfALargeFile) {
    std::ostringstream err;
    SteppedClock clock;
    FetchProgress progress(err, {}, 0, clock.reader());
    // Large and fast: 100 MB in steps of 2.5 MB, a tenth of a second each.
    progress.beginFile("large.bin", 100'000'000, 0);
    for (std::int64_t bytes = 2'500'000; bytes <= 100'000'000; bytes += 2'500'000) {
        clock.advance(0.1);
        progress.bytes(bytes);
    }
    progress.endFile(true);
    // Small and slow: 1 MB in 20 s.
    progress.beginFile("small.bin", 1'000'000, 0);
    for (std::int64_t bytes = 50'000; bytes <= 1'000'000; bytes += 50'000) {
        clock.advance(1);
        progress.bytes(bytes);
    }
    progress.endFile(true);

    std::vector<std::string> lines;
    std::istringstream in(err.str());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Nine tenths and the end of the large one; one line each five seconds and the end of the small one.
    ASSERT_EQ(lines.size(), 14u) << err.str();
    EXPECT_EQ(lines[0], "  large.bin: 10.0 MB of 100 MB (10 %), 25.0 MB/s");
    EXPECT_EQ(lines[8], "  large.bin: 90.0 MB of 100 MB (90 %), 25.0 MB/s");
    EXPECT_EQ(lines[9], "  fetched large.bin (100 MB) in 4s, 25.0 MB/s");
    EXPECT_EQ(lines[10], "  small.bin: 250 kB of 1.00 MB (25 %), 50.0 kB/s");
    EXPECT_EQ(lines[12], "  small.bin: 750 kB of 1.00 MB (75 %), 50.0 kB/s");
    EXPECT_EQ(lines[13], "  fetched small.bin (1.00 MB) in 20s, 50.0 kB/s");
}
