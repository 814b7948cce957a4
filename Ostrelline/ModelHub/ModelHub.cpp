// The model hub: repository downloads, model loading with recovery and direct hub services.
#include "Ostrelline/ModelHub/ModelHub.hpp"

#include <algorithm>
#include <chrono>

#include "Ostrelline/Foundation/SystemInfo.hpp"
#include "Ostrelline/ModelHub/FileDownloader.hpp"
#include "Ostrelline/ModelHub/HFClient.hpp"
#include "Ostrelline/ModelHub/LoadRecovery.hpp"
#include "Ostrelline/ModelHub/ModelCache.hpp"
#include "Ostrelline/ModelHub/ModelNames.hpp"
#include "Ostrelline/ModelHub/ProgressReporter.hpp"
#include "Ostrelline/ModelHub/RetryPolicy.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "platform/foundation/Cancellation.hpp"
#include "platform/foundation/Numbers.hpp"
#include "platform/foundation/Paths.hpp"
#include "platform/foundation/TaskGroup.hpp"

namespace fs = std::filesystem;

namespace ostrelline {

namespace {

// Downloads model repositories into a local cache, loads models from it and recovers once from a
// cache that may be corrupt. A download lists the hub's tree through an include rule, maps each
// listed path to a checked local destination and fetches file by file; the subdirectory download
// fetches several at a time. Both recovering loaders share one pattern: try, decide from the error
// whether to purge, fetch again, try a second time, then log a size diagnosis. The offline switch
// is read before network work, and also keeps a failed load from deleting files that could not be
// fetched again.
bool isBundleLike(const std::string& p) {
    return p.ends_with(".mlmodelc") || p.ends_with(".mlpackage") || p.find(".mlmodelc/") != std::string::npos;
}

// Matches paths below a package; the package directory itself has no trailing slash and is matched
// by isBundleLike.
bool isInsidePackage(const std::string& p) { return p.find(".mlpackage/") != std::string::npos; }

std::string lastComponent(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

/// "[\"a\", \"b\"]".
std::string arrayNotation(const std::vector<std::string>& names) {
    std::string text = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += ", ";
        text += "\"" + names[i] + "\"";
    }
    return text + "]";
}

std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) text += separator;
        text += parts[i];
    }
    return text;
}

std::int64_t totalSize(const std::vector<RemoteFile>& files) {
    std::int64_t total = 0;
    // A negative size counts as zero, so it cannot pull the total down.
    for (const auto& file : files) total += std::max<std::int64_t>(file.size, 0);
    return total;
}

/// The destination of a listed path below `root`, refused when it would leave it.
fs::path containedDestination(const fs::path& root, const std::string& relative) {
    // The path comes from the hub's listing, so it is checked before it is joined to the root. A
    // refused path throws, which ends the whole download rather than skipping one file.
    if (!isSafeRepositoryPath(relative) || !platform::paths::isContained(root, relative)) {
        ModelHub::logger().error("Refusing listed path outside " + root.string() + ": " + relative);
        throw DownloadError::invalidResponse();
    }
    return root / relative;
}

/// The session of one download: made from the configuration (and invalidated
/// on every way out), else the shared hub session (left alone).
class DownloadSession {
public:
    // Ownership follows from whether a configuration was given, and the destructor relies on that
    // flag.
    explicit DownloadSession(const std::optional<platform::http::SessionConfiguration>& configuration)
        : owned_(configuration.has_value()),
          session_(configuration ? std::make_shared<platform::http::Session>(*configuration) : HFClient::session()) {}
    ~DownloadSession() {
        // Invalidating the shared session would break it for its other users, so this is done just
        // for a session made here.
        if (owned_) session_->finishTasksAndInvalidate();
    }
    DownloadSession(const DownloadSession&) = delete;
    DownloadSession& operator=(const DownloadSession&) = delete;
    const std::shared_ptr<platform::http::Session>& get() const { return session_; }

private:
    bool owned_;
    std::shared_ptr<platform::http::Session> session_;
};

void createDirectories(const fs::path& directory) {
    try {
        fs::create_directories(directory);
    } catch (const fs::filesystem_error& error) {
        // Callers then see one kind of file error, the platform's, instead of the standard
        // library's.
        throw fileSystemError(error);
    }
}

