#pragma once

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/ModelHub/DownloadTypes.hpp"
#include "Ostrelline/ModelHub/Repo.hpp"
#include "Ostrelline/TTS/Kokoro/KokoroAneModelCompatibility.hpp"

namespace ostrelline {

/// Replaces legacy Kokoro stage bundles (without flexible-shape metadata) by
/// a fresh download: moves them aside as "<bundle>.pre-flexible-shape-migration",
/// downloads the repository again, checks the replacements and deletes the
/// backups; any failure puts the backups back. It also finishes or undoes a
/// repair that was interrupted. One process-wide instance; a repair holds its
/// lock for the whole call, so two repairs never interleave moves and backups.
class KokoroAneModelCacheMigrationCoordinator {
public:
    static KokoroAneModelCacheMigrationCoordinator& shared();

    /// The backup name of a bundle.
    static std::string backupName(const std::string& bundleName);

    /// Repairs the seven stage bundles of `repoDirectory` (the cache folder of
    /// `repo` under `modelsDirectory`). Recovery and move errors are thrown;
    /// replacements still without the metadata are `KokoroAneError::downloadFailed`.
    /// A failed re-download (offline, network, listing) restores the legacy
    /// bundles, logs a warning and returns, so the caller goes on with them.
    void repairIfNeeded(Repo repo, const std::filesystem::path& modelsDirectory,
                        const std::filesystem::path& repoDirectory,
                        const DownloadProgressHandler& progressHandler = {});

    /// The file operations used from now on (tests); `KokoroAneFileManager::defaults()` restores them.
    void setFileManagerForTesting(KokoroAneFileManager fileManager);

private:
    KokoroAneModelCacheMigrationCoordinator();

    void recoverInterruptedMigrationUnlocked(const std::filesystem::path& repoDirectory,
                                             const std::set<std::string>& modelNames);
    void rollbackUnlocked(const std::vector<std::string>& moved, const std::filesystem::path& repoDirectory);

    std::mutex mutex_;
    AppLogger logger_;
    KokoroAneFileManager fileManager_;
};

}  // namespace ostrelline
