// The CAM++ speaker embedder: the model pair from the hub, utterance embeddings and their cosine.
#include "Ostrelline/Diarization/CampPlusEmbedder.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string>

#include "Ostrelline/Foundation/ASRError.hpp"
#include "Ostrelline/Foundation/AudioConverter.hpp"
#include "Ostrelline/ModelHub/MLModelConfigurationUtils.hpp"
#include "Ostrelline/ModelHub/ModelFolder.hpp"
#include "Ostrelline/ModelHub/ModelNames.hpp"
#include "Ostrelline/ModelHub/Repo.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"

namespace ostrelline {

namespace {

namespace fs = std::filesystem;

/// Samples to the 16-bit integer range the preprocessor expects.
constexpr float kSampleScale = 32768.0f;
// Lower bound of the divisor in embedUnlocked: an all-zero embedding is divided by 1e-9 instead of
// 0 and stays zero rather than becoming NaN.
constexpr float kNormFloor = 1e-9f;

std::shared_ptr<coreml::MLModel> loadModel(std::string_view name, const fs::path& directory,
                                           coreml::MLComputeUnits units) {
    return ModelFolder::loadRequired("CAM++", directory, std::string(name),
                                     MLModelConfigurationUtils::defaultConfiguration(units));
}

/// The array `name` of one prediction; none when the result lacks it.
std::shared_ptr<coreml::MLMultiArray> outputArray(coreml::MLModel& model,
                                                  std::initializer_list<std::pair<std::string, coreml::MLFeatureValue>> inputs,
                                                  const std::string& name) {
    // A null prediction result becomes a null array, which embedUnlocked reports as a missing
    // output.
    const auto result = model.prediction(coreml::MLDictionaryFeatureProvider(inputs));
    return result ? result->multiArrayValue(name) : nullptr;
}

}  // namespace

const AppLogger& CampPlusModels::logger() {
    // A function-local static is built on first use, and only once even when several threads
    // arrive together.
    static const AppLogger instance("CampPlusModels");
    return instance;
}

CampPlusModels CampPlusModels::downloadAndLoad(const DownloadProgressHandler& progressHandler) {
    return load(download(false, progressHandler));
}

fs::path CampPlusModels::download(bool force, const DownloadProgressHandler& progressHandler) {
    return ModelFolder::fetchRepository(Repo::campPlus, ModelFolder::modelsRootDirectory(), force,
                                        ModelNames::CampPlus::requiredModels(), logger(), "CAM++", progressHandler);
}

// If the second load throws, the shared pointer releases the first model, so callers never get a
// half-filled pair.
CampPlusModels CampPlusModels::load(const fs::path& directory) {
    auto preprocessor = loadModel(ModelNames::CampPlus::preprocessor, directory, coreml::MLComputeUnits::cpuOnly);
    auto model = loadModel(ModelNames::CampPlus::model, directory, coreml::MLComputeUnits::cpuAndGPU);
    logger().info("Loaded CAM++ speaker-embedding models");
    return CampPlusModels(std::move(preprocessor), std::move(model));
}

// Checks the same list of names that download asks for, so both agree on what a complete folder
// is.
bool CampPlusModels::modelsExist(const fs::path& directory) {
    return ModelFolder::containsAll(directory, ModelNames::CampPlus::requiredModels());
}

CampPlusEmbedder CampPlusEmbedder::load(const DownloadProgressHandler& progressHandler) {
    // The mutex member makes CampPlusEmbedder neither copyable nor movable. Returning the
    // temporary directly builds it in the caller's place; returning a named local variable would
    // not compile.
    return CampPlusEmbedder(CampPlusModels::load(CampPlusModels::download(false, progressHandler)));
}

std::vector<float> CampPlusEmbedder::embed(const fs::path& audioURL) {
    // The file is read and converted before the lock is taken, so this work does not hold up
    // embeddings on other threads. The public overload cannot be called under the lock, since it
    // would lock the non-recursive mutex again.
    const std::vector<float> samples = AudioConverter().resampleAudioFile(audioURL);
    std::lock_guard lock(mutex_);
    return embedUnlocked(samples);
}

std::vector<float> CampPlusEmbedder::embed(std::span<const float> audio) {
    std::lock_guard lock(mutex_);
    return embedUnlocked(audio);
}

// The caller must hold mutex_. Scaled samples go through the preprocessor, its features go through
// the network, and the network's output is brought to unit length.
std::vector<float> CampPlusEmbedder::embedUnlocked(std::span<const float> audio) {
    const auto waveform = coreml::MLMultiArray::make({1, static_cast<int64_t>(audio.size())},
                                                     coreml::MLMultiArrayDataType::float32);
    float* values = waveform->data<float>();
    // A sample of 0.5 becomes 16384. The scaled values go into a new array, so the caller's
    // samples keep their range.
    for (std::size_t i = 0; i < audio.size(); ++i) values[i] = audio[i] * kSampleScale;

    const auto features = outputArray(*models_.preprocessor, {{"waveform", waveform}}, "features");
    if (!features) throw ASRError::processingFailed("CAM++ preprocessor produced no `features`");
    // The same array is called "features" as the preprocessor's output and "feats" as the
    // network's input; both names have to match the models.
    const auto output = outputArray(*models_.model, {{"feats", features}}, "embedding");
    if (!output) throw ASRError::processingFailed("CAM++ produced no `embedding`");

    std::vector<float> embedding = output->toFloats();
    // An output of (3, 4) has the square sum 25 and the norm 5 and becomes (0.6, 0.8). This unit
    // length is what lets cosine skip dividing by the norms.
    float squares = 0;
    for (const float v : embedding) squares += v * v;
    const float norm = std::max(std::sqrt(squares), kNormFloor);
    for (float& v : embedding) v /= norm;
    return embedding;
}

float CampPlusEmbedder::cosine(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.empty()) return 0;
    float sum = 0;
    // Stopping at the shorter length keeps both reads in range and gives 0 for an empty second
    // list. For example, (0.6, 0.8) and (1, 0) give 0.6.
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) sum += a[i] * b[i];
    return sum;
}

}  // namespace ostrelline