/// Why the hub keeps its cache after a failed load (none: it may be corrupt).
enum class CacheKept { no, offline, cancelled, transient, unsupportedModel };

// The first matching reason wins. Offline comes first because a purge then could not be followed
// by a new download, whatever the error was.
CacheKept cacheKeptAfter(const std::exception_ptr& error) {
    if (HFClient::offlineMode()) return CacheKept::offline;
    // The cancelled state is asked as well as the error, since a cancelled load may fail with an
    // error of another kind.
    if (RetryPolicy::isCancellation(error) || platform::isCancelled()) return CacheKept::cancelled;
    if (RetryPolicy::isRetryable(error)) return CacheKept::transient;
    try {
        // Rethrowing is how the type held by the pointer is examined. Errors of other types or
        // kinds end in the empty handler and fall through to `no`.
        std::rethrow_exception(error);
    } catch (const coreml::MLModelError& modelError) {
        // A model this runtime cannot execute is not a corrupt download.
        if (modelError.kind() == coreml::MLModelError::Kind::unsupportedOperation ||
            modelError.kind() == coreml::MLModelError::Kind::unsupportedModelType) {
            return CacheKept::unsupportedModel;
        }
    } catch (...) {
    }
    return CacheKept::no;
}

/// Whether a failed load may have been caused by a corrupt cache. Logs the
/// decision; false means the cache is kept and the error goes to the caller.
bool shouldPurgeAfter(const std::exception_ptr& error) {
    const std::string description = platform::describe(error);
    switch (cacheKeptAfter(error)) {
        case CacheKept::offline:
            ModelHub::logger().warning("Offline mode: load failed and re-download blocked. " + description);
            return false;
        case CacheKept::cancelled:
            ModelHub::logger().info("Load cancelled; preserving model cache. " + description);
            return false;
        case CacheKept::transient:
            ModelHub::logger().warning("Load failed with transient network error; preserving model cache for resume. " +
                                       description);
            return false;
        case CacheKept::unsupportedModel:
            ModelHub::logger().warning(
                "Load failed because the model runtime cannot run this model; preserving model cache. " + description);
            return false;
        // The one case that leaves the switch, so the lines below log the purge and return true.
        case CacheKept::no: break;
    }
    ModelHub::logger().warning("First load failed: " + description);
    ModelHub::logger().info("Deleting cache and re-downloading\xE2\x80\xA6");
    return true;
}

std::set<std::string> united(std::set<std::string> a, const std::vector<std::string>& b) {
    a.insert(b.begin(), b.end());
    return a;
}

}  // namespace

bool ModelHub::offlineMode() { return HFClient::offlineMode(); }

// Gives other recovery code the same decision as the loaders here, without the log lines of
// shouldPurgeAfter.
bool LoadRecovery::keepsCacheAfter(const std::exception_ptr& error) { return cacheKeptAfter(error) != CacheKept::no; }

void ModelHub::setOfflineMode(bool offline) { HFClient::setOfflineMode(offline); }

std::shared_ptr<platform::http::Session> ModelHub::session() { return HFClient::session(); }

const AppLogger& ModelHub::logger() { return FileDownloader::logger(); }

