// Brings the StyleTTS2 models and the shared English front-end assets into the local cache.
#include "Ostrelline/TTS/StyleTTS2/StyleTTS2ResourceDownloader.hpp"

#include <string>

#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/ModelHub/AssetDownloader.hpp"
#include "Ostrelline/ModelHub/HFClient.hpp"
#include "Ostrelline/ModelHub/ModelCache.hpp"
#include "Ostrelline/ModelHub/ModelHub.hpp"
#include "Ostrelline/ModelHub/ModelNames.hpp"
#include "Ostrelline/ModelHub/ModelRegistry.hpp"
#include "Ostrelline/ModelHub/Repo.hpp"
#include "Ostrelline/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "Ostrelline/TextFrontEnd/LexiconAssetCache.hpp"
#include "Ostrelline/TextFrontEnd/TtsCacheDirectory.hpp"
#include "platform/foundation/Cancellation.hpp"

namespace fs = std::filesystem;

namespace ostrelline {

namespace {

// Checks which StyleTTS2 and shared English front-end files exist on disk and asks the hub for
// what is absent, so that loaders can open them afterwards. Each entry point derives a folder,
// returns early when nothing is missing, and otherwise runs its transfer through wrappingFailures,
// which sets the error type callers see. ensureDefaultModels yields the repository folder that
// ensureBucket takes as its argument, while the two Kokoro steps share one folder and can run in
// either order. Nothing is kept between calls except the logger.
const AppLogger& logger() {
    static const AppLogger instance("StyleTTS2ResourceDownloader");
    return instance;
}

void createDirectories(const fs::path& folder) {
    // create_directories accepts a folder that already exists, so repeated calls succeed. This
    // runs outside wrappingFailures, which keeps a cache-folder failure distinct from a failed
    // download.
    try {
        fs::create_directories(folder);
    } catch (const fs::filesystem_error& error) {
        throw fileSystemError(error);
    }
}

/// Runs a hub transfer; its failure becomes `downloadFailed(prefix + description)`.
template <typename Body>
void wrappingFailures(const std::string& prefix, Body body) {
    // The cancellation handler has to stay ahead of the general one: a cancelled transfer must
    // reach the caller as a cancellation, not as a failed download.
    try {
        body();
    } catch (const platform::CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        throw StyleTTS2Error::downloadFailed(prefix + platform::describe(error));
    }
}

bool allPresent(const fs::path& folder, const ModelNames::NameSet& names) {
    return ModelCache::missingModels(folder, names).empty();
}

}  // namespace

fs::path StyleTTS2ResourceDownloader::ensureDefaultModels(const std::optional<fs::path>& directory,
                                                         const DownloadProgressHandler& progressHandler) {
    // The shared cache root is requested only when no directory was given.
    const fs::path base = directory ? *directory : TtsCacheDirectory::ensureModels();
    const fs::path repo = base / Repo(Repo::styletts2).folderName();
    // On a cache hit the function returns before any transfer, so progressHandler is not called.
    if (allPresent(repo, ModelNames::StyleTTS2::requiredModels())) {
        logger().info("StyleTTS2 default models found in cache at " + repo.string());
        return repo;
    }
    logger().info("Downloading StyleTTS2 LibriTTS models (iteration_3) from HuggingFace\xE2\x80\xA6");
    wrappingFailures("", [&] {
        ModelHub::download(Repo::styletts2, base, std::nullopt, {}, DownloadConfig::defaults(), progressHandler);
    });
    return repo;
}

void StyleTTS2ResourceDownloader::ensureBucket(int t, const fs::path& repoDirectory) {
    const ModelNames::NameSet files = ModelNames::StyleTTS2::bucketModels(t);
    // An unsupported size shows up as an empty name set. It is tested first because an empty set
    // has nothing missing and would otherwise return as success.
    if (files.empty()) throw StyleTTS2Error::noBucketAvailable(t);
    const std::vector<std::string> missing = ModelCache::missingModels(repoDirectory, files);
    if (missing.empty()) return;
    const std::string size = std::to_string(t);
    logger().info("Fetching StyleTTS2 bucket T=" + size + " (" + std::to_string(missing.size()) + " bundles)");
    fs::path repo = repoDirectory;
    // A path with a trailing separator has an empty filename: "/m/styletts2/" first becomes
    // "/m/styletts2", and base is then "/m". Without this step base would be the repository folder
    // itself instead of its root.
    if (repo.filename().empty()) repo = repo.parent_path();
    const fs::path base = repo.parent_path();
    wrappingFailures("bucket T=" + size + " \xE2\x80\x94 ", [&] {
        // The variant name is the size with a "t" in front, so bucket 64 asks for "t64".
        ModelHub::download(Repo::styletts2, base, "t" + size, {}, DownloadConfig::defaults(), {});
    });
}

void StyleTTS2ResourceDownloader::ensureG2PAssets(const std::optional<fs::path>& /*directory*/,
                                                 const DownloadProgressHandler& progressHandler) {
    // The grapheme-to-phoneme model reads only the shared folder: filling a
    // folder below the caller's directory would leave it without its files.
    const fs::path base = TtsCacheDirectory::ensureModels();
    const fs::path kokoro = base / Repo(Repo::kokoro).folderName();
    if (allPresent(kokoro, ModelNames::G2P::requiredModels())) return;
    logger().info("Downloading kokoro G2P CoreML assets (g2p-only variant) from HuggingFace\xE2\x80\xA6");
    wrappingFailures("kokoro G2P assets: ", [&] {
        ModelHub::download(Repo::kokoro, base, std::string("g2p-only"), {}, DownloadConfig::defaults(),
                           progressHandler);
    });
}

fs::path StyleTTS2ResourceDownloader::ensureLexiconCache() {
    const fs::path folder = TtsCacheDirectory::ensureModels() / Repo(Repo::kokoro).folderName();
    // The folder must exist before the transfer, whose destination is a file directly inside it.
    createDirectories(folder);
    const std::string name(LexiconAssetCache::fileName);
    const fs::path file = folder / name;
    if (itemExists(file)) return folder;
    wrappingFailures(name + ": ", [&] {
        // The address is resolved inside the wrapper, so a failure here is also reported as
        // downloadFailed with the file name in front.
        const std::string remote = ModelRegistry::resolveModel(Repo(Repo::kokoro).remotePath(), name);
        AssetDownloader::ensure(
            AssetDownloader::Descriptor{name, remote, file, true,
                                        AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter)},
            *HFClient::session(), logger());
    });
    return folder;
}

}  // namespace ostrelline
