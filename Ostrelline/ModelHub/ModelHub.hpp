#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/ModelHub/DownloadTypes.hpp"
#include "Ostrelline/ModelHub/HFTreeLister.hpp"
#include "Ostrelline/ModelHub/Repo.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"
#include "platform/foundation/Http.hpp"

namespace ostrelline {

/// The front door of the model hub: brings model repositories into the local
/// cache, loads Core ML model sets with one purge-and-retry recovery, and a
/// few direct hub services.
///
/// The cache of a repository is <models root>/<Repo::folderName()>. Nothing
/// outside that folder is ever removed by a download, a load or a purge.
struct ModelHub {
    using ModelMap = std::map<std::string, std::shared_ptr<coreml::MLModel>>;
    /// True to leave a hub path out of a subdirectory download.
    using ShouldSkip = std::function<bool(const std::string& hubPath)>;

    /// The process-wide offline switch (the hub client's).
    static bool offlineMode();
    static void setOfflineMode(bool offline);
    /// The shared hub session.
    static std::shared_ptr<platform::http::Session> session();
    /// Category "DownloadUtils".
    static const AppLogger& logger();

    /// Fetches the repository's required files (and `additionalModelNames`) into
    /// <to>/<folderName>, one after another; progress fills 0 to 0.5.
    static void download(Repo repo, const std::filesystem::path& to,
                         const std::optional<std::string>& variant = std::nullopt,
                         const std::set<std::string>& additionalModelNames = {},
                         const DownloadConfig& config = DownloadConfig::defaults(),
                         const DownloadProgressHandler& progressHandler = {},
                         const std::optional<platform::http::SessionConfiguration>& configuration = std::nullopt);

    /// Fetches every file below one hub folder into <to>/<hub path>, at most
    /// max(1, maxConcurrentFiles) at once; progress fills 0 to 1.
    static void downloadSubdirectory(Repo repo, const std::string& subdirectory, const std::filesystem::path& to,
                                     const DownloadConfig& config = DownloadConfig::defaults(),
                                     const DownloadProgressHandler& progressHandler = {},
                                     const ShouldSkip& shouldSkip = {},
                                     const std::optional<platform::http::SessionConfiguration>& configuration =
                                         std::nullopt);

    /// Which listing entries a repository download visits and keeps.
    static HFTreeLister::Include repoIncludeRule(const std::optional<std::string>& subPath,
                                                 const std::vector<std::string>& patterns);

    /// Loads compiled models of one repository by name, downloading what is
    /// missing (unless offline); on a first failure that is not offline,
    /// cancelled, transient or a model the runtime cannot run, purges the
    /// repository folder and tries exactly once more.
    static ModelMap loadModels(Repo repo, const std::vector<std::string>& modelNames,
                               const std::filesystem::path& directory, coreml::MLComputeUnits computeUnits,
                               const std::optional<std::string>& variant = std::nullopt,
                               const DownloadConfig& config = DownloadConfig::defaults(),
                               const DownloadProgressHandler& progressHandler = {});

    /// The same road for a family that loads its models itself.
    template <typename T>
    static T loadWithRecovery(Repo repo, const std::filesystem::path& directory,
                              const std::set<std::string>& requiredFiles, const std::optional<std::string>& variant,
                              const DownloadConfig& config, const DownloadProgressHandler& progressHandler,
                              const std::function<T()>& load) {
        std::optional<T> result;
        runWithRecovery(repo, directory, requiredFiles, variant, config, progressHandler,
                        [&] { result.emplace(load()); });
        return std::move(*result);
    }

    /// Logs whether cached files are shorter than the hub lists them; never throws.
    static void logLoadFailureSizeDiagnosis(Repo repo, const std::filesystem::path& directory,
                                            const std::set<std::string>& requiredFiles);

    /// A small file into memory with retries (the hub token when one is set).
    static std::vector<std::uint8_t> fetchFile(const std::string& url, const std::string& description,
                                               int maxAttempts, double minBackoff);
    /// One authorised GET; any status is returned as received.
    static std::pair<std::vector<std::uint8_t>, platform::http::Response> fetchWithAuth(const std::string& url);

    /// Removes <directory>/<folderName>; quiet on every failure.
    static void clearCache(Repo repo, const std::filesystem::path& directory);
    /// Removes the Application Support "Ostrelline/Models" folder and
    /// "~/.cache/ostrelline"; quiet on every failure.
    static void clearAllCaches();

private:
    static void runWithRecovery(Repo repo, const std::filesystem::path& directory,
                                const std::set<std::string>& requiredFiles, const std::optional<std::string>& variant,
                                const DownloadConfig& config, const DownloadProgressHandler& progressHandler,
                                const std::function<void()>& load);
};

}  // namespace ostrelline