// The returned rule holds its own copies of the sub-path and patterns, so it can outlive the
// arguments. It answers two questions: for a file, whether to take it, and for a directory,
// whether it is worth entering.
HFTreeLister::Include ModelHub::repoIncludeRule(const std::optional<std::string>& subPath,
                                                const std::vector<std::string>& patterns) {
    return [subPath, patterns](const std::string& p, bool isDirectory) {
        auto matches = [&] {
            return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& q) { return p.starts_with(q); });
        };
        // True inside a wanted item or above one. With the pattern "v2/Enc.mlmodelc/", the
        // directory "v2" qualifies because the pattern starts with "v2/". The second test uses the
        // outer p, not the argument, so that a slash added by the caller is not doubled.
        auto onTheWay = [&](const std::string& path) {
            return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& q) {
                return path.starts_with(q) || q.starts_with(p + "/");
            });
        };
        const bool bundle = isBundleLike(p) || isInsidePackage(p);
        if (!isDirectory) {
            // A required plain file such as "vocab.json" has the pattern "vocab.json/", which its
            // own path does not start with. The extension tests are what let it through.
            if (!subPath) return patterns.empty() || matches() || p.ends_with(".json") || p.ends_with(".txt");
            // The slash keeps a sibling such as "v20/a.json" out when the sub-path is "v2".
            if (!p.starts_with(*subPath + "/")) return false;
            // Within a bundle the extensions do not count; otherwise the .json and .bin files of
            // models nobody asked for would be fetched too.
            if (bundle) return patterns.empty() || matches();
            return patterns.empty() || matches() || p.ends_with(".json") || p.ends_with(".model") || p.ends_with(".bin");
        }
        if (!subPath) return patterns.empty() || onTheWay(p);
        // A bundle outside the patterns is not entered even though it lies below the sub-path. The
        // added slash lets "v2/Enc.mlmodelc" match its own pattern.
        if (bundle && !patterns.empty()) return onTheWay(p + "/");
        // Ordinary folders below the sub-path are entered whether or not a pattern names them,
        // because plain files in them may be accepted by extension.
        return p == *subPath || p.starts_with(*subPath + "/") || onTheWay(p);
    };
}

void ModelHub::download(Repo repo, const fs::path& to, const std::optional<std::string>& variant,
                        const std::set<std::string>& additionalModelNames, const DownloadConfig& config,
                        const DownloadProgressHandler& progressHandler,
                        const std::optional<platform::http::SessionConfiguration>& configuration) {
    const std::string folderName = repo.folderName();
    // Checked before any folder is created or request sent, so an offline call leaves the disk as
    // it was.
    if (offlineMode()) throw DownloadError::networkDisabled("download(" + folderName + ")");
    logger().info("Downloading " + folderName + " from HuggingFace...");
    DownloadSession session(configuration);

    const fs::path repoFolder = to / folderName;
    createDirectories(repoFolder);

    std::set<std::string> required = ModelNames::getRequiredModelNames(repo, variant);
    required.insert(additionalModelNames.begin(), additionalModelNames.end());
    const std::optional<std::string> subPath = repo.subPath();
    std::vector<std::string> patterns;
    // The closing slash stops one name from matching a longer one: "Enc.mlmodelc/" does not match
    // "Enc.mlmodelc.old/a". Patterns are hub paths, so they carry the sub-path that local names
    // lack.
    for (const auto& name : required) patterns.push_back(subPath ? *subPath + "/" + name + "/" : name + "/");

    // The value 0.5 fits loadModelsOnce, which reports 0.5 when there is nothing to fetch and uses
    // the range from there to 1 for loading.
    const ProgressReporter reporter(progressHandler, 0.5);
    if (progressHandler) reporter.report(DownloadProgress(0, DownloadPhase::listing()));

    const auto fetch = HFTreeLister::fetch(session.get());
    std::vector<RemoteFile> files =
        HFTreeLister::listTree(repo.remotePath(), subPath.value_or(""), repoIncludeRule(subPath, patterns), fetch);

    // Required plain files may sit at the repository root instead of below the sub-path, so those
    // the first listing did not show are looked up there.
    if (subPath) {
        std::set<std::string> listedNames;
        for (const auto& file : files) listedNames.insert(lastComponent(file.path));
        std::set<std::string> unlisted;
        for (const auto& name : required) {
            // Bundles are left out because a listing shows the files inside them: the last
            // component of "Enc.mlmodelc/model.mil" is "model.mil", so a bundle would always seem
            // unlisted.
            if (!name.ends_with(".mlmodelc") && !name.ends_with(".mlpackage") && !listedNames.count(lastComponent(name))) {
                unlisted.insert(name);
            }
        }
        if (!unlisted.empty()) {
            auto atRoot = HFTreeLister::listTree(
                repo.remotePath(), "",
                [&unlisted](const std::string& path, bool isDirectory) {
                    // Refusing directories keeps this second listing at the top level. Names are
                    // compared by last component, as above.
                    return !isDirectory && unlisted.count(lastComponent(path)) > 0;
                },
                fetch);
            // These paths have no sub-path to strip, so the files land directly in the repository
            // folder, where missingModels looks for them.
            files.insert(files.end(), atRoot.begin(), atRoot.end());
        }
    }

    logger().info("Found " + std::to_string(files.size()) + " files to download");
    const std::int64_t totalBytes = totalSize(files);
    std::int64_t completedBytes = 0;
    const int n = static_cast<int>(files.size());
    for (int i = 0; i < n; ++i) {
        const RemoteFile& file = files[static_cast<std::size_t>(i)];
        std::string relative = file.path;
        // Must strip exactly as ModelCache::undersizedFiles does, or the size diagnosis would look
        // for the files in the wrong place.
        if (subPath && relative.starts_with(*subPath + "/")) relative = relative.substr(subPath->size() + 1);
        const fs::path destination = containedDestination(repoFolder, relative);
        // The callback starts from the bytes finished before this file. It stays empty without a
        // handler, so no live progress is produced that nobody reads.
        const ByteProgressCallback onBytes =
            progressHandler ? reporter.liveBytesCallback(completedBytes, totalBytes, i, n) : ByteProgressCallback();
        const auto outcome =
            FileDownloader::ensure(file, repo.remotePath(), destination, repoFolder, config, configuration, onBytes);
        // An empty file adds no bytes, so it skips the count, the log line and the progress
        // report.
        if (outcome == FileDownloader::Outcome::createdEmpty) continue;
        // Files already present count too, otherwise the sum would stop short of the total: with
        // sizes 100 and 300 and the first one present, the second starts at 100 of 400.
        completedBytes += std::max<std::int64_t>(file.size, 0);
        if (outcome == FileDownloader::Outcome::alreadyPresent) continue;
        // Counts positions in the list, not transfers: 23 files give lines at 10, 20 and 23, less
        // those whose file was already present or empty.
        if ((i + 1) % 10 == 0 || i + 1 == n) {
            logger().info("Downloaded " + std::to_string(i + 1) + "/" + std::to_string(n) + " files");
        }
        if (progressHandler) reporter.reportFilesDone(i + 1, n, completedBytes, totalBytes);
    }

    // Looks at the disk instead of the listing, so a required name the hub never listed is found
    // out here. Existence is the whole test; sizes are not compared.
    const auto missing = ModelCache::missingModels(repoFolder, required);
    if (!missing.empty()) {
        logger().error("Required models not found after downloading " + folderName + ": " + arrayNotation(missing));
        // The error carries the first name in sorted order; the full list is in the log line
        // above.
        throw DownloadError::modelNotFound(missing.front());
    }
    logger().info("Downloaded all required models for " + folderName);
}

