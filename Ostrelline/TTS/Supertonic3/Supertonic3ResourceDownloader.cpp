// Fetching the Supertonic3 model set and voice style files into the local cache.
#include "Ostrelline/TTS/Supertonic3/Supertonic3ResourceDownloader.hpp"

#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/ModelHub/ModelCache.hpp"
#include "Ostrelline/ModelHub/ModelHub.hpp"
#include "Ostrelline/ModelHub/ModelNames.hpp"
#include "Ostrelline/TTS/Supertonic3/Supertonic3Error.hpp"
#include "Ostrelline/TextFrontEnd/TtsCacheDirectory.hpp"
#include "platform/foundation/Error.hpp"

namespace fs = std::filesystem;

namespace ostrelline::Supertonic3ResourceDownloader {

namespace {

// Built on first use, so it does not depend on the order in which static objects of other source
// files are set up.
const AppLogger& logger() {
    static const AppLogger instance("Supertonic3ResourceDownloader");
    return instance;
}

fs::path modelSetDirectory(const fs::path& base) { return base / Repo(Repo::supertonic3).folderName(); }

/// Runs a hub download; a failure other than a cancellation becomes
/// `downloadFailed` with `prefix` and the error's description.
template <typename Body>
void downloading(const std::string& prefix, Body body) {
    try {
        body();
    } catch (const platform::CancellationError&) {
        // This handler has to stand before the catch-all: a cancellation reaches the caller with
        // its own type and is not reported as a failed download.
        throw;
    } catch (...) {
        throw Supertonic3Error::downloadFailed(prefix + platform::describe(std::current_exception()));
    }
}

}  // namespace

fs::path baseDirectory(const std::optional<fs::path>& directory) {
    // Only the fallback touches the disk here; a directory given by the caller is returned as it
    // is, whether or not it exists.
    return directory ? *directory : TtsCacheDirectory::ensureModels();
}

fs::path ensureModels(const std::optional<fs::path>& directory, const std::optional<std::string>& veVariant,
                      const DownloadProgressHandler& progressHandler) {
    const fs::path base = baseDirectory(directory);
    const fs::path repoDirectory = modelSetDirectory(base);
    // One missing file of the variant is enough to start the hub download; with none missing the
    // function returns without calling the hub or the progress handler.
    if (ModelCache::missingModels(repoDirectory, ModelNames::Supertonic3::requiredFiles(veVariant)).empty()) {
        logger().info("Supertonic-3 assets found in cache at " + repoDirectory.string());
        return repoDirectory;
    }
    logger().info("Downloading Supertonic-3 CoreML assets from HuggingFace\u2026");
    downloading("", [&] {
        // The hub is given the base directory here, whereas the voice download below passes the
        // model set directory itself. Swapping the two would put files where the presence checks
        // do not look.
        ModelHub::download(Repo::supertonic3, base, veVariant, {}, DownloadConfig::defaults(), progressHandler);
    });
    return repoDirectory;
}

fs::path downloadVoiceStyle(Supertonic3Voice voice, const std::optional<fs::path>& directory,
                            const DownloadProgressHandler& progressHandler) {
    const fs::path repoDirectory = modelSetDirectory(baseDirectory(directory));
    const std::string raw(Supertonic3Voices::rawValue(voice));
    const std::string relative = Supertonic3Voices::fileName(voice);
    const fs::path file = repoDirectory / relative;
    // The name is relative to the model set directory, and the same string serves as the hub path
    // in the filter below, so the local and hub layouts have to agree.
    if (itemExists(file)) {
        logger().info("Supertonic-3 voice " + raw + " found in cache");
        return file;
    }
    logger().info("Downloading Supertonic-3 voice " + raw + " from HuggingFace\u2026");
    downloading("voice " + raw + ": ", [&] {
        // The predicate is true for every path but the wanted one; it marks what to leave out, so
        // that one voice is fetched and not the whole folder. It holds its own copy of the name.
        ModelHub::downloadSubdirectory(Repo::supertonic3, "voice_styles", repoDirectory, DownloadConfig::defaults(),
                                       progressHandler,
                                       [relative](const std::string& hubPath) { return hubPath != relative; });
    });
    // A download that ends without an error does not prove that the file arrived, for instance
    // when no hub path equals the name, so presence is tested again before the path is handed out.
    if (!itemExists(file)) throw Supertonic3Error::downloadFailed("voice " + raw + " missing after download");
    return file;
}

Supertonic3VoiceStyle loadVoiceStyle(Supertonic3Voice voice, const std::optional<fs::path>& directory,
                                     const DownloadProgressHandler& progressHandler) {
    return Supertonic3VoiceStyle::load(downloadVoiceStyle(voice, directory, progressHandler));
}

}  // namespace ostrelline::Supertonic3ResourceDownloader
