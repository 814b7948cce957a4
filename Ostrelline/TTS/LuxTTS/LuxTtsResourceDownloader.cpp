// Fetching the LuxTTS model set into the local cache.
#include "Ostrelline/TTS/LuxTTS/LuxTtsResourceDownloader.hpp"

#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/ModelHub/ModelCache.hpp"
#include "Ostrelline/ModelHub/ModelHub.hpp"
#include "Ostrelline/ModelHub/ModelNames.hpp"
#include "Ostrelline/TTS/LuxTTS/LuxTtsError.hpp"
#include "Ostrelline/TextFrontEnd/TtsCacheDirectory.hpp"
#include "platform/foundation/Error.hpp"

namespace fs = std::filesystem;

namespace ostrelline::LuxTtsResourceDownloader {

namespace {

// Checks the cache folder for the files a variant needs and downloads them when some are missing.
// ensureModels() rejects an unknown variant first, then settles the root folder, tests for the
// files and returns early if they are there. Both paths return the same folder, and failures of
// the download leave as LuxTtsError, apart from cancellation.
const AppLogger& logger() {
    static const AppLogger instance("LuxTtsResourceDownloader");
    return instance;
}

}  // namespace

bool isValidVariant(const std::string& variant) {
    return variant == ModelNames::LuxTts::gpuVariant || variant == ModelNames::LuxTts::aneVariant;
}

fs::path ensureModels(const std::optional<fs::path>& directory, const std::string& variant,
                      const DownloadProgressHandler& progressHandler) {
    if (!isValidVariant(variant)) throw LuxTtsError::downloadFailed("invalid variant '" + variant + "'");
    // The default cache folder is asked for only when the caller gives none.
    const fs::path root = directory ? *directory : TtsCacheDirectory::ensureModels();
    const fs::path folder = root / Repo(Repo::luxtts).folderName();
    if (ModelCache::missingModels(folder, ModelNames::LuxTts::requiredFiles(variant)).empty()) {
        logger().info("LuxTTS assets found in cache at " + folder.string());
        return folder;
    }
    logger().info("Downloading LuxTTS CoreML assets (" + variant + "/) from HuggingFace\u2026");
    try {
        ModelHub::download(Repo::luxtts, root, variant, {}, DownloadConfig::defaults(), progressHandler);
    } catch (const platform::CancellationError&) {
        // Cancellation passes through unchanged so callers can tell it from a failure. This
        // handler must stay ahead of the catch-all, which would turn it into downloadFailed.
        throw;
    } catch (...) {
        // Going through current_exception() gives a text even for types not derived from
        // std::exception.
        throw LuxTtsError::downloadFailed(platform::describe(std::current_exception()));
    }
    return folder;
}

}  // namespace ostrelline::LuxTtsResourceDownloader