// Unlike download, it keeps the full hub path below `to`, adds no repository folder and checks no
// required names afterwards, so an empty listing is not an error here.
void ModelHub::downloadSubdirectory(Repo repo, const std::string& subdirectory, const fs::path& to,
                                    const DownloadConfig& config, const DownloadProgressHandler& progressHandler,
                                    const ShouldSkip& shouldSkip,
                                    const std::optional<platform::http::SessionConfiguration>& configuration) {
    const std::string folderName = repo.folderName();
    if (offlineMode()) throw DownloadError::networkDisabled("download(" + folderName + "/" + subdirectory + ")");
    DownloadSession session(configuration);
    // The full range of 1.0 is used because no loading step follows.
    const ProgressReporter reporter(progressHandler, 1.0);
    if (progressHandler) reporter.report(DownloadProgress(0, DownloadPhase::listing()));

    const std::vector<RemoteFile> files = HFTreeLister::listTree(
        repo.remotePath(), subdirectory,
        [&shouldSkip](const std::string& path, bool) { return !(shouldSkip && shouldSkip(path)); },
        HFTreeLister::fetch(session.get()));
    logger().info("Found " + std::to_string(files.size()) + " files in " + subdirectory);

    const int n = static_cast<int>(files.size());
    const std::int64_t totalBytes = totalSize(files);
    if (progressHandler) reporter.reportFilesDone(0, n, 0, totalBytes);
    auto progress = ConcurrentProgress::make(reporter, totalBytes, n);

    std::vector<fs::path> destinations;
    // Checked for the whole list before the first transfer, so one refused path means that no file
    // is written. The workers then just read this vector by index.
    for (const auto& file : files) destinations.push_back(containedDestination(to, file.path));

    // Kept between 1 and the number of files: a setting of 8 with 3 files gives 3, a setting of 0
    // gives 1, and an empty list also gives 1.
    const std::size_t concurrency =
        static_cast<std::size_t>(std::min(std::max(1, config.maxConcurrentFiles), std::max(n, 1)));
    // The callback refers to locals of this function, so it depends on the call returning after
    // the last worker has finished.
    platform::forEachConcurrently(files.size(), concurrency, [&](std::size_t index) {
        const RemoteFile& file = files[index];
        const int i = static_cast<int>(index);
        // A file without a positive size gets no live callback; completeFile below still counts
        // it.
        const ByteProgressCallback onBytes =
            file.size > 0 && progressHandler ? progress->liveBytesCallback(i) : ByteProgressCallback();
        const auto outcome = FileDownloader::ensure(file, repo.remotePath(), destinations[index], std::nullopt, config,
                                                    configuration, onBytes);
        // Called for every outcome, so that the count can reach n. The returned number is this
        // worker's own, and using it avoids reading a shared count that others may have moved on.
        const int completed = progress->completeFile(i, file.size);
        // With 12 files the lines come at 5, 10 and 12, unless the file that brought the count
        // there was already present.
        if (outcome != FileDownloader::Outcome::alreadyPresent && (completed % 5 == 0 || completed == n)) {
            logger().info("Downloaded " + std::to_string(completed) + "/" + std::to_string(n) + " " + subdirectory +
                          " files");
        }
    });
    logger().info("Downloaded " + subdirectory + " from " + folderName);
}

