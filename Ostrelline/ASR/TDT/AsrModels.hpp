#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "Ostrelline/ASR/TDT/AsrModelVersion.hpp"
#include "Ostrelline/ASR/TokenVocabulary.hpp"
#include "Ostrelline/ModelHub/DownloadTypes.hpp"
#include "Ostrelline/ModelHub/ModelNames.hpp"
#include "Ostrelline/ModelHub/Repo.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

namespace ostrelline {

/// The models and token vocabulary one Parakeet TDT engine runs. A plain
/// value; copies share the model objects.
struct AsrModels {
    /// Absent for the fused version (the preprocessor outputs encoder frames).
    std::shared_ptr<coreml::MLModel> encoder;
    std::shared_ptr<coreml::MLModel> preprocessor;
    std::shared_ptr<coreml::MLModel> decoder;
    std::shared_ptr<coreml::MLModel> joint;
    /// The optional auxiliary CTC head of a `tdtCtc110m` set.
    std::shared_ptr<coreml::MLModel> ctcHead;
    std::shared_ptr<const coreml::MLModelConfiguration> configuration;
    TokenVocabulary vocabulary;
    AsrModelVersion version = AsrModelVersion::v3;

    /// True unless the version has a fused encoder.
    bool usesSplitFrontend() const { return !asr_model_version::hasFusedEncoder(version); }

    /// The v2 model bundle names.
    static const std::set<std::string>& requiredModelNames();

    /// CPU and Neural Engine, low-precision GPU accumulation on.
    static std::shared_ptr<coreml::MLModelConfiguration> defaultConfiguration();
    /// CPU only when the environment has `CI` (any value), else CPU and
    /// Neural Engine; low-precision accumulation as asked.
    static std::shared_ptr<coreml::MLModelConfiguration> optimizedConfiguration(bool enableFP16);
    /// Options with an empty output-backings map.
    static coreml::MLPredictionOptions optimizedPredictionOptions();

    /// <Application Support>/Ostrelline/Models/<the version's folder>; creates nothing.
    static std::filesystem::path defaultCacheDirectory(AsrModelVersion version);

    /// How compute units appear in log lines: "cpuOnly", "cpuAndGPU", "all",
    /// "cpuAndNeuralEngine", or "unknown(<raw value>)".
    static std::string computeUnitsLabel(coreml::MLComputeUnits units);

    /// Reads the token vocabulary file of a model directory.
    using VocabularyReader = std::function<TokenVocabulary(const std::filesystem::path& file)>;

    /// The version's set straight from `directory`, without the hub: the
    /// preprocessor on the CPU only, the encoder, decoder and joint network
    /// with `configuration` (CPU and Neural Engine when none is given), then
    /// the vocabulary file through `readVocabulary`. File names come from the
    /// catalogue; errors of the runtime and the reader pass unchanged.
    static AsrModels loadFrom(const std::filesystem::path& directory,
                              std::shared_ptr<const coreml::MLModelConfiguration> configuration,
                              AsrModelVersion version = AsrModelVersion::v3,
                              ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8,
                              const VocabularyReader& readVocabulary = loadVocabulary);

    // Loading through the hub. Every model comes through the model hub's load with recovery,
    // from <models root>/<the version's folder>, where the models root is
    // `from` without its last component (so a `from` with another last
    // component reads the sibling folder of the version). The hub downloads
    // what is missing unless it is offline. The split front end's
    // preprocessor always runs on the CPU; `encoderComputeUnits` changes only
    // the encoder; the rest use the configuration's units (CPU and Neural
    // Engine when no configuration is given). A failed load returns nothing
    // and keeps no model; errors of the hub and the runtime pass unchanged.

