/*
 * Follows a log call to its two destinations: the log sink, which takes records by level, and
 * standard error, which gets a formatted line from warning upwards. A capture must exist before
 * the logger writes, and finish() is called after the last write to collect the text. The default
 * subsystem and the switch for reporting failed writes belong to the class and not to one logger,
 * so tests that change them put them back.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "Ostrelline/Foundation/AppLogger.hpp"
#include "platform/foundation/Regex.hpp"
#include "tests/support/LogCapture.hpp"

using ostrelline::AppLogger;
using platform::os::LogLevel;
using velmora::testsupport::LogCapture;
using velmora::testsupport::StderrCapture;
using velmora::testsupport::StdoutCapture;

TEST(AppLogger, LevelRawValuesRoundTrip) {
    const AppLogger::Level levels[] = {AppLogger::Level::debug,   AppLogger::Level::info,
                                       AppLogger::Level::notice,  AppLogger::Level::warning,
                                       AppLogger::Level::error,   AppLogger::Level::fault};
    const char* words[] = {"DEBUG", "INFO", "NOTICE", "WARN", "ERROR", "FAULT"};
    for (int raw = 0; raw < 6; ++raw) {
        ASSERT_EQ(AppLogger::parse(raw), levels[raw]);
        EXPECT_EQ(AppLogger::rawValue(levels[raw]), raw);
        EXPECT_STREQ(AppLogger::levelWord(levels[raw]), words[raw]);
    }
    // Numbers just outside 0 to 5 give an empty result on either side.
    EXPECT_FALSE(AppLogger::parse(6));
    EXPECT_FALSE(AppLogger::parse(-1));
}

TEST(AppLogger, StandardErrorLineFormatThroughAPipe) {
    LogCapture log;
    AppLogger logger("test.subsystem", "ModelHub");
    StderrCapture stderrText;
    logger.debug("d");
    logger.info("i");
    logger.notice("n");
    logger.warning("careful");
    logger.error("broken");
    logger.fault("line one\nline two");
    std::string text = stderrText.finish();

    // The pattern is anchored at both ends, so a debug, info or notice line on standard error
    // would fail the match. The line break inside the fault message is written as it is, without a
    // second prefix.
    platform::Regex line(
        "^\\[\\d{2}:\\d{2}:\\d{2}\\.\\d{3}\\] \\[WARN\\] \\[Ostrelline\\.ModelHub\\] careful\n"
        "\\[\\d{2}:\\d{2}:\\d{2}\\.\\d{3}\\] \\[ERROR\\] \\[Ostrelline\\.ModelHub\\] broken\n"
        "\\[\\d{2}:\\d{2}:\\d{2}\\.\\d{3}\\] \\[FAULT\\] \\[Ostrelline\\.ModelHub\\] line one\nline two\n$");
    EXPECT_TRUE(line.matchesAny(text)) << text;

    // Every level reaches the log sink; a warning is filed with the error type.
    auto records = log.records();
    ASSERT_EQ(records.size(), 6u);
    const LogLevel types[] = {LogLevel::debug, LogLevel::info,  LogLevel::notice,
                              LogLevel::error, LogLevel::error, LogLevel::fault};
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].level, types[i]) << i;
        EXPECT_EQ(records[i].subsystem, "test.subsystem");
        EXPECT_EQ(records[i].category, "ModelHub");
    }
    EXPECT_EQ(records[5].message, "line one\nline two");
}

TEST(AppLogger, WarningsReachStandardErrorWhenTheLogTypeIsDisabled) {
    LogCapture log;
    for (auto level : {LogLevel::debug, LogLevel::info, LogLevel::notice, LogLevel::error, LogLevel::fault}) {
        log.setEnabled(level, false);
    }
    AppLogger logger("");
    StderrCapture stderrText;
    logger.info("quiet");
    logger.warning("loud");
    std::string text = stderrText.finish();
    EXPECT_TRUE(log.records().empty());
    // An empty category still leaves the dot after the prefix.
    EXPECT_NE(text.find("] [WARN] [Ostrelline.] loud\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("quiet"), std::string::npos);
}

TEST(AppLogger, ConsoleLineComposition) {
    // The time is passed in as text, so the layout can be compared exactly without a clock.
    EXPECT_EQ(AppLogger::consoleLine(AppLogger::Level::warning, "ModelHub", "<message>", "14:03:07.250"),
              "[14:03:07.250] [WARN] [Ostrelline.ModelHub] <message>\n");
}

TEST(AppLogger, DefaultSubsystemIsReadWhenALoggerIsMade) {
    const std::string original = AppLogger::defaultSubsystem();
    EXPECT_EQ(original, AppLogger::libraryLogSubsystem);
    AppLogger before("ASR");
    AppLogger::setDefaultSubsystem("com.example.other");
    AppLogger after("ASR");
    // Restored before the checks because the default is shared by the whole process. "before"
    // keeps the value it read when it was made, and an explicit subsystem ignores the default.
    AppLogger::setDefaultSubsystem(original);
    EXPECT_EQ(before.subsystem(), original);
    EXPECT_EQ(after.subsystem(), "com.example.other");
    EXPECT_EQ(AppLogger("tts.subsystem", "Kokoro").subsystem(), "tts.subsystem");
}

TEST(AppLogger, FailedStandardErrorWriteIsReportedOnStandardOutputUnlessSwitchedOff) {
    for (bool report : {true, false}) {
        LogCapture log;
        AppLogger logger("ASR");
        AppLogger::setReportsConsoleFailuresOnStandardOutput(report);
        StdoutCapture stdoutText;
        // Standard error becomes a pipe nobody reads: the write fails with EPIPE
        // and must not raise SIGPIPE.
        int saved = fcntl(2, F_DUPFD_CLOEXEC, 0);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // Closing the read end first is what makes the later write fail with EPIPE instead of
        // filling the pipe.
        close(fds[0]);
        dup2(fds[1], 2);
        close(fds[1]);
        logger.error("lost");
        // Standard error is put back, and the switch returned to true, before the checks run.
        dup2(saved, 2);
        close(saved);
        AppLogger::setReportsConsoleFailuresOnStandardOutput(true);
        std::string text = stdoutText.finish();
        EXPECT_EQ(text, report ? "Failed to write to stderr: Broken pipe\n" : "");
        // The log sink is independent of the console: the record arrives once although the write
        // to standard error failed.
        EXPECT_EQ(log.count("lost"), 1u);
    }
}

TEST(AppLogger, ConcurrentLinesStayWhole) {
    LogCapture log;
    StderrCapture stderrText;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            AppLogger logger("T" + std::to_string(t));
            for (int i = 0; i < 50; ++i) logger.warning(std::string(100, static_cast<char>('a' + t)));
        });
    }
    // The threads must be joined before finish(), or lines still being written would be missing
    // from the text.
    for (auto& thread : threads) thread.join();
    std::string text = stderrText.finish();
    // Group 2 captures one letter and the back-reference needs 99 more of it, which is the 100
    // characters a thread writes. Two lines mixed together would break the run and lower the count
    // from 4 * 50 = 200.
    platform::Regex whole("^\\[[0-9:.]{12}\\] \\[WARN\\] \\[Ostrelline\\.T(\\d)\\] ([a-d])\\2{99}$",
                          {.multiline = true});
    EXPECT_EQ(whole.matches(text).size(), 200u);
    EXPECT_EQ(log.records().size(), 200u);
}
