// The Parakeet TDT model set: loading from a directory or through the hub, download, cache checks and the vocabulary reader.
#include "Ostrelline/ASR/TDT/AsrModels.hpp"

#include <cctype>
#include <cstdlib>
#include <map>
#include <utility>
#include <vector>
#include <fstream>
#include <sstream>

#include "Ostrelline/ASR/Tokenizer.hpp"
#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/ModelHub/AssetDownloader.hpp"
#include "Ostrelline/ModelHub/MLModelConfigurationUtils.hpp"
#include "Ostrelline/ModelHub/ModelCache.hpp"
#include "Ostrelline/ModelHub/ModelHub.hpp"
#include "Ostrelline/ModelHub/ModelRegistry.hpp"
#include "platform/foundation/Json.hpp"
#include "platform/foundation/Text.hpp"

namespace fs = std::filesystem;

namespace ostrelline {

using coreml::MLComputeUnits;
using coreml::MLModel;
using coreml::MLModelConfiguration;

// Brings together the models and vocabulary of one version, and checks or fills the folder that
// holds them. The functions at the end turn a version and precision into a repository and file
// names, and the loading, download and check paths ask them, so these paths agree on what a
// version consists of. load() and download() go through the hub and work in the version's folder
// beside the given path, while loadFrom() reads the given directory itself. download() must come
// before load() only where the folder may lack the vocabulary, since load() reads that file from
// disk.
const std::set<std::string>& AsrModels::requiredModelNames() { return ModelNames::ASR::requiredModels(); }

// Builds a new object on each call, so a caller can change its copy without affecting other loads.
std::shared_ptr<coreml::MLModelConfiguration> AsrModels::defaultConfiguration() {
    auto configuration = std::make_shared<coreml::MLModelConfiguration>();
    configuration->allowLowPrecisionAccumulationOnGPU = true;
    configuration->computeUnits = coreml::MLComputeUnits::cpuAndNeuralEngine;
    return configuration;
}

std::shared_ptr<coreml::MLModelConfiguration> AsrModels::optimizedConfiguration(bool enableFP16) {
    auto configuration = std::make_shared<coreml::MLModelConfiguration>();
    // Only the pointer is tested, so a CI variable that is set but empty also selects the CPU.
    configuration->computeUnits = std::getenv("CI") != nullptr ? coreml::MLComputeUnits::cpuOnly
                                                                : coreml::MLComputeUnits::cpuAndNeuralEngine;
    configuration->allowLowPrecisionAccumulationOnGPU = enableFP16;
    return configuration;
}

coreml::MLPredictionOptions AsrModels::optimizedPredictionOptions() { return coreml::MLPredictionOptions{}; }

namespace {

const AppLogger& modelsLogger() {
    // Built on first use; the language makes this initialisation happen once even when several
    // threads arrive together.
    static const AppLogger logger("AsrModels");
    return logger;
}

// Returns none for a wrong shape, so that the caller can tell it from an empty vocabulary: [] is
// accepted and gives zero tokens.
std::optional<TokenVocabulary> vocabularyFromJson(const platform::json::Json& root) {
    TokenVocabulary vocabulary;
    if (root.is_array()) {
        int id = 0;
        for (const auto& piece : root) {
            // One entry that is not a string rejects the whole file. Skipping it would leave a
            // hole or shift the ids of the pieces after it.
            if (!piece.is_string()) return std::nullopt;
            // The position is the id: ["a", "b"] gives 0 -> a and 1 -> b.
            vocabulary[id++] = piece.get<std::string>();
        }
        return vocabulary;
    }
    if (root.is_object()) {
        for (const auto& [key, piece] : root.items()) {
            // The value is checked before the key, so a non-string value rejects the file even
            // under a key that would have been skipped.
            if (!piece.is_string()) return std::nullopt;
            if (auto id = Tokenizer::parseTokenId(key)) vocabulary[*id] = piece.get<std::string>();
        }
        return vocabulary;
    }
    return std::nullopt;
}

}  // namespace

TokenVocabulary AsrModels::loadVocabulary(const std::filesystem::path& file) {
    std::error_code ec;
    // The overload with an error code does not throw on a failed lookup but returns false, so a
    // path that cannot be examined is also reported as modelNotFound.
    if (!std::filesystem::exists(file, ec)) {
        modelsLogger().warning("Vocabulary file not found at " + file.string() +
                               ". Please ensure the vocab file is downloaded with the models.");
        throw AsrModelsError::modelNotFound(file.filename().string(), file.string());
    }
    std::optional<TokenVocabulary> vocabulary;
    try {
        std::ifstream in(file, std::ios::binary);
        // A file can exist and still refuse to open. Throwing here sends that case through the
        // handler below, which logs the cause and reports it like malformed JSON.
        if (!in) throw std::runtime_error("The file couldn’t be opened.");
        std::ostringstream text;
        text << in.rdbuf();
        vocabulary = vocabularyFromJson(platform::json::parse(text.str()));
    } catch (const std::exception& error) {
        modelsLogger().error("Failed to load or parse vocabulary file at " + file.string() + ": " +
                             platform::describe(error));
        throw AsrModelsError::loadingFailed("Vocabulary parsing failed");
    }
    // Tested after the try block, so JSON that parses but has the wrong shape gets its own message
    // instead of the parsing one.
    if (!vocabulary) throw AsrModelsError::loadingFailed("Vocabulary file has unexpected format");
    modelsLogger().info("Loaded vocabulary with " + std::to_string(vocabulary->size()) + " tokens from " +
                        file.string());
    // Moves the map out of the optional; returning the dereferenced value plainly would copy every
    // token.
    return std::move(*vocabulary);
}

namespace {

/// The directory that holds the version folders: `directory` without its
/// last component (a trailing separator does not count as one).
fs::path modelsRoot(const fs::path& directory) {
    std::error_code ignored;
    // Made absolute first, so that a relative path of one component, such as "v3", still has a
    // parent: the current directory.
    fs::path path = fs::absolute(directory, ignored);
    // absolute() yields an empty path when it fails; the path is then used as it was given.
    if (path.empty()) path = directory;
    // A trailing separator leaves an empty filename. For "/data/v3/" this step gives "/data/v3"
    // and the return gives "/data"; without it the result would be "/data/v3", one level too deep.
    if (!path.has_filename() && path.has_parent_path()) path = path.parent_path();
    return path.parent_path();
}

// Replaces the last component of the directory with the version's own folder name. The existence
// checks and the vocabulary fetch use it, and load() and download() build the same path from
// modelsRoot(), so they look in the same place.
fs::path versionFolder(const fs::path& directory, AsrModelVersion version) {
    return modelsRoot(directory) / asr_model_version::repository(version).folderName();
}

/// The hub variant: the encoder precision, for v3 only.
std::optional<std::string> hubVariant(AsrModelVersion version, ParakeetEncoderPrecision precision) {
    // For the other versions the precision therefore has no influence on the hub request, just as
    // encoderFile() ignores it for them.
    if (version != AsrModelVersion::v3) return std::nullopt;
    return std::string(rawValue(precision));
}

/// One model through the hub's load with recovery; none when the hub's map lacks it.
std::shared_ptr<MLModel> loadThroughHub(Repo repo, std::string_view file, const fs::path& root, MLComputeUnits units,
                                        const std::optional<std::string>& variant,
                                        const DownloadProgressHandler& progressHandler) {
    const std::string name(file);
    // One call takes a single compute unit setting for its whole list of names. Asking for one
    // file at a time lets the preprocessor and the encoder run on different units.
    auto models = ModelHub::loadModels(repo, {name}, root, units, variant, DownloadConfig::defaults(), progressHandler);
    const auto found = models.find(name);
    // A missing entry becomes null rather than an error, so each caller decides whether the model
    // is required. Exceptions from the hub pass through.
    return found == models.end() ? nullptr : found->second;
}

/// A model file and the compute units it is loaded with.
struct ModelSpec {
    std::string fileName;
    MLComputeUnits computeUnits;
};

/// The optional CTC head of the TDT-CTC 110M set: the local copy first, else
/// the CTC repository. Never fails; without one the set simply has none.
std::shared_ptr<MLModel> loadCtcHead(const fs::path& root, MLComputeUnits units,
                                     const DownloadProgressHandler& progressHandler) {
    const std::string file(ModelNames::ASR::ctcHeadFile);
    // The local copy is looked for in the folder of the TDT-CTC set, whereas the fallback below
    // asks the separate CTC repository.
    const fs::path local = root / Repo(Repo::parakeetTdtCtc110m).folderName() / file;
    if (itemExists(local)) {
        try {
            auto configuration = std::make_shared<MLModelConfiguration>();
            configuration->computeUnits = units;
            auto model = MLModel::load(local, configuration);
            modelsLogger().info("[Beta] Loaded CTC head model from local directory");
            return model;
        } catch (const std::exception&) {
            // There is no return here: a local copy that fails to load is logged, and control goes
            // on to the hub attempt.
            modelsLogger().warning("CTC head model found but failed to load: " + local.string());
        }
    }
    try {
        auto model = loadThroughHub(Repo::parakeetCtc110m, file, root, units, std::nullopt, progressHandler);
        if (model) modelsLogger().info("[Beta] Loaded CTC head model from HF repo");
        // May be null when the hub's result lacks the file; load() stores it as it is, because the
        // head is optional.
        return model;
    } catch (const std::exception& error) {
        modelsLogger().warning("CTC head model not available: " + platform::describe(error));
        return nullptr;
    }
}

}  // namespace

fs::path AsrModels::defaultCacheDirectory(AsrModelVersion version) {
    return MLModelConfigurationUtils::defaultModelsDirectory(asr_model_version::repository(version));
}

std::string AsrModels::computeUnitsLabel(MLComputeUnits units) {
    // Converts the raw value back to an enum to find out whether it is a known one. A value cast
    // from an unrecognised number, say 99, gives "unknown(99)" instead of reaching
    // computeUnitsName().
    if (coreml::parseMLComputeUnits(coreml::rawValue(units))) return coreml::computeUnitsName(units);
    return "unknown(" + std::to_string(coreml::rawValue(units)) + ")";
}

// Loads the front end first, then the decoder, the joint network, the optional CTC head and
// finally the vocabulary. A missing required model throws at once, so nothing after it is loaded.
AsrModels AsrModels::load(const fs::path& from, std::shared_ptr<const MLModelConfiguration> configuration,
                          AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision,
                          std::optional<MLComputeUnits> encoderComputeUnits,
                          const DownloadProgressHandler& progressHandler) {
    using namespace asr_model_version;
    const AppLogger& logger = modelsLogger();
    logger.info("Loading ASR models from: " + from.string());
    if (!configuration) configuration = defaultConfiguration();
    // Copied out now because the configuration is moved into the set at the end, while the later
    // loads still need the units.
    const MLComputeUnits units = configuration->computeUnits;
    const fs::path root = modelsRoot(from);
    const Repo repo = repository(version);
    const auto variant = hubVariant(version, encoderPrecision);
    // Captures by reference, which is fine as long as the lambda is used only within this call.
    auto hubLoad = [&](std::string_view file, MLComputeUnits fileUnits) {
        return loadThroughHub(repo, file, root, fileUnits, variant, progressHandler);
    };

    const std::string preprocessorName(preprocessorFile(version));
    const auto encoderName = encoderFile(version, encoderPrecision);
    std::vector<ModelSpec> frontEnd;
    // Whether an encoder file name exists decides the layout. With one, the preprocessor is a
    // separate step pinned to the CPU.
    if (encoderName) {
        frontEnd = {{preprocessorName, MLComputeUnits::cpuOnly},
                    {std::string(*encoderName), encoderComputeUnits.value_or(units)}};
    } else {
        // In the fused layout the preprocessor also does the encoder's work, so it gets the
        // configured units. encoderComputeUnits has no effect here.
        frontEnd = {{preprocessorName, units}};
    }
    std::map<std::string, std::shared_ptr<MLModel>> loaded;
    for (const auto& spec : frontEnd) {
        // A null model is just not recorded; the checks after the loop turn its absence into an
        // error that names the role.
        if (auto model = hubLoad(spec.fileName, spec.computeUnits)) {
            loaded[spec.fileName] = std::move(model);
            logger.info("Loaded " + spec.fileName + " with compute units: " + computeUnitsLabel(spec.computeUnits));
        }
    }

    // Assembled in a local: a failure on the way drops every model loaded so far.
    AsrModels set;
    // operator[] inserts a null pointer for an absent key, so a model that was not loaded shows up
    // as null in the next test.
    set.preprocessor = loaded[preprocessorName];
    if (!set.preprocessor) throw AsrModelsError::loadingFailed("Failed to load preprocessor model");
    if (encoderName) {
        set.encoder = loaded[std::string(*encoderName)];
        if (!set.encoder) throw AsrModelsError::loadingFailed("Failed to load encoder model (required for split frontend)");
    }
    set.decoder = hubLoad(decoderFile(version), units);
    if (!set.decoder) throw AsrModelsError::loadingFailed("Failed to load decoder model");
    const std::string jointName(jointFile(version));
    set.joint = hubLoad(jointName, units);
    if (!set.joint) {
        std::string message = "Failed to load joint model " + jointName;
        if (version == AsrModelVersion::v3) {
            message += " (required for v3; delete the models directory to force a fresh download)";
        }
        throw AsrModelsError::loadingFailed(message);
    }
    logger.info("Loaded " + jointName);
    // Runs after the required models, and a null result does not fail the load.
    if (version == AsrModelVersion::tdtCtc110m) set.ctcHead = loadCtcHead(root, units, progressHandler);
    // Read from disk rather than through hubLoad, so the file has to be in the version's folder by
    // now, or loadVocabulary() throws modelNotFound.
    set.vocabulary = loadVocabulary(root / repo.folderName() / std::string(vocabularyFile(version)));
    // Stores the configuration as given or defaulted. An encoderComputeUnits override is not
    // reflected in it.
    set.configuration = std::move(configuration);
    set.version = version;
    logger.info("Successfully loaded all ASR models with optimized compute units");
    return set;
}

// Unlike load(), it takes files from the directory itself, not from a sibling folder named after
// the version. It does not look for a CTC head, so ctcHead stays null even for tdtCtc110m.
AsrModels AsrModels::loadFrom(const fs::path& directory, std::shared_ptr<const MLModelConfiguration> configuration,
                              AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision,
                              const VocabularyReader& readVocabulary) {
    using namespace asr_model_version;
    if (!configuration) configuration = defaultConfiguration();
    // A separate object, because the caller's configuration is shared and const and must keep its
    // own units for the other models.
    auto cpuOnly = std::make_shared<MLModelConfiguration>();
    cpuOnly->computeUnits = MLComputeUnits::cpuOnly;
    auto load = [&](std::string_view file, std::shared_ptr<const MLModelConfiguration> fileConfiguration) {
        return MLModel::load(directory / std::string(file), std::move(fileConfiguration));
    };

    AsrModels set;
    if (const auto encoderName = encoderFile(version, encoderPrecision)) {
        set.preprocessor = load(preprocessorFile(version), cpuOnly);
        set.encoder = load(*encoderName, configuration);
    } else {
        set.preprocessor = load(preprocessorFile(version), configuration);
    }
    set.decoder = load(decoderFile(version), configuration);
    set.joint = load(jointFile(version), configuration);
    // Called last, so a custom reader runs only once the models have loaded. It must hold a
    // callable: invoking an empty std::function throws.
    set.vocabulary = readVocabulary(directory / std::string(vocabularyFile(version)));
    set.configuration = std::move(configuration);
    set.version = version;
    return set;
}

AsrModels AsrModels::loadFromCache(std::shared_ptr<const MLModelConfiguration> configuration,
                                   AsrModelVersion version, std::optional<MLComputeUnits> encoderComputeUnits,
                                   const DownloadProgressHandler& progressHandler) {
    // int8 is fixed here, which matters only for v3, where the precision picks the encoder file. A
    // caller that wants another precision has to use load().
    return load(defaultCacheDirectory(version), std::move(configuration), version, ParakeetEncoderPrecision::int8,
                encoderComputeUnits, progressHandler);
}

// Adds no recovery of its own; that comes from the hub load beneath load(). What it fixes is the
// version and the precision.
AsrModels AsrModels::loadWithAutoRecovery(const std::optional<fs::path>& from,
                                          std::shared_ptr<const MLModelConfiguration> configuration,
                                          std::optional<MLComputeUnits> encoderComputeUnits,
                                          const DownloadProgressHandler& progressHandler) {
    return load(from.value_or(defaultCacheDirectory(AsrModelVersion::v3)), std::move(configuration),
                AsrModelVersion::v3, ParakeetEncoderPrecision::int8, encoderComputeUnits, progressHandler);
}

// Returns the target unchanged, even if the files went to a sibling folder. With "/data/x" they
// land in "/data/<version folder>" and "/data/x" is returned; load() takes the parent again and so
// finds them, but loadFrom() would look inside "/data/x".
fs::path AsrModels::download(const std::optional<fs::path>& to, bool force, AsrModelVersion version,
                             ParakeetEncoderPrecision encoderPrecision,
                             const DownloadProgressHandler& progressHandler) {
    using namespace asr_model_version;
    const AppLogger& logger = modelsLogger();
    const fs::path target = to.value_or(defaultCacheDirectory(version));
    logger.info("Downloading ASR models to: " + target.string());
    const fs::path root = modelsRoot(target);
    const Repo repo = repository(version);
    const auto variant = hubVariant(version, encoderPrecision);

    if (force) {
        // Only the folder this download fills: `target` may be another
        // directory of the caller's, which is never touched.
        const fs::path folder = root / repo.folderName();
        if (itemExists(folder)) {
            try {
                fs::remove_all(folder);
            } catch (const fs::filesystem_error& error) {
                // A folder that cannot be removed ends the call before anything is fetched, so new
                // files are not mixed with what is left of the old ones.
                throw fileSystemError(error);
            }
        }
    } else if (modelsExist(target, version, encoderPrecision)) {
        logger.info("ASR models already present at: " + target.string());
        return target;
    }

    const MLComputeUnits units = defaultConfiguration()->computeUnits;
    std::vector<ModelSpec> specs;
    if (const auto encoderName = encoderFile(version, encoderPrecision)) {
        // The same units that load() uses when it is given no configuration and no encoder
        // override.
        specs = {{std::string(preprocessorFile(version)), MLComputeUnits::cpuOnly},
                 {std::string(*encoderName), units},
                 {std::string(decoderFile(version)), units},
                 {std::string(jointFile(version)), units}};
    } else {
        specs = {{std::string(preprocessorFile(version)), units},
                 {std::string(decoderFile(version)), units},
                 {std::string(jointFile(version)), units}};
    }
    // Each load also compiles the model once; the models are dropped at once.
    for (const auto& spec : specs) {
        ModelHub::loadModels(repo, {spec.fileName}, root, spec.computeUnits, variant, DownloadConfig::defaults(),
                             progressHandler);
    }
    // Has to run before returning, since load() expects the file on disk. It gets the target, not
    // the root, because it works out the version's folder itself.
    ensureVocabularyDownloaded(version, encoderPrecision, target);
    logger.info("Successfully downloaded ASR models");
    return target;
}

AsrModels AsrModels::downloadAndLoad(const std::optional<fs::path>& to,
                                     std::shared_ptr<const MLModelConfiguration> configuration,
                                     AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision,
                                     std::optional<MLComputeUnits> encoderComputeUnits,
                                     const DownloadProgressHandler& progressHandler) {
    const fs::path directory = download(to, false, version, encoderPrecision, progressHandler);
    // Asks the hub for the same files again, this time keeping the models. The caller's
    // configuration and encoder units apply from here on; the download used the defaults.
    return load(directory, std::move(configuration), version, encoderPrecision, encoderComputeUnits, progressHandler);
}

// The precision is unnamed because the vocabulary file depends on the version alone.
void AsrModels::ensureVocabularyDownloaded(AsrModelVersion version, ParakeetEncoderPrecision,
                                           const fs::path& targetDir) {
    const fs::path file = versionFolder(targetDir, version) / std::string(asr_model_version::vocabularyFile(version));
    // Presence is enough: an existing file is kept without reading its content.
    if (itemExists(file)) return;
    const std::string name = file.filename().string();
    modelsLogger().info("Vocabulary " + name + " missing after model download; fetching directly");
    const std::string url = ModelRegistry::resolveModel(asr_model_version::repository(version).remotePath(), name);
    const std::vector<std::uint8_t> data = ModelHub::fetchFile(url, name, 4, 1.0);
    try {
        // Needed when this is called on its own, before any model has created the folder. A folder
        // that already exists is not an error.
        fs::create_directories(file.parent_path());
    } catch (const fs::filesystem_error& error) {
        throw fileSystemError(error);
    }
    AssetDownloader::defaultDataWriter(data, file);
    // Integer division rounds down: 2047 bytes are logged as 1 KB and anything under 1024 as 0 KB.
    modelsLogger().info("Downloaded vocabulary " + name + " (" + std::to_string(data.size() / 1024) + " KB)");
}

bool AsrModels::modelsExist(const fs::path& at, AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision) {
    const fs::path folder = versionFolder(at, version);
    for (const auto& name : asr_model_version::requiredModels(version, encoderPrecision)) {
        if (!itemExists(folder / name)) return false;
    }
    return itemExists(folder / std::string(asr_model_version::vocabularyFile(version)));
}

// Searches the whole path for a known name, not just its last component, and then lets the other
// overload swap that component for the version's folder.
bool AsrModels::modelsExist(const fs::path& at) {
    std::string path;
    try {
        path = platform::text::lowercased(at.string());
    } catch (const std::exception&) {
        path = at.string();
        // Fallback for a path the text library cannot lower: each byte is handled alone. The cast
        // to unsigned char is required, since tolower() is undefined for negative values other
        // than EOF.
        for (char& c : path) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    auto withoutCoremlSuffix = [](std::string name) {
        constexpr std::string_view suffix = "-coreml";
        // Drops the ending so that folders named with or without it both match: "Abc-coreml"
        // becomes "abc". The test runs before lowercasing, so it is case-sensitive.
        if (name.ends_with(suffix)) name.resize(name.size() - suffix.size());
        return platform::text::lowercased(name);
    };
    // Order matters, as the first pattern found in the path wins. "/m/Parakeet-TDT-CTC-110M" is
    // lowered, matches the first entry and gives tdtCtc110m.
    const std::pair<AsrModelVersion, std::string> patterns[] = {
        {AsrModelVersion::tdtCtc110m, "parakeet-tdt-ctc-110m"},
        {AsrModelVersion::v2, withoutCoremlSuffix(Repo(Repo::parakeetV2).name())},
        {AsrModelVersion::v3, withoutCoremlSuffix(Repo(Repo::parakeetV3).name())},
        {AsrModelVersion::tdtJa, "parakeet-ja"},
    };
    AsrModelVersion version = AsrModelVersion::v3;
    for (const auto& [candidate, pattern] : patterns) {
        if (path.find(pattern) != std::string::npos) {
            version = candidate;
            break;
        }
    }
    return modelsExist(at, version, ParakeetEncoderPrecision::int8);
}

// The vocabulary is tested for existence but not parsed, and the CTC head is not tested, because a
// set works without it.
bool AsrModels::isModelValid(AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision) noexcept {
    using namespace asr_model_version;
    try {
        const fs::path directory = defaultCacheDirectory(version);
        if (!modelsExist(directory, version, encoderPrecision)) {
            modelsLogger().info("Model validation failed: model files not found");
            return false;
        }
        const fs::path folder = versionFolder(directory, version);
        auto configuration = std::make_shared<MLModelConfiguration>();
        configuration->computeUnits = MLComputeUnits::cpuOnly;
        // The labels serve the log line, so a failure names the part as well as the cause.
        std::vector<std::pair<std::string, std::string>> checks{{"Preprocessor", std::string(preprocessorFile(version))}};
        if (const auto encoderName = encoderFile(version, encoderPrecision)) {
            checks.emplace_back("Encoder", std::string(*encoderName));
        }
        checks.emplace_back("Decoder", std::string(decoderFile(version)));
        checks.emplace_back("Joint", std::string(jointFile(version)));
        for (const auto& [label, file] : checks) {
            try {
                // Loads straight from disk instead of through the hub, so a damaged model is
                // reported here rather than handed to the hub's recovery.
                MLModel::load(folder / file, configuration);  // released at once
            } catch (const std::exception& error) {
                modelsLogger().error("Model validation failed: " + label + " - " + platform::describe(error));
                return false;
            }
        }
        return true;
    } catch (...) {
        return false;
    }
}

namespace asr_model_version {

Repo repository(AsrModelVersion version) {
    switch (version) {
        case AsrModelVersion::v2: return Repo::parakeetV2;
        case AsrModelVersion::v3: return Repo::parakeetV3;
        case AsrModelVersion::tdtCtc110m: return Repo::parakeetTdtCtc110m;
        case AsrModelVersion::tdtJa: return Repo::parakeetJa;
    }
    return Repo::parakeetV3;
}

std::string_view preprocessorFile(AsrModelVersion version) {
    return version == AsrModelVersion::tdtJa ? ModelNames::TDTJa::preprocessorFile
                                             : ModelNames::ASR::preprocessorFile;
}

std::optional<std::string_view> encoderFile(AsrModelVersion version, ParakeetEncoderPrecision precision) {
    switch (version) {
        case AsrModelVersion::v2: return ModelNames::ASR::encoderFile;
        case AsrModelVersion::v3: return encoderFileName(precision);
        // The missing name is what switches load(), loadFrom(), download() and isModelValid() to
        // the fused layout. It has to agree with hasFusedEncoder() in the constants table, which
        // usesSplitFrontend() reads instead.
        case AsrModelVersion::tdtCtc110m: return std::nullopt;
        case AsrModelVersion::tdtJa: return ModelNames::TDTJa::encoderFile;
    }
    return std::nullopt;
}

std::string_view decoderFile(AsrModelVersion version) {
    return version == AsrModelVersion::tdtJa ? ModelNames::TDTJa::decoderFile : ModelNames::ASR::decoderFile;
}

std::string_view jointFile(AsrModelVersion version) {
    switch (version) {
        case AsrModelVersion::v3: return ModelNames::ASR::jointV3File;
        case AsrModelVersion::tdtJa: return ModelNames::TDTJa::jointFile;
        // Serves v2 and tdtCtc110m. A version added to the enum would also land here, so one with
        // its own joint file needs its own case.
        default: return ModelNames::ASR::jointFile;
    }
}

std::string_view vocabularyFile(AsrModelVersion version) {
    return version == AsrModelVersion::tdtJa ? ModelNames::TDTJa::vocabularyFile : ModelNames::ASR::vocabularyFile;
}

// modelsExist() checks this set, while download() fetches the names given by the functions above.
// The two must name the same files; a bundle listed only here would make download() treat the
// folder as incomplete on every call.
std::set<std::string> requiredModels(AsrModelVersion version, ParakeetEncoderPrecision precision) {
    switch (version) {
        case AsrModelVersion::v2: return ModelNames::ASR::requiredModels();
        case AsrModelVersion::v3: return ModelNames::ASR::requiredModelsV3(precision);
        case AsrModelVersion::tdtCtc110m: return ModelNames::ASR::requiredModelsFused();
        case AsrModelVersion::tdtJa: return ModelNames::TDTJa::requiredModels();
    }
    return {};
}

}  // namespace asr_model_version

}  // namespace ostrelline
