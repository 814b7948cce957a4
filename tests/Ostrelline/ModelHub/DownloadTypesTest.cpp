/*
 * Checks the texts and values of the download errors, the default limits, and how byte counts are
 * turned into a progress fraction. ProgressReporter scales finished work into a given share of the
 * whole, by bytes when a total is known and by file count otherwise. ConcurrentProgress adds up
 * several files at once on top of a reporter and keeps the reported fraction from falling. The
 * progress tests collect the reports in a Recorder and compare them with fractions worked out by
 * hand.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Ostrelline/ModelHub/DownloadTypes.hpp"
#include "Ostrelline/ModelHub/ProgressReporter.hpp"

using namespace ostrelline;

// These texts are compared in full, so a change of wording or punctuation in an error has to be
// repeated here.
TEST(DownloadError, DescriptionsHaveTheFixedTexts) {
    struct Case {
        DownloadError error;
        std::string text;
    };
    // Some details are easy to miss: a window of 90.9 is cut to 90s, not rounded to 91; the code
    // 429 does not appear in the rate limit text; and an empty list of missing models leaves the
    // text ending in a colon and a space.
    const Case cases[] = {
        {DownloadError::rateLimited(429, "slow down"), "Hugging Face rate limit encountered: slow down"},
        {DownloadError::downloadFailed("a/b.bin", std::make_exception_ptr(httpStatusError(404))),
         "Failed to download a/b.bin: The operation couldn\xE2\x80\x99t be completed. (HTTP error 404.)"},
        {DownloadError::modelNotFound("vocab.json"), "Model file not found: vocab.json"},
        {DownloadError::htmlErrorResponse("160ms", "<html>"),
         "HuggingFace returned HTML instead of JSON for 160ms (rate limit or server issue): <html>"},
        {DownloadError::invalidArtifact("x.bin", "empty file"),
         "Downloaded artifact for x.bin is invalid (empty file); refusing to cache it."},
        {DownloadError::stalled("x.bin", 120), "Download of x.bin stalled (no meaningful progress for 120s); cancelled for retry."},
        {DownloadError::stalled("x.bin", 90.9), "Download of x.bin stalled (no meaningful progress for 90s); cancelled for retry."},
        {DownloadError::networkDisabled("fetchFile(vocab (v3))"), "Ostrelline offline mode: fetchFile(vocab (v3)) blocked"},
        {DownloadError::modelMissing("parakeet", {}), "Ostrelline offline mode: required models missing for parakeet: "},
        {DownloadError::modelMissing("parakeet", {"a", "b"}),
         "Ostrelline offline mode: required models missing for parakeet: a, b"},
        {DownloadError::invalidResponse(), "Received an invalid response from Hugging Face."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.description(), c.text);
        // Compares the characters, so what() has to give the same text as description().
        EXPECT_STREQ(c.error.what(), c.text.c_str());
    }
    // The cause is passed as an exception pointer and has to come back out as a platform error
    // with its domain and code intact.
    const auto failed = DownloadError::downloadFailed("p", std::make_exception_ptr(httpStatusError(503)));
    ASSERT_TRUE(failed.underlyingPlatformError().has_value());
    EXPECT_EQ(failed.underlyingPlatformError()->domain(), "HTTP");
    EXPECT_EQ(failed.underlyingPlatformError()->code(), 503);
}

// With these values a transfer counts as stalled when it gains less than 1 MiB (1024 * 1024 bytes)
// in 120 seconds.
TEST(DownloadConfig, Defaults) {
    const DownloadConfig& config = DownloadConfig::defaults();
    EXPECT_EQ(config.timeout, 1800);
    EXPECT_EQ(config.minStallBytes, 1'048'576);
    EXPECT_EQ(config.stallWindow, 120);
    EXPECT_EQ(config.maxConcurrentFiles, 4);
}

namespace {
// The handler captures this, so a Recorder has to outlive the reporter that uses it and must not
// be moved meanwhile. The tests declare it first for that reason.
struct Recorder {
    std::vector<DownloadProgress> reports;
    DownloadProgressHandler handler() {
        return [this](const DownloadProgress& p) { reports.push_back(p); };
    }
};
}  // namespace

TEST(ProgressReporter, SequentialReportsScaleIntoTheDownloadShare) {
    Recorder recorder;
    ProgressReporter reporter(recorder.handler(), 0.5);
    // Files of 100, 0 and 300 bytes; 150 bytes of the third on disk.
    auto live = reporter.liveBytesCallback(100, 400, 2, 3);
    // Calling an empty callback would throw, so the test stops here if none was returned.
    ASSERT_TRUE(live);
    live(150, 300);
    reporter.reportFilesDone(3, 3, 400, 400);
    ASSERT_EQ(recorder.reports.size(), 2u);
    // Exact comparison of doubles works here because 0.3125 and 0.5 are exact in binary.
    EXPECT_EQ(recorder.reports[0], DownloadProgress(0.3125, DownloadPhase::downloading(2, 3)));
    EXPECT_EQ(recorder.reports[1], DownloadProgress(0.5, DownloadPhase::downloading(3, 3)));
}

// With a byte total of 0 the fraction comes from finished files: 1 of 3 within a share of 0.5 is
// 1/6, then 1/3, then 1/2. Dividing by the byte total would be a division by zero.
TEST(ProgressReporter, UnknownSizesFallBackToFileCounts) {
    Recorder recorder;
    ProgressReporter reporter(recorder.handler(), 0.5);
    reporter.liveBytesCallback(0, 0, 0, 3)(10, -1);  // no byte total: nothing
    for (int done = 1; done <= 3; ++done) reporter.reportFilesDone(done, 3, 0, 0);
    reporter.reportFilesDone(0, 0, 0, 0);  // no files: the whole share
    // Three reports from the loop and one for the empty list; the live callback without a byte
    // total added none.
    ASSERT_EQ(recorder.reports.size(), 4u);
    EXPECT_DOUBLE_EQ(recorder.reports[0].fractionCompleted, 1.0 / 6);
    EXPECT_DOUBLE_EQ(recorder.reports[1].fractionCompleted, 1.0 / 3);
    EXPECT_DOUBLE_EQ(recorder.reports[2].fractionCompleted, 0.5);
    EXPECT_DOUBLE_EQ(recorder.reports[3].fractionCompleted, 0.5);
    // A file larger than listed never pushes the fraction above the share.
    reporter.liveBytesCallback(0, 100, 0, 1)(500, 500);
    EXPECT_DOUBLE_EQ(recorder.reports.back().fractionCompleted, 0.5);
}

// Without a handler the live callback is itself empty, so a caller can test it and skip progress
// work altogether.
TEST(ProgressReporter, NoHandlerMeansNoCallbacks) {
    ProgressReporter reporter({}, 0.5);
    EXPECT_FALSE(reporter.liveBytesCallback(0, 100, 0, 1));
    auto progress = ConcurrentProgress::make(reporter, 100, 1);
    EXPECT_FALSE(progress->liveBytesCallback(0));
    progress->completeFile(0, 100);  // counts kept, nothing reported
}

// The two files share a total of 2000 bytes. 600 gives 0.3 and another 200 gives 0.4. When the
// second file restarts at 100, the sum drops to 700 / 2000 = 0.35, but 0.4 is reported again.
TEST(ConcurrentProgress, FractionNeverGoesDown) {
    Recorder recorder;
    auto progress = ConcurrentProgress::make(ProgressReporter(recorder.handler(), 1.0), 2000, 2);
    auto file0 = progress->liveBytesCallback(0);
    auto file1 = progress->liveBytesCallback(1);
    file0(600, 1000);
    file1(200, 1000);
    file1(100, 1000);  // restarted from 0
    // The restart still produces a report, just without a lower fraction.
    ASSERT_EQ(recorder.reports.size(), 3u);
    EXPECT_EQ(recorder.reports[1], DownloadProgress(0.4, DownloadPhase::downloading(0, 2)));
    EXPECT_EQ(recorder.reports[2], DownloadProgress(0.4, DownloadPhase::downloading(0, 2)));
    progress->completeFile(0, 1000);
    // 1000 + 100 bytes give 0.55. The second file therefore counts with its restarted 100 bytes;
    // its earlier 200 would give 0.6.
    EXPECT_EQ(recorder.reports.back(), DownloadProgress(0.55, DownloadPhase::downloading(1, 2)));
    file1(5000, 1000);  // more bytes than listed: capped at 1
    progress->completeFile(1, 1000);
    EXPECT_EQ(recorder.reports.back(), DownloadProgress(1.0, DownloadPhase::downloading(2, 2)));
    // Covers the report for the oversized file too, which the checks on back() pass over.
    for (const auto& report : recorder.reports) EXPECT_LE(report.fractionCompleted, 1.0);
}
