// The model fetcher: one variant's model directory from the hub into the place the bridge looks.
#include "bridge/ModelFetch.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <system_error>

#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/ModelHub/DownloadTypes.hpp"
#include "Ostrelline/ModelHub/FileDownloader.hpp"
#include "Ostrelline/ModelHub/HFClient.hpp"
#include "Ostrelline/ModelHub/HFTreeLister.hpp"
#include "Ostrelline/ModelHub/ModelHub.hpp"
#include "Ostrelline/ModelHub/ModelRegistry.hpp"
#include "Ostrelline/ModelHub/Repo.hpp"
#include "bridge/ParakeetModelLocator.hpp"
#include "platform/foundation/Error.hpp"
#include "platform/foundation/Json.hpp"
#include "platform/foundation/Sha256.hpp"

namespace velmora::bridge {

namespace fs = std::filesystem;

namespace {

constexpr const char* toolName = "fetch-models";
constexpr const char* usageText = "usage: fetch-models [unified|v2|v3] [--to DIR] [--repo OWNER/NAME] [--force]";
constexpr const char* stagingName = ".downloading";

/// A failure told to the user as it stands.
class FetchFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Options {
    std::optional<std::string> variant;
    std::optional<fs::path> to;
    std::optional<std::string> repo;
    bool force = false;
    bool help = false;
};

Options parseOptions(const std::vector<std::string>& arguments) {
    Options options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        auto value = [&](const std::string& name) -> std::string {
            if (argument.size() > name.size() && argument.compare(0, name.size() + 1, name + "=") == 0) {
                return argument.substr(name.size() + 1);
            }
            if (i + 1 >= arguments.size() || arguments[i + 1].empty()) throw UsageError(name + " needs a value");
            return arguments[++i];
        };
        if (argument == "--help" || argument == "-h") {
            options.help = true;
        } else if (argument == "--force") {
            options.force = true;
        } else if (argument == "--to" || argument.starts_with("--to=")) {
            options.to = value("--to");
        } else if (argument == "--repo" || argument.starts_with("--repo=")) {
            options.repo = value("--repo");
        } else if (argument.starts_with("-")) {
            throw UsageError("unknown option " + argument);
        } else if (options.variant) {
            throw UsageError("one variant at most (" + *options.variant + " and " + argument + ")");
        } else {
            options.variant = argument;
        }
    }
    return options;
}

/// "OWNER/NAME": two non-empty segments of letters, digits, '-', '_' and '.'.
bool isRepositoryName(const std::string& name) {
    const auto slash = name.find('/');
    if (slash == std::string::npos || name.find('/', slash + 1) != std::string::npos) return false;
    for (const std::string& segment : {name.substr(0, slash), name.substr(slash + 1)}) {
        if (segment.empty() || segment == "." || segment == "..") return false;
        for (char c : segment) {
            const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                 c == '-' || c == '_' || c == '.';
            if (!allowed) return false;
        }
    }
    return true;
}

ostrelline::Repo repositoryOf(ParakeetVariant variant) {
    switch (variant) {
        case ParakeetVariant::unified: return ostrelline::Repo::parakeetUnified;
        case ParakeetVariant::v2: return ostrelline::Repo::parakeetV2;
        case ParakeetVariant::v3: return ostrelline::Repo::parakeetV3;
    }
    return ostrelline::Repo::parakeetUnified;
}

std::string formatted(const char* format, double value, const char* unit) {
    char text[48];
    std::snprintf(text, sizeof text, format, value, unit);
    return text;
}

/// "512 bytes", "12.3 kB", "1.23 GB" (powers of 1000).
std::string byteCount(std::int64_t bytes) {
    if (bytes < 0) return "unknown size";
    if (bytes < 1000) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    static const char* units[] = {"kB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes);
    int unit = -1;
    while (value >= 999.5 && unit < 3) {
        value /= 1000;
        ++unit;
    }
    return formatted(value < 10 ? "%.2f %s" : value < 100 ? "%.1f %s" : "%.0f %s", value, units[unit]);
}

/// "45s", "3m07s", "1h02m".
std::string duration(double seconds) {
    const long long whole = seconds < 0 ? 0 : static_cast<long long>(seconds + 0.5);
    char text[32];
    if (whole < 60) {
        std::snprintf(text, sizeof text, "%llds", whole);
    } else if (whole < 3600) {
        std::snprintf(text, sizeof text, "%lldm%02llds", whole / 60, whole % 60);
    } else {
        std::snprintf(text, sizeof text, "%lldh%02lldm", whole / 3600, (whole % 3600) / 60);
    }
    return text;
}

std::int64_t sizeOnDisk(const fs::path& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    return error ? -1 : static_cast<std::int64_t>(size);
}

bool entryExists(const fs::path& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

/// The hub's answer to a listing page, told as a failure; nothing for a success.
std::optional<std::string> listingFailure(const platform::http::Response& response, const std::string& repository,
                                          bool firstPage) {
    const int status = response.statusCode;
    if (status >= 200 && status <= 299) return std::nullopt;
    if (status == 429 || status == 503) return std::nullopt;  // the lister's rate-limit error
    const std::string hub = ostrelline::ModelRegistry::baseURL();
    const std::string code = " (HTTP " + std::to_string(status) + ")";
    const auto errorCode = response.value("X-Error-Code");
    if (status == 401 || status == 403) {
        if (errorCode && *errorCode == "RepoNotFound") {
            return "no repository " + repository + " on " + hub + code +
                   "; if it is private, set HF_TOKEN to a token that can read it";
        }
        return hub + " refused access to " + repository + code +
               (ostrelline::HFClient::huggingFaceToken() ? ": HF_TOKEN is not a token that can read it"
                                                         : ": set HF_TOKEN to a token that can read it");
    }
    if (status == 404 && firstPage) return "no repository " + repository + " on " + hub + code;
    return hub + " answered the listing of " + repository + code;
}

/// Turns what went wrong into the one line the user reads.
std::string explain(const std::exception_ptr& failure, const std::string& repository, const fs::path& target) {
    const std::string hub = ostrelline::ModelRegistry::baseURL();
    auto urlFailure = [&](const platform::PlatformError& error) -> std::optional<std::string> {
        if (!error.isURLError()) return std::nullopt;
        using E = platform::PlatformError;
        switch (error.code()) {
            case E::urlCannotFindHost:
            case E::urlDNSLookupFailed:
                return "cannot reach " + hub + ": the host name is not known (no network?): " + error.description();
            case E::urlCannotConnectToHost:
                return "cannot reach " + hub + ": the connection was refused: " + error.description();
            case E::urlNotConnectedToInternet: return "cannot reach " + hub + ": no network: " + error.description();
            case E::urlTimedOut: return hub + " did not answer in time: " + error.description();
            case E::urlNetworkConnectionLost:
                return "the connection to " + hub + " broke off (run again to resume): " + error.description();
            case E::urlSecureConnectionFailed:
            case -1202: return "no secure connection to " + hub + ": " + error.description();
            default: return "cannot fetch from " + hub + ": " + error.description();
        }
    };
    auto fileFailure = [&](int code, const std::string& description) {
        if (code == ENOSPC || code == EDQUOT) return "no space left on the disk that holds " + target.string();
        return description;
    };
    try {
        std::rethrow_exception(failure);
    } catch (const FetchFailure& error) {
        return error.what();
    } catch (const ostrelline::DownloadError& error) {
        using Kind = ostrelline::DownloadError::Kind;
        if (error.kind() == Kind::downloadFailed) {
            if (auto underlying = error.underlyingPlatformError()) {
                if (underlying->domain() == "HTTP") {
                    const long status = underlying->code();
                    const std::string code = " (HTTP " + std::to_string(status) + ")";
                    if (status == 404) return repository + " on " + hub + " has no file " + error.path() + code;
                    if (status == 401 || status == 403) {
                        return hub + " refused access to " + error.path() + " of " + repository + code +
                               ": set HF_TOKEN to a token that can read it";
                    }
                    return hub + " answered " + error.path() + " of " + repository + code;
                }
                if (auto text = urlFailure(*underlying)) return *text;
                if (underlying->domain() == platform::PlatformError::posixDomain) {
                    return fileFailure(static_cast<int>(underlying->code()), underlying->description());
                }
            }
        }
        if (error.kind() == Kind::htmlErrorResponse || error.kind() == Kind::invalidResponse) {
            return hub + " answered with something that is not a hub listing (is REGISTRY_URL a model hub?): " +
                   error.description();
        }
        return error.description();
    } catch (const platform::PlatformError& error) {
        if (auto text = urlFailure(error)) return *text;
        if (error.domain() == platform::PlatformError::posixDomain) {
            return fileFailure(static_cast<int>(error.code()), error.description());
        }
        return error.description();
    } catch (const fs::filesystem_error& error) {
        return fileFailure(error.code().value(), error.what());
    } catch (const std::exception& error) {
        return platform::describe(error);
    } catch (...) {
        return "an unknown failure";
    }
}

/// Progress on standard error: one line rewritten in place on a terminal,
/// else one line a file.
class Progress {
public:
    Progress(std::ostream& err, bool terminal, std::int64_t totalBytes)
        : err_(err), terminal_(terminal), total_(totalBytes), start_(Clock::now()) {}

    void beginFile(const std::string& path, std::int64_t bytesBefore) {
        path_ = path;
        fileBase_ = bytesBefore;
        fileBytes_ = bytesBefore;
        fileStart_ = Clock::now();
        fileStartFetched_ = fetched_;
    }

    void bytes(std::int64_t onDisk) {
        if (onDisk > fileBytes_) fetched_ += onDisk - fileBytes_;
        fileBytes_ = onDisk;
        if (!terminal_) return;
        const auto now = Clock::now();
        if (now - lastDrawn_ < std::chrono::milliseconds(200)) return;
        lastDrawn_ = now;
        draw(done_ + fileBytes_);
    }

    void endFile(std::int64_t size, bool fetchedNow) {
        done_ += std::max<std::int64_t>(size, 0);
        if (terminal_) {
            draw(done_);
            return;
        }
        if (!fetchedNow) {
            err_ << "  " << path_ << " (" << byteCount(size) << ") is here already\n";
        } else {
            const double seconds = std::chrono::duration<double>(Clock::now() - fileStart_).count();
            const std::int64_t moved = fetched_ - fileStartFetched_;
            err_ << "  fetched " << path_ << " (" << byteCount(size) << ") in " << duration(seconds);
            if (seconds > 0.05 && moved > 0) err_ << ", " << byteCount(static_cast<std::int64_t>(moved / seconds)) << "/s";
            if (fileBase_ > 0) err_ << ", resumed at " << byteCount(fileBase_);
            err_ << "\n";
        }
        err_.flush();
    }

    /// Ends the rewritten line before anything else is written.
    void finish() {
        if (terminal_ && drawn_) err_ << "\n";
        drawn_ = false;
        err_.flush();
    }

private:
    using Clock = std::chrono::steady_clock;

    void draw(std::int64_t doneNow) {
        const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
        std::string line = "  " + byteCount(doneNow);
        if (total_ > 0) {
            line += " of " + byteCount(total_) + " (" + std::to_string(100 * doneNow / total_) + " %)";
        }
        if (seconds > 0.5 && fetched_ > 0) {
            const double rate = static_cast<double>(fetched_) / seconds;
            line += ", " + byteCount(static_cast<std::int64_t>(rate)) + "/s";
            if (total_ > doneNow) line += ", " + duration(static_cast<double>(total_ - doneNow) / rate) + " left";
        }
        line += "  " + path_;
        if (line.size() > 100) line = line.substr(0, 97) + "...";
        err_ << "\r" << line << std::string(width_ > line.size() ? width_ - line.size() : 0, ' ');
        width_ = line.size();
        drawn_ = true;
        err_.flush();
    }

    std::ostream& err_;
    const bool terminal_;
    const std::int64_t total_;
    std::int64_t done_ = 0;
    std::int64_t fetched_ = 0;
    const Clock::time_point start_;
    Clock::time_point lastDrawn_{};
    std::string path_;
    std::int64_t fileBase_ = 0;
    std::int64_t fileBytes_ = 0;
    std::int64_t fileStartFetched_ = 0;
    Clock::time_point fileStart_{};
    std::size_t width_ = 0;
    bool drawn_ = false;
};

/// One run of the fetcher.
class ModelFetch {
public:
    ModelFetch(std::ostream& out, std::ostream& err, bool terminal) : out_(out), err_(err), terminal_(terminal) {}
    ~ModelFetch() {
        if (lock_ >= 0) ::close(lock_);
    }
    ModelFetch(const ModelFetch&) = delete;
    ModelFetch& operator=(const ModelFetch&) = delete;

    int run(const Options& options) {
        const std::string variantName = options.variant.value_or(requestedVariantName());
        const auto variant = parseParakeetVariant(variantName);
        if (!variant) throw UsageError("unknown variant '" + variantName + "'; use unified, v2 or v3");
        const ParakeetModelLocator locator{*variant};
        const ostrelline::Repo repo = repositoryOf(*variant);
        if (options.repo) {
            if (!isRepositoryName(*options.repo)) throw UsageError("--repo takes OWNER/NAME, not " + *options.repo);
            ostrelline::ModelRegistry::setRepoOverrides({{repo.remotePath(), *options.repo}});
        }
        remote_ = repo.remotePath();
        repository_ = ostrelline::ModelRegistry::mapRepoPath(remote_);
        if (options.to) {
            std::error_code error;
            target_ = fs::absolute(*options.to, error).lexically_normal();
            if (error) target_ = *options.to;
        } else {
            target_ = fs::path(locator.status().storageLocation);
        }
        if (target_.has_filename() == false && target_.has_parent_path()) target_ = target_.parent_path();
        staging_ = target_ / stagingName;
        const std::string what = "the " + rawValue(*variant) + " models (" + modelIdentifier(*variant) + ")";

        if (!options.force && locator.isComplete(target_)) {
            out_ << target_.string() << " already holds " << what
                 << "; nothing to fetch (--force fetches them again)\n";
            return 0;
        }

        const std::vector<std::string>& entries = requiredAssets(*variant);
        const std::vector<ostrelline::RemoteFile> files = list(entries);

        prepareStaging(options.force);
        std::int64_t total = 0;
        std::int64_t present = 0;
        for (const auto& file : files) {
            total += std::max<std::int64_t>(file.size, 0);
            present += std::max<std::int64_t>(bytesAlreadyHere(file), 0);
        }
        out_ << "Fetching " << what << " from " << repository_ << " on " << ostrelline::ModelRegistry::baseURL()
             << "\ninto " << target_.string() << ": " << files.size() << (files.size() == 1 ? " file, " : " files, ")
             << byteCount(total);
        if (present > 0) out_ << " (" << byteCount(present) << " of it fetched before)";
        out_ << "\n";
        for (const auto& entry : entries) {
            std::int64_t bytes = 0;
            std::size_t count = 0;
            for (const auto& file : files) {
                if (belongsTo(file.path, entry)) {
                    bytes += std::max<std::int64_t>(file.size, 0);
                    ++count;
                }
            }
            out_ << "  " << entry << (entry.ends_with(".mlmodelc") ? "/" : "") << "  " << byteCount(bytes);
            if (count > 1) out_ << " in " << count << " files";
            out_ << "\n";
        }
        out_.flush();
        requireSpace(total - present);

        Progress progress(err_, terminal_, total);
        try {
            for (const auto& file : files) fetch(file, progress);
        } catch (...) {
            progress.finish();  // the failure's line starts a line of its own
            throw;
        }
        progress.finish();

        install(entries, files);
        out_ << "Done: " << what << " are in " << target_.string() << "\n";
        const auto found = locator.resolvedDirectory();
        if (!found || fs::path(*found) != target_) {
            out_ << "The bridge " << (found ? "takes " + found->string() + " first" : "does not look there")
                 << "; set VELMORA_PARAKEET_MODEL_DIR=" << target_.string() << " to use this one\n";
        }
        if (variantName != requestedVariantName()) {
            out_ << "The bridge runs them with VELMORA_PARAKEET_VARIANT=" << variantName << "\n";
        }
        return 0;
    }

    /// After a failure: takes away what nothing can resume.
    void abandon() {
        if (staging_.empty() || !stagingCreated_) return;
        std::error_code error;
        bool resumable = false;
        for (auto it = fs::recursive_directory_iterator(staging_, error); !error && it != fs::end(it);
             it.increment(error)) {
            if (it->is_regular_file(error) && it->path().filename() != ".lock" && sizeOnDisk(it->path()) > 0) {
                resumable = true;
                break;
            }
        }
        if (resumable) return;
        fs::remove_all(staging_, error);
        if (targetCreated_) fs::remove(target_, error);  // only when empty
    }

    const std::string& repository() const { return repository_; }
    const fs::path& target() const { return target_; }

private:
    static bool belongsTo(const std::string& path, const std::string& entry) {
        return path == entry || path.starts_with(entry + "/");
    }

    /// The files of the entries, with their SHA-256 where the listing gives one.
    std::vector<ostrelline::RemoteFile> list(const std::vector<std::string>& entries) {
        std::vector<std::string> patterns;
        for (const auto& entry : entries) patterns.push_back(entry + "/");
        const auto fetchPage = ostrelline::HFTreeLister::fetch(ostrelline::HFClient::session());
        bool firstPage = true;
        const auto recordingFetch = [&](const std::string& url) {
            auto page = fetchPage(url);
            if (auto failure = listingFailure(page.second, repository_, firstPage)) throw FetchFailure(*failure);
            firstPage = false;
            recordChecksums(page.first);
            return page;
        };
        std::vector<ostrelline::RemoteFile> files;
        for (auto& file : ostrelline::HFTreeLister::listTree(
                 remote_, "", ostrelline::ModelHub::repoIncludeRule(std::nullopt, patterns), recordingFetch)) {
            for (const auto& entry : entries) {
                if (belongsTo(file.path, entry)) {
                    files.push_back(std::move(file));
                    break;
                }
            }
        }
        for (const auto& entry : entries) {
            const bool listed = std::any_of(files.begin(), files.end(),
                                            [&](const auto& file) { return belongsTo(file.path, entry); });
            if (!listed) {
                throw FetchFailure(repository_ + " on " + ostrelline::ModelRegistry::baseURL() + " has no " + entry +
                                   (entry.ends_with(".mlmodelc") ? "/" : ""));
            }
        }
        return files;
    }

    void recordChecksums(const std::vector<std::uint8_t>& body) {
        try {
            const auto page = platform::json::parse(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
            if (!page.is_array()) return;
            for (const auto& entry : page) {
                if (!entry.is_object()) continue;
                const auto path = entry.find("path");
                const auto lfs = entry.find("lfs");
                if (path == entry.end() || !path->is_string() || lfs == entry.end() || !lfs->is_object()) continue;
                const auto oid = lfs->find("oid");
                if (oid == lfs->end() || !oid->is_string()) continue;
                std::string digest = oid->get<std::string>();
                if (digest.starts_with("sha256:")) digest.erase(0, 7);
                if (digest.size() == 64 && digest.find_first_not_of("0123456789abcdef") == std::string::npos) {
                    checksums_[path->get<std::string>()] = digest;
                }
            }
        } catch (const std::exception&) {
            // The lister reports a page it cannot read.
        }
    }

    void prepareStaging(bool force) {
        if (!entryExists(target_)) targetCreated_ = true;
        if (entryExists(staging_) && !fs::is_directory(staging_)) {
            throw FetchFailure(target_.string() + " is being prepared by another program (" + stagingName +
                               " is there and is not a folder); remove it when nothing writes there");
        }
        fs::create_directories(staging_);
        stagingCreated_ = true;
        lock_ = ::open((staging_ / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (lock_ < 0) throw platform::PlatformError::posix(errno, (staging_ / ".lock").string());
        if (::flock(lock_, LOCK_EX | LOCK_NB) != 0) {
            ::close(lock_);
            lock_ = -1;
            stagingCreated_ = false;  // another run's
            throw FetchFailure("another fetch is writing " + target_.string());
        }
        if (force) {
            for (const auto& item : fs::directory_iterator(staging_)) {
                if (item.path().filename() != ".lock") fs::remove_all(item.path());
            }
        }
    }

    /// Bytes of a file that an earlier run left in the staging folder.
    std::int64_t bytesAlreadyHere(const ostrelline::RemoteFile& file) const {
        const fs::path destination = staging_ / file.path;
        if (entryExists(destination)) return sizeOnDisk(destination);
        const fs::path partial = destination.string() + ".partial";
        if (entryExists(fs::path(partial.string() + ".etag"))) return sizeOnDisk(partial);
        return 0;
    }

    void requireSpace(std::int64_t needed) const {
        struct statvfs info {};
        if (needed <= 0 || ::statvfs(staging_.c_str(), &info) != 0) return;
        const auto available = static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
        if (available < needed) {
            throw FetchFailure("not enough space for the models: " + byteCount(needed) + " to fetch, " +
                               byteCount(available) + " free on the disk that holds " + target_.string());
        }
    }

    void fetch(const ostrelline::RemoteFile& file, Progress& progress) {
        const fs::path destination = staging_ / file.path;
        const bool present = entryExists(destination);
        progress.beginFile(file.path, present ? 0 : bytesAlreadyHere(file));
        ostrelline::FileDownloader::ensure(file, remote_, destination, staging_,
                                           ostrelline::DownloadConfig::defaults(), std::nullopt,
                                           [&progress](std::int64_t bytes, std::int64_t) { progress.bytes(bytes); });
        verify(file, destination);
        progress.endFile(file.size, !present);
    }

    void verify(const ostrelline::RemoteFile& file, const fs::path& destination) const {
        const std::int64_t size = sizeOnDisk(destination);
        if (file.size >= 0 && size != file.size) {
            fs::remove(destination);
            throw FetchFailure(file.path + " of " + repository_ + " has " + std::to_string(size) + " bytes, not the " +
                               std::to_string(file.size) + " the hub lists; removed it, run again to fetch it anew");
        }
        const auto expected = checksums_.find(file.path);
        if (expected == checksums_.end()) return;
        const std::string actual = platform::Sha256::hexDigestOfFile(destination);
        if (actual != expected->second) {
            fs::remove(destination);
            throw FetchFailure("checksum mismatch for " + file.path + " of " + repository_ + ": the hub lists sha256 " +
                               expected->second + ", the file has " + actual + "; removed it, run again to fetch it anew");
        }
    }

    /// Moves the complete entries into place; the directory is complete for
    /// the bridge only once the staging folder has gone, last.
    void install(const std::vector<std::string>& entries, const std::vector<ostrelline::RemoteFile>& files) {
        std::set<fs::path> wanted{staging_ / ".lock"};
        for (const auto& file : files) wanted.insert(staging_ / file.path);
        std::vector<fs::path> strays;
        for (const auto& item : fs::recursive_directory_iterator(staging_)) {
            if (!item.is_directory() && !wanted.count(item.path())) strays.push_back(item.path());
        }
        for (const auto& stray : strays) fs::remove(stray);
        for (const auto& entry : entries) {
            if (entryExists(target_ / entry)) fs::remove_all(target_ / entry);
            fs::rename(staging_ / entry, target_ / entry);
        }
        ::close(lock_);
        lock_ = -1;
        fs::remove_all(staging_);
    }

    std::ostream& out_;
    std::ostream& err_;
    const bool terminal_;
    /// The catalogue's repository, and the one it maps to (`--repo`).
    std::string remote_;
    std::string repository_;
    fs::path target_;
    fs::path staging_;
    bool targetCreated_ = false;
    bool stagingCreated_ = false;
    int lock_ = -1;
    std::map<std::string, std::string> checksums_;
};

}  // namespace

int runModelFetch(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err,
                  bool errIsTerminal) {
    // This tool tells its failures in its own words; the log keeps the runtime's.
    ostrelline::AppLogger::setEchoesToStandardError(false);
    ModelFetch fetch(out, err, errIsTerminal);
    try {
        const Options options = parseOptions(arguments);
        if (options.help) {
            out << usageText << "\n";
            return 0;
        }
        return fetch.run(options);
    } catch (const UsageError& error) {
        err << toolName << ": " << error.what() << " (" << usageText << ")\n";
        return 2;
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        fetch.abandon();
        err << toolName << ": " << explain(failure, fetch.repository(), fetch.target()) << "\n";
        err.flush();
        return 1;
    }
}

}  // namespace velmora::bridge
