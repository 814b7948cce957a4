/*
 * Checks the resumable file download against a local hub that can be told to fail. Bytes go into a
 * ".partial" file beside the destination, with the server's validator in a second file next to it,
 * and after the size and content checks the result ends up at the destination with both side files
 * gone. What an interrupted attempt leaves behind becomes the Range and If-Range headers of the
 * next one. Tests queue faults for a target, run ensure for the whole path with retries or
 * downloadOnce for a single attempt, and then look at files, requests, recorded waits and logs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "HubFixture.hpp"
#include "Ostrelline/ModelHub/DownloadTypes.hpp"
#include "Ostrelline/ModelHub/FileDownloader.hpp"
#include "platform/foundation/Cancellation.hpp"

using namespace ostrelline;
using namespace std::chrono_literals;
using hubtest::LocalHub;
namespace fs = std::filesystem;
using hubtest::readFile;
using hubtest::writeFile;

namespace {

const std::string kDownloadRepo = "Harrowmere/files-coreml";

// Gives the same letters for the same size on each run. Without the i / 13 term the text would
// repeat every 26 bytes and a piece joined at a wrong offset could go unnoticed; with it, byte 13
// is 'o' (92 % 26 = 14) where the plain pattern has 'n'. Letters alone also cannot look like HTML
// markup.
std::string content(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
    return bytes;
}



}  // namespace

class FileDownloaderTest : public hubtest::HubTest {
protected:
    void SetUp() override {
        HubTest::SetUp();
        // The quotes are part of the ETag value, so tests that write a validator by hand have to
        // include them to match.
        hub.addFile(kDownloadRepo, "model.bin", body, {.etag = "\"v1\"", .lastModified = "Mon, 01 Jan 2024 00:00:00 GMT"});
        destination = temp.path() / "repo" / "model.bin";
        // These two names have to follow the downloader's own naming, since tests plant files
        // there for it to find and check that they are gone.
        partial = fs::path(destination.string() + ".partial");
        validator = fs::path(partial.string() + ".etag");
    }

    FileDownloader::Outcome ensure(const RemoteFile& file, const ByteProgressCallback& onBytes = {}) {
        // The folder inside which blocking files may be replaced is left unset here; the test for
        // that calls FileDownloader directly. config is read at call time, so a test may change it
        // first.
        return FileDownloader::ensure(file, kDownloadRepo, temp.path() / "repo" / file.path, std::nullopt, config, std::nullopt,
                                      onBytes);
    }
    // The listed size has to equal the length of body, or the size check would reject a good
    // download.
    FileDownloader::Outcome ensure() { return ensure(RemoteFile{"model.bin", 1000}); }

    /// One attempt of the resumable transfer into `partial`.
    fs::path downloadOnce(std::int64_t expectedSize = 1000, const ByteProgressCallback& onProgress = {}) {
        platform::http::Request request(hub.baseURL() + LocalHub::resolveTarget(kDownloadRepo, "model.bin"), config.timeout);
        // The partial file needs its folder before the transfer can open it.
        fs::create_directories(partial.parent_path());
        // A dropped, stalled or cancelled transfer reaches the caller as an exception, with no
        // further attempt, so tests can look at what it left on disk.
        return FileDownloader::download(request, "model.bin", expectedSize, partial, onProgress, 1, 1.0, config,
                                        std::nullopt);
    }

    std::string target() const { return LocalHub::resolveTarget(kDownloadRepo, "model.bin"); }

    const std::string body = content(1000);
    // The values are the timeout, the least number of bytes per stall window, the window in
    // seconds and the number of concurrent files.
    DownloadConfig config{30, 1'048'576, 120, 4};
    fs::path destination, partial, validator;
};

// Goes through the three outcomes and the offline refusal. An existing path counts as present,
// even a folder, and a file listed with size 0 is created locally along with its parent folder.
TEST_F(FileDownloaderTest, EnsureOutcomes) {
    EXPECT_EQ(ensure(), FileDownloader::Outcome::downloaded);
    EXPECT_EQ(readFile(destination), body);
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_FALSE(fs::exists(validator));

    hub.clearRequests();
    EXPECT_EQ(ensure(), FileDownloader::Outcome::alreadyPresent);
    fs::create_directories(temp.path() / "repo" / "folder.bin");
    EXPECT_EQ(ensure(RemoteFile{"folder.bin", 10}), FileDownloader::Outcome::alreadyPresent);
    // Switched on before the empty file is asked for, which shows that creating it needs no
    // network.
    HFClient::setOfflineMode(true);
    EXPECT_EQ(ensure(RemoteFile{"nested/empty.txt", 0}), FileDownloader::Outcome::createdEmpty);
    EXPECT_EQ(fs::file_size(temp.path() / "repo" / "nested" / "empty.txt"), 0u);
    // Covers the three calls since the list was cleared: the present file, the folder and the
    // empty file.
    EXPECT_TRUE(hub.requests().empty());

    // A file with content does need the network, so offline mode refuses it before a request is
    // sent.
    auto offline = hubtest::thrown<DownloadError>([&] { ensure(RemoteFile{"other.bin", 5}); });
    ASSERT_TRUE(offline);
    EXPECT_EQ(offline->description(), "Ostrelline offline mode: download(other.bin) blocked");
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(FileDownloaderTest, ResumesAPartialFileWithItsValidator) {
    writeFile(partial, body.substr(0, 700));
    // The trailing newline must be trimmed when the validator is read back, because the If-Range
    // header below has to carry the bare value.
    writeFile(validator, "\"v1\"\n");
    std::vector<std::pair<std::int64_t, std::int64_t>> reports;
    EXPECT_EQ(ensure(RemoteFile{"model.bin", 1000}, [&](std::int64_t b, std::int64_t t) { reports.emplace_back(b, t); }),
              FileDownloader::Outcome::downloaded);
    EXPECT_EQ(readFile(destination), body);
    const auto requests = hub.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("range"), "bytes=700-");
    EXPECT_EQ(requests[0].header("if-range"), "\"v1\"");
    EXPECT_TRUE(logs.contains("Resuming model.bin from byte 700 (attempt 1)"));
    ASSERT_FALSE(reports.empty());
    // Progress counts the whole file and not just this transfer: the 700 bytes kept plus the 300
    // received make 1000.
    EXPECT_EQ(reports.front(), (std::pair<std::int64_t, std::int64_t>{1000, 1000}));
    EXPECT_FALSE(fs::exists(validator));

    // A changed file on the hub (validator mismatch) is sent whole and rewritten from byte 0.
    fs::remove(destination);
    // If the full reply were appended to these bytes instead of replacing them, the file would be
    // 11 bytes too long.
    writeFile(partial, "stale bytes");
    writeFile(validator, "\"v0\"");
    EXPECT_EQ(ensure(), FileDownloader::Outcome::downloaded);
    EXPECT_EQ(readFile(destination), body);
}

// Without a validator there is nothing to tie the 700 kept bytes to the file now on the hub, so no
// Range header is sent and the transfer begins at byte 0.
TEST_F(FileDownloaderTest, APartialFileWithoutAValidatorStartsOver) {
    writeFile(partial, body.substr(0, 700));
    EXPECT_EQ(ensure(), FileDownloader::Outcome::downloaded);
    ASSERT_EQ(hub.requests().size(), 1u);
    EXPECT_FALSE(hub.requests()[0].header("range").has_value());
    EXPECT_EQ(readFile(destination), body);
}

// When the partial file already has the listed 1000 bytes there is nothing left to ask for, so it
// goes through the artifact checks and into place without a request.
TEST_F(FileDownloaderTest, ACompletePartialFileIsCheckedWithoutTheNetwork) {
    writeFile(partial, body);
    writeFile(validator, "\"v1\"");
    EXPECT_EQ(ensure(), FileDownloader::Outcome::downloaded);
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_EQ(readFile(destination), body);

    fs::remove(destination);
    // 6 + 994 bytes make the listed 1000, so the size check passes and the HTML check has to catch
    // it. The file is then dropped and fetched whole, with no Range header.
    writeFile(partial, "<html>" + std::string(994, 'x'));
    writeFile(validator, "\"v1\"");
    EXPECT_EQ(ensure(), FileDownloader::Outcome::downloaded);
    ASSERT_EQ(hub.requests().size(), 1u);
    EXPECT_FALSE(hub.requests()[0].header("range").has_value());
    EXPECT_EQ(readFile(destination), body);
}

// The connection ends after 400 bytes. Those stay on disk with the validator from the first reply,
// and after a wait of 1 second the second request asks for the rest from byte 400.
TEST_F(FileDownloaderTest, AnInterruptedTransferResumesOnTheNextAttempt) {
    hub.pushFault(target(), LocalHub::Fault{.truncateAfter = 400});
    EXPECT_EQ(ensure(), FileDownloader::Outcome::downloaded);
    EXPECT_EQ(readFile(destination), body);
    const auto requests = hub.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[0].header("range").has_value());
    EXPECT_EQ(requests[1].header("range"), "bytes=400-");
    EXPECT_EQ(requests[1].header("if-range"), "\"v1\"");
    EXPECT_EQ(recordedSleeps(), std::vector<double>{1.0});
}

// If-Range needs a strong validator, because a weak ETag (W/ prefix) does not promise identical
// bytes. With a weak one the Last-Modified date is stored instead, and with neither no validator
// file is written.
TEST_F(FileDownloaderTest, TheValidatorIsTheStrongETagElseLastModified) {
    struct Case {
        LocalHub::FileOptions options;
        std::optional<std::string> stored;
    };
    const Case cases[] = {
        {{.etag = "\"strong\"", .lastModified = "Tue, 02 Jan 2024 00:00:00 GMT"}, "\"strong\""},
        {{.etag = "W/\"weak\"", .lastModified = "Tue, 02 Jan 2024 00:00:00 GMT"}, "Tue, 02 Jan 2024 00:00:00 GMT"},
        {{.noEtag = true}, std::nullopt},
    };
    for (const Case& c : cases) {
        hub.addFile(kDownloadRepo, "model.bin", body, c.options);
        // Cutting the transfer short leaves the partial file and its validator behind for
        // inspection; a finished ensure would have removed them.
        hub.pushFault(target(), LocalHub::Fault{.truncateAfter = 500});
        EXPECT_TRUE(hubtest::thrown<platform::PlatformError>([&] { downloadOnce(); }));
        EXPECT_EQ(fs::file_size(partial), 500u) << "the partial file stays for a resume";
        if (c.stored) {
            EXPECT_EQ(readFile(validator), *c.stored);
        } else {
            EXPECT_FALSE(fs::exists(validator));
        }
        // Both files must go, or the next case would start from the 500 bytes of this one.
        fs::remove(partial);
        fs::remove(validator);
    }
}

TEST_F(FileDownloaderTest, StatusRules) {
    // 416: the partial file is dropped and the next attempt asks for the whole file.
    writeFile(partial, body.substr(0, 700));
    writeFile(validator, "\"v1\"");
    hub.pushFault(target(), LocalHub::Reply{416, "", "text/plain", {}});
    EXPECT_EQ(ensure(), FileDownloader::Outcome::downloaded);
    // The first request asked for bytes from 700 on and got the 416; the second has no Range
    // header and gets the file. The restart still costs the usual wait of 1 second.
    ASSERT_EQ(hub.requests().size(), 2u);
    EXPECT_FALSE(hub.requests()[1].header("range").has_value());
    EXPECT_EQ(recordedSleeps(), std::vector<double>{1.0});

    // 404: no retry, the "HTTP" error underneath.
    fs::remove(destination);
    // Requests and waits are emptied so that the counts below belong to the 404 alone.
    hub.clearRequests();
    sleeps.clear();
    hub.pushFault(target(), LocalHub::Reply{404, "Entry not found", "text/plain", {}});
    auto notFound = hubtest::thrown<DownloadError>([&] { ensure(); });
    ASSERT_TRUE(notFound);
    EXPECT_EQ(notFound->kind(), DownloadError::Kind::downloadFailed);
    EXPECT_EQ(notFound->underlyingPlatformError()->domain(), "HTTP");
    EXPECT_EQ(notFound->underlyingPlatformError()->code(), 404);
    EXPECT_EQ(hub.requests().size(), 1u);
    EXPECT_TRUE(recordedSleeps().empty());

    // 503 with Retry-After 5: the wait is 5 s, not 1 s.
    hub.pushFault(target(), LocalHub::Reply{503, "busy", "text/plain", {{"Retry-After", "5"}}});
    EXPECT_EQ(ensure(), FileDownloader::Outcome::downloaded);
    // The 404 added no wait, so the list holds just this one.
    EXPECT_EQ(recordedSleeps(), std::vector<double>{5.0});
    EXPECT_TRUE(logs.contains("Retrying in 5.0s (server Retry-After)."));
}

// The replies here have status 200, so the content checks alone must reject them. A rejected file
// is deleted and fetched from byte 0, because resuming would build on bad data. After four
// attempts with waits of 1, 2 and 4 seconds the last reason is thrown.
TEST_F(FileDownloaderTest, InvalidArtifactsAreNeverCached) {
    struct Case {
        LocalHub::Fault fault;
        std::string reason;
    };
    // The HTML page and the empty body also differ from the listed 1000 bytes, yet they are
    // reported by their own reasons, so those checks come before the size check. The content type
    // is matched and reported in lower case, and blanks before the markup are skipped.
    const Case cases[] = {
        {{.reply = LocalHub::Reply{200, content(900), "application/octet-stream", {}}},
         "size mismatch (expected 1000 bytes, got 900)"},
        {{.reply = LocalHub::Reply{200, content(1000), "Text/HTML; Charset=UTF-8", {}}},
         "server returned Content-Type: text/html; charset=utf-8"},
        {{.reply = LocalHub::Reply{200, "  <!doctype html><p>rate limited</p>", "application/octet-stream", {}}},
         "response body begins with HTML markup"},
        {{.reply = LocalHub::Reply{200, "", "application/octet-stream", {}}}, "empty file"},
    };
    for (const Case& c : cases) {
        sleeps.clear();
        hub.clearRequests();
        // One fault for each of the four attempts; with fewer, a later attempt would get the good
        // file and succeed.
        for (int i = 0; i < 4; ++i) hub.pushFault(target(), c.fault);
        auto error = hubtest::thrown<DownloadError>([&] { ensure(); });
        ASSERT_TRUE(error) << c.reason;
        EXPECT_EQ(error->description(), "Downloaded artifact for model.bin is invalid (" + c.reason + "); refusing to cache it.");
        EXPECT_EQ(hub.requests().size(), 4u);
        for (const auto& request : hub.requests()) EXPECT_FALSE(request.header("range").has_value());
        EXPECT_EQ(recordedSleeps(), (std::vector<double>{1, 2, 4}));
        EXPECT_FALSE(fs::exists(destination));
        EXPECT_FALSE(fs::exists(partial));
    }
}

// 50 bytes every 100 ms is about 250 bytes in the 0.5 second window, far below the 5000 asked for,
// so the watchdog ends the transfer.
TEST_F(FileDownloaderTest, AStalledTransferIsCancelledAndResumable) {
    config = DownloadConfig(30, 5000, 0.5, 4);
    hub.pushFault(target(), LocalHub::Fault{.chunkSize = 50, .chunkDelay = 100ms});
    auto stalled = hubtest::thrown<DownloadError>([&] { downloadOnce(); });
    ASSERT_TRUE(stalled);
    EXPECT_EQ(stalled->kind(), DownloadError::Kind::stalled);
    EXPECT_EQ(stalled->window(), 0.5);
    // The window of 0.5 is cut to whole seconds in the log text, hence 0s.
    EXPECT_TRUE(logs.contains("Download of model.bin stalled (<5000 bytes in 0s); cancelling for retry."));
    std::error_code missing;
    // The overload with an error code does not throw when the stall came before a byte was written
    // and there is no partial file.
    const auto kept = fs::file_size(partial, missing);
    EXPECT_LT(missing ? 0u : kept, 1000u);

    // A server that sends no response head within the window stalls too.
    hub.pushFault(target(), LocalHub::Fault{.delayBeforeHead = 4000ms});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(hubtest::thrown<DownloadError>([&] { downloadOnce(); })->kind(), DownloadError::Kind::stalled);
    // Below the 4 seconds the hub holds back its reply, which shows that the watchdog ended the
    // wait and not the reply.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3000ms);

    // The next call resumes from what was kept (when the stall left any bytes).
    hub.clearRequests();
    // A resume needs both files, so the expected offset is 0 if either one is absent.
    const auto resumeFrom = fs::exists(partial) && fs::exists(validator) ? fs::file_size(partial) : 0u;
    EXPECT_EQ(ensure(), FileDownloader::Outcome::downloaded);
    if (resumeFrom > 0) {
        EXPECT_EQ(hub.requests()[0].header("range"), "bytes=" + std::to_string(resumeFrom) + "-");
    } else {
        EXPECT_FALSE(hub.requests()[0].header("range").has_value());
    }
    EXPECT_EQ(readFile(destination), body);
}

// A 64-bit count of nanoseconds reaches about 9.2e9 seconds, so neither 1e10 nor infinity can be
// turned into a deadline. Such a window must mean no stall check, not an overflowed deadline that
// has already passed.
TEST_F(FileDownloaderTest, AWindowBeyondTheClockArmsNoWatchdog) {
    for (const double window : {1e10, std::numeric_limits<double>::infinity()}) {
        config = DownloadConfig(30, 1, window, 4);
        fs::remove(partial);
        fs::remove(validator);
        // Four pieces with pauses between them give a wrongly armed watchdog time to fire.
        hub.pushFault(target(), LocalHub::Fault{.chunkSize = 250, .chunkDelay = 50ms});
        fs::path file;
        EXPECT_NO_THROW(file = downloadOnce()) << window;
        EXPECT_EQ(readFile(file), body) << window;
        fs::remove(file);
    }
    EXPECT_FALSE(logs.contains("stalled"));
}

TEST_F(FileDownloaderTest, CancellingMidTransferKeepsThePartialFile) {
    hub.pushFault(target(), LocalHub::Fault{.chunkSize = 100, .chunkDelay = 100ms});
    platform::CancellationToken token;
    // The scope makes the token current for the calls below; downloadOnce takes no token, so the
    // scope has to exist before it starts.
    platform::CancellationScope scope(token);
    std::atomic<bool> once{false};
    std::vector<std::int64_t> seen;
    auto error = hubtest::thrown<platform::PlatformError>([&] {
        downloadOnce(1000, [&](std::int64_t bytes, std::int64_t total) {
            seen.push_back(bytes);
            EXPECT_EQ(total, 1000);
            // Cancels on the first report and ignores later ones. At 100 bytes per 100 ms most of
            // the file is still to come, so the partial file must end up shorter than 1000 bytes.
            if (!once.exchange(true)) token.cancel();
        });
    });
    ASSERT_TRUE(error);
    // A cancellation keeps its own platform error and is not turned into a DownloadError, which
    // lets callers tell it from a stall or a failure.
    EXPECT_EQ(error->code(), platform::PlatformError::urlCancelled);
    EXPECT_TRUE(fs::exists(partial));
    EXPECT_LT(fs::file_size(partial), 1000u);
    EXPECT_TRUE(recordedSleeps().empty()) << "a cancellation is not retried";
}

// streamDownload hands an error status back in the response instead of throwing. The response
// callback still sees the 503, but the body "busy" must not reach the file.
TEST_F(FileDownloaderTest, StreamingLeavesTheFileAloneOnAnErrorStatus) {
    writeFile(partial, "previous");
    hub.pushFault(target(), LocalHub::Reply{503, "busy", "text/plain", {}});
    std::optional<int> seenStatus;
    platform::http::Request request(hub.baseURL() + target());
    auto response = FileDownloader::streamDownload(request, partial, 0, "model.bin", 0, 0, {}, {},
                                                   [&](const platform::http::Response& r) { seenStatus = r.statusCode; });
    EXPECT_EQ(response.statusCode, 503);
    EXPECT_EQ(seenStatus, 503);
    EXPECT_EQ(readFile(partial), "previous");

    // A 206 whose total is unknown ("*") counts from the resume offset plus the length.
    hub.pushFault(target(), LocalHub::Reply{206, "0123456789", "application/octet-stream", {{"Content-Range", "bytes 8-17/*"}}});
    std::vector<std::int64_t> totals;
    // "previous" is exactly 8 bytes, so offset 8 means appending. The reply brings 10 more, and 8
    // + 10 = 18 is the total reported in place of the unknown one.
    FileDownloader::streamDownload(request, partial, 8, "model.bin", 0, 0, {},
                                   [&](std::int64_t, std::int64_t total) { totals.push_back(total); }, {});
    EXPECT_EQ(readFile(partial), "previous0123456789");
    ASSERT_FALSE(totals.empty());
    EXPECT_EQ(totals.front(), 18);
}

// A plain file named sub stands where a folder is needed. It lies inside the given folder repo, so
// it is removed, logged once and replaced by a folder.
TEST_F(FileDownloaderTest, BlockingFilesAreReplacedOnlyInsideTheGivenFolder) {
    writeFile(temp.path() / "repo" / "sub", "in the way");
    EXPECT_EQ(FileDownloader::ensure(RemoteFile{"model.bin", 1000}, kDownloadRepo, temp.path() / "repo" / "sub" / "model.bin",
                                     temp.path() / "repo", config, std::nullopt, {}),
              FileDownloader::Outcome::downloaded);
    EXPECT_EQ(readFile(temp.path() / "repo" / "sub" / "model.bin"), body);
    EXPECT_EQ(logs.count("Removing file blocking directory creation: " + (temp.path() / "repo" / "sub").string()), 1u);

    // Here the given folder is outside/x and the blocking file is its parent, so it lies beyond
    // what may be replaced. The call fails and the file keeps its text.
    writeFile(temp.path() / "outside", "keep me");
    EXPECT_TRUE(hubtest::thrown<platform::PlatformError>([&] {
        FileDownloader::ensure(RemoteFile{"model.bin", 1000}, kDownloadRepo, temp.path() / "outside" / "x" / "model.bin",
                               temp.path() / "outside" / "x", config, std::nullopt, {});
    }));
    EXPECT_EQ(readFile(temp.path() / "outside"), "keep me");
}

TEST_F(FileDownloaderTest, FetchDataChecksTheReply) {
    const std::string url = hub.baseURL() + target();
    EXPECT_EQ(FileDownloader::fetchData(url, "vocab", 4, 1.0, std::nullopt).size(), 1000u);

    // Four empty replies are queued but the call below makes three attempts, so one is left over.
    // The later call with four attempts meets that one first, then the 429, then the 404.
    for (int i = 0; i < 4; ++i) hub.pushFault(target(), LocalHub::Reply{200, "", "application/json", {}});
    auto empty = hubtest::thrown<DownloadError>([&] { FileDownloader::fetchData(url, "vocab", 3, 1.0, std::nullopt); });
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->reason(), "empty file");
    // Three attempts have two waits between them, starting at the given 1.0 second and doubling.
    EXPECT_EQ(recordedSleeps(), (std::vector<double>{1, 2}));

    hub.pushFault(target(), LocalHub::Reply{429, "", "text/plain", {}});
    hub.pushFault(target(), LocalHub::Reply{404, "", "text/plain", {}});
    auto missing = hubtest::thrown<DownloadError>([&] { FileDownloader::fetchData(url, "vocab", 4, 1.0, std::nullopt); });
    ASSERT_TRUE(missing);
    // The 429 before it was logged and retried; the 404 ends the call at once with downloadFailed.
    EXPECT_EQ(missing->kind(), DownloadError::Kind::downloadFailed);
    EXPECT_TRUE(logs.contains("Rate limited while fetching vocab (HTTP 429)"));

    // Offline mode refuses raw fetches as well. The operation is reported as fetchFile with the
    // description in brackets, although the method called is fetchData.
    HFClient::setOfflineMode(true);
    hub.clearRequests();
    EXPECT_EQ(hubtest::thrown<DownloadError>([&] { FileDownloader::fetchData(url, "vocab", 4, 1.0, std::nullopt); })
                  ->operation(),
              "fetchFile(vocab)");
    EXPECT_TRUE(hub.requests().empty());
}
