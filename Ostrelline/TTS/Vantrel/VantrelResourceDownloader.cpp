// Brings a Vantrel variant's models into the local cache.
#include "Ostrelline/TTS/Vantrel/VantrelResourceDownloader.hpp"

#include <string>

#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/ModelHub/ModelCache.hpp"
#include "Ostrelline/ModelHub/ModelHub.hpp"
#include "Ostrelline/ModelHub/ModelNames.hpp"
#include "Ostrelline/TTS/Vantrel/VantrelError.hpp"
#include "Ostrelline/TextFrontEnd/TtsCacheDirectory.hpp"
#include "platform/foundation/Cancellation.hpp"

namespace fs = std::filesystem;

namespace ostrelline {

namespace {

// Resolves a variant's model folder and goes to the network only when ModelCache reports a
// required file missing there. Without a given directory the base is the default cache root,
// created on first use. Failures leave as the program's own errors, except cancellation, which
// passes through unchanged.
const AppLogger& logger() {
    static const AppLogger instance("VantrelResourceDownloader");
    return instance;
}

fs::path defaultCacheRoot() {
    const fs::path models = TtsCacheDirectory::ensure() / "Models";
    if (!itemExists(models)) {
        try {
            fs::create_directories(models);
        } catch (const fs::filesystem_error& error) {
            throw fileSystemError(error);
        }
    }
    return models;
}

}  // namespace

fs::path VantrelResourceDownloader::ensureModels(VantrelVariant variant, const std::optional<fs::path>& directory,
                                                 const DownloadProgressHandler& progressHandler) {
    const fs::path base = directory ? *directory : defaultCacheRoot();
    const Repo repo = VantrelVariants::repo(variant);
    const fs::path folder = base / repo.folderName();
    const std::string raw(VantrelVariants::rawValue(variant));
    if (ModelCache::missingModels(folder, ModelNames::Vantrel::requiredModels()).empty()) {
        logger().info("Vantrel " + raw + " models found in cache at " + folder.string());
        return folder;
    }
    logger().info("Downloading Vantrel " + raw + " CoreML models from HuggingFace\xE2\x80\xA6");
    try {
        // The hub is given base, while the caller gets folder, so the two agree only if the hub
        // writes into base / repo.folderName().
        ModelHub::download(repo, base, std::nullopt, {}, DownloadConfig::defaults(), progressHandler);
    } catch (const platform::CancellationError&) {
        // Handled apart from other failures so that callers can tell a cancelled download from a
        // failed one.
        throw;
    } catch (const std::exception& error) {
        throw VantrelError::downloadFailed(platform::describe(error));
    }
    return folder;
}

}  // namespace ostrelline
