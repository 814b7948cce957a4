#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/Http.hpp"

namespace ostrelline {

/// One file of a repository listing.
struct RemoteFile {
    /// Relative to the repository root, as the hub reports it.
    std::string path;
    /// Bytes as listed; -1 when the listing gives no integer size.
    std::int64_t size = -1;

    bool operator==(const RemoteFile&) const = default;
};

/// Lists the files of a hub repository (or of one folder in it) through the
/// paginated tree listing, descending into the folders the filter accepts.
struct HFTreeLister {
    using Page = std::pair<std::vector<std::uint8_t>, platform::http::Response>;
    /// Fetches one page of a listing.
    using PageFetcher = std::function<Page(const std::string& url)>;
    /// Whether to keep an entry (a file) or descend into it (a directory).
    using Include = std::function<bool(const std::string& path, bool isDirectory)>;

    /// The page fetcher over a session: refuses in offline mode, authorises
    /// requests to the hub, waits at most 1800 s for any byte.
    static PageFetcher fetch(std::shared_ptr<platform::http::Session> session);

    /// Every accepted file below `startingAt` ("" for the root), depth first in
    /// the hub's order. A listed path that is absolute, holds "." or ".."
    /// segments, or a folder that does not lie below the folder being listed,
    /// is refused with `DownloadError::invalidResponse`.
    static std::vector<RemoteFile> listTree(const std::string& repoRemotePath, const std::string& startingAt,
                                            const Include& include, const PageFetcher& fetch);
};

/// True for a relative path of non-empty segments without "." or "..".
bool isSafeRepositoryPath(const std::string& path);

}  // namespace ostrelline
