// Per-language Parakeet model sets: presence check, download, load through the hub, and the vocabulary parser.
#include "Ostrelline/Streaming/ParakeetLanguageModels.hpp"

#include <system_error>
#include <vector>

#include "Ostrelline/Foundation/AsrModelsError.hpp"
#include "Ostrelline/ModelHub/MLModelConfigurationUtils.hpp"
#include "Ostrelline/ModelHub/ModelCache.hpp"
#include "Ostrelline/ModelHub/ModelHub.hpp"
#include "platform/foundation/FileContents.hpp"
#include "platform/foundation/Json.hpp"
#include "platform/foundation/Numbers.hpp"
#include "platform/foundation/Text.hpp"

namespace ostrelline {

namespace fs = std::filesystem;

// Both the names requested from the hub and the lookup in `assemble` come from this choice, so the
// two agree as long as they are given the same `useInt8Encoder`.
std::string ParakeetLanguageModelFiles::chosenEncoderFile(bool useInt8Encoder) const {
    // A set without int8 support ignores the flag and also any `encoderFp32File`: it has a single
    // encoder, `encoderFile`.
    if (!supportsInt8Encoder || useInt8Encoder) return encoderFile;
    return encoderFp32File.value_or(encoderFile);
}

std::string ParakeetLanguageModelFiles::encoderLabel(bool useInt8Encoder) const {
    if (!supportsInt8Encoder) return "default";
    return useInt8Encoder ? "int8" : "fp32";
}

namespace parakeet_language_models {

namespace {

// `symlink_status` does not follow links, so a link counts as present whatever it points to. The
// error overload does not throw: a path that cannot be examined gets a status for which `exists`
// is false, so it counts as absent.
bool entryExists(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

/// The models root of a set's folder: `directory` without the trailing
/// components of the repository's folder name. A folder named otherwise is
/// refused, so the hub never works on (or purges) another folder than the
/// one the caller gave.
fs::path modelsRoot(const ParakeetLanguageModelFiles& files, const fs::path& directory) {
    // Made absolute first, so that a relative path such as "." has real parent components to
    // compare. The normalisation is purely textual and does not resolve links.
    fs::path folder = fs::absolute(directory).lexically_normal();
    // A trailing slash leaves an empty last component: "/m/x/" has the filename "", and its parent
    // path is "/m/x".
    if (folder.filename().empty()) folder = folder.parent_path();
    const std::string folderName = files.repo.folderName();
    // The folder name may have several components, so it is compared piece by piece from the end.
    // With the name "a/b" and the folder "/m/a/b", "b" matches and leaves "/m/a", then "a" matches
    // and leaves "/m", which is the root returned.
    const std::vector<std::string> expected = platform::text::split(folderName, "/");
    fs::path root = folder;
    bool matches = true;
    for (auto it = expected.rbegin(); it != expected.rend(); ++it) {
        if (root.filename() != *it) {
            matches = false;
            break;
        }
        root = root.parent_path();
    }
    if (!matches) {
        throw AsrModelsError::loadingFailed(files.displayName + " models must be in a folder named '" + folderName +
                                            "', not " + folder.string());
    }
    return root;
}

// The encoder that will be used comes first, the other precision second. With both wanted and int8
// chosen the result is `encoderFile`, then `encoderFp32File`; with fp32 chosen the order is
// reversed. Without an `encoderFp32File` there is no second file to add, so no name is listed
// twice.
std::vector<std::string> encodersToFetch(const ParakeetLanguageModelFiles& files, bool useInt8Encoder,
                                         bool downloadBothEncoders) {
    if (!files.supportsInt8Encoder) return {files.encoderFile};
    std::vector<std::string> names{files.chosenEncoderFile(useInt8Encoder)};
    if (downloadBothEncoders && files.encoderFp32File) {
        names.push_back(useInt8Encoder ? *files.encoderFp32File : files.encoderFile);
    }
    return names;
}

}  // namespace

std::shared_ptr<coreml::MLModelConfiguration> defaultConfiguration() {
    return MLModelConfigurationUtils::defaultConfiguration(coreml::MLComputeUnits::cpuAndNeuralEngine);
}

fs::path defaultCacheDirectory(const ParakeetLanguageModelFiles& files) {
    return MLModelConfigurationUtils::defaultModelsDirectory(files.repo);
}

// Looks only for directory entries and opens nothing. The joint file counts only when the set
// names one.
bool modelsExist(const ParakeetLanguageModelFiles& files, const fs::path& directory) {
    std::vector<std::string> needed{files.preprocessorFile, files.decoderFile};
    // Where two encoders are offered, either one is enough, because this check is not told which
    // precision the caller wants. Otherwise `encoderFile` joins the list of required names.
    if (files.supportsInt8Encoder && files.encoderFp32File) {
        if (!entryExists(directory / files.encoderFile) && !entryExists(directory / *files.encoderFp32File)) {
            return false;
        }
    } else {
        needed.push_back(files.encoderFile);
    }
    if (files.jointFile) needed.push_back(*files.jointFile);
    for (const std::string& name : needed) {
        if (!entryExists(directory / name)) return false;
    }
    return entryExists(directory / files.vocabularyFile);
}

fs::path download(const ParakeetLanguageModelFiles& files, const std::optional<fs::path>& directory,
                  bool useInt8Encoder, bool downloadBothEncoders, bool force,
                  const DownloadProgressHandler& progressHandler) {
    const AppLogger logger = files.logger();
    const fs::path target = directory.value_or(defaultCacheDirectory(files));
    logger.info("Preparing " + files.displayName + " models at: " + target.string());
    // Has to stay ahead of the `remove_all` below: it throws when the folder does not end in the
    // repository's folder name, and so keeps `force` from deleting an unrelated directory.
    const fs::path root = modelsRoot(files, target);

    // When the target is itself a link, `entryExists` sees the link and `remove_all` removes the
    // link, not the directory it points to.
    if (force && entryExists(target)) {
        try {
            fs::remove_all(target);
        } catch (const fs::filesystem_error& error) {
            throw fileSystemError(error);
        }
    }
    // With `force` the presence check is skipped and the request goes to the hub. Otherwise a
    // complete folder ends the call here, without the hub and without a call to `progressHandler`.
    if (!force && modelsExist(files, target)) {
        logger.info(files.displayName + " models already present at: " + target.string());
        return target;
    }

    std::vector<std::string> names{files.preprocessorFile, files.decoderFile};
    // The loop variable is a non-const reference so that each name can be moved out of the
    // temporary vector, which lives until the loop ends.
    for (std::string& encoder : encodersToFetch(files, useInt8Encoder, downloadBothEncoders)) {
        names.push_back(std::move(encoder));
    }
    if (files.jointFile) names.push_back(*files.jointFile);
    // The hub downloads what is missing and loads the models to prove them; they are dropped.
    ModelHub::loadModels(files.repo, names, root, coreml::MLComputeUnits::cpuAndNeuralEngine, std::nullopt,
                         DownloadConfig::defaults(), progressHandler);
    logger.info("Successfully downloaded " + files.displayName + " models");
    return target;
}

LoadedSet load(const ParakeetLanguageModelFiles& files, const fs::path& directory, bool useInt8Encoder,
               std::shared_ptr<const coreml::MLModelConfiguration> configuration,
               const DownloadProgressHandler& progressHandler) {
    const AppLogger logger = files.logger();
    logger.info("Loading " + files.displayName + " models from: " + directory.string());
    // The hub is given the models root and the repository, not the set's folder, so the folder is
    // checked and shortened before anything is loaded.
    const fs::path root = modelsRoot(files, directory);
    // Must come before the hub call, which reads `computeUnits` through this pointer.
    if (!configuration) configuration = defaultConfiguration();

    const std::string encoderFile = files.chosenEncoderFile(useInt8Encoder);
    std::vector<std::string> names{files.preprocessorFile, encoderFile, files.decoderFile};
    if (files.jointFile) names.push_back(*files.jointFile);
    const ModelHub::ModelMap models = ModelHub::loadModels(files.repo, names, root, configuration->computeUnits,
                                                           std::nullopt, DownloadConfig::defaults(), progressHandler);
    // The vocabulary is read from `directory` as the caller gave it. The configuration can be
    // moved because its last use here was the hub call above.
    return assemble(files, models, directory, useInt8Encoder, std::move(configuration));
}

// Works on a ready map of models and never calls the hub; the only file it reads is the
// vocabulary.
LoadedSet assemble(const ParakeetLanguageModelFiles& files,
                   const std::map<std::string, std::shared_ptr<coreml::MLModel>>& models, const fs::path& directory,
                   bool useInt8Encoder, std::shared_ptr<const coreml::MLModelConfiguration> configuration) {
    const AppLogger logger = files.logger();
    const std::string encoderFile = files.chosenEncoderFile(useInt8Encoder);
    // An absent name and a name mapped to a null model both give null, so the checks below treat
    // them alike.
    auto find = [&](const std::string& name) -> std::shared_ptr<coreml::MLModel> {
        const auto it = models.find(name);
        return it == models.end() ? nullptr : it->second;
    };
    LoadedSet set;
    set.preprocessor = find(files.preprocessorFile);
    set.encoder = find(encoderFile);
    set.decoder = find(files.decoderFile);
    if (!set.preprocessor || !set.encoder || !set.decoder) {
        throw AsrModelsError::loadingFailed("Failed to load " + files.displayName +
                                            " models (preprocessor, encoder, or decoder missing)");
    }
    // Without a joint file `set.joint` stays null, which is how users of the set can tell that it
    // has none.
    if (files.jointFile) {
        set.joint = find(*files.jointFile);
        if (!set.joint) throw AsrModelsError::loadingFailed("Failed to load " + files.displayName + " joint model");
    }
    logger.info("Loaded preprocessor, encoder (" + files.encoderLabel(useInt8Encoder) + "), decoder" +
                (set.joint ? ", and joint" : ""));

    // Read after the model checks, so a missing model is reported ahead of any problem with the
    // vocabulary.
    set.vocabulary = loadVocabulary(files, directory);
    logger.info("Successfully loaded " + files.displayName + " models with " + std::to_string(set.vocabulary.size()) +
                " tokens");
    set.configuration = std::move(configuration);
    return set;
}

// Accepts two layouts: an array, where the position is the token id, and an object, where the key
// is the id in text form. An empty array or object is accepted and gives an empty map.
ParakeetLanguageVocabulary loadVocabulary(const ParakeetLanguageModelFiles& files, const fs::path& directory) {
    const fs::path file = directory / files.vocabularyFile;
    if (!entryExists(file)) throw AsrModelsError::modelNotFound("vocab.json", file.string());
    const std::string contents = platform::files::readContents(file);

    const auto parseFailure = [] {
        return AsrModelsError::loadingFailed("Failed to parse vocab.json - expected array or dictionary format");
    };
    platform::json::Json json;
    // Only parsing is inside the `try`: malformed JSON becomes the same `loadingFailed` error as a
    // wrong layout, while an error from reading the file passes through unchanged.
    try {
        json = platform::json::parse(contents);
    } catch (const platform::json::JsonError&) {
        throw parseFailure();
    }

    ParakeetLanguageVocabulary vocabulary;
    if (json.is_array()) {
        // The ids count from 0: ["a", "b"] gives 0 for "a" and 1 for "b". A single element that is
        // not a string rejects the whole file.
        for (std::size_t i = 0; i < json.size(); ++i) {
            if (!json[i].is_string()) throw parseFailure();
            vocabulary[static_cast<std::int64_t>(i)] = json[i].get<std::string>();
        }
    } else if (json.is_object()) {
        // All values are checked before any is stored, so a value that is not a string fails the
        // load even under a key that the next loop would skip.
        for (const auto& [key, value] : json.items()) {
            if (!value.is_string()) throw parseFailure();
        }
        // In file order, so of two keys for one id the later wins.
        for (const auto& [key, value] : json.items()) {
            // A key that does not parse as an integer is skipped without an error: {"5": "a", "x":
            // "b"} gives only 5 for "a".
            if (const auto id = platform::numbers::parseInt(key)) vocabulary[*id] = value.get<std::string>();
        }
    } else {
        throw parseFailure();
    }
    files.logger().info("Loaded " + files.displayName + " vocabulary with " + std::to_string(vocabulary.size()) +
                        " tokens from " + file.string());
    return vocabulary;
}

}  // namespace parakeet_language_models

}  // namespace ostrelline
