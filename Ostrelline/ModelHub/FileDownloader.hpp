#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/ModelHub/DownloadTypes.hpp"
#include "Ostrelline/ModelHub/HFTreeLister.hpp"
#include "platform/foundation/Http.hpp"

namespace ostrelline {

/// Single files of a hub repository: resumable downloads into the cache with
/// retries, stall detection and artifact validation, and small fetches.
///
/// Beside a destination D the transfer keeps "D.partial" (the bytes so far)
/// and "D.partial.etag" (the server's validator), so that an interrupted
/// transfer continues where it stopped, also in a later run.
struct FileDownloader {
    enum class Outcome { alreadyPresent, createdEmpty, downloaded };

    /// The logger of the downloads and cache checks (category "DownloadUtils").
    static const AppLogger& logger();

    /// Brings one listed file to `at`: nothing when something exists there, an
    /// empty file for a listed size of 0, otherwise a download (4 attempts,
    /// back-off from 1 s) moved into place. With `recoveringBlockedPathsWithin`,
    /// a plain file that blocks the parent folder strictly inside that folder is
    /// removed.
    static Outcome ensure(const RemoteFile& file, const std::string& from, const std::filesystem::path& at,
                          const std::optional<std::filesystem::path>& recoveringBlockedPathsWithin,
                          const DownloadConfig& config,
                          const std::optional<platform::http::SessionConfiguration>& configuration,
                          const ByteProgressCallback& onBytes);

    /// A resumable transfer with retries; returns the completed, validated
    /// partial file for the caller to move into place.
    static std::filesystem::path download(const platform::http::Request& request, const std::string& path,
                                          std::int64_t expectedSize,
                                          const std::optional<std::filesystem::path>& partialFileURL,
                                          const ByteProgressCallback& onProgress, int maxAttempts, double minBackoff,
                                          const DownloadConfig& config,
                                          const std::optional<platform::http::SessionConfiguration>& configuration);

    /// Refuses an HTML content type, an empty file, an HTML body and (with an
    /// expected size of at least 1) a file of another size.
    static void validateDownloadedArtifact(const std::filesystem::path& file,
                                           const std::optional<platform::http::Response>& response,
                                           const std::string& path, std::int64_t expectedSize);

    /// A small file into memory, with retries; refused in offline mode.
    static std::vector<std::uint8_t> fetchData(const std::string& url, const std::string& description, int maxAttempts,
                                               double minBackoff,
                                               const std::optional<platform::http::SessionConfiguration>& configuration);

    /// One GET streamed into `destination`: appended from `resumeOffset` on a
    /// 206, rewritten on another 2xx, untouched otherwise. A transfer that moves
    /// fewer than `minStallBytes` in a window of `stallWindow` seconds is
    /// cancelled and reported as `DownloadError::stalled`. Returns the final
    /// response whatever its status.
    static platform::http::Response streamDownload(const platform::http::Request& request,
                                                   const std::filesystem::path& destination, std::int64_t resumeOffset,
                                                   const std::string& path, std::int64_t minStallBytes,
                                                   double stallWindow,
                                                   const platform::http::SessionConfiguration& configuration,
                                                   const ByteProgressCallback& onProgress,
                                                   const std::function<void(const platform::http::Response&)>& onResponse);
};

}  // namespace ostrelline
