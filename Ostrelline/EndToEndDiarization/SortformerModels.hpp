#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "Ostrelline/EndToEndDiarization/SortformerConfig.hpp"
#include "Ostrelline/Foundation/ANEMemoryOptimizer.hpp"
#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/ModelHub/DownloadTypes.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"
#include "platform/coreml/MLMultiArray.hpp"

namespace ostrelline {

/// The streaming Sortformer model with the six input arrays every inference
/// step reuses. Copies share the model and the arrays, so steps on one set
/// must never overlap (the diarizer runs them under its lock).
class SortformerModels {
public:
    /// The streaming geometry the model was exported with (its metadata).
    struct EmbeddedConfig {
        std::int64_t chunkLen = 0;
        std::int64_t chunkLeftContext = 0;
        std::int64_t chunkRightContext = 0;
        std::int64_t fifoLen = 0;
        std::int64_t spkcacheLen = 0;
        bool operator==(const EmbeddedConfig&) const = default;
    };

    /// One step's result: probabilities of cache, FIFO and chunk frames
    /// (then padding), the chunk's embeddings and its valid frame count.
    struct MainModelOutput {
        std::vector<float> predictions;
        std::vector<float> chunkEmbeddings;
        std::int64_t chunkLength = 0;
    };

    /// Compiles and loads a model package at a local path (compiled anew on
    /// every call; the compiled copy is removed once loaded). Compute units
    /// absent: `recommendedComputeUnits`. Compile and load errors unchanged.
    static SortformerModels load(const SortformerConfig& config, const std::filesystem::path& mainModelPath,
                                 std::optional<coreml::MLComputeUnits> computeUnits = std::nullopt);
    /// The compiled model of the configuration's variant and precision from
    /// the hub cache (downloaded when missing, purged and fetched once more
    /// after a failed load). `SortformerError` modelLoadFailed without a variant.
    static SortformerModels loadFromHuggingFace(const SortformerConfig& config,
                                                const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
                                                std::optional<coreml::MLComputeUnits> computeUnits = std::nullopt,
                                                const DownloadProgressHandler& progressHandler = {});

    /// Wraps a loaded model and makes the input arrays (`DiarizerError`
    /// memoryAllocationFailed when one cannot be made).
    SortformerModels(const SortformerConfig& config, std::shared_ptr<coreml::MLModel> main,
                     double compilationDuration);

    /// All units, except CPU only (with a warning) for the fp16 high-context
    /// variants on a machine below 8 GiB of memory.
    static coreml::MLComputeUnits recommendedComputeUnits(const SortformerConfig& config);
    static coreml::MLComputeUnits recommendedComputeUnits(const SortformerConfig& config,
                                                          std::uint64_t physicalMemoryBytes);
    /// Low-precision GPU accumulation allowed; CPU and Neural Engine when `CI` is set, else all.
    static std::shared_ptr<coreml::MLModelConfiguration> defaultConfiguration();

    /// The five geometry values of the model's metadata; absent when any is missing or not an integer.
    std::optional<EmbeddedConfig> embeddedConfig() const;

    /// One inference step. Inputs longer than their arrays are cut, shorter
    /// ones zero-padded; negative lengths count as 0. `SortformerError`
    /// inferenceFailed for a missing output; prediction errors unchanged.
    MainModelOutput runMainModel(std::span<const float> chunk, std::int64_t chunkLength,
                                 std::span<const float> spkcache, std::int64_t spkcacheLength,
                                 std::span<const float> fifo, std::int64_t fifoLength,
                                 const SortformerConfig& config) const;

    const std::shared_ptr<coreml::MLModel>& mainModel() const { return mainModel_; }
    double compilationDuration() const { return compilationDuration_; }
    /// Category "SortformerModels".
    static const AppLogger& logger();

private:
    std::shared_ptr<coreml::MLModel> mainModel_;
    double compilationDuration_ = 0;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
    std::shared_ptr<coreml::MLMultiArray> chunkArray_;
    std::shared_ptr<coreml::MLMultiArray> chunkLengthArray_;
    std::shared_ptr<coreml::MLMultiArray> fifoArray_;
    std::shared_ptr<coreml::MLMultiArray> fifoLengthArray_;
    std::shared_ptr<coreml::MLMultiArray> spkcacheArray_;
    std::shared_ptr<coreml::MLMultiArray> spkcacheLengthArray_;
};

namespace sortformer {
/// Fills a float32 array from `values` (cut to its size, the rest zero), honouring its strides.
void fillArray(coreml::MLMultiArray& array, std::span<const float> values);
/// Stores `value` clamped to 0 ... 2^31 − 1 in element 0 of an int32 array.
void storeLength(coreml::MLMultiArray& array, std::int64_t value);
/// The floats of `name` in logical order when it exists with one of the given element types.
std::optional<std::vector<float>> readFloats(const coreml::MLFeatureProvider& outputs, const std::string& name,
                                             std::initializer_list<coreml::MLMultiArrayDataType> types);
/// Seconds as "%.2f".
std::string secondsText(double seconds);
/// Seconds elapsed since `start`.
double secondsSince(std::chrono::steady_clock::time_point start);
}  // namespace sortformer

}  // namespace ostrelline
