#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/TTS/Supertonic3/Supertonic3Config.hpp"
#include "Ostrelline/TTS/Supertonic3/Supertonic3Voice.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

namespace ostrelline {

/// Everything Supertonic3 loads from disk but the character table and the
/// voices: the model set made present by the resource downloader, "tts.json",
/// the text encoder, duration predictor and vocoder, and the vector estimator
/// in the chosen form (one dynamic model, or one model per latent bucket,
/// loaded on first need).
///
/// A member mutex guards the fields; loads and bucket loads are serialised by
/// a load mutex, and no prediction runs under either. A load is all or
/// nothing: the three models, the dynamic estimator, the directory and the
/// configuration are committed together, so a failed load leaves the store
/// empty and the next call loads again.
class Supertonic3ModelStore {
public:
    struct Estimator {
        std::shared_ptr<coreml::MLModel> model;
        int64_t paddedLength;
    };

    Supertonic3ModelStore(std::optional<std::filesystem::path> directory, coreml::MLComputeUnits computeUnits,
                          Supertonic3VectorEstimator vectorEstimator);

    Supertonic3ModelStore(const Supertonic3ModelStore&) = delete;
    Supertonic3ModelStore& operator=(const Supertonic3ModelStore&) = delete;

    /// Returns at once when the text encoder is loaded.
    void loadIfNeeded();
    /// The loaded model, else `notInitialized`.
    std::shared_ptr<coreml::MLModel> textEncoder() const;
    std::shared_ptr<coreml::MLModel> durationPredictor() const;
    std::shared_ptr<coreml::MLModel> vocoder() const;
    /// The estimator for latent length T and the length it takes: T for a
    /// dynamic one, the smallest bucket of at least T for the bucketed one
    /// (loaded and kept on first need; above 512 `inferenceFailed`).
    Estimator vectorEstimator(int64_t latentLength);
    /// The model set directory, else `notInitialized`.
    std::filesystem::path repoDir() const;
    /// The directory + "unicode_indexer.json", else `notInitialized`.
    std::filesystem::path unicodeIndexerURL() const;
    /// Releases every model; the directory and configuration stay.
    void unload();
    Supertonic3Config config() const;

    const std::optional<std::filesystem::path>& directory() const { return directory_; }
    coreml::MLComputeUnits computeUnits() const { return computeUnits_; }
    Supertonic3VectorEstimator vectorEstimatorOption() const { return veOption_; }

private:
    std::shared_ptr<coreml::MLModel> loadModel(const std::filesystem::path& repoDir, const std::string& fileName,
                                               coreml::MLComputeUnits units) const;
    std::shared_ptr<coreml::MLModel> model(const std::shared_ptr<coreml::MLModel> Supertonic3ModelStore::*field) const;

    AppLogger logger_;
    const std::optional<std::filesystem::path> directory_;
    const coreml::MLComputeUnits computeUnits_;
    const Supertonic3VectorEstimator veOption_;

    /// Taken for a whole load and for each bucket load.
    std::mutex loadMutex_;
    /// Guards the fields below; never held during file work or predictions.
    mutable std::mutex mutex_;
    std::optional<std::filesystem::path> repoDirectory_;
    std::shared_ptr<coreml::MLModel> textEncoderModel_;
    std::shared_ptr<coreml::MLModel> durationPredictorModel_;
    std::shared_ptr<coreml::MLModel> vocoderModel_;
    std::shared_ptr<coreml::MLModel> vectorEstimatorModel_;
    std::map<int64_t, std::shared_ptr<coreml::MLModel>> bucketModels_;
    Supertonic3Config config_ = Supertonic3Config::defaults();
    /// Counts `unload()` calls, so a bucket loaded across one is not kept.
    uint64_t generation_ = 0;
};

}  // namespace ostrelline
