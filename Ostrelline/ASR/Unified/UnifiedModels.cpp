// The Unified model set of a directory, its hub road, and the checked encoder call.
#include "Ostrelline/ASR/Unified/UnifiedModels.hpp"

#include <algorithm>
#include <cstdint>
#include <set>
#include <utility>

#include "Ostrelline/ASR/TokenVocabulary.hpp"
#include "Ostrelline/ASR/Tokenizer.hpp"
#include "Ostrelline/ASR/Unified/UnifiedFeatureProviders.hpp"
#include "Ostrelline/ASR/Unified/UnifiedRnntDecoder.hpp"
#include "Ostrelline/Foundation/ASRError.hpp"
#include "Ostrelline/ModelHub/MLModelConfigurationUtils.hpp"
#include "Ostrelline/ModelHub/ModelHub.hpp"
#include "Ostrelline/ModelHub/ModelNames.hpp"
#include "Ostrelline/ModelHub/Repo.hpp"
#include "platform/foundation/Error.hpp"

namespace ostrelline {

using coreml::MLComputeUnits;
using coreml::MLModel;
using coreml::MLModelConfiguration;
using coreml::MLMultiArrayDataType;

namespace {
// Gets a Unified model directory ready and wraps the parts that run on it.
// loadUnifiedModelsThroughHub settles the folder and required files and passes the folder to the
// caller's load callback. UnifiedModelSet::load turns such a folder into models, tokenizer, RNN-T
// decoder and mel front end. At run time, features from that front end go through
// runUnifiedEncoder, whose checked array and frame count suit the decoder, and unifiedTokenText
// makes vocabulary pieces readable.
std::shared_ptr<const MLModelConfiguration> configurationWith(MLComputeUnits units) {
    auto configuration = std::make_shared<MLModelConfiguration>();
    configuration->computeUnits = units;
    return configuration;
}
}  // namespace

std::shared_ptr<const MLModelConfiguration> defaultUnifiedEncoderConfiguration() {
    auto configuration = std::make_shared<MLModelConfiguration>();
    configuration->computeUnits = MLComputeUnits::cpuAndNeuralEngine;
    configuration->allowLowPrecisionAccumulationOnGPU = true;
    return configuration;
}

// These are defaulted here and not in the header because the unique_ptr member needs the complete
// UnifiedRnntDecoder type to destroy it, and the header only declares that class.
UnifiedModelSet::UnifiedModelSet() = default;
UnifiedModelSet::UnifiedModelSet(UnifiedModelSet&&) noexcept = default;
UnifiedModelSet& UnifiedModelSet::operator=(UnifiedModelSet&&) noexcept = default;
UnifiedModelSet::~UnifiedModelSet() = default;

UnifiedModelSet UnifiedModelSet::load(const std::filesystem::path& directory, const std::string& encoderFile,
                                      UnifiedEncoderPrecision precision,
                                      const std::shared_ptr<const MLModelConfiguration>& encoderConfiguration,
                                      const UnifiedConfig& config, int melWindowSamples, const AppLogger& logger) {
    const auto cpuOnly = configurationWith(MLComputeUnits::cpuOnly);
    auto configuration = encoderConfiguration;
    // The replacement is a new configuration holding only the compute units, so other settings of
    // the caller's object do not carry over. A null configuration, or one naming other units,
    // passes through as given.
    if (precision == UnifiedEncoderPrecision::int8 && configuration &&
        configuration->computeUnits == MLComputeUnits::all)
        configuration = configurationWith(MLComputeUnits::cpuAndNeuralEngine);

    UnifiedModelSet set;
    try {
        set.encoder = MLModel::load(directory / encoderFile, configuration);
    } catch (const std::exception& error) {
        if (precision == UnifiedEncoderPrecision::int8)
            logger.error(
                "int8 unified encoder failed to load. On some A-series chips (A16 verified) it cannot build an "
                "execution plan on any compute unit even from an intact download \xE2\x80\x94 retry with "
                "encoderPrecision: .fp16. Underlying error: " +
                platform::describe(error));
        // A bare throw keeps the original exception and its type, so callers can still tell the
        // failures apart.
        throw;
    }
    set.decoder = MLModel::load(directory / std::string(ModelNames::ParakeetUnified::decoderFile), cpuOnly);
    set.jointDecision = MLModel::load(directory / std::string(ModelNames::ParakeetUnified::jointDecisionFile), cpuOnly);
    set.tokenizer = std::make_shared<const Tokenizer>(directory / std::string(ModelNames::ParakeetUnified::vocab));
    // The decoder shares ownership of the two models with the set, so this must come after both
    // are loaded.
    set.rnntDecoder = std::make_unique<UnifiedRnntDecoder>(set.decoder, set.jointDecision, config);
    set.mel = UnifiedMelExtractor::make(config.melFeatures, melWindowSamples);
    return set;
}

void loadUnifiedModelsThroughHub(const std::optional<std::filesystem::path>& directory, const std::string& encoderFile,
                                 const std::optional<std::string>& variant,
                                 const DownloadProgressHandler& progressHandler,
                                 const std::function<void(const std::filesystem::path& modelDirectory)>& load) {
    const Repo repo = Repo::parakeetUnified;
    // The argument of value_or is evaluated even when a directory is given, so the default is
    // looked up on every call.
    const std::filesystem::path parent = directory.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
    const std::filesystem::path modelDirectory = parent / repo.folderName();
    namespace names = ModelNames::ParakeetUnified;
    const std::set<std::string> required{encoderFile, std::string(names::decoderFile),
                                         std::string(names::jointDecisionFile), std::string(names::vocab)};
    // The callback returns nothing while the hub wants a result, hence the constant true. It can
    // run twice when recovery reloads the folder, so `load` must tolerate being repeated after a
    // failed attempt.
    ModelHub::loadWithRecovery<bool>(repo, parent, required, variant, DownloadConfig::defaults(), progressHandler,
                                     [&] {
                                         load(modelDirectory);
                                         return true;
                                     });
}

UnifiedEncoderOutput runUnifiedEncoder(MLModel& encoder, const UnifiedMelExtractor::Features& features) {
    // The provider is a temporary that lives until the prediction call returns; it shares the
    // feature arrays.
    const auto outputs = encoder.prediction(UnifiedEncoderFeatureProvider(features.mel, features.length));
    auto encoded = outputs ? outputs->multiArrayValue("encoder") : nullptr;
    const auto length = outputs ? outputs->multiArrayValue("encoder_length") : nullptr;
    // The null tests come first so that the later calls never dereference a missing output. Rank 3
    // is needed because the time axis is read from shape()[2] below.
    const bool wellFormed =
        encoded && length && length->count() >= 1 && encoded->rank() >= 3 &&
        (encoded->dataType() == MLMultiArrayDataType::float32 || encoded->dataType() == MLMultiArrayDataType::float16);
    if (!wellFormed) throw ASRError::processingFailed("Unified encoder failed to produce output");
    const double reported = length->value(0);
    const int64_t timeSteps = encoded->shape()[2];
    // The comparison is made in double before any cast, so an oversized value never reaches the
    // integer conversion. With T = 70, a reported 55 gives 55, 90 gives 70, and -1 or NaN gives 0.
    const int64_t frames = reported >= static_cast<double>(timeSteps) ? timeSteps
                           : reported > 0                             ? static_cast<int64_t>(reported)
                                                                      : 0;
    return {std::move(encoded), static_cast<int>(frames)};
}

std::string unifiedTokenText(std::string piece) {
    const std::string mark = kWordBoundaryMark;
    // The search resumes one byte on, just past the inserted space, since the longer mark has
    // shrunk to a single byte. "▁a▁b" becomes " a b", leading space included.
    for (std::size_t at = piece.find(mark); at != std::string::npos; at = piece.find(mark, at + 1))
        piece.replace(at, mark.size(), " ");
    return piece;
}

}  // namespace ostrelline
