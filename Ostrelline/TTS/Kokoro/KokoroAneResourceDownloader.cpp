// Fetching what the Kokoro engine reads: model sets, voice packs, Mandarin front-end files and the English assets.
#include "Ostrelline/TTS/Kokoro/KokoroAneResourceDownloader.hpp"

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/ModelHub/AssetDownloader.hpp"
#include "Ostrelline/ModelHub/HFClient.hpp"
#include "Ostrelline/ModelHub/ModelCache.hpp"
#include "Ostrelline/ModelHub/ModelHub.hpp"
#include "Ostrelline/ModelHub/ModelNames.hpp"
#include "Ostrelline/ModelHub/ModelRegistry.hpp"
#include "Ostrelline/TTS/Kokoro/KokoroAneConstants.hpp"
#include "Ostrelline/TTS/Kokoro/KokoroAneModelCacheMigrationCoordinator.hpp"
#include "Ostrelline/TTS/Kokoro/KokoroAneVoicePack.hpp"
#include "Ostrelline/TextFrontEnd/KokoroAneError.hpp"
#include "Ostrelline/TextFrontEnd/TtsCacheDirectory.hpp"
#include "platform/foundation/Error.hpp"
#include "platform/foundation/Text.hpp"

namespace fs = std::filesystem;

namespace ostrelline {

namespace {

// Finds or fetches the files of the Kokoro engine beneath a models directory. Whole model sets are
// tested with ModelCache::missingModels and pulled by ModelHub::download, while single files are
// tested by existence and pulled one at a time over the hub session. The voice-pack and Mandarin
// methods build on a repository directory such as ensureModels returns; the English assets sit in
// a shared folder beside it. Failures of required files reach the caller as exceptions, whereas
// the optional sets turn them into a log line and nullopt.
const AppLogger& logger() {
    static const AppLogger instance("KokoroAneResourceDownloader");
    return instance;
}

// Serves both as the local file name and as the path inside the remote repository, so changing it
// moves both ends at once.
constexpr std::string_view lexiconFile = "us_lexicon_cache.json";

// The names and constants here are string views, which operator+ does not join to a std::string;
// this makes the owned copy that the concatenations need.
std::string str(std::string_view text) { return std::string(text); }

// Existing folders are no error for create_directories, so callers may repeat this freely. A real
// failure is rethrown through fileSystemError, which keeps std::filesystem exceptions from
// reaching the callers of this helper.
void createDirectories(const fs::path& folder) {
    try {
        fs::create_directories(folder);
    } catch (const fs::filesystem_error& error) {
        throw fileSystemError(error);
    }
}

/// Fetches one file over the hub session and writes it atomically; `check`
/// sees the body first and may refuse it (nothing is written then).
/// Offline mode refuses with `DownloadError::networkDisabled`.
void fetchFile(const std::string& url, const std::string& description, const fs::path& destination,
               const std::string& infoPrefix, const std::function<void(const std::vector<std::uint8_t>&)>& check = {}) {
    // The whole body is held in memory, which lets the check see complete contents before the
    // destination is touched. An exception from the fetch or the check leaves this function before
    // the write, so the file stays absent and a later call tries again.
    const std::vector<std::uint8_t> data = AssetDownloader::fetchData(url, description, *HFClient::session(), logger());
    if (check) check(data);
    AssetDownloader::defaultDataWriter(data, destination);
    // Integer division rounds the size down: 2500 bytes are logged as 2 KB, and a body under 1024
    // bytes as 0 KB.
    logger().info(infoPrefix + " (" + std::to_string(data.size() / 1024) + " KB)");
}

/// One Mandarin front-end file: its local and remote names.
using AssetPair = std::pair<std::string_view, std::string_view>;

/// "Downloading <kind> '<remote>' from Harrowmere/kokoro-82m-coreml/ANE-zh/assets/...".
std::string announcement(const std::string& kind, std::string_view remote) {
    // Builds text for the log only; the URL is made separately in ensureMandarinAsset. The folder
    // named is g2pRemoteSubdir, so this wording fits just the assets stored there, and the g2pW
    // files are fetched without an announcement.
    return "Downloading " + kind + " '" + str(remote) + "' from " + str(KokoroAneConstants::g2pRemoteRepo) + "/" +
           str(KokoroAneConstants::g2pRemoteSubdir) + "/...";
}

/// Fetches folder/local from <remoteSubdir>/<remote> of the Kokoro repository
/// unless it is present; `announce` is logged first when given.
void ensureMandarinAsset(const fs::path& folder, const AssetPair& asset, std::string_view remoteSubdir,
                         const std::string& descriptionPrefix, const std::optional<std::string>& announce) {
    const auto& [local, remote] = asset;
    const fs::path destination = folder / local;
    // Presence alone decides, before anything is logged or resolved. After a set fails halfway,
    // the next call therefore skips the files already written and resumes at the one still
    // missing.
    if (itemExists(destination)) return;
    if (announce) logger().info(*announce);
    const std::string url =
        ModelRegistry::resolveModel(KokoroAneConstants::g2pRemoteRepo, str(remoteSubdir) + "/" + str(remote));
    fetchFile(url, descriptionPrefix + str(remote), destination, "Cached " + str(local));
}

}  // namespace

fs::path KokoroAneResourceDownloader::modelsDirectory(const std::optional<fs::path>& directory) {
    // A directory given by the caller is used as it stands, without the "Models" suffix and
    // without touching the cache root; TtsCacheDirectory::ensure runs only when none is given.
    if (directory) return *directory;
    return TtsCacheDirectory::ensure() / modelsSubdirectory;
}

std::string KokoroAneResourceDownloader::sanitizedVoiceName(std::string_view voice) {
    std::string kept;
    // Walks user-perceived characters rather than code points, so a letter is kept or dropped
    // together with its combining marks. Only the first scalar of each character is classified.
    // For example, "af_heart" stays as it is, while "a-b c.1" becomes "abc1", because the hyphen,
    // space and dot are neither letters nor numbers.
    for (const std::string& character : platform::text::graphemes(voice)) {
        if (character == "_") {
            kept += character;
            continue;
        }
        const std::u32string scalars = platform::text::toUTF32(character);
        if (scalars.empty()) continue;
        if (platform::text::isLetter(scalars.front()) || platform::text::isNumber(scalars.front())) kept += character;
    }
    return kept;
}

// Expects a name already passed through sanitizedVoiceName. The result serves for both the local
// path and the remote one, which keeps the two layouts alike: "x" gives "x.bin" for English and
// "voices/x.bin" for the other builds.
std::string KokoroAneResourceDownloader::voicePackRelativePath(std::string_view sanitizedName,
                                                               KokoroAneVariant variant) {
    const std::string file = str(sanitizedName) + ".bin";
    return KokoroAneVariants::useVoicesSubdir(variant) ? "voices/" + file : file;
}

fs::path KokoroAneResourceDownloader::ensureModels(KokoroAneVariant variant, const std::optional<fs::path>& directory,
                                                   const DownloadProgressHandler& progressHandler) {
    const fs::path models = modelsDirectory(directory);
    const Repo repo = KokoroAneVariants::repo(variant);
    const fs::path repoDirectory = models / repo.folderName();
    const std::set<std::string>& required = ModelNames::getRequiredModelNames(repo, std::nullopt);

    // Runs before the cache test below, so that the test judges the folder as the repair leaves
    // it.
    KokoroAneModelCacheMigrationCoordinator::shared().repairIfNeeded(repo, models, repoDirectory, progressHandler);

    const std::string raw = str(KokoroAneVariants::rawValue(variant));
    // An empty set of missing names means the cache is complete, and the hub is not asked for a
    // download. One missing name is enough to start the download for the repository.
    if (ModelCache::missingModels(repoDirectory, required).empty()) {
        logger().info("Kokoro models (" + raw + ") found in cache at " + repoDirectory.string());
        return repoDirectory;
    }
    logger().info("Downloading Kokoro models (" + raw + ") from HuggingFace...");
    // The download gets the parent folder, not repoDirectory. The path returned next relies on the
    // hub placing the files under repo.folderName(), the same name used to build repoDirectory
    // above.
    ModelHub::download(repo, models, std::nullopt, {}, DownloadConfig::defaults(), progressHandler);
    return repoDirectory;
}

fs::path KokoroAneResourceDownloader::ensureVoicePack(const std::string& voice, const fs::path& repoDirectory,
                                                      KokoroAneVariant variant) {
    const std::string name = sanitizedVoiceName(voice);
    // Without this test an empty name would go on as the file ".bin". The message quotes the voice
    // as the caller wrote it, since the reduced name has nothing left to show.
    if (name.empty()) throw KokoroAneError::downloadFailed("Invalid voice name: " + voice);
    const std::string relative = voicePackRelativePath(name, variant);
    const fs::path local = repoDirectory / relative;
    if (itemExists(local)) return local;
    // For Mandarin and Japanese the parent is the "voices" folder, which must exist before the
    // pack is written into it.
    if (!itemExists(local.parent_path())) createDirectories(local.parent_path());

    const std::string raw = str(KokoroAneVariants::rawValue(variant));
    logger().info("Downloading voice pack '" + name + "' (" + raw + ") from HuggingFace...");
    const Repo repo = KokoroAneVariants::repo(variant);
    const std::optional<std::string> subPath = repo.subPath();
    // Some repositories keep a build in a subfolder of the remote, which the local folder does not
    // repeat. With a subpath "sub", the local "voices/x.bin" is fetched from "sub/voices/x.bin";
    // without one, both relative paths are equal.
    const std::string remotePath = subPath ? *subPath + "/" + relative : relative;
    const std::string url = ModelRegistry::resolveModel(repo.remotePath(), remotePath);
    fetchFile(url, name + " voice pack", local, "Downloaded voice pack '" + name + "'",
              [](const std::vector<std::uint8_t>& data) {
                  // Views the downloaded bytes as characters without copying them; the view is
                  // valid only while the vector lives, which covers this call. A pack that is
                  // refused here is not written.
                  KokoroAneVoicePack::validateFileContents(
                      std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
              });
    return local;
}

fs::path KokoroAneResourceDownloader::ensureMandarinG2P(const fs::path& repoDirectory,
                                                        const DownloadProgressHandler& /*progressHandler*/) {
    const fs::path folder = repoDirectory / KokoroAneConstants::g2pSubdir;
    if (!itemExists(folder)) createDirectories(folder);
    const AssetPair files[] = {
        {KokoroAneConstants::g2pPinyinPhrasesFile, KokoroAneConstants::g2pPinyinPhrasesRemoteFile},
        {KokoroAneConstants::g2pPinyinSingleFile, KokoroAneConstants::g2pPinyinSingleRemoteFile},
    };
    // Nothing is caught here, so the first file that cannot be fetched ends the call with its
    // exception. This differs from the two optional sets below, where the same helper's errors are
    // absorbed.
    for (const AssetPair& asset : files) {
        ensureMandarinAsset(folder, asset, KokoroAneConstants::g2pRemoteSubdir, "Mandarin G2P asset ",
                            announcement("Mandarin G2P asset", asset.second));
    }
    return folder;
}

std::optional<fs::path> KokoroAneResourceDownloader::ensureMandarinJiebaHmm(const fs::path& repoDirectory) {
    // Shares its folder with the pinyin dictionary files, so the folder's existence says nothing
    // about the tables; each one is tested by itself.
    const fs::path folder = repoDirectory / KokoroAneConstants::g2pSubdir;
    try {
        if (!itemExists(folder)) createDirectories(folder);
    } catch (const std::exception& error) {
        logger().warning("Could not create jieba HMM cache dir: " + platform::describe(error));
        return std::nullopt;
    }
    const AssetPair files[] = {
        {KokoroAneConstants::jiebaHmmStartFile, KokoroAneConstants::jiebaHmmStartRemoteFile},
        {KokoroAneConstants::jiebaHmmTransFile, KokoroAneConstants::jiebaHmmTransRemoteFile},
        {KokoroAneConstants::jiebaHmmEmitFile, KokoroAneConstants::jiebaHmmEmitRemoteFile},
    };
    // The three tables count as one set: the first failure gives up on the rest and returns
    // nullopt, even if earlier tables are already on disk. Those stay there and are not fetched
    // again.
    for (const AssetPair& asset : files) {
        try {
            ensureMandarinAsset(folder, asset, KokoroAneConstants::g2pRemoteSubdir, "jieba HMM asset ",
                                announcement("jieba HMM asset", asset.second));
        } catch (const std::exception& error) {
            logger().warning("Jieba HMM asset '" + str(asset.second) + "' unavailable (" + platform::describe(error) +
                             "); HMM segmentation disabled.");
            return std::nullopt;
        }
    }
    return folder;
}

std::optional<fs::path> KokoroAneResourceDownloader::ensureMandarinG2pw(const fs::path& repoDirectory) {
    const fs::path folder = repoDirectory / KokoroAneConstants::g2pwSubdir;
    try {
        if (!itemExists(folder)) createDirectories(folder);
    } catch (const std::exception& error) {
        logger().info("g2pW assets unavailable (could not create cache dir: " + platform::describe(error) + ")");
        return std::nullopt;
    }
    const AssetPair files[] = {
        {KokoroAneConstants::g2pwVocabFile, KokoroAneConstants::g2pwVocabRemoteFile},
        {KokoroAneConstants::g2pwPolyphonicCharsFile, KokoroAneConstants::g2pwPolyphonicCharsRemoteFile},
    };
    // Both text files are needed before the model bundle is looked at. A failure is logged at info
    // level rather than as a warning, and the caller gets nullopt.
    for (const AssetPair& asset : files) {
        try {
            ensureMandarinAsset(folder, asset, KokoroAneConstants::g2pwRemoteSubdir, "Mandarin g2pW asset ",
                                std::nullopt);
        } catch (const std::exception& error) {
            logger().info("g2pW asset '" + str(asset.second) + "' unavailable (" + platform::describe(error) +
                          ") \xE2\x80\x94 Mandarin G2P will run dict-only");
            return std::nullopt;
        }
    }
    // The model bundle is only looked for, never fetched by this method. Having both text files is
    // thus not enough: without the bundle the result is still nullopt.
    const fs::path bundle = folder / KokoroAneConstants::g2pwModelBundle;
    if (itemExists(bundle)) return folder;
    logger().info("g2pW CoreML bundle missing at " + bundle.string() + " \xE2\x80\x94 Mandarin G2P will run dict-only");
    return std::nullopt;
}

void KokoroAneResourceDownloader::ensureG2PAssets(const std::optional<fs::path>& directory,
                                                  const DownloadProgressHandler& progressHandler) {
    const fs::path models = modelsDirectory(directory);
    // The folder comes from Repo::kokoro and not from a variant's repository, so every caller with
    // the same models directory shares one copy.
    const fs::path shared = models / Repo(Repo::kokoro).folderName();
    if (ModelCache::missingModels(shared, ModelNames::G2P::requiredModels()).empty()) return;
    logger().info("Downloading shared kokoro G2P assets from HuggingFace...");
    ModelHub::download(Repo::kokoro, models, std::string("g2p-only"), {}, DownloadConfig::defaults(), progressHandler);
}

std::optional<fs::path> KokoroAneResourceDownloader::ensureEnglishLexicon(const std::optional<fs::path>& directory) {
    // The try block spans the whole body, so a failure to find the models directory or create the
    // folder also ends in nullopt, as a failed download does.
    try {
        const fs::path shared = modelsDirectory(directory) / Repo(Repo::kokoro).folderName();
        createDirectories(shared);
        const fs::path file = shared / lexiconFile;
        if (itemExists(file)) return shared;
        // The lexicon is resolved by its bare name, at the top of the repository, unlike the
        // Mandarin files, which carry a subfolder prefix.
        const std::string url = ModelRegistry::resolveModel(KokoroAneConstants::g2pRemoteRepo, lexiconFile);
        AssetDownloader::ensure(
            AssetDownloader::Descriptor{str(lexiconFile), url, file, true,
                                        AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter)},
            *HFClient::session(), logger());
        return shared;
    } catch (const std::exception& error) {
        logger().warning("English lexicon cache unavailable (" + platform::describe(error) +
                         ") \xE2\x80\x94 falling back to BART G2P only");
        return std::nullopt;
    }
}

}  // namespace ostrelline
