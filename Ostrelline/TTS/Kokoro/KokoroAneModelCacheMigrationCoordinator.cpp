// The repair of legacy Kokoro stage bundles: backups, re-download, verification, rollback and recovery.
#include "Ostrelline/TTS/Kokoro/KokoroAneModelCacheMigrationCoordinator.hpp"

#include "Ostrelline/ModelHub/ModelHub.hpp"
#include "Ostrelline/ModelHub/ModelNames.hpp"
#include "Ostrelline/TextFrontEnd/KokoroAneError.hpp"
#include "platform/foundation/Cancellation.hpp"
#include "platform/foundation/Error.hpp"
#include "platform/foundation/Text.hpp"

namespace fs = std::filesystem;

namespace ostrelline {

// Renames outdated bundles to backup names, downloads the repository again, and then either
// deletes the backups or puts them back. An unfinished repair is recorded only by its backups on
// disk, so each repair starts by settling those an earlier run left behind. `repairIfNeeded`
// drives all steps and holds `mutex_` throughout; the two `Unlocked` helpers rely on that and must
// not lock it again, because a `std::mutex` is not recursive. The list of moved names links the
// phases: it says what to check, what to roll back and which backups to delete.
KokoroAneModelCacheMigrationCoordinator& KokoroAneModelCacheMigrationCoordinator::shared() {
    static KokoroAneModelCacheMigrationCoordinator instance;
    return instance;
}

KokoroAneModelCacheMigrationCoordinator::KokoroAneModelCacheMigrationCoordinator()
    : logger_("KokoroAneModelCacheMigration"), fileManager_(KokoroAneFileManager::defaults()) {}

// Recovery in a later process finds a backup only by rebuilding this same name, so a changed
// suffix would leave existing backups unnoticed.
std::string KokoroAneModelCacheMigrationCoordinator::backupName(const std::string& bundleName) {
    return bundleName + ".pre-flexible-shape-migration";
}

// Sharing the repair's lock means the operations cannot change between a move and its rollback.
void KokoroAneModelCacheMigrationCoordinator::setFileManagerForTesting(KokoroAneFileManager fileManager) {
    std::lock_guard lock(mutex_);
    fileManager_ = std::move(fileManager);
}

void KokoroAneModelCacheMigrationCoordinator::repairIfNeeded(Repo repo, const fs::path& modelsDirectory,
                                                            const fs::path& repoDirectory,
                                                            const DownloadProgressHandler& progressHandler) {
    std::lock_guard lock(mutex_);
    const std::set<std::string>& bundles = ModelNames::KokoroAne::requiredCoreMLModels();
    // This has to precede the legacy scan: a bundle that exists only as a backup would not be seen
    // there, and a leftover backup would make the default move fail on an existing destination.
    recoverInterruptedMigrationUnlocked(repoDirectory, bundles);

    const std::vector<std::string> legacy =
        KokoroAneModelCompatibility::existingBundlesRequiringMigration(repoDirectory, bundles, fileManager_);
    if (legacy.empty()) return;
    logger_.warning("Replacing legacy Kokoro ANE bundles without OS 27 flexible-shape metadata: " +
                    platform::text::join(legacy, ", "));

    std::vector<std::string> moved;
    for (const auto& name : legacy) {
        try {
            fileManager_.moveItem(repoDirectory / name, repoDirectory / backupName(name));
        } catch (...) {
            rollbackUnlocked(moved, repoDirectory);
            throw;
        }
        // A name is recorded only after its move succeeded. Rollback deletes whatever stands under
        // the original name, so listing a bundle whose move failed would delete the one copy of
        // it. If the third of three moves fails, only the first two are rolled back.
        moved.push_back(name);
    }

    try {
        ModelHub::download(repo, modelsDirectory, std::nullopt, {}, DownloadConfig::defaults(), progressHandler);
    } catch (...) {
        // Restoring comes before the error is sorted, so cancellation and failure alike leave the
        // old bundles in place.
        rollbackUnlocked(moved, repoDirectory);
        try {
            throw;
        } catch (const platform::CancellationError&) {
            throw;
        } catch (const std::exception& error) {
            // A cancelled transfer can also surface as an ordinary error, so the cancellation
            // state is asked too; the error then reaches the caller instead of passing for an
            // offline case.
            if (platform::isCancelled()) throw;
            // Offline or unreachable: the legacy bundles still load, so the caller goes on with them.
            logger_.warning("Could not download replacements for legacy Kokoro ANE bundles (" +
                            platform::describe(error) + "); keeping the cached bundles");
            return;
        }
    }

    std::vector<std::string> stillLegacy;
    for (const auto& name : moved) {
        // An unreadable or absent `model.mil` also counts as lacking the metadata, so a bundle the
        // download did not deliver is caught here.
        if (!KokoroAneModelCompatibility::hasFlexibleShapeInformation(repoDirectory / name)) {
            stillLegacy.push_back(name);
        }
    }
    if (!stillLegacy.empty()) {
        // Every moved bundle goes back, even those whose replacement passed, so the moved set is
        // not left half old and half new. With one bad replacement out of three, all three are
        // restored.
        rollbackUnlocked(moved, repoDirectory);
        throw KokoroAneError::downloadFailed("Replacement bundles still lack FlexibleShapeInformation: " +
                                             platform::text::join(stillLegacy, ", "));
    }

    for (const auto& name : moved) {
        const fs::path backup = repoDirectory / backupName(name);
        try {
            // A failed deletion does no harm to the verified replacement; the recovery step of the
            // next repair tries the backup again.
            fileManager_.removeItem(backup);
        } catch (const std::exception& error) {
            logger_.warning("Could not remove Kokoro ANE migration backup at " + backup.string() + ": " +
                            platform::describe(error));
        }
    }
    logger_.info("Kokoro ANE flexible-shape cache migration completed");
}

void KokoroAneModelCacheMigrationCoordinator::recoverInterruptedMigrationUnlocked(
    const fs::path& repoDirectory, const std::set<std::string>& modelNames) {
    for (const auto& name : modelNames) {  // ascending
        const fs::path bundle = repoDirectory / name;
        const fs::path backup = repoDirectory / backupName(name);
        if (!fileManager_.fileExists(backup)) continue;
        // Metadata in the bundle shows that its replacement arrived, so the backup is merely
        // stale. If deleting it fails, the repair can go on, since the scan will not pick this
        // bundle for another move.
        if (KokoroAneModelCompatibility::hasFlexibleShapeInformation(bundle)) {
            try {
                fileManager_.removeItem(backup);
            } catch (const std::exception& error) {
                logger_.warning("Could not remove stale Kokoro ANE migration backup at " + backup.string() + ": " +
                                platform::describe(error));
            }
            continue;
        }
        // What stands here beside a backup is an incomplete or still outdated bundle. It must go
        // first because the default move refuses an existing destination. Errors from these two
        // steps end the repair before anything else is moved.
        if (fileManager_.fileExists(bundle)) fileManager_.removeItem(bundle);
        fileManager_.moveItem(backup, bundle);
        logger_.info("Recovered interrupted Kokoro ANE cache migration for " + name);
    }
}

void KokoroAneModelCacheMigrationCoordinator::rollbackUnlocked(const std::vector<std::string>& moved,
                                                              const fs::path& repoDirectory) {
    // Moves are undone in reverse order. Failures are logged per bundle and not thrown, so the
    // remaining bundles still get their turn and the caller can report its own original error.
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
        const fs::path bundle = repoDirectory / *it;
        const fs::path backup = repoDirectory / backupName(*it);
        const auto logFailure = [&](const std::exception& error) {
            logger_.error("Failed to roll back Kokoro ANE cache migration for " + *it + ": " + platform::describe(error));
        };
        try {
            if (fileManager_.fileExists(bundle)) fileManager_.removeItem(bundle);
        } catch (const std::exception& error) {
            logFailure(error);
            // With the original name still occupied the move back would fail, so the backup stays
            // on disk for a later recovery.
            continue;
        }
        try {
            if (fileManager_.fileExists(backup)) fileManager_.moveItem(backup, bundle);
        } catch (const std::exception& error) {
            logFailure(error);
        }
    }
}

}  // namespace ostrelline
