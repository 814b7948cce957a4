// The CTC model set of vocabulary boosting: variants, loading and download.
#include "Ostrelline/Vocabulary/CtcModels.hpp"

#include <algorithm>
#include <limits>

#include "Ostrelline/Foundation/AsrModelsError.hpp"
#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/ModelHub/MLModelConfigurationUtils.hpp"
#include "Ostrelline/ModelHub/ModelHub.hpp"
#include "Ostrelline/ModelHub/ModelNames.hpp"
#include "Ostrelline/Vocabulary/NumberText.hpp"
#include "platform/foundation/FileContents.hpp"
#include "platform/foundation/Json.hpp"
#include "platform/foundation/Paths.hpp"
#include "platform/foundation/RawValue.hpp"

namespace ostrelline {

namespace {

// Finds, fetches and loads the two Core ML models and the token vocabulary that vocabulary
// boosting needs for one variant. The variant picks the hub repository and, through it, the
// default folder. download makes sure the folder is filled and returns its path; load then gets
// both models through the hub and the vocabulary from that same folder, while loadDirect reads a
// plain folder without the hub. What the functions share is the folder layout: the hub is given
// the parent of the model folder, so a path passed to download or load has to end in the
// repository's folder name.
const AppLogger& logger() {
    static const AppLogger instance("CtcModels");
    return instance;
}

/// Loads one model of a plain folder; a model that does not load as it is
/// gets compiled first.
std::shared_ptr<coreml::MLModel> loadDirectModel(const std::filesystem::path& directory, std::string_view entry,
                                                 std::string_view name,
                                                 const std::shared_ptr<const coreml::MLModelConfiguration>& configuration) {
    const std::filesystem::path path = directory / entry;
    // The error_code overload keeps exists from throwing; a check that fails counts as a missing
    // file and ends in modelNotFound.
    std::error_code error;
    if (!std::filesystem::exists(path, error)) throw AsrModelsError::modelNotFound(std::string(name), path.string());
    try {
        auto model = coreml::MLModel::load(path, configuration);
        logger().info("Loaded " + std::string(name) + " directly from: " + path.string());
        return model;
    } catch (const platform::CancellationError&) {
        // Cancellation is passed on as it is, otherwise a cancelled load would be taken for a
        // model that needs compiling and would start that work.
        throw;
    } catch (const std::exception&) {
        logger().info("Direct load failed, attempting compilation...");
    }
    // Reached only after the direct load has failed. That first exception is dropped, so the
    // caller sees an error only if this second attempt throws too.
    return MLModelConfigurationUtils::compileAndLoad(path, configuration);
}

}  // namespace

namespace {
// Read in both directions: rawValue looks up the name of a variant and parseCtcModelVariant the
// variant of a name, so the two cannot drift apart. The array size has to grow with the entries.
constexpr platform::RawValueTable<CtcModelVariant, 2> variantRawValues{{
    {CtcModelVariant::ctc110m, "ctc110m"},
    {CtcModelVariant::ctc06b, "ctc06b"},
}};
constexpr platform::RawValueTable<CtcModelVariant, 2> variantDisplayNames{{
    {CtcModelVariant::ctc110m, "Parakeet CTC 110M (hybrid)"},
    {CtcModelVariant::ctc06b, "Parakeet CTC 0.6B (pure)"},
}};
}  // namespace

std::string rawValue(CtcModelVariant variant) { return std::string(platform::nameOfCase(variantRawValues, variant)); }

std::optional<CtcModelVariant> parseCtcModelVariant(std::string_view raw) {
    return platform::caseNamed(variantRawValues, raw);
}

// The list is built on the first call and lives until the program ends, so the returned reference
// stays valid. A new variant has to be added here as well as to the two tables above and to repo.
const std::vector<CtcModelVariant>& allCtcModelVariants() {
    static const std::vector<CtcModelVariant> cases{CtcModelVariant::ctc110m, CtcModelVariant::ctc06b};
    return cases;
}

std::string displayName(CtcModelVariant variant) {
    return std::string(platform::nameOfCase(variantDisplayNames, variant));
}

// Whatever is not ctc06b gets the 110M repository, so a further variant needs its own case here.
Repo repo(CtcModelVariant variant) {
    return variant == CtcModelVariant::ctc06b ? Repo::parakeetCtc06b : Repo::parakeetCtc110m;
}

std::filesystem::path CtcModels::defaultCacheDirectory(CtcModelVariant variant) {
    return platform::paths::applicationSupportDirectory() / "Ostrelline" / "Models" / repo(variant).folderName();
}

// Each call makes a new object, so a caller may change the one it receives without affecting other
// model sets.
std::shared_ptr<coreml::MLModelConfiguration> CtcModels::defaultConfiguration() {
    auto configuration = std::make_shared<coreml::MLModelConfiguration>();
    configuration->computeUnits = coreml::MLComputeUnits::cpuAndNeuralEngine;
    configuration->allowLowPrecisionAccumulationOnGPU = true;
    return configuration;
}

bool CtcModels::modelsExist(const std::filesystem::path& directory) {
    // Errors of the checks are not reported but read as "not there", which sends download to the
    // hub instead of making it throw.
    std::error_code error;
    for (const std::string& entry : ModelNames::CTC::requiredModels()) {
        if (!std::filesystem::exists(directory / entry, error)) return false;
    }
    return std::filesystem::exists(directory / ModelNames::CTC::vocabularyPath, error);
}

namespace {

/// The folder without a trailing separator, so that its parent is the hub's models root.
std::filesystem::path withoutTrailingSeparator(std::filesystem::path folder) {
    // A path such as "models/ctc/" has an empty file name and "models/ctc" as its parent. Without
    // this step, taking the parent later would give "models/ctc" instead of "models", and the hub
    // would work one level too deep.
    if (folder.filename().empty() && folder.has_parent_path()) folder = folder.parent_path();
    return folder;
}

}  // namespace

std::filesystem::path CtcModels::download(const std::optional<std::filesystem::path>& to, CtcModelVariant variant,
                                          bool force) {
    const std::filesystem::path target = withoutTrailingSeparator(to.value_or(defaultCacheDirectory(variant)));
    logger().info("Preparing CTC models (" + displayName(variant) + ") at: " + target.string());
    // For a target of "/data/models/x" the hub gets "/data/models" and adds the repository folder
    // itself.
    const std::filesystem::path modelsRoot = target.parent_path();

    if (force) {
        std::error_code error;
        // symlink_status looks at the link and not at what it points to, so a dangling link is
        // found and removed too.
        if (std::filesystem::exists(std::filesystem::symlink_status(target, error))) {
            std::filesystem::remove_all(target, error);
            // Stopping here keeps a half-removed folder from being filled up with new files next
            // to old ones.
            if (error) throw platform::PlatformError::posix(error.value(), target.string());
        }
    } else if (modelsExist(target)) {
        logger().info("CTC models already present at: " + target.string());
        return target;
    }

    // Each load proves one model can be loaded; the first also downloads
    // whatever the repository is missing. The models themselves are dropped.
    for (const std::string_view entry : {ModelNames::CTC::melSpectrogramPath, ModelNames::CTC::audioEncoderPath}) {
        ModelHub::loadModels(repo(variant), {std::string(entry)}, modelsRoot,
                             coreml::MLComputeUnits::cpuAndNeuralEngine, std::nullopt, DownloadConfig::defaults(),
                             {});
    }
    logger().info("Successfully downloaded CTC models (" + displayName(variant) + ")");
    // The vocabulary file is not looked at on this path; when it is absent, loadVocabulary reports
    // it during load.
    return target;
}

CtcModels CtcModels::load(const std::filesystem::path& directory, CtcModelVariant variant) {
    const std::filesystem::path folder = withoutTrailingSeparator(directory);
    logger().info("Loading CTC models (" + displayName(variant) + ") from: " + folder.string());
    const std::shared_ptr<const coreml::MLModelConfiguration> configuration = defaultConfiguration();
    const std::string melName(ModelNames::CTC::melSpectrogramPath);
    const std::string encoderName(ModelNames::CTC::audioEncoderPath);
    ModelHub::ModelMap models = ModelHub::loadModels(repo(variant), {melName, encoderName}, folder.parent_path(),
                                                     configuration->computeUnits, std::nullopt,
                                                     DownloadConfig::defaults(), {});
    // Looking up with find adds no null entries to the map. A name that is absent and a name with
    // a null model are treated alike below.
    const auto melSpectrogram = models.find(melName);
    const auto encoder = models.find(encoderName);
    if (melSpectrogram == models.end() || encoder == models.end() || !melSpectrogram->second || !encoder->second) {
        throw AsrModelsError::loadingFailed("Failed to load CTC MelSpectrogram or AudioEncoder models");
    }
    // Read after the hub call, because that call also downloads repository files that are missing.
    auto vocabulary = loadVocabulary(folder);
    logger().info("Successfully loaded CTC models (" + displayName(variant) + ") and vocabulary");
    return CtcModels(melSpectrogram->second, encoder->second, configuration, std::move(vocabulary), variant,
                     folder);
}

CtcModels CtcModels::downloadAndLoad(const std::optional<std::filesystem::path>& to, CtcModelVariant variant) {
    // Passing on the returned folder means the default directory is resolved once and both steps
    // work on the same path.
    return load(download(to, variant, /*force=*/false), variant);
}

// The variant only labels the result here; it has no influence on which files are read. Both
// models and the returned set share one configuration object.
CtcModels CtcModels::loadDirect(const std::filesystem::path& directory, CtcModelVariant variant) {
    logger().info("Loading CTC models directly from: " + directory.string());
    const std::shared_ptr<const coreml::MLModelConfiguration> configuration = defaultConfiguration();
    auto melSpectrogram = loadDirectModel(directory, ModelNames::CTC::melSpectrogramPath,
                                          ModelNames::CTC::melSpectrogram, configuration);
    auto encoder =
        loadDirectModel(directory, ModelNames::CTC::audioEncoderPath, ModelNames::CTC::audioEncoder, configuration);
    logger().info("CTC models loaded with computeUnits: " + coreml::computeUnitsName(configuration->computeUnits));
    auto vocabulary = loadVocabulary(directory);
    logger().info("Successfully loaded CTC models directly (" + std::to_string(vocabulary.size()) +
                  " vocab tokens)");
    return CtcModels(std::move(melSpectrogram), std::move(encoder), configuration, std::move(vocabulary), variant,
                     directory);
}

std::unordered_map<int, std::string> CtcModels::loadVocabulary(const std::filesystem::path& directory) {
    const std::filesystem::path file = directory / ModelNames::CTC::vocabularyPath;
    std::error_code error;
    if (!std::filesystem::exists(file, error)) throw AsrModelsError::modelNotFound("vocab.json", file.string());

    const platform::json::Json root = platform::json::parse(platform::files::readContents(file));
    std::unordered_map<int, std::string> vocabulary;
    // A single value that is not a string makes the whole file count as the wrong shape. An empty
    // object passes the test and gives an empty vocabulary as well.
    const bool stringValues = root.is_object() && std::all_of(root.begin(), root.end(), [](const auto& value) {
        return value.is_string();
    });
    if (stringValues) {
        for (const auto& [key, value] : root.items()) {
            const auto id = numbertext::parseDecimalInt(key);
            // The range is checked before the cast, so a key such as "3000000000", above the int
            // maximum of 2147483647, is skipped and cannot wrap round to a wrong id.
            if (!id || *id < std::numeric_limits<int>::min() || *id > std::numeric_limits<int>::max()) continue;
            vocabulary[static_cast<int>(*id)] = value.template get<std::string>();
        }
    }
    logger().info("Loaded CTC vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " + file.string());
    return vocabulary;
}

}  // namespace ostrelline
