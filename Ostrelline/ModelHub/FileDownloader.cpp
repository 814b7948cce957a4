// Resumable single-file downloads with retries, stall detection and validation.
#include "Ostrelline/ModelHub/FileDownloader.hpp"

#include <fstream>
#include <sstream>

#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/ModelHub/HFClient.hpp"
#include "Ostrelline/ModelHub/ModelCache.hpp"
#include "Ostrelline/ModelHub/ModelRegistry.hpp"
#include "Ostrelline/ModelHub/RetryPolicy.hpp"
#include "platform/foundation/Error.hpp"
#include "platform/foundation/FileContents.hpp"
#include "platform/foundation/Paths.hpp"
#include "platform/foundation/Text.hpp"
#include "platform/foundation/Uuid.hpp"

namespace fs = std::filesystem;

namespace ostrelline {

namespace {

// Brings remote files to their place on disk by way of a partial file and a stored validator
// beside it. ensure prepares the folder, settles files that need no transfer and passes the rest
// to download, whose retry loop decides from those two files whether to resume, start over or
// accept what is there. A transferred file reaches its final path only after
// validateDownloadedArtifact has accepted the partial one. fetchData applies similar checks to a
// body held in memory and leaves nothing on disk.
std::int64_t fileSize(const fs::path& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    return error ? 0 : static_cast<std::int64_t>(size);
}

// The error_code overload reports failure without throwing, so this can run inside a catch block
// without replacing the error being handled. A file that is already gone counts as removed.
void removeQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

// Appends to the whole name instead of replacing the extension: "model.bin.partial" gives
// "model.bin.partial.etag".
fs::path validatorFile(const fs::path& partial) { return fs::path(partial.string() + ".etag"); }

void clearPartialDownload(const fs::path& partial) {
    removeQuietly(partial);
    removeQuietly(validatorFile(partial));
}

// An unreadable or absent file gives nullopt, a blank one an empty string; download resumes from
// neither.
std::optional<std::string> readValidator(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return platform::text::trimmingWhitespaceAndNewlines(text.str());
}

/// The ETag unless it is weak, else Last-Modified.
std::optional<std::string> resumeValidator(const platform::http::Response& response) {
    // If-Range needs a strong validator, so an ETag such as W/"abc" is passed over for the
    // modification date.
    if (auto etag = response.value("ETag"); etag && !etag->starts_with("W/")) return etag;
    return response.value("Last-Modified");
}

std::string describeStatus(int status) { return "(HTTP " + std::to_string(status) + ")"; }

[[noreturn]] void throwRateLimited(const platform::http::Response& response, const std::string& doing) {
    auto error = DownloadError::rateLimited(response.statusCode, "Rate limited while " + doing + " " +
                                                                     describeStatus(response.statusCode));
    // The hint carries the rate-limit error inside it, so the server's delay reaches RetryPolicy
    // without losing the cause. Without a usable header the plain error is thrown.
    if (auto delay = HFClient::retryAfter(response)) {
        throw RetryPolicy::RetryAfterHint(std::make_exception_ptr(error), *delay);
    }
    throw error;
}

// Lower-cased so that "Text/HTML; charset=UTF-8" is still found by a search for "text/html". A
// missing header gives an empty string, which passes that search.
std::string lowercasedContentType(const platform::http::Response& response) {
    auto type = response.value("Content-Type");
    return type ? platform::text::lowercased(*type) : std::string();
}

}  // namespace

const AppLogger& FileDownloader::logger() {
    static const AppLogger instance("DownloadUtils");
    return instance;
}

FileDownloader::Outcome FileDownloader::ensure(const RemoteFile& file, const std::string& from, const fs::path& at,
                                               const std::optional<fs::path>& recoveringBlockedPathsWithin,
                                               const DownloadConfig& config,
                                               const std::optional<platform::http::SessionConfiguration>& configuration,
                                               const ByteProgressCallback& onBytes) {
    // Only existence is tested, not size or content: whatever stands at the destination is kept as
    // it is.
    if (itemExists(at)) return Outcome::alreadyPresent;
    if (recoveringBlockedPathsWithin) {
        ModelCache::createDirectoryRobustly(at.parent_path(), recoveringBlockedPathsWithin);
    } else {
        try {
            fs::create_directories(at.parent_path());
        } catch (const fs::filesystem_error& error) {
            throw fileSystemError(error);
        }
    }
    // Has to be settled before the transfer, because validation refuses an empty file. An unknown
    // size of -1 does not match and is downloaded.
    if (file.size == 0) {
        std::ofstream created(at, std::ios::binary);  // whether it worked is not looked at
        return Outcome::createdEmpty;
    }
    const std::string url = ModelRegistry::resolveModel(from, platform::http::percentEncodePath(file.path));
    platform::http::Request request(url, config.timeout);
    HFClient::authorize(request);
    // The name is derived from the destination, not random, so that a later call finds the bytes
    // of an interrupted one.
    const fs::path partial = fs::path(at.string() + ".partial");
    const fs::path completed =
        download(request, file.path, file.size, partial, onBytes, 4, 1.0, config, configuration);
    // The partial file lies in the same folder as the destination, so the rename does not have to
    // cross file systems.
    removeQuietly(at);
    try {
        fs::rename(completed, at);
    } catch (const fs::filesystem_error& error) {
        throw fileSystemError(error);
    }
    return Outcome::downloaded;
}

fs::path FileDownloader::download(const platform::http::Request& request, const std::string& path,
                                  std::int64_t expectedSize, const std::optional<fs::path>& partialFileURL,
                                  const ByteProgressCallback& onProgress, int maxAttempts, double minBackoff,
                                  const DownloadConfig& config,
                                  const std::optional<platform::http::SessionConfiguration>& configuration) {
    // The random name is picked once, outside the retry loop: attempts of this call can resume
    // from it, but a later call cannot find it.
    const fs::path partial = partialFileURL ? *partialFileURL
                                            : platform::paths::temporaryDirectory() /
                                                  (platform::UUID::random().uuidString() + ".partial");
    const fs::path validator = validatorFile(partial);

    return RetryPolicy::withRetry<fs::path>(path, maxAttempts, minBackoff, logger(), [&](int attempt) -> fs::path {
        // Tested on each attempt, so switching to offline mode between attempts also ends the
        // transfer.
        if (HFClient::offlineMode()) throw DownloadError::networkDisabled("download(" + path + ")");
        // Range and If-Range go on a copy; otherwise the offset of one attempt would still be set
        // on the next.
        platform::http::Request attemptRequest = request;
        // Both files are read again on each attempt, since the previous one may have added bytes
        // or cleared them.
        const std::int64_t size = fileSize(partial);
        const std::optional<std::string> stored = readValidator(validator);
        std::int64_t resumeOffset = 0;
        if (!stored) {
            // Without a validator nothing shows that these bytes belong to the file the server has
            // now, so they cannot be continued.
            if (size >= 1) clearPartialDownload(partial);
        } else if (size >= 1) {
            if (stored->empty()) {
                clearPartialDownload(partial);
            } else if (expectedSize < 1 || size < expectedSize) {
                // With 300 of 1000 bytes on disk this asks for "bytes=300-". If-Range makes the
                // server send the rest only while the validator still matches; otherwise it sends
                // the whole file with a 200, which overwrites the old bytes.
                attemptRequest.setValue("bytes=" + std::to_string(size) + "-", "Range");
                attemptRequest.setValue(*stored, "If-Range");
                logger().info("Resuming " + path + " from byte " + std::to_string(size) + " (attempt " +
                              std::to_string(attempt) + ")");
                resumeOffset = size;
            } else {
                // At least the expected number of bytes is on disk. An exact match, left by a run
                // that ended before the move, is accepted without a request. With 1200 bytes where
                // 1000 are expected, validation fails, both files are cleared and the code goes on
                // to a full download from offset 0.
                try {
                    validateDownloadedArtifact(partial, std::nullopt, path, expectedSize);
                    removeQuietly(validator);
                    return partial;
                } catch (const DownloadError&) {
                    clearPartialDownload(partial);
                }
            }
        }

        const platform::http::SessionConfiguration sessionConfiguration =
            configuration ? *configuration : HFClient::session()->configuration();
        const platform::http::Response response = streamDownload(
            attemptRequest, partial, resumeOffset, path, config.minStallBytes, config.stallWindow,
            sessionConfiguration, onProgress, [&validator](const platform::http::Response& head) {
                // A 206 continues the file whose validator is already stored, and an error
                // response does not describe the file, so neither may change it.
                if (head.statusCode == 206 || head.statusCode < 200 || head.statusCode > 299) return;
                if (auto value = resumeValidator(head)) {
                    try {
                        platform::files::writeContentsAtomically(validator, *value);
                    } catch (const platform::Error&) {
                        // Without a stored validator the next attempt starts over.
                    }
                } else {
                    // An older validator left beside the new bytes would let a later attempt
                    // resume them under the wrong condition.
                    removeQuietly(validator);
                }
            });

        const int status = response.statusCode;
        // Comes before the general status check, which would otherwise report these two as plain
        // failures and lose the Retry-After delay.
        if (status == 429 || status == 503) throwRateLimited(response, "downloading " + path);
        if (status == 416) {
            // Keeping the partial file would make the next attempt ask for the same refused range.
            // This can happen with an unknown size: a complete file of 1000 bytes asks for
            // "bytes=1000-".
            clearPartialDownload(partial);
            throw DownloadError::invalidArtifact(path, "server rejected resume range (416)");
        }
        // The partial file is kept here, so a later attempt can still resume from it.
        if (status < 200 || status > 299) {
            throw DownloadError::downloadFailed(path, std::make_exception_ptr(httpStatusError(status)));
        }
        try {
            validateDownloadedArtifact(partial, response, path, expectedSize);
        } catch (...) {
            // The content itself was refused, so resuming would build on bad bytes. Errors thrown
            // by streamDownload do not pass through here, and what they left on disk stays
            // available for resuming.
            clearPartialDownload(partial);
            throw;
        }
        removeQuietly(validator);
        return partial;
    });
}

void FileDownloader::validateDownloadedArtifact(const fs::path& file,
                                                const std::optional<platform::http::Response>& response,
                                                const std::string& path, std::int64_t expectedSize) {
    if (response) {
        const std::string type = lowercasedContentType(*response);
        if (type.find("text/html") != std::string::npos) {
            throw DownloadError::invalidArtifact(path, "server returned Content-Type: " + type);
        }
    }
    std::error_code error;
    const auto size = fs::file_size(file, error);
    if (error || size == 0) throw DownloadError::invalidArtifact(path, "empty file");
    std::ifstream in(file, std::ios::binary);
    if (in) {
        std::string head(512, '\0');
        in.read(head.data(), static_cast<std::streamsize>(head.size()));
        // Cut to what was read: a 40-byte file is judged on 40 characters, not on 472 trailing
        // NULs as well.
        head.resize(static_cast<std::size_t>(in.gcount()));
        if (HFClient::looksLikeHTML(head)) {
            throw DownloadError::invalidArtifact(path, "response body begins with HTML markup");
        }
    }
    // Sizes of 0 and -1 mean there is nothing to compare with.
    if (expectedSize >= 1 && static_cast<std::int64_t>(size) != expectedSize) {
        throw DownloadError::invalidArtifact(path, "size mismatch (expected " + std::to_string(expectedSize) +
                                                       " bytes, got " + std::to_string(size) + ")");
    }
}

std::vector<std::uint8_t> FileDownloader::fetchData(
    const std::string& url, const std::string& description, int maxAttempts, double minBackoff,
    const std::optional<platform::http::SessionConfiguration>& configuration) {
    const std::string operation = "fetchFile(" + description + ")";
    // Fails at once, before the retry loop is entered; the same test inside the loop covers a
    // switch made between attempts.
    if (HFClient::offlineMode()) throw DownloadError::networkDisabled(operation);
    platform::http::Request request(url, 1800);
    HFClient::authorize(request);
    // A given configuration gets a session of its own, made once and used by all attempts of this
    // call.
    std::shared_ptr<platform::http::Session> session =
        configuration ? std::make_shared<platform::http::Session>(*configuration) : HFClient::session();
    return RetryPolicy::withRetry<std::vector<std::uint8_t>>(
        description, maxAttempts, minBackoff, logger(), [&](int) -> std::vector<std::uint8_t> {
            if (HFClient::offlineMode()) throw DownloadError::networkDisabled(operation);
            auto [body, response] = session->data(request);
            const int status = response.statusCode;
            if (status == 429 || status == 503) throwRateLimited(response, "fetching " + description);
            if (status < 200 || status > 299) {
                throw DownloadError::downloadFailed(description, std::make_exception_ptr(httpStatusError(status)));
            }
            const std::string type = lowercasedContentType(response);
            if (type.find("text/html") != std::string::npos) {
                throw DownloadError::invalidArtifact(description, "server returned Content-Type: " + type);
            }
            if (body.empty()) throw DownloadError::invalidArtifact(description, "empty file");
            if (HFClient::looksLikeHTML(body)) {
                throw DownloadError::invalidArtifact(description, "response body begins with HTML markup");
            }
            // body is a structured binding, which a return statement does not move by itself;
            // without std::move the bytes would be copied.
            return std::move(body);
        });
}

}  // namespace ostrelline
