// The PocketTTS cache layout and the downloads of language packs, voices,
// the Mimi encoder and the files older caches lack.
#include "Ostrelline/TTS/PocketTTS/PocketTtsResourceDownloader.hpp"

#include <cstdint>
#include <vector>

#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/ModelHub/AssetDownloader.hpp"
#include "Ostrelline/ModelHub/HFClient.hpp"
#include "Ostrelline/ModelHub/ModelHub.hpp"
#include "Ostrelline/ModelHub/ModelRegistry.hpp"
#include "Ostrelline/ModelHub/Repo.hpp"
#include "Ostrelline/TTS/PocketTTS/PocketTTSError.hpp"
#include "Ostrelline/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Ostrelline/TextFrontEnd/TtsCacheDirectory.hpp"
#include "platform/foundation/Text.hpp"

namespace ostrelline {

namespace fs = std::filesystem;
namespace names = ModelNames::PocketTTS;

namespace {

// Makes sure that the files of a language pack are on disk, fetching what is absent, and returns
// their paths. ensureModels either finds every required model and fills gaps in an older cache, or
// downloads the language's subdirectory through the shouldSkipAsset filter. The language root it
// returns is what ensureVoice expects, while the Mimi encoder and the recovery matrix sit one
// level above the packs' subdirectories and are shared. A file's existence is the sole sign that
// it is complete, so single files are checked before they are written.
constexpr std::size_t bosBeforeVoiceBytes = 4096;
constexpr std::size_t projectionBytes = 131072;

// Created on first use, which avoids depending on the initialisation order of statics in other
// source files.
const AppLogger& logger() {
    static const AppLogger instance("PocketTtsResourceDownloader");
    return instance;
}

std::string raw(PocketTtsLanguage language) { return std::string(rawValue(language)); }

bool is24Layer(PocketTtsLanguage language) { return PocketTtsLanguages::transformerLayers(language) == 24; }

/// The body of one repository file; refused in offline mode, a status outside 2xx is invalidResponse.
std::vector<std::uint8_t> fetch(const std::string& repositoryPath, const std::string& description) {
    const std::string url = ModelRegistry::resolveModel(Repo(Repo::pocketTts).rawValue(), repositoryPath);
    return AssetDownloader::fetchData(url, description, *HFClient::session(), logger());
}

void write(const std::vector<std::uint8_t>& data, const fs::path& file) { AssetDownloader::defaultDataWriter(data, file); }

// Must run before write: once a file of the wrong length were on disk, the existence checks would
// accept it and it would not be fetched again.
void checkSize(const std::vector<std::uint8_t>& data, const std::string& label, std::size_t expected) {
    if (data.size() != expected)
        throw PocketTtsConstantsLoader::LoadError::invalidSize(label, static_cast<std::int64_t>(expected),
                                                               static_cast<std::int64_t>(data.size()));
}

// The name chosen is the one to delete, not the one to keep: keeping fp16 removes
// flowlmStepV2File, and any other precision removes flowlmStepFile. Switching precision back
// therefore means another download.
void removeUnusedFlowlmVariant(const fs::path& root, PocketTtsPrecision keeping) {
    const std::string name(keeping == PocketTtsPrecision::fp16 ? names::flowlmStepV2File : names::flowlmStepFile);
    const fs::path path = root / name;
    // The error_code overloads keep the clean-up from throwing, so a file that cannot be deleted
    // costs disk space but does not stop the models from loading.
    std::error_code error;
    if (!fs::exists(path, error)) return;
    fs::remove_all(path, error);
    if (error) {
        logger().warning("Failed to remove unused PocketTTS variant " + name + ": " + error.message());
        return;
    }
    logger().info("Removed unused PocketTTS variant on disk: " + name);
}

// Lets download, size and write errors through; ensureModels turns them into a warning because the
// pack is still usable without this file.
void ensureBosBeforeVoice(PocketTtsLanguage language, const fs::path& root) {
    const fs::path constants = root / names::constantsBinDir;
    const fs::path file = constants / "bos_before_voice.bin";
    if (fs::exists(file)) return;
    fs::create_directories(constants);
    logger().info("Backfilling bos_before_voice.bin for cached " + raw(language) + " pack...");
    const auto data = fetch(PocketTtsLanguages::repoSubdirectory(language) + "/constants_bin/bos_before_voice.bin",
                            "bos_before_voice.bin (" + raw(language) + ")");
    checkSize(data, "bos_before_voice.bin", bosBeforeVoiceBytes);
    write(data, file);
    logger().info("Wrote bos_before_voice.bin (" + std::to_string(data.size()) + " bytes)");
}

// Catches its own failures, since a pack may lack this file. Nothing is written in that case, so
// the next ensureModels call on the cached pack tries again.
void ensureSpeakerProjWeight(PocketTtsLanguage language, const fs::path& root) {
    const fs::path constants = root / names::constantsBinDir;
    const std::string name(names::speakerProjWeightFile);
    if (fs::exists(constants / name)) return;
    try {
        fs::create_directories(constants);
        const auto data = fetch(PocketTtsLanguages::repoSubdirectory(language) + "/constants_bin/" + name,
                                name + " (" + raw(language) + ")");
        checkSize(data, name, projectionBytes);
        write(data, constants / name);
        logger().info("Backfilled " + name + " for " + raw(language) + " (" + std::to_string(data.size()) + " bytes)");
    } catch (const std::exception& error) {
        logger().debug("No " + name + " for " + raw(language) + " (" + platform::describe(error) +
                       "); voice cloning there is unaffected or unsupported.");
    }
}

// The matrix belongs to the repository root, so both the remote path and the local one are the
// bare file name, with no language subdirectory.
void ensureEncoderRecoverPinv(const fs::path& repoDir) {
    const std::string name(names::encoderRecoverPinvFile);
    if (fs::exists(repoDir / name)) return;
    fs::create_directories(repoDir);
    logger().info("Fetching " + name + " (voice-clone reprojection)...");
    const auto data = fetch(name, name);
    // A body of another size is no usable projection: kept, it would switch re-projection off for good.
    checkSize(data, name, projectionBytes);
    write(data, repoDir / name);
    logger().info("Wrote " + name + " (" + std::to_string(data.size()) + " bytes)");
}

// Failing to get the matrix affects voice cloning alone, so ensureModels calls this wrapper and
// returns the pack regardless.
void tryEnsureEncoderRecoverPinv(const fs::path& repoDir) {
    try {
        ensureEncoderRecoverPinv(repoDir);
    } catch (const std::exception& error) {
        logger().warning("Failed to fetch encoder_recover_pinv.bin: " + platform::describe(error) +
                         ". Non-English live voice cloning will not re-project correctly until it is available; "
                         "other paths are unaffected.");
    }
}

}  // namespace

// A given directory replaces just the base; the models subdirectory and the repository name are
// still appended, so callers must not pass the repository folder itself.
fs::path PocketTtsResourceDownloader::repositoryDirectory(const std::optional<fs::path>& directory) {
    const fs::path base = directory ? *directory : TtsCacheDirectory::ensure();
    std::string repository = Repo(Repo::pocketTts).name();
    // The suffix "-coreml" is 7 characters long, so a name such as "abc-coreml" shrinks from 10
    // characters to "abc".
    if (platform::text::endsWith(repository, "-coreml")) repository.resize(repository.size() - 7);
    return base / std::string(PocketTtsConstants::defaultModelsSubdirectory) / repository;
}

// Returns true for a file that should not be downloaded. The tests go from names to directories,
// and a path that matches none of them is kept.
bool PocketTtsResourceDownloader::shouldSkipAsset(const std::string& path, const ModelNames::NameSet& required) {
    std::vector<std::string> components;
    for (std::string& piece : platform::text::split(path, "/")) {
        // Empty pieces from leading, trailing or doubled slashes are dropped, so "a//b/" is
        // treated as a and b.
        if (!piece.empty()) components.push_back(std::move(piece));
    }
    const std::string last = components.empty() ? std::string() : components.back();
    if (last == ".DS_Store" || last == "verify.wav") return true;
    // Covers both the package entry itself and whatever lies inside it.
    if (platform::text::endsWith(last, ".mlpackage") || platform::text::contains(path, ".mlpackage/")) return true;
    for (const std::string& component : components) {
        if (platform::text::endsWith(component, ".mlmodelc")) {
            // The outermost compiled model decides for its whole content. With x.mlmodelc not
            // required, "pack/x.mlmodelc/weights/w.bin" is skipped; if it is required, the file
            // goes on to the next test.
            if (!required.count(component)) return true;
            break;
        }
    }
    for (const std::string& component : components) {
        // Matches the whole component, so "constants/a.bin" is skipped while files under
        // "constants_bin" still come through.
        if (component == "constants") return true;
    }
    return false;
}

fs::path PocketTtsResourceDownloader::ensureModels(PocketTtsLanguage language, const std::optional<fs::path>& directory,
                                                   PocketTtsPrecision precision, PocketTtsModelPlacement placement,
                                                   const DownloadProgressHandler& progressHandler) {
    const fs::path repoDir = repositoryDirectory(directory);
    const std::string subdirectory = PocketTtsLanguages::repoSubdirectory(language);
    const fs::path root = repoDir / subdirectory;
    const ModelNames::NameSet required = names::requiredModels(precision, placement);
    const std::string precisionName(caseName(precision));

    // One missing required model is enough to take the download path below for the entire
    // subdirectory.
    bool present = true;
    for (const std::string& name : required) present = present && fs::exists(root / name);
    if (present) {
        logger().info("PocketTTS " + raw(language) + " (" + precisionName + ") models found in cache");
        removeUnusedFlowlmVariant(root, precision);
        try {
            // Caches filled before this file was part of the pack pass the model check above
            // without having it, so it is fetched separately.
            ensureBosBeforeVoice(language, root);
        } catch (const std::exception& error) {
            logger().warning("Failed to backfill bos_before_voice.bin for " + raw(language) + ": " +
                             platform::describe(error) +
                             ". Cloned-voice v1 prefill will fail until this file is available; shipped snapshot "
                             "voices are unaffected.");
        }
        // The two projection files are fetched just for 24-layer packs, the ones for which the
        // store reports them as needed when cloning.
        if (is24Layer(language)) {
            ensureSpeakerProjWeight(language, root);
            tryEnsureEncoderRecoverPinv(repoDir);
        }
        return root;
    }

    logger().info("Downloading PocketTTS " + raw(language) + " (" + precisionName +
                  ") language pack from HuggingFace (" + subdirectory + ")...");
    // The filter limits the transfer to the models that this precision and placement require,
    // along with the pack's other files.
    ModelHub::downloadSubdirectory(Repo::pocketTts, subdirectory, repoDir, DownloadConfig::defaults(), progressHandler,
                                   [&required](const std::string& path) { return shouldSkipAsset(path, required); });
    removeUnusedFlowlmVariant(root, precision);
    // Checked explicitly because a download can finish without this file. Failing here tells the
    // user where to put it, rather than leaving a later model load to fail on a missing path.
    if (placement == PocketTtsModelPlacement::aneState && !fs::exists(root / names::pocketStateFile)) {
        const std::string file(names::pocketStateFile);
        throw PocketTTSError::modelNotFound(file + " is required for the `.aneState` placement but is not published "
                                            "upstream. Install the multifunction state artifact "
                                            "pocket_flowlm_mf_state.mlmodelc as " + file + " at " +
                                            (root / file).string() + ".");
    }
    // Just the matrix needs a separate fetch here: it lies outside the language subdirectory,
    // whereas the speaker weight belongs to the subdirectory that was just downloaded.
    if (is24Layer(language)) tryEnsureEncoderRecoverPinv(repoDir);
    return root;
}

// Takes no language, as one encoder serves every pack, and can run before any pack has been
// downloaded.
fs::path PocketTtsResourceDownloader::ensureMimiEncoder(const std::optional<fs::path>& directory) {
    const fs::path repoDir = repositoryDirectory(directory);
    const std::string name(names::mimiEncoderFile);
    const fs::path encoder = repoDir / name;
    if (fs::exists(encoder)) {
        logger().info("Mimi encoder found in cache");
        return encoder;
    }
    fs::create_directories(repoDir);
    logger().info("Downloading Mimi encoder for voice cloning...");
    ModelHub::downloadSubdirectory(Repo::pocketTts, name, repoDir, DownloadConfig::defaults());
    // Looks again on disk, because a download that returns normally does not prove that the
    // encoder was among the files it received.
    if (fs::exists(encoder)) return encoder;
    throw PocketTTSError::downloadFailed("Failed to download Mimi encoder model");
}

// The sanitised name forms both the local file name and the remote path. A voice already on disk
// is loaded without network access, including one placed there by hand.
PocketTtsVoiceData PocketTtsResourceDownloader::ensureVoice(const std::string& voice, PocketTtsLanguage language,
                                                            const fs::path& languageRoot) {
    const std::string sanitised = PocketTtsConstantsLoader::cleanVoiceName(voice);
    // Stops a name with nothing left after cleaning, which would otherwise refer to a file called
    // just ".safetensors".
    if (sanitised.empty()) throw PocketTTSError::processingFailed("Invalid voice name: " + voice);
    const std::string fileName = sanitised + ".safetensors";
    const fs::path file = languageRoot / names::constantsBinDir / fileName;
    if (fs::exists(file)) return PocketTtsConstantsLoader::loadVoice(voice, languageRoot);

    logger().info("Downloading voice '" + sanitised + "' for " + raw(language) + " from HuggingFace (" + fileName +
                  ")...");
    const auto data = fetch(PocketTtsLanguages::repoSubdirectory(language) + "/constants_bin/" + fileName,
                            sanitised + " voice prompt (" + raw(language) + ")");
    // A body that is no voice file is never stored.
    PocketTtsConstantsLoader::voiceSnapshot(data, sanitised);
    // Reached only if the snapshot parser accepted the data; otherwise its exception leaves the
    // cache unchanged and a later call downloads again.
    write(data, file);
    logger().info("Downloaded voice '" + sanitised + "' (" + std::to_string(data.size() / 1024) + " KB)");
    // Reads the stored file back, so a fresh download and a cached voice go through the same
    // loader and give the same kind of result.
    return PocketTtsConstantsLoader::loadVoice(voice, languageRoot);
}

}  // namespace ostrelline
