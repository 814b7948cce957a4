// One PocketTTS language pack at run time: its models, constants, feature
// names, voices, and the cloning encoder and projection.
#include "Ostrelline/TTS/PocketTTS/PocketTtsModelStore.hpp"

#include <atomic>
#include <chrono>
#include <cstring>

#include "Ostrelline/ModelHub/ModelNames.hpp"
#include "Ostrelline/TTS/PocketTTS/PocketTTSError.hpp"
#include "Ostrelline/TTS/PocketTTS/PocketTtsResourceDownloader.hpp"
#include "platform/foundation/FileContents.hpp"
#include "platform/foundation/Numbers.hpp"

namespace ostrelline {

namespace fs = std::filesystem;
namespace names = ModelNames::PocketTTS;
using coreml::MLComputeUnits;

namespace {

// Loads one placement's models, feature names and constants into a local Loaded, then hands them
// to the members in a single step, from where the accessors give out copies. loadMutex_ lets one
// load run at a time, while mutex_ guards the members and is held just for short reads and writes;
// where both are needed, loadMutex_ is taken first. Voices need the language root that
// loadIfNeeded records, and cloning needs loadMimiEncoderIfNeeded to have run. Voices and the
// speaker projection are read on demand and cached.
std::atomic<bool> statePlacementFlag{true};

// Uses the steady clock, so a change of the system time during a load cannot distort the logged
// duration.
std::string seconds(std::chrono::steady_clock::time_point start) {
    return platform::numbers::fixed(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2);
}

// The function name picks one entry point of a multifunction model; the single-function models are
// loaded without one.
std::shared_ptr<coreml::MLModel> load(const fs::path& file, MLComputeUnits units,
                                      const std::optional<std::string>& function = std::nullopt) {
    auto configuration = std::make_shared<coreml::MLModelConfiguration>();
    configuration->computeUnits = units;
    configuration->functionName = function;
    return coreml::MLModel::load(file, configuration);
}

}  // namespace

// Holding area for a load in progress. If a later step throws, this object is dropped and the
// model members keep their former values, which is what makes the load all or nothing.
struct PocketTtsModelStore::Loaded {
    Model condModel, flowlmModel, flowDecoderModel, mimiDecoderModel;
    std::optional<PocketTtsStateModels> stateModels;
    std::optional<PocketTtsLayerKeys> condKeys, flowlmKeys;
    std::optional<PocketTtsMimiKeys> mimiKeys;
    std::shared_ptr<const PocketTtsConstantsBundle> constants;
};

// The flag is shared by every store in the process, so a test that clears it has to set it again.
// It is atomic because loadIfNeeded reads it without holding mutex_.
void PocketTtsModelStore::setStatePlacementSupportedForTesting(bool supported) { statePlacementFlag = supported; }

bool PocketTtsModelStore::statePlacementSupported() { return statePlacementFlag; }

PocketTtsModelStore::PocketTtsModelStore(PocketTtsLanguage language, std::optional<fs::path> directory,
                                         PocketTtsPrecision precision, PocketTtsModelPlacement placement)
    : logger_(AppLogger::ttsLogSubsystem, "PocketTtsModelStore"),
      language_(language),
      directory_(std::move(directory)),
      precision_(precision),
      placement_(placement) {}

// A second caller waits on loadMutex_ for the first to finish, then finds the models in place and
// returns. After a failure the members are still empty, so the next call tries the whole load
// again.
void PocketTtsModelStore::loadIfNeeded() {
    std::lock_guard loading(loadMutex_);
    {
        std::lock_guard lock(mutex_);
        // Either member marks a finished load: the state placement fills stateModelsStore_ and
        // leaves condStepModel_ null, while the other placements do the reverse.
        if (condStepModel_ || stateModelsStore_) return;
    }
    const fs::path root = PocketTtsResourceDownloader::ensureModels(language_, directory_, precision_, placement_);
    {
        std::lock_guard lock(mutex_);
        // Recorded before the models load, so voiceData, repoDir and the encoder check can use the
        // root from here on, even if a later step throws.
        languageRootDirectory_ = root;
    }
    logger_.info("Loading PocketTTS CoreML models (language=" + std::string(rawValue(language_)) +
                 ", precision=" + std::string(caseName(precision_)) + ")...");
    const int layers = PocketTtsLanguages::transformerLayers(language_);
    Loaded loaded;
    const auto start = std::chrono::steady_clock::now();
    if (placement_ == PocketTtsModelPlacement::aneState) {
        if (!statePlacementFlag)
            throw PocketTTSError::processingFailed("PocketTTS `.aneState` placement requires macOS 15+/iOS 18+ (MLState "
                                                   "and multifunction CoreML models).");
        const fs::path state = root / names::pocketStateFile;
        PocketTtsStateModels models;
        // The same file is loaded twice, once for each function, giving two model objects that
        // differ in their entry point.
        models.prefill = load(state, MLComputeUnits::cpuAndNeuralEngine, std::string(names::StateFunction::prefill));
        models.generate = load(state, MLComputeUnits::cpuAndNeuralEngine, std::string(names::StateFunction::generate));
        loaded.stateModels = models;
        logger_.info("Loaded " + std::string(names::pocketStateFile) +
                     " (functions: prefill, generate; computeUnits=cpuAndNeuralEngine)");
        // The state file replaces the cond, flowlm and flow decoder models, but audio still comes
        // from the separate Mimi decoder, so its keys are discovered here as well.
        loaded.mimiDecoderModel = load(root / names::mimiDecoderFile, MLComputeUnits::cpuOnly);
        loaded.mimiKeys = PocketTtsMimiKeys::discover(*loaded.mimiDecoderModel);
        logger_.info("Loaded " + std::string(names::mimiDecoderFile) + " (computeUnits=cpuOnly)");
        logger_.info("PocketTTS state-pipeline models loaded in " + seconds(start) + "s");
    } else {
        const bool gpu = placement_ == PocketTtsModelPlacement::gpu;
        // One row for each model to load. The targets point into the local Loaded, so nothing
        // becomes visible to other threads while the loop runs. The precision affects just the
        // flowlm file of the gpu placement; its other rows and the ANE files do not depend on it.
        const struct {
            std::string file;
            MLComputeUnits units;
            Model* target;
        } models[] = {
            {std::string(gpu ? names::condPrefillFile : names::condPrefillAneFile), MLComputeUnits::all, &loaded.condModel},
            {gpu ? names::flowlmStepFilePrecision(precision_) : std::string(names::flowlmStepAneFile),
             gpu ? MLComputeUnits::all : MLComputeUnits::cpuAndNeuralEngine, &loaded.flowlmModel},
            {std::string(names::flowDecoderFusedFile), MLComputeUnits::all, &loaded.flowDecoderModel},
            {std::string(names::mimiDecoderFile), MLComputeUnits::cpuOnly, &loaded.mimiDecoderModel},
        };
        for (const auto& model : models) {
            *model.target = load(root / model.file, model.units);
            logger_.info("Loaded " + model.file + " (computeUnits=" + std::to_string(coreml::rawValue(model.units)) + ")");
        }
        using Kind = PocketTtsLayerKeys::ModelKind;
        // The gpu models have their feature names discovered from the loaded model, whereas the
        // ANE models use a fixed naming scheme that follows from the layer count.
        if (gpu) {
            loaded.condKeys = PocketTtsLayerKeys::discover(*loaded.condModel, Kind::cond, layers, "cond_prefill");
            loaded.flowlmKeys = PocketTtsLayerKeys::discover(*loaded.flowlmModel, Kind::flowLM, layers, "flowlm_step");
        } else {
            loaded.condKeys = PocketTtsLayerKeys::aneKeys(layers, Kind::cond);
            loaded.flowlmKeys = PocketTtsLayerKeys::aneKeys(layers, Kind::flowLM);
        }
        loaded.mimiKeys = PocketTtsMimiKeys::discover(*loaded.mimiDecoderModel);
        logger_.info("All PocketTTS models loaded in " + seconds(start) + "s");
    }
    // Constants come last but still before publication, so a pack whose constants cannot be read
    // does not count as loaded.
    loaded.constants = std::make_shared<const PocketTtsConstantsBundle>(PocketTtsConstantsLoader::load(root));
    logger_.info("PocketTTS constants loaded");

    // Everything is assigned under one lock, so a reader sees either no models or the complete
    // set, never a mixture such as new models with old keys.
    std::lock_guard lock(mutex_);
    condStepModel_ = loaded.condModel;
    // One cond model serves both the step and the prefill accessor, and its keys are shared in the
    // same way. Under the state placement both are null, so condStep throws and hasCondPrefill
    // returns false.
    condPrefillModel_ = loaded.condModel;
    flowlmStepModel_ = loaded.flowlmModel;
    flowDecoderModel_ = loaded.flowDecoderModel;
    mimiDecoderModel_ = loaded.mimiDecoderModel;
    stateModelsStore_ = loaded.stateModels;
    condLayerKeys_ = loaded.condKeys;
    condPrefillLayerKeys_ = loaded.condKeys;
    flowlmLayerKeys_ = loaded.flowlmKeys;
    mimiDecoderKeysCache_ = loaded.mimiKeys;
    constantsBundle_ = loaded.constants;
}

// The caller must already hold mutex_; locking it again here would be undefined, as std::mutex is
// not recursive. The returned shared pointer is a copy that keeps the model alive after the lock
// is released.
PocketTtsModelStore::Model PocketTtsModelStore::requireUnlocked(const Model& model, const std::string& message) const {
    if (!model) throw PocketTTSError::modelNotFound(message);
    return model;
}

PocketTtsModelStore::Model PocketTtsModelStore::condStep() const {
    std::lock_guard lock(mutex_);
    return requireUnlocked(condStepModel_, "PocketTTS cond_step model not loaded");
}

PocketTtsModelStore::Model PocketTtsModelStore::condPrefill() const {
    std::lock_guard lock(mutex_);
    return requireUnlocked(condPrefillModel_, "PocketTTS cond_prefill model not loaded");
}

bool PocketTtsModelStore::hasCondPrefill() const {
    std::lock_guard lock(mutex_);
    return condPrefillModel_ != nullptr;
}

PocketTtsModelStore::Model PocketTtsModelStore::flowlmStep() const {
    std::lock_guard lock(mutex_);
    return requireUnlocked(flowlmStepModel_, "PocketTTS flowlm_step model not loaded");
}

PocketTtsModelStore::Model PocketTtsModelStore::flowDecoder() const {
    std::lock_guard lock(mutex_);
    return requireUnlocked(flowDecoderModel_, "PocketTTS flow_decoder model not loaded");
}

PocketTtsModelStore::Model PocketTtsModelStore::mimiDecoder() const {
    std::lock_guard lock(mutex_);
    return requireUnlocked(mimiDecoderModel_, "PocketTTS mimi_decoder model not loaded");
}

PocketTtsModelStore::Model PocketTtsModelStore::mimiEncoder() const {
    std::lock_guard lock(mutex_);
    return requireUnlocked(mimiEncoderModel_, "Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first.");
}

// Hands out a shared pointer to immutable data, so callers can read the bundle without the lock.
std::shared_ptr<const PocketTtsConstantsBundle> PocketTtsModelStore::constants() const {
    std::lock_guard lock(mutex_);
    if (!constantsBundle_) throw PocketTTSError::modelNotFound("PocketTTS constants not loaded");
    return constantsBundle_;
}

fs::path PocketTtsModelStore::repoDir() const {
    std::lock_guard lock(mutex_);
    if (!languageRootDirectory_) throw PocketTTSError::modelNotFound("PocketTTS repository not loaded");
    return *languageRootDirectory_;
}

// Unlike the model accessors, the key accessors do not throw. An empty result means that nothing
// is loaded yet or that the state placement is in use, which has no layer keys.
std::optional<PocketTtsLayerKeys> PocketTtsModelStore::condLayerKeys() const {
    std::lock_guard lock(mutex_);
    return condLayerKeys_;
}

std::optional<PocketTtsLayerKeys> PocketTtsModelStore::condPrefillLayerKeys() const {
    std::lock_guard lock(mutex_);
    return condPrefillLayerKeys_;
}

std::optional<PocketTtsLayerKeys> PocketTtsModelStore::flowlmLayerKeys() const {
    std::lock_guard lock(mutex_);
    return flowlmLayerKeys_;
}

// Filled for every placement, since each one loads the Mimi decoder.
std::optional<PocketTtsMimiKeys> PocketTtsModelStore::mimiDecoderKeys() const {
    std::lock_guard lock(mutex_);
    return mimiDecoderKeysCache_;
}

std::optional<PocketTtsStateModels> PocketTtsModelStore::stateModels() const {
    std::lock_guard lock(mutex_);
    return stateModelsStore_;
}

// Requires the language root, so loadIfNeeded must have got at least as far as recording it. The
// cache is keyed by the name exactly as passed in, not by its sanitised form.
PocketTtsVoiceData PocketTtsModelStore::voiceData(const std::string& voice) {
    fs::path root;
    {
        std::lock_guard lock(mutex_);
        if (const auto cached = voiceCache_.find(voice); cached != voiceCache_.end()) return cached->second;
        if (!languageRootDirectory_) throw PocketTTSError::modelNotFound("PocketTTS repository not loaded");
        root = *languageRootDirectory_;
    }
    // Runs without the lock, since it may download. Two threads asking for the same new voice can
    // both get here; the later one then overwrites the cache entry.
    PocketTtsVoiceData data = PocketTtsResourceDownloader::ensureVoice(voice, language_, root);
    std::lock_guard lock(mutex_);
    voiceCache_[voice] = data;
    return data;
}

// Shares loadMutex_ with loadIfNeeded, so it waits for a model load in progress and two callers
// cannot load the encoder twice. It works from directory_ rather than the language root, which is
// why it can run on a store that has loaded nothing else.
void PocketTtsModelStore::loadMimiEncoderIfNeeded() {
    std::lock_guard loading(loadMutex_);
    {
        std::lock_guard lock(mutex_);
        if (mimiEncoderModel_) return;
    }
    const fs::path url = PocketTtsResourceDownloader::ensureMimiEncoder(directory_);
    logger_.info("Loading Mimi encoder for voice cloning...");
    const auto start = std::chrono::steady_clock::now();
    auto encoder = load(url, MLComputeUnits::cpuAndGPU);
    {
        std::lock_guard lock(mutex_);
        mimiEncoderModel_ = encoder;
    }
    logger_.info("Mimi encoder loaded in " + seconds(start) + "s");
}

bool PocketTtsModelStore::isMimiEncoderAvailable() const {
    std::lock_guard lock(mutex_);
    if (!languageRootDirectory_) return false;
    // The encoder lies at the repository root, which is reached by going up two levels, so the
    // language root has to be two directories deep: from repo/a/b this looks in repo.
    return fs::exists(languageRootDirectory_->parent_path().parent_path() / names::mimiEncoderFile);
}

PocketTtsModelStore::Model PocketTtsModelStore::encoderForCloning() const {
    std::lock_guard lock(mutex_);
    return requireUnlocked(mimiEncoderModel_, "Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first.");
}

// The encoder is fetched first, so a call made before it is loaded throws without touching the
// projection files. A missing projection is not an error here; the cloner is given an empty
// optional.
PocketTtsVoiceData PocketTtsModelStore::cloneVoice(const fs::path& audioFile) {
    const Model encoder = encoderForCloning();
    const auto projection = loadSpeakerProjection();
    return PocketTtsVoiceCloner::cloneVoice(audioFile, *encoder, projection);
}

PocketTtsVoiceData PocketTtsModelStore::cloneVoice(std::span<const float> samples) {
    const Model encoder = encoderForCloning();
    const auto projection = loadSpeakerProjection();
    return PocketTtsVoiceCloner::cloneVoice(samples, *encoder, projection);
}

// Combines a matrix shared by the languages, kept at the repository root, with a weight from the
// language pack. Both are needed, and just a complete pair is cached, so files that arrive later
// are picked up by the next clone.
std::optional<PocketTtsVoiceCloner::SpeakerProjection> PocketTtsModelStore::loadSpeakerProjection() {
    fs::path root;
    {
        std::lock_guard lock(mutex_);
        if (speakerProjectionCache_) return speakerProjectionCache_;
        // Without a language root there is no pack to read from, so cloning goes on without a
        // projection and without a warning.
        if (!languageRootDirectory_) return std::nullopt;
        root = *languageRootDirectory_;
    }
    // Counted in floats: 32768 values of 4 bytes make 131072 bytes, the size the downloader
    // demands before it stores either file.
    constexpr std::size_t count = 32768;
    auto pinv = loadFloatBin(root.parent_path().parent_path() / names::encoderRecoverPinvFile, count);
    std::optional<std::vector<float>> proj;
    if (pinv) proj = loadFloatBin(root / names::constantsBinDir / names::speakerProjWeightFile, count);
    if (pinv && proj) {
        PocketTtsVoiceCloner::SpeakerProjection projection{std::move(*pinv), std::move(*proj)};
        std::lock_guard lock(mutex_);
        speakerProjectionCache_ = projection;
        return projection;
    }
    const std::string raw(rawValue(language_));
    // The warning depends on the pack: 24-layer packs are told which files they need, other
    // non-English packs that cloning is unsupported, and a smaller English pack gets none.
    if (PocketTtsLanguages::transformerLayers(language_) == 24) {
        logger_.warning("PocketTTS speaker projection assets missing for " + raw +
                        " (need encoder_recover_pinv.bin at repo root and speaker_proj_weight.bin in constants_bin). "
                        "Live voice cloning will not place the voice correctly until they are available.");
    } else if (language_ != PocketTtsLanguage::english) {
        logger_.warning("PocketTTS live voice cloning is not supported for the " + raw +
                        " (6-layer) pack — the upstream model produces garbled/truncated output for cloned voices. "
                        "Use the 24-layer variant (" + raw + "_24l) for voice cloning.");
    }
    return std::nullopt;
}

// An unreadable or absent file gives an empty result silently, as that is an expected case; a file
// of the wrong size is also ignored but logged.
std::optional<std::vector<float>> PocketTtsModelStore::loadFloatBin(const fs::path& file, std::size_t expectedCount) const {
    std::string bytes;
    try {
        bytes = platform::files::readContents(file);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (bytes.size() != expectedCount * 4) {
        logger_.warning("PocketTTS projection file " + file.filename().string() + " has " + std::to_string(bytes.size()) +
                        " bytes, expected " + std::to_string(expectedCount * 4) + "; ignoring.");
        return std::nullopt;
    }
    std::vector<float> values(expectedCount);
    // Copied byte by byte because a string buffer does not promise float alignment. The values are
    // taken in the machine's own byte order, and the size check above ensures that the copy
    // exactly fills the vector.
    std::memcpy(values.data(), bytes.data(), bytes.size());
    return values;
}

}  // namespace ostrelline