namespace {

// One complete attempt, from the presence check to the loaded map. It keeps nothing between calls,
// so loadModels can run it again after a purge; models loaded before a failure are released with
// the local map.
ModelHub::ModelMap loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames, const fs::path& directory,
                                  coreml::MLComputeUnits computeUnits, const std::optional<std::string>& variant,
                                  const DownloadConfig& config, const DownloadProgressHandler& progressHandler) {
    const AppLogger& logger = ModelHub::logger();
    SystemInfo::logOnce(logger);
    createDirectories(directory);
    const fs::path repoFolder = directory / repo.folderName();
    const std::set<std::string> required = ModelNames::getRequiredModelNames(repo, variant);
    // Names beyond the repository's own set are kept apart because download adds the required ones
    // itself.
    std::set<std::string> extra;
    for (const auto& name : modelNames) {
        if (!required.count(name)) extra.insert(name);
    }
    std::set<std::string> all = required;
    all.insert(extra.begin(), extra.end());

    const ProgressReporter reporter(progressHandler, 0.5);
    // Existence is tested here and nothing more. A damaged model passes, fails in the layout check
    // or the load below, and is then left to the recovery in loadModels.
    const auto missing = ModelCache::missingModels(repoFolder, all);
    if (!missing.empty()) {
        if (HFClient::offlineMode()) {
            logger.error("Offline mode: required models missing at " + repoFolder.string() + ": " + arrayNotation(missing));
            // Thrown instead of trying the network. The purge decision sees offline mode as well,
            // so the files that are there stay.
            throw DownloadError::modelMissing(repo.folderName(), missing);
        }
        logger.info("Models not found in cache at " + repoFolder.string());
        ModelHub::download(repo, directory, variant, extra, config, progressHandler);
    } else {
        logger.info("Found " + repo.folderName() + " locally, no download needed");
        // Jumps to the halfway mark that a download would have led up to, so loading starts from
        // the same value on both roads.
        reporter.report(DownloadProgress(0.5, DownloadPhase::downloading(0, 0)));
    }

    auto configuration = std::make_shared<coreml::MLModelConfiguration>();
    configuration->computeUnits = computeUnits;
    configuration->allowLowPrecisionAccumulationOnGPU = true;

    ModelHub::ModelMap models;
    const std::size_t m = modelNames.size();
    for (std::size_t k = 0; k < m; ++k) {
        const std::string& name = modelNames[k];
        const fs::path modelDirectory = repoFolder / name;
        // Done before the load so that a broken directory is reported as a file error naming the
        // missing part.
        ModelCache::validateCompiledModelLayout(modelDirectory, name);
        // Reported before each load: four models give 0.5, 0.625, 0.75 and 0.875, and 1.0 follows
        // after the loop. With no names the loop does not run, so m is never a zero divisor.
        reporter.report(DownloadProgress(0.5 + 0.5 * static_cast<double>(k) / static_cast<double>(m),
                                         DownloadPhase::compiling(name)));
        const auto start = std::chrono::steady_clock::now();
        // Keyed by name, so a name given twice is loaded twice and the later model replaces the
        // earlier one.
        models[name] = coreml::MLModel::load(modelDirectory, configuration);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        logger.info("Compiled model " + name + " in " + platform::numbers::format("%.2f", ms) + " ms :: " +
                    SystemInfo::summary());
    }
    reporter.report(DownloadProgress(1.0, DownloadPhase::compiling("")));
    return models;
}

}  // namespace

