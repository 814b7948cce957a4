#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.hpp"

namespace ostrelline {

/// The error of every download, listing and offline refusal of the model hub.
class DownloadError : public platform::Error {
public:
    enum class Kind {
        rateLimited,
        downloadFailed,
        modelNotFound,
        htmlErrorResponse,
        invalidArtifact,
        stalled,
        networkDisabled,
        modelMissing,
        invalidResponse,
    };

    static DownloadError rateLimited(int statusCode, std::string message);
    /// `underlying` is normally an "HTTP" `platform::PlatformError` carrying the status.
    static DownloadError downloadFailed(std::string path, std::exception_ptr underlying);
    static DownloadError modelNotFound(std::string path);
    static DownloadError htmlErrorResponse(std::string path, std::string snippet);
    static DownloadError invalidArtifact(std::string path, std::string reason);
    static DownloadError stalled(std::string path, double window);
    static DownloadError networkDisabled(std::string operation);
    static DownloadError modelMissing(std::string repo, std::vector<std::string> missing);
    static DownloadError invalidResponse();

    Kind kind() const { return kind_; }
    int statusCode() const { return statusCode_; }            // rateLimited
    const std::string& message() const { return text_; }      // rateLimited
    const std::string& path() const { return path_; }         // downloadFailed, modelNotFound, htmlErrorResponse, invalidArtifact, stalled
    const std::exception_ptr& underlying() const { return underlying_; }  // downloadFailed
    const std::string& snippet() const { return text_; }      // htmlErrorResponse
    const std::string& reason() const { return text_; }       // invalidArtifact
    double window() const { return window_; }                 // stalled
    const std::string& operation() const { return text_; }    // networkDisabled
    const std::string& repo() const { return path_; }         // modelMissing
    const std::vector<std::string>& missing() const { return missing_; }  // modelMissing

    /// The underlying error of `downloadFailed` when it is a platform error.
    std::optional<platform::PlatformError> underlyingPlatformError() const;

    std::string description() const override;

private:
    explicit DownloadError(Kind kind) : kind_(kind) {}

    Kind kind_;
    int statusCode_ = 0;
    std::string path_;
    std::string text_;
    std::exception_ptr underlying_;
    double window_ = 0;
    std::vector<std::string> missing_;
};

/// The "HTTP" platform error that stands for a failed status code.
platform::PlatformError httpStatusError(int statusCode);

/// The tuning of a download.
struct DownloadConfig {
    /// Time-out of each file request: the longest wait for any byte (idle time-out).
    double timeout;
    /// Least progress per stall window; below 1 switches stall detection off.
    std::int64_t minStallBytes;
    /// Length of a stall window in seconds; 0 or less switches stall detection off.
    double stallWindow;
    /// Files fetched at once by a subdirectory download.
    int maxConcurrentFiles;

    DownloadConfig(double timeout, std::int64_t minStallBytes, double stallWindow, int maxConcurrentFiles)
        : timeout(timeout),
          minStallBytes(minStallBytes),
          stallWindow(stallWindow),
          maxConcurrentFiles(maxConcurrentFiles) {}

    /// 1800 s, 1 MiB, 120 s, 4 files.
    static const DownloadConfig& defaults();
};

/// The phase of a `DownloadProgress`.
class DownloadPhase {
public:
    enum class Kind { listing, downloading, compiling };

    static DownloadPhase listing() { return DownloadPhase(Kind::listing, 0, 0, {}); }
    static DownloadPhase downloading(int completedFiles, int total) {
        return DownloadPhase(Kind::downloading, completedFiles, total, {});
    }
    static DownloadPhase compiling(std::string modelName) {
        return DownloadPhase(Kind::compiling, 0, 0, std::move(modelName));
    }

    Kind kind() const { return kind_; }
    int completedFiles() const { return completedFiles_; }
    int total() const { return total_; }
    const std::string& modelName() const { return modelName_; }

    bool operator==(const DownloadPhase&) const = default;

private:
    DownloadPhase(Kind kind, int completedFiles, int total, std::string modelName)
        : kind_(kind), completedFiles_(completedFiles), total_(total), modelName_(std::move(modelName)) {}

    Kind kind_;
    int completedFiles_;
    int total_;
    std::string modelName_;
};

/// One progress report of a model download or load.
struct DownloadProgress {
    double fractionCompleted;
    DownloadPhase phase;

    DownloadProgress(double fractionCompleted, DownloadPhase phase)
        : fractionCompleted(fractionCompleted), phase(std::move(phase)) {}

    bool operator==(const DownloadProgress&) const = default;
};

/// A caller's progress handler; an empty function means none.
using DownloadProgressHandler = std::function<void(const DownloadProgress&)>;

/// Bytes on disk of one file and its expected total (-1 when unknown).
using ByteProgressCallback = std::function<void(std::int64_t bytes, std::int64_t expectedTotal)>;

}  // namespace ostrelline