    static AsrModels load(const std::filesystem::path& from,
                          std::shared_ptr<const coreml::MLModelConfiguration> configuration = nullptr,
                          AsrModelVersion version = AsrModelVersion::v3,
                          ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8,
                          std::optional<coreml::MLComputeUnits> encoderComputeUnits = std::nullopt,
                          const DownloadProgressHandler& progressHandler = {});
    /// `load` from the version's default cache directory (int8 encoder).
    static AsrModels loadFromCache(std::shared_ptr<const coreml::MLModelConfiguration> configuration = nullptr,
                                   AsrModelVersion version = AsrModelVersion::v3,
                                   std::optional<coreml::MLComputeUnits> encoderComputeUnits = std::nullopt,
                                   const DownloadProgressHandler& progressHandler = {});
    /// `load` of the v3 int8 set from `from` (default: the v3 cache directory).
    static AsrModels loadWithAutoRecovery(const std::optional<std::filesystem::path>& from = std::nullopt,
                                          std::shared_ptr<const coreml::MLModelConfiguration> configuration = nullptr,
                                          std::optional<coreml::MLComputeUnits> encoderComputeUnits = std::nullopt,
                                          const DownloadProgressHandler& progressHandler = {});

    // Download, cache and validation.

    /// Makes sure the version's models and vocabulary are in <models
    /// root>/<the version's folder> (models root = `to`, or the default cache
    /// directory, without its last component), loading each model once
    /// through the hub, and returns `to` (or the default directory). Without
    /// `force` a complete folder is left alone and the hub is not asked.
    /// With `force` that folder is removed first and filled anew; nothing
    /// else is removed, also when `to` names another directory.
    static std::filesystem::path download(const std::optional<std::filesystem::path>& to = std::nullopt,
                                          bool force = false, AsrModelVersion version = AsrModelVersion::v3,
                                          ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8,
                                          const DownloadProgressHandler& progressHandler = {});
    /// `download` (without force), then `load` from the directory it returns.
    static AsrModels downloadAndLoad(const std::optional<std::filesystem::path>& to = std::nullopt,
                                     std::shared_ptr<const coreml::MLModelConfiguration> configuration = nullptr,
                                     AsrModelVersion version = AsrModelVersion::v3,
                                     ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8,
                                     std::optional<coreml::MLComputeUnits> encoderComputeUnits = std::nullopt,
                                     const DownloadProgressHandler& progressHandler = {});
    /// Fetches the version's vocabulary file straight from the hub when it is
    /// not in the version's folder beside `targetDir`.
    static void ensureVocabularyDownloaded(AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision,
                                           const std::filesystem::path& targetDir);
    /// True when the version's required models and its vocabulary file exist
    /// in the version's folder beside `at` (a plain existence test).
    static bool modelsExist(const std::filesystem::path& at, AsrModelVersion version,
                            ParakeetEncoderPrecision encoderPrecision);
    /// The same with the version inferred from the path (case-insensitive
    /// folder names; v3 when none matches) and the int8 encoder.
    static bool modelsExist(const std::filesystem::path& at);
    /// True when the default cache folder of the version is complete and
    /// every model in it loads on the CPU; every failure gives false.
    static bool isModelValid(AsrModelVersion version,
                             ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8) noexcept;

    /// Reads a token vocabulary file: a JSON array of pieces (position = id)
    /// or an object of decimal ids to pieces (other keys are skipped).
    /// Throws `AsrModelsError`: modelNotFound for a missing file,
    /// loadingFailed("Vocabulary file has unexpected format") for another
    /// shape, loadingFailed("Vocabulary parsing failed") for unreadable or
    /// malformed JSON.
    static TokenVocabulary loadVocabulary(const std::filesystem::path& file);
};

namespace asr_model_version {

/// The hub repository a version's models come from.
Repo repository(AsrModelVersion version);

/// File names inside the version's folder.
std::string_view preprocessorFile(AsrModelVersion version);
/// None for the fused version; for v3 the precision picks the file.
std::optional<std::string_view> encoderFile(AsrModelVersion version,
                                            ParakeetEncoderPrecision precision = ParakeetEncoderPrecision::int8);
std::string_view decoderFile(AsrModelVersion version);
std::string_view jointFile(AsrModelVersion version);
std::string_view vocabularyFile(AsrModelVersion version);

/// The model bundles a complete folder of the version holds (the
/// vocabulary file is checked separately).
std::set<std::string> requiredModels(AsrModelVersion version,
                                     ParakeetEncoderPrecision precision = ParakeetEncoderPrecision::int8);

}  // namespace asr_model_version

}  // namespace ostrelline
