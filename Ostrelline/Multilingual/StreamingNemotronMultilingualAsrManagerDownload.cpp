// Multilingual variants on disk and on the hub: language families, the
// variant download with its tokenizer repair, and download-then-preload.
#include <filesystem>
#include <system_error>

#include "Ostrelline/ASR/Tokenizer.hpp"
#include "Ostrelline/ModelHub/MLModelConfigurationUtils.hpp"
#include "Ostrelline/ModelHub/ModelHub.hpp"
#include "Ostrelline/ModelHub/ModelNames.hpp"
#include "Ostrelline/Multilingual/StreamingNemotronMultilingualAsrManager.hpp"
#include "platform/foundation/Error.hpp"
#include "platform/foundation/FileContents.hpp"
#include "platform/foundation/Json.hpp"
#include "platform/foundation/Text.hpp"

namespace ostrelline {

namespace fs = std::filesystem;
namespace names = ModelNames::NemotronMultilingualStreaming;

namespace {

// Added to the tokenizer's file name while a repair is under way. A later run looks for this same
// name to restore a copy left by an interrupted repair, so changing it would orphan such copies.
constexpr const char* kCorruptSuffix = ".corrupt";

// A lookup that fails, for example for lack of permission, counts as absent and does not throw.
bool present(const fs::path& path) {
    std::error_code ignored;
    return fs::exists(path, ignored);
}

/// The files a variant cannot load without: its metadata, tokenizer and encoder.
bool isComplete(const fs::path& variant) {
    return present(variant / std::string(names::metadata)) && present(variant / std::string(names::tokenizer)) &&
           (present(variant / std::string(names::encoderFile)) || present(variant / std::string(names::encoderPackage)));
}

void fetchVariant(const std::string& relativePath, const fs::path& repositoryDirectory,
                  const DownloadProgressHandler& progressHandler) {
    const DownloadConfig config(1800, 1048576, 120, 4);
    // The predicate finds the extension anywhere in the hub path, not just at its end: a package
    // is a directory, so the paths of the files inside it carry the extension in the middle.
    ModelHub::downloadSubdirectory(Repo::nemotronMultilingual, relativePath, repositoryDirectory, config,
                                   progressHandler, [](const std::string& hubPath) {
                                       return hubPath.find(names::packageExtension) != std::string::npos;
                                   });
}

}  // namespace

// The whole code has to match, apart from case: "FR" gives "latin", while "fr-CA", "ja" and an
// empty code give "multilingual".
std::string StreamingNemotronMultilingualAsrManager::languageDirectory(const std::string& languageCode) {
    const std::string code = platform::text::lowercased(languageCode);
    for (const char* latin : {"en", "es", "fr", "it", "pt", "de"}) {
        if (code == latin) return "latin";
    }
    return "multilingual";
}

// A tokenizer counts as corrupt when some "<blank>" entry sits at an id other than the metadata's
// blankIdx. With blankIdx 100, an entry "7": "<blank>" gives true even if "100" is also "<blank>".
// False does not vouch for the file: one that cannot be read or has another layout gives false
// too.
bool StreamingNemotronMultilingualAsrManager::tokenizerHasCorruptBlankEntry(const fs::path& tokenizerPath,
                                                                           const fs::path& metadataPath) {
    try {
        const auto config = NemotronMultilingualStreamingConfig::fromFile(metadataPath);
        const auto json = platform::json::parse(platform::files::readContents(tokenizerPath));
        if (!json.is_object()) return false;
        // Every value is checked before the search starts, so a file with a non-string value is
        // left unjudged and get<std::string>() below cannot meet another type.
        for (const auto& [key, value] : json.items()) {
            if (!value.is_string()) return false;
        }
        for (const auto& [key, value] : json.items()) {
            if (value.get<std::string>() != "<blank>") continue;
            // A key that is no token id is passed over, as there is nothing to compare with
            // blankIdx.
            const auto id = Tokenizer::parseTokenId(key);
            if (id && *id != config.blankIdx) return true;
        }
    } catch (const std::exception&) {
        return false;
    }
    return false;
}

// Returns the variant's directory after one of three courses: a complete cached variant is used as
// it is, a tokenizer with a stray blank is replaced, and in the remaining case the variant is
// fetched. "fr" with 560 ms resolves to latin/560ms below the repository folder.
fs::path StreamingNemotronMultilingualAsrManager::downloadVariant(const std::string& languageCode,
                                                                  std::int64_t chunkMs,
                                                                  const std::optional<fs::path>& modelsRoot,
                                                                  const DownloadProgressHandler& progressHandler) {
    const AppLogger logger("NemotronMultilingualStreaming");
    const std::string relativePath = languageDirectory(languageCode) + "/" + std::to_string(chunkMs) + "ms";
    const fs::path root = modelsRoot.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
    const fs::path repositoryDirectory = root / Repo(Repo::nemotronMultilingual).folderName();
    const fs::path variant = repositoryDirectory / relativePath;
    const fs::path tokenizer = variant / std::string(names::tokenizer);
    const fs::path setAside = variant / (std::string(names::tokenizer) + kCorruptSuffix);
    const fs::path metadata = variant / std::string(names::metadata);
    std::error_code ignored;

    // A repair cut short leaves only the set-aside copy: it is still the best tokenizer there is.
    if (!present(tokenizer) && present(setAside)) fs::rename(setAside, tokenizer, ignored);

    // Tested after the restore above, so a set-aside copy that came back is judged again and the
    // interrupted repair starts over.
    const bool corrupt = present(tokenizer) && present(metadata) && tokenizerHasCorruptBlankEntry(tokenizer, metadata);
    // Taken while the old tokenizer is still in place. The catch block below relies on this
    // earlier answer to know whether the variant was usable before the repair.
    const bool complete = isComplete(variant);
    if (complete && !corrupt) {
        logger.info("Using cached multilingual variant at " + variant.string());
        return variant;
    }
    if (!corrupt) {
        logger.info("Downloading multilingual variant " + relativePath + " (.mlmodelc only)...");
        fetchVariant(relativePath, repositoryDirectory, progressHandler);
        return variant;
    }

    logger.warning("Cached tokenizer.json at " + tokenizer.string() +
                   " has a corrupt duplicate '<blank>' entry \xE2\x80\x94 re-downloading the fixed file");
    // Clears a copy left by an earlier repair so that the rename below finds its target free.
    fs::remove_all(setAside, ignored);
    // Moved, not deleted, so that a failed download can be undone. This overload throws: if the
    // move fails, the old tokenizer stays where it is and no download starts.
    fs::rename(tokenizer, setAside);
    try {
        fetchVariant(relativePath, repositoryDirectory, progressHandler);
    } catch (const std::exception& error) {
        // The failed download may have left a partial tokenizer, which has to go before the old
        // one returns to its place.
        fs::remove(tokenizer, ignored);
        fs::rename(setAside, tokenizer, ignored);
        // An incomplete variant cannot load with the old tokenizer either.
        if (!complete) throw;
        logger.warning("Could not re-download tokenizer.json (" + platform::describe(error) +
                       "); keeping the cached copy");
        // The old tokenizer still has its stray blank entry, so the next call detects it and tries
        // the repair again.
        return variant;
    }
    // The old copy is dropped after the download has returned without an error; until then it is
    // the fallback.
    fs::remove_all(setAside, ignored);
    logger.info("Repaired tokenizer.json for " + relativePath);
    return variant;
}

SharedNemotronMultilingualModels StreamingNemotronMultilingualAsrManager::downloadAndPreloadShared(
    const std::string& languageCode, std::int64_t chunkMs, const std::optional<fs::path>& modelsRoot,
    std::shared_ptr<const coreml::MLModelConfiguration> configuration, const DownloadProgressHandler& progressHandler) {
    // A failed download throws from here, before any model is loaded.
    const fs::path variant = downloadVariant(languageCode, chunkMs, modelsRoot, progressHandler);
    return preloadShared(variant, std::move(configuration));
}

}  // namespace ostrelline
