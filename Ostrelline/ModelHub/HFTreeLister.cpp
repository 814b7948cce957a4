// The paginated file listing of a hub repository.
#include "Ostrelline/ModelHub/HFTreeLister.hpp"

#include <set>

#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/ModelHub/DownloadTypes.hpp"
#include "Ostrelline/ModelHub/HFClient.hpp"
#include "Ostrelline/ModelHub/ModelRegistry.hpp"
#include "platform/foundation/Json.hpp"
#include "platform/foundation/Text.hpp"

namespace ostrelline {

namespace {

// Walks a repository's folders page by page and collects the files a filter accepts. listTree
// follows the next link of each page and calls itself for each accepted folder, so the results of
// a folder stand where its entry stood. The page fetcher is passed in and handed down unchanged,
// which keeps the network work apart from the walk. Paths come from the server and are checked
// before the filter or the caller sees them; one refused path ends the whole listing by an
// exception.
const AppLogger& logger() {
    static const AppLogger instance("HFTreeLister");
    return instance;
}

}  // namespace

bool isSafeRepositoryPath(const std::string& path) {
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string::npos) return false;
    // Whole segments are compared: "a/../b" is refused, while "a..b" is an ordinary name and
    // passes.
    for (const auto& segment : platform::text::split(path, "/")) {
        if (segment.empty() || segment == "." || segment == "..") return false;
    }
    return true;
}

HFTreeLister::PageFetcher HFTreeLister::fetch(std::shared_ptr<platform::http::Session> session) {
    // The function object owns a share of the session, so it stays usable after the caller has let
    // go of its own.
    return [session = std::move(session)](const std::string& url) -> Page {
        // Tested for each page, so going offline in the middle of a listing stops it at the next
        // page.
        if (HFClient::offlineMode()) {
            auto parsed = platform::http::URL::parse(url);
            throw DownloadError::networkDisabled("listTree(" + (parsed ? parsed->path() : url) + ")");
        }
        platform::http::Request request(url, 1800);
        HFClient::authorize(request);
        return session->data(request);
    };
}

std::vector<RemoteFile> HFTreeLister::listTree(const std::string& repoRemotePath, const std::string& startingAt,
                                               const Include& include, const PageFetcher& fetch) {
    std::vector<RemoteFile> results;
    const std::string listingPath = startingAt.empty() ? "tree/main" : "tree/main/" + startingAt;
    std::string pageURL = ModelRegistry::apiModels(repoRemotePath, listingPath);
    // Seeded with the first URL so that a cursor leading back to the start is recognised. Each
    // nested call has a set of its own.
    std::set<std::string> visited{pageURL};
    int pagesFetched = 0;

    // Logs the path and then throws, so the calls listing the parent folders end as well and no
    // partial result is returned.
    auto refuse = [&](const std::string& path) {
        logger().error("Refusing listed path " + path + " in " + (startingAt.empty() ? "repo root" : startingAt) +
                       " of " + repoRemotePath);
        throw DownloadError::invalidResponse();
    };

    for (;;) {
        auto [data, response] = fetch(pageURL);
        ++pagesFetched;
        // Has to come before the body is checked, because a rate-limit response may carry an HTML
        // page and would then be reported as a markup error.
        if (response.statusCode == 429 || response.statusCode == 503) {
            throw DownloadError::rateLimited(
                response.statusCode, "Rate limited while " +
                                         (startingAt.empty() ? std::string("listing files") : "listing files in " + startingAt) +
                                         " (HTTP " + std::to_string(response.statusCode) + ")");
        }
        HFClient::validateJSONResponse(data, startingAt);
        const auto json = platform::json::parse(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
        if (!json.is_array()) throw DownloadError::invalidResponse();
        // The whole page is checked before any entry is used, so a malformed page is refused
        // before the filter runs or a subfolder is fetched.
        for (const auto& entry : json) {
            if (!entry.is_object()) throw DownloadError::invalidResponse();
        }
        for (const auto& entry : json) {
            auto type = entry.find("type");
            auto path = entry.find("path");
            // Entries without both strings, like those of a type other than file or directory
            // below, are skipped and do not fail the listing.
            if (type == entry.end() || path == entry.end() || !type->is_string() || !path->is_string()) continue;
            const std::string entryPath = path->get<std::string>();
            const std::string entryType = type->get<std::string>();
            if (entryType != "directory" && entryType != "file") continue;
            if (!isSafeRepositoryPath(entryPath)) refuse(entryPath);
            if (entryType == "directory") {
                // A folder that is not below this one would be listed again and again.
                if (!startingAt.empty() && !entryPath.starts_with(startingAt + "/")) refuse(entryPath);
                if (!include(entryPath, true)) continue;
                auto nested = listTree(repoRemotePath, entryPath, include, fetch);
                results.insert(results.end(), nested.begin(), nested.end());
            } else {
                if (!include(entryPath, false)) continue;
                // Stays -1 when no integer is listed. It must not default to 0, because
                // FileDownloader::ensure creates an empty file for that size without downloading.
                std::int64_t size = -1;
                auto sizeField = entry.find("size");
                if (sizeField != entry.end())
                    if (const auto number = platform::json::integerValue(*sizeField, false)) size = *number;
                results.push_back(RemoteFile{entryPath, size});
            }
        }
        auto next = HFClient::nextPageURL(response);
        if (!next) return results;
        // If page A leads to B and B back to A, the second insert of A fails and the files of both
        // pages are returned, where following the link would loop without end.
        if (!visited.insert(*next).second) {
            logger().warning("Pagination cursor for " + (startingAt.empty() ? std::string("repo root") : startingAt) +
                             " repeats " + *next + "; stopping after " + std::to_string(pagesFetched) + " page(s).");
            return results;
        }
        pageURL = *next;
    }
}

}  // namespace ostrelline
