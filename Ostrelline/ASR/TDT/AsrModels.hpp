#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "Ostrelline/ASR/TDT/AsrModelVersion.hpp"
#include "Ostrelline/ASR/TokenVocabulary.hpp"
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