ModelHub::ModelMap ModelHub::loadModels(Repo repo, const std::vector<std::string>& modelNames,
                                        const fs::path& directory, coreml::MLComputeUnits computeUnits,
                                        const std::optional<std::string>& variant, const DownloadConfig& config,
                                        const DownloadProgressHandler& progressHandler) {
    SystemInfo::logOnce(logger());
    try {
        return loadModelsOnce(repo, modelNames, directory, computeUnits, variant, config, progressHandler);
    } catch (...) {
        const std::exception_ptr first = std::current_exception();
        // Rethrows the original error unchanged; shouldPurgeAfter has already logged why the cache
        // was kept.
        if (!shouldPurgeAfter(first)) throw;
        ModelCache::purgeCorruptedCache(directory / repo.folderName());
    }
    try {
        // After the purge the presence check finds the models missing and downloads them again.
        // There is no third attempt: an error from here reaches the caller.
        return loadModelsOnce(repo, modelNames, directory, computeUnits, variant, config, progressHandler);
    } catch (...) {
        const std::exception_ptr second = std::current_exception();
        // The diagnosis asks the hub for a listing, which a cancelled caller no longer wants.
        if (!RetryPolicy::isCancellation(second)) {
            logLoadFailureSizeDiagnosis(repo, directory, united(ModelNames::getRequiredModelNames(repo, variant), modelNames));
        }
        // Passes on the second error, not the first, which was logged before the purge.
        throw;
    }
}

// The same recovery for callers that load for themselves. `load` can run twice, so it must
// tolerate being started again after a failure, and it must report failure by throwing.
void ModelHub::runWithRecovery(Repo repo, const fs::path& directory, const std::set<std::string>& requiredFiles,
                               const std::optional<std::string>& variant, const DownloadConfig& config,
                               const DownloadProgressHandler& progressHandler, const std::function<void()>& load) {
    SystemInfo::logOnce(logger());
    const fs::path repoFolder = directory / repo.folderName();
    const std::set<std::string> known = ModelNames::getRequiredModelNames(repo, variant);
    std::set<std::string> extra;
    for (const auto& name : requiredFiles) {
        if (!known.count(name)) extra.insert(name);
    }
    // Stricter than the check in loadModelsOnce: a compiled model without its marker or with a
    // partial file inside also triggers the download, before any load is tried.
    auto makeComplete = [&] {
        const auto incomplete = ModelCache::incompleteFiles(repoFolder, requiredFiles);
        if (incomplete.empty()) {
            logger().info("Found " + repo.folderName() + " locally, no download needed");
            return;
        }
        if (offlineMode()) {
            logger().error("Offline mode: required models missing or incomplete at " + repoFolder.string() + ": " +
                           arrayNotation(incomplete));
            throw DownloadError::modelMissing(repo.folderName(), incomplete);
        }
        logger().info("Models missing or incomplete in cache at " + repoFolder.string() + ": " + arrayNotation(incomplete));
        download(repo, directory, variant, extra, config, progressHandler);
    };

    // Stands outside the try block, so a failed download goes straight to the caller and does not
    // lead to a purge.
    makeComplete();
    try {
        load();
        return;
    } catch (...) {
        const std::exception_ptr first = std::current_exception();
        if (!shouldPurgeAfter(first)) throw;
        ModelCache::purgeCorruptedCache(repoFolder);
    }
    // Needed again because the purge emptied the folder that `load` reads from.
    makeComplete();
    try {
        load();
    } catch (...) {
        if (!RetryPolicy::isCancellation(std::current_exception())) {
            logLoadFailureSizeDiagnosis(repo, directory, requiredFiles);
        }
        throw;
    }
}

