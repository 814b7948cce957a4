#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "Ostrelline/Foundation/AppLogger.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

namespace ostrelline {

/// The Core ML models of the StyleTTS2 engine: the eight base models, loaded
/// together once (each with its own compute units), and the BERT and sampler
/// models of the token buckets 64, 128 and 256, fetched and loaded the first
/// time an utterance needs them and kept until `unload()`.
///
/// A member mutex guards the fields; base loads and bucket fetch-and-loads
/// take a load mutex (concurrent first requests are coalesced). Models are
/// handed out by shared pointer and no prediction runs under either lock.
/// A failed base load leaves the store empty, so the next call loads again.
class StyleTTS2ModelStore {
public:
    using Model = std::shared_ptr<coreml::MLModel>;

    enum class BaseModel {
        textEncoder,
        bert,
        refEncoder,
        fusedDiffusionSampler,
        durationPredictor,
        fusedF0nHarSource,
        decoderPre,
        decoderUpsample,
    };
    static constexpr std::size_t baseModelCount = 8;

    StyleTTS2ModelStore(std::optional<std::filesystem::path> directory, coreml::MLComputeUnits computeUnits);

    /// Makes the base set present and loads it unless it is loaded.
    void loadIfNeeded();

    /// Each a loaded base model, or `StyleTTS2Error::notInitialized`.
    Model textEncoder() const { return base(BaseModel::textEncoder); }
    Model bert() const { return base(BaseModel::bert); }
    Model refEncoder() const { return base(BaseModel::refEncoder); }
    Model fusedDiffusionSampler() const { return base(BaseModel::fusedDiffusionSampler); }
    Model durationPredictor() const { return base(BaseModel::durationPredictor); }
    Model fusedF0nHarSource() const { return base(BaseModel::fusedF0nHarSource); }
    Model decoderPre() const { return base(BaseModel::decoderPre); }
    Model decoderUpsample() const { return base(BaseModel::decoderUpsample); }
    Model base(BaseModel model) const;

    /// The base model up to 57 tokens, else the model of the smallest bucket
    /// that holds them (fetched and loaded on first use).
    Model bertModel(int tokenCount);
    Model samplerModel(int tokenCount);

    /// The token axis for a count: 57 up to 57 tokens, else the bucket.
    static int paddedTokens(int tokenCount);
    /// The first of 64, 128, 256 that holds the count, else `noBucketAvailable`.
    static int resolveBucket(int tokenCount);
    /// The file name of a base model, in loading order.
    static std::string_view fileName(BaseModel model);
    /// The compute units a base model is loaded with (CPU only keeps every model on the CPU).
    static coreml::MLComputeUnits computeUnits(BaseModel model, coreml::MLComputeUnits requested);

    /// The repository folder, or `notInitialized` before the first download check.
    std::filesystem::path repoDir() const;

    /// Drops every model; the folder is kept, and the next load checks the download again.
    void unload();

private:
    enum class BucketKind { bert, sampler };
    Model bucketModel(BucketKind kind, int tokenCount);
    Model loadModel(const std::filesystem::path& folder, std::string_view file, coreml::MLComputeUnits units) const;

    AppLogger logger_;
    const std::optional<std::filesystem::path> directory_;
    const coreml::MLComputeUnits computeUnits_;

    mutable std::mutex mutex_;
    std::mutex loadMutex_;
    std::optional<std::array<Model, baseModelCount>> baseModels_;
    std::map<int, Model> bucketBertModels_;
    std::map<int, Model> bucketSamplerModels_;
    std::optional<std::filesystem::path> repoDirectory_;
    /// Advanced by `unload()`: a bucket load that straddles it is not kept.
    std::uint64_t generation_ = 0;
};

}  // namespace ostrelline
