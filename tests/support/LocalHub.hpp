#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::testsupport {

/// A model hub served on 127.0.0.1 at an ephemeral port for the life of the
/// object: repository listings (JSON, paginated through "Link"), resolve
/// downloads with Range/If-Range, ETag and Last-Modified, and scripted faults.
/// Connections are closed after every response.
class LocalHub {
public:
    struct FileOptions {
        /// The ETag header; absent: a strong tag made from the content.
        std::optional<std::string> etag{};
        /// Send no ETag at all.
        bool noEtag = false;
        std::optional<std::string> lastModified{};
        /// The size the listing reports (default: the real size).
        std::optional<std::int64_t> listedSize{};
        /// Leave "size" out of the listing entry.
        bool omitSize = false;
        std::string contentType = "application/octet-stream";
        /// The SHA-256 the listing states under "lfs", as the hub lists a file
        /// kept in large-file storage; none: a plain file without it.
        std::optional<std::string> lfsSha256{};
    };

    /// One canned answer.
    struct Reply {
        int status = 200;
        std::string body;
        std::string contentType = "text/plain";
        std::vector<std::pair<std::string, std::string>> headers{};
    };

    /// Changes how the next request to one target is answered; faults queued
    /// for a target are used one per request, in order.
    struct Fault {
        /// Answer with this instead of the normal reply.
        std::optional<Reply> reply{};
        /// Answer 200 with the whole file, whatever the request's range.
        bool ignoreRange = false;
        /// Close the connection after this many body bytes (the announced
        /// length stays the full one).
        std::optional<std::size_t> truncateAfter{};
        /// Send the body in pieces of this size, waiting `chunkDelay` before each.
        std::size_t chunkSize = 0;
        std::chrono::milliseconds chunkDelay{0};
        /// Wait this long before answering at all.
        std::chrono::milliseconds delayBeforeHead{0};
        /// Answer 302 with this "Location" (absolute, or a path on this hub).
        std::optional<std::string> redirectTo{};
    };

    struct RecordedRequest {
        std::string method;
        /// Path and query as sent.
        std::string target;
        std::string path;
        std::map<std::string, std::string> headers;  // names lower-cased

        std::optional<std::string> header(const std::string& lowerCaseName) const;
    };

    /// Listens on `port` of 127.0.0.1; 0 takes a free one.
    explicit LocalHub(int port = 0);
    ~LocalHub();
    LocalHub(const LocalHub&) = delete;
    LocalHub& operator=(const LocalHub&) = delete;

    /// "http://127.0.0.1:<port>".
    std::string baseURL() const;
    /// The same server by the name "localhost" (another origin).
    std::string alternateBaseURL() const;
    int port() const { return port_; }

    /// Adds a file to a repository (`repo` is the hub identifier "org/name";
    /// folders are implied by the path).
    void addFile(const std::string& repo, const std::string& path, std::string content, FileOptions options);
    void addFile(const std::string& repo, const std::string& path, std::string content);
    void removeFile(const std::string& repo, const std::string& path);
    /// Adds every regular file below `directory` to a repository, at its path
    /// relative to the directory; all but ".json" and ".txt" files are listed
    /// as large files with their SHA-256.
    void addDirectory(const std::string& repo, const std::filesystem::path& directory);
    /// Entries per listing page; 0 (the default) lists a folder on one page.
    void setPageSize(std::size_t entries);

    /// The target of a file: "/<repo>/resolve/main/<path>".
    static std::string resolveTarget(const std::string& repo, const std::string& path);
    /// The target of a folder listing: "/api/models/<repo>/tree/main[/<folder>]".
    static std::string treeTarget(const std::string& repo, const std::string& folder = {});

    /// Queues a fault for requests whose target (path and query) equals `target`.
    void pushFault(const std::string& target, Fault fault);
    void pushFault(const std::string& target, Reply reply);

    std::vector<RecordedRequest> requests() const;
    /// Requests whose path equals `path`.
    std::size_t requestCount(const std::string& path) const;
    void clearRequests();

private:
    struct File {
        std::string content;
        FileOptions options;
    };
    class Server;

    std::optional<Fault> takeFault(const std::string& target);
    void record(RecordedRequest request);

    mutable std::mutex mutex_;
    std::map<std::string, std::map<std::string, File>> repos_;
    std::map<std::string, std::deque<Fault>> faults_;
    std::vector<RecordedRequest> requests_;
    std::size_t pageSize_ = 0;
    std::atomic<bool> stopping_{false};
    std::unique_ptr<Server> server_;
    std::thread thread_;
    int port_ = 0;
};

}  // namespace velmora::testsupport