// Helps to tell a truncated cache from a model that will not run, by comparing local sizes with
// the hub's listing. It writes log lines and changes no files.
void ModelHub::logLoadFailureSizeDiagnosis(Repo repo, const fs::path& directory,
                                           const std::set<std::string>& requiredFiles) {
    if (offlineMode()) return;
    const fs::path repoFolder = directory / repo.folderName();
    const std::optional<std::string> subPath = repo.subPath();
    std::vector<std::string> hubPaths;
    // Turns local names back into hub paths, the reverse of the stripping done when the files were
    // stored.
    for (const auto& name : requiredFiles) hubPaths.push_back(subPath ? *subPath + "/" + name : name);
    std::vector<RemoteFile> listed;
    try {
        listed = HFTreeLister::listTree(
            repo.remotePath(), subPath.value_or(""),
            [&hubPaths](const std::string& path, bool isDirectory) {
                return std::any_of(hubPaths.begin(), hubPaths.end(), [&](const std::string& h) {
                    // Takes the item itself and whatever lies below it. The next line admits the
                    // folders that lead there: for "v2/Enc.mlmodelc" the directory "v2" must be
                    // entered.
                    if (path == h || path.starts_with(h + "/")) return true;
                    return isDirectory && h.starts_with(path + "/");
                });
            },
            HFTreeLister::fetch(session()));
    } catch (const std::exception& error) {
        // A failed listing is logged and dropped, so it does not hide the load error that the
        // caller is about to rethrow.
        logger().warning("Load-failure size diagnosis unavailable: " + platform::describe(error));
        return;
    }
    // A local file that is missing counts as 0 bytes, so it is listed here along with the
    // truncated ones.
    const auto undersized = ModelCache::undersizedFiles(listed, repoFolder, subPath);
    const std::string folder = repo.folderName();
    if (!undersized.empty()) {
        logger().error("Load still failing and " + std::to_string(undersized.size()) + " " + folder +
                       " file(s) are smaller than their published HuggingFace size \xE2\x80\x94 the cache is truncated; "
                       "clear it (ModelHub.clearCache) and re-download: " +
                       joined(undersized, ", "));
        return;
    }
    logger().error("Load still failing but all " + std::to_string(listed.size()) + " required " + folder +
                   " files match their published HuggingFace sizes \xE2\x80\x94 the download is intact and "
                   "re-downloading cannot fix this. The model likely cannot run on this hardware/OS; try a different "
                   "precision or variant.");
}

std::vector<std::uint8_t> ModelHub::fetchFile(const std::string& url, const std::string& description,
                                              int maxAttempts, double minBackoff) {
    if (offlineMode()) throw DownloadError::networkDisabled("fetchFile(" + description + ")");
    return FileDownloader::fetchData(url, description, maxAttempts, minBackoff, std::nullopt);
}

std::pair<std::vector<std::uint8_t>, platform::http::Response> ModelHub::fetchWithAuth(const std::string& url) {
    if (offlineMode()) throw DownloadError::networkDisabled("fetchWithAuth(" + url + ")");
    platform::http::Request request(url, 1800);
    // Must come before the request is sent, since it works on the request object itself.
    HFClient::authorize(request);
    // Sent through the shared session with no retry loop here; the response is returned beside the
    // body so that the caller can inspect it.
    return session()->data(request);
}

void ModelHub::clearCache(Repo repo, const fs::path& directory) {
    std::error_code ignored;
    // Removes partial downloads along with finished models. A folder that does not exist is not an
    // error, and other failures are ignored.
    fs::remove_all(directory / repo.folderName(), ignored);
}

void ModelHub::clearAllCaches() {
    std::error_code ignored;
    // Covers the default location. Folders that callers chose themselves, and the
    // temporary-directory fallback of ModelFolder, are not touched.
    fs::remove_all(platform::paths::applicationSupportDirectory() / "Ostrelline" / "Models", ignored);
    fs::remove_all(platform::paths::homeDirectory() / ".cache" / "ostrelline", ignored);
    logger().info("All model caches cleared");
}

}  // namespace ostrelline
