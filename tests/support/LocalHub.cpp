/*
 * Runs a small HTTP server on the loopback address that answers GET requests from files held in
 * memory. The constructor installs one handler, binds the port and starts a listening thread; a
 * request is recorded first, then matched with a queued fault, and then answered as a folder
 * listing or a file download. Tests call the public methods from their own threads while server
 * workers run the handler, so files, faults, recorded requests and the page size share one mutex.
 * That mutex is not recursive, so code holding it must not call another method that locks it.
 */
#include "tests/support/LocalHub.hpp"

#include <httplib.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/foundation/Sha256.hpp"

namespace velmora::testsupport {

namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The tag is the content's hash and its size in quotes, so a 5-byte file gets a tag ending in -5.
// Changing a file's content through addFile therefore normally changes its tag, which makes an old
// If-Range value stop matching.
std::string defaultEtag(const std::string& content) {
    return "\"" + std::to_string(std::hash<std::string>()(content)) + "-" + std::to_string(content.size()) + "\"";
}

/// "bytes=N-" (open range) or "bytes=N-M"; the first byte and the last (inclusive) or none.
std::optional<std::pair<std::size_t, std::optional<std::size_t>>> parseRange(const std::string& value) {
    // "bytes=100-199" gives 100 and 199, and "bytes=100-" gives 100 with no last byte. A suffix
    // range such as "bytes=-500" has its dash at position 0 and gives nothing, which the handler
    // answers with 416.
    if (value.rfind("bytes=", 0) != 0) return std::nullopt;
    const std::string spec = value.substr(6);
    const auto dash = spec.find('-');
    if (dash == std::string::npos || dash == 0) return std::nullopt;
    try {
        // stoull throws on text that does not start with a number and on values too large for it;
        // the catch below turns both into "no range" so that a bad header cannot escape as an
        // exception.
        const std::size_t first = std::stoull(spec.substr(0, dash));
        const std::string last = spec.substr(dash + 1);
        if (last.empty()) return std::make_pair(first, std::optional<std::size_t>());
        return std::make_pair(first, std::optional<std::size_t>(std::stoull(last)));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

// Deriving a nested class lets the header forward-declare the server and stay free of httplib. The
// LocalHub destructor has to be defined in this file, where the type is complete, for the
// unique_ptr to delete it.
class LocalHub::Server : public httplib::Server {};

// Names are lower-cased when the request is recorded and the lookup compares exactly, so "Range"
// finds nothing while "range" does.
std::optional<std::string> LocalHub::RecordedRequest::header(const std::string& lowerCaseName) const {
    auto it = headers.find(lowerCaseName);
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

LocalHub::LocalHub(int port) : server_(std::make_unique<Server>()) {
    Server& server = *server_;
    // A delayed or slowly sent answer occupies its worker until it ends, so several threads are
    // needed for other requests to proceed meanwhile. The server takes ownership of the returned
    // pool.
    server.new_task_queue = [] { return new httplib::ThreadPool(16); };
    server.set_keep_alive_max_count(1);
    server.set_read_timeout(5, 0);
    server.set_write_timeout(5, 0);

    // Waits in small steps so that stopping the hub never hangs on a sleeper.
    auto pause = [this](std::chrono::milliseconds duration) {
        const auto until = std::chrono::steady_clock::now() + duration;
        while (!stopping_ && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // False means the hub is shutting down and the caller must give up its answer; true means
        // the full wait has passed.
        return !stopping_;
    };

    auto reply = [](httplib::Response& res, const Reply& r) {
        res.status = r.status;
        for (const auto& [name, value] : r.headers) res.set_header(name, value);
        res.set_content(r.body, r.contentType);
    };

    // The pattern matches every path, so routing is done by hand below. httplib also sends HEAD
    // requests to GET handlers, which is why the method is worth recording.
    server.Get(".*", [this, pause, reply](const httplib::Request& req, httplib::Response& res) {
        // Ranges are answered here, not by the server library.
        const_cast<httplib::Request&>(req).ranges.clear();

        RecordedRequest recorded;
        recorded.method = req.method;
        recorded.target = req.target;
        recorded.path = req.path;
        // A header sent twice keeps the value seen last, because the map holds one value per name.
        for (const auto& [name, value] : req.headers) recorded.headers[lower(name)] = value;
        // Recording comes before the fault is applied, so delayed, redirected and canned answers
        // count as requests too.
        record(recorded);

        // The fault is used up here even if the request later ends in a 404. A retry of the same
        // target gets the next queued fault, or the normal answer once the queue is empty.
        std::optional<Fault> fault = takeFault(req.target);
        if (fault && fault->delayBeforeHead.count() > 0 && !pause(fault->delayBeforeHead)) return;
        // The delay combines with the other fields, but a redirect wins over a canned reply when a
        // fault sets both.
        if (fault && fault->redirectTo) {
            std::string location = *fault->redirectTo;
            if (!location.empty() && location[0] == '/') location = baseURL() + location;
            res.status = 302;
            res.set_header("Location", location);
            return;
        }
        if (fault && fault->reply) {
            reply(res, *fault->reply);
            return;
        }

        const std::string& path = req.path;
        static const std::string apiPrefix = "/api/models/";
        if (path.rfind(apiPrefix, 0) == 0) {
            // /api/models/<org>/<name>/tree/main[/<folder>]
            const std::string rest = path.substr(apiPrefix.size());
            const auto treeAt = rest.find("/tree/main");
            if (treeAt == std::string::npos) {
                reply(res, {404, R"({"error":"Not found"})", "application/json", {}});
                return;
            }
            // For "/api/models/org/name/tree/main/sub" the rest is "org/name/tree/main/sub", which
            // gives the repository "org/name" and, once the leading slash is dropped, the folder
            // "sub".
            const std::string repo = rest.substr(0, treeAt);
            std::string folder = rest.substr(treeAt + std::string("/tree/main").size());
            if (!folder.empty() && folder[0] == '/') folder.erase(0, 1);

            // The lock is held until the page is built because the loop below walks references
            // into repos_. baseURL and treeTarget take no lock and may be called here.
            std::lock_guard lock(mutex_);
            auto repoIt = repos_.find(repo);
            if (repoIt == repos_.end()) {
                reply(res, {404, R"({"error":"Repository not found"})", "application/json", {}});
                return;
            }
            // The trailing slash keeps folder "sub" from matching "subway/x". An empty prefix
            // matches each path, which lists the repository root.
            const std::string prefix = folder.empty() ? "" : folder + "/";
            std::set<std::string> directories;
            std::vector<nlohmann::json> entries;
            for (const auto& [filePath, file] : repoIt->second) {
                if (filePath.rfind(prefix, 0) != 0) continue;
                const std::string remainder = filePath.substr(prefix.size());
                const auto slash = remainder.find('/');
                // A slash in the remainder means the file lies deeper than this folder. With
                // prefix "a/", the files "a/b/c" and "a/b/d" both reduce to the directory "a/b",
                // and the set lets it be listed once.
                if (slash != std::string::npos) {
                    const std::string directory = prefix + remainder.substr(0, slash);
                    if (directories.insert(directory).second) {
                        entries.push_back({{"type", "directory"}, {"path", directory}, {"oid", "0"}});
                    }
                    continue;
                }
                nlohmann::json entry{{"type", "file"}, {"oid", "0"}, {"path", filePath}};
                // The size chosen here is also stated under "lfs"; omitSize removes just the
                // top-level field.
                const auto listedSize = file.options.listedSize.value_or(static_cast<std::int64_t>(file.content.size()));
                if (!file.options.omitSize) entry["size"] = listedSize;
                if (file.options.lfsSha256) {
                    entry["lfs"] = {{"oid", *file.options.lfsSha256}, {"size", listedSize}, {"pointerSize", 134}};
                }
                entries.push_back(entry);
            }
            // Folders exist only through the files in them, so a folder without entries is
            // unknown. The root of a known repository is exempt and lists as an empty array.
            if (entries.empty() && !folder.empty()) {
                reply(res, {404, R"({"error":"Entry not found"})", "application/json", {}});
                return;
            }
            // The cursor is an index into the entries, whose order follows the sorted map and so
            // stays the same between pages while the files do not change. With 5 entries and a
            // page size of 2, the pages start at 0, 2 and 4, and the last has no Link header.
            std::size_t start = 0;
            if (req.has_param("cursor")) start = std::stoull(req.get_param_value("cursor"));
            std::size_t end = entries.size();
            if (pageSize_ > 0 && start + pageSize_ < entries.size()) {
                end = start + pageSize_;
                res.set_header("Link", "<" + baseURL() + treeTarget(repo, folder) + "?cursor=" + std::to_string(end) +
                                           ">; rel=\"next\"");
            }
            nlohmann::json page = nlohmann::json::array();
            for (std::size_t i = start; i < end && i < entries.size(); ++i) page.push_back(entries[i]);
            res.set_content(page.dump(), "application/json");
            return;
        }

        // /<org>/<name>/resolve/main/<path>
        const auto resolveAt = path.find("/resolve/main/");
        if (resolveAt == std::string::npos || path.size() < 2) {
            reply(res, {404, "Not found", "text/plain", {}});
            return;
        }
        // In "/org/name/resolve/main/dir/f.bin" the marker is found at 9, so the 8 characters
        // after the first slash give "org/name" and the file path is "dir/f.bin".
        const std::string repo = path.substr(1, resolveAt - 1);
        const std::string filePath = path.substr(resolveAt + std::string("/resolve/main/").size());
        File file;
        {
            std::lock_guard lock(mutex_);
            auto repoIt = repos_.find(repo);
            const bool found = repoIt != repos_.end() && repoIt->second.count(filePath) > 0;
            if (!found) {
                reply(res, {404, "Entry not found", "text/plain", {}});
                return;
            }
            // The file is copied so that a slow download neither holds the mutex nor changes when
            // a test replaces or removes the file midway.
            file = repoIt->second.at(filePath);
        }
        const std::string etag = file.options.etag.value_or(defaultEtag(file.content));
        if (!file.options.noEtag) res.set_header("ETag", etag);
        if (file.options.lastModified) res.set_header("Last-Modified", *file.options.lastModified);
        res.set_header("Accept-Ranges", "bytes");

        const std::size_t total = file.content.size();
        std::size_t first = 0;
        std::size_t last = total == 0 ? 0 : total - 1;
        bool partial = false;
        const bool ignoreRange = fault && fault->ignoreRange;
        if (req.has_header("Range") && !ignoreRange) {
            // If-Range must equal the current ETag or Last-Modified text exactly. On a mismatch
            // the range is dropped and the whole file goes out with 200, telling the client that
            // its partial copy is stale.
            bool validatorMatches = true;
            if (req.has_header("If-Range")) {
                const std::string validator = req.get_header_value("If-Range");
                validatorMatches = (!file.options.noEtag && validator == etag) ||
                                   (file.options.lastModified && validator == *file.options.lastModified);
            }
            if (validatorMatches) {
                auto range = parseRange(req.get_header_value("Range"));
                if (!range || range->first >= total) {
                    res.status = 416;
                    res.set_header("Content-Range", "bytes */" + std::to_string(total));
                    res.set_content("Requested range not satisfiable", "text/plain");
                    return;
                }
                first = range->first;
                // The last byte is inclusive and clamped to the file: "bytes=90-500" of 100 bytes
                // becomes 90-99, a body of 10 bytes.
                if (range->second) last = std::min(*range->second, total - 1);
                partial = true;
            }
        }
        res.status = partial ? 206 : 200;
        if (partial) {
            res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                                std::to_string(total));
        }
        const std::string body = total == 0 ? std::string() : file.content.substr(first, last - first + 1);
        const std::size_t chunkSize = fault && fault->chunkSize > 0 ? fault->chunkSize : 64 * 1024;
        const auto chunkDelay = fault ? fault->chunkDelay : std::chrono::milliseconds(0);
        const std::optional<std::size_t> truncateAfter = fault ? fault->truncateAfter : std::nullopt;
        // There is nothing to stream here, so chunk delays and truncation have no effect on an
        // empty body.
        if (body.empty()) {
            res.set_content("", file.options.contentType);
            return;
        }
        // httplib calls the provider repeatedly with a growing offset until the announced length
        // is sent. The lambda owns copies of what it uses because it runs after this handler has
        // returned.
        res.set_content_provider(
            body.size(), file.options.contentType,
            [body, chunkSize, chunkDelay, truncateAfter, pause](std::size_t offset, std::size_t length,
                                                                httplib::DataSink& sink) {
                if (truncateAfter && offset >= *truncateAfter) return false;  // drops the connection
                if (chunkDelay.count() > 0 && !pause(chunkDelay)) return false;
                std::size_t n = std::min({length, chunkSize, body.size() - offset});
                // Offsets count from the start of the body, not of the file, so truncation of a
                // partial answer is relative to its range. With truncateAfter 100 and chunkSize
                // 64, the writes are 64 and 36 bytes, and the next call drops the connection.
                if (truncateAfter) n = std::min(n, *truncateAfter - offset);
                return sink.write(body.data() + offset, n);
            });
    });

    // Binding happens before the thread starts, so port_ is settled when handlers read it through
    // baseURL, and a failed bind throws with no thread to join.
    port_ = port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", port) ? port : -1);
    if (port_ <= 0) throw std::runtime_error("LocalHub: cannot bind 127.0.0.1" + (port ? ":" + std::to_string(port) : ""));
    // The constructor then waits until the server runs, so a test can connect at once and a hub
    // destroyed right away has a running server to stop.
    thread_ = std::thread([&server] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LocalHub::~LocalHub() {
    // The flag is set first so that sleeping handlers wake within one short step. The join must
    // finish before members are destroyed, since handlers use them.
    stopping_ = true;
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string LocalHub::baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string LocalHub::alternateBaseURL() const { return "http://localhost:" + std::to_string(port_); }

// An existing file at the same path is replaced together with its options, and an unknown
// repository is created.
void LocalHub::addFile(const std::string& repo, const std::string& path, std::string content, FileOptions options) {
    std::lock_guard lock(mutex_);
    repos_[repo][path] = File{std::move(content), std::move(options)};
}

void LocalHub::addFile(const std::string& repo, const std::string& path, std::string content) {
    addFile(repo, path, std::move(content), FileOptions());
}

void LocalHub::removeFile(const std::string& repo, const std::string& path) {
    std::lock_guard lock(mutex_);
    // The repository itself stays after its last file is gone, so its root lists as empty instead
    // of answering 404.
    repos_[repo].erase(path);
}

void LocalHub::addDirectory(const std::string& repo, const std::filesystem::path& directory) {
    for (const auto& item : std::filesystem::recursive_directory_iterator(directory)) {
        if (!item.is_regular_file()) continue;
        std::ifstream in(item.path(), std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        FileOptions options;
        const std::string extension = item.path().extension().string();
        if (extension != ".json" && extension != ".txt") {
            platform::Sha256 hash;
            hash.update(content.str());
            options.lfsSha256 = hash.hexDigest();
        }
        // The generic form uses forward slashes, matching URL paths. addFile locks once per file,
        // so a concurrent listing can see part of the directory.
        addFile(repo, item.path().lexically_relative(directory).generic_string(), content.str(), options);
    }
}

void LocalHub::setPageSize(std::size_t entries) {
    std::lock_guard lock(mutex_);
    pageSize_ = entries;
}

// The parts are joined without percent-encoding. Faults are compared with the target as sent, so a
// path that the client escapes needs its escaped form there.
std::string LocalHub::resolveTarget(const std::string& repo, const std::string& path) {
    return "/" + repo + "/resolve/main/" + path;
}

std::string LocalHub::treeTarget(const std::string& repo, const std::string& folder) {
    return "/api/models/" + repo + "/tree/main" + (folder.empty() ? "" : "/" + folder);
}

void LocalHub::pushFault(const std::string& target, Fault fault) {
    std::lock_guard lock(mutex_);
    faults_[target].push_back(std::move(fault));
}

void LocalHub::pushFault(const std::string& target, Reply reply) {
    Fault fault;
    fault.reply = std::move(reply);
    // The other overload takes the lock; locking here as well would deadlock.
    pushFault(target, std::move(fault));
}

// Taking and removing happen under one lock, so two simultaneous requests cannot get the same
// fault.
std::optional<LocalHub::Fault> LocalHub::takeFault(const std::string& target) {
    std::lock_guard lock(mutex_);
    auto it = faults_.find(target);
    if (it == faults_.end() || it->second.empty()) return std::nullopt;
    Fault fault = std::move(it->second.front());
    it->second.pop_front();
    return fault;
}

void LocalHub::record(RecordedRequest request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
}

std::vector<LocalHub::RecordedRequest> LocalHub::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// The query is not part of the comparison, so the pages of one listing count together, whereas a
// fault matches one page's full target.
std::size_t LocalHub::requestCount(const std::string& path) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(requests_.begin(), requests_.end(), [&](const auto& r) { return r.path == path; }));
}

// Queued faults and files are left as they are.
void LocalHub::clearRequests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

}  // namespace velmora::testsupport
