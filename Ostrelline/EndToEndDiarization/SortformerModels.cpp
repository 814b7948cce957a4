// The streaming Sortformer model: loading (local and through the hub), compute units, metadata and one step.
#include "Ostrelline/EndToEndDiarization/SortformerModels.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <string>

#include "Ostrelline/EndToEndDiarization/SortformerError.hpp"
#include "Ostrelline/ModelHub/MLModelConfigurationUtils.hpp"
#include "Ostrelline/ModelHub/ModelHub.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/foundation/Numbers.hpp"
#include "platform/os/HostInfo.hpp"

namespace ostrelline {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using coreml::MLMultiArrayDataType;

namespace {

using Clock = std::chrono::steady_clock;
using sortformer::secondsSince;

// Loads a streaming Sortformer model from a local package or the hub, and runs single inference
// steps on it. Both loading paths settle the compute units, time the work and end in the
// constructor, which sizes six input arrays from the configuration. runMainModel then refills
// these arrays, predicts, and copies the outputs into plain vectors. It is const yet writes to
// arrays shared by every copy of the object, so const access alone does not make concurrent steps
// possible.
std::shared_ptr<coreml::MLModelConfiguration> configurationWith(MLComputeUnits units) {
    auto configuration = std::make_shared<coreml::MLModelConfiguration>();
    configuration->computeUnits = units;
    return configuration;
}

}  // namespace

namespace sortformer {

void fillArray(coreml::MLMultiArray& array, std::span<const float> values) {
    // An array of another element type is left as it was, without an error.
    if (array.dataType() != MLMultiArrayDataType::float32) return;
    const std::int64_t n = std::min<std::int64_t>(array.count(), static_cast<std::int64_t>(values.size()));
    if (array.isContiguous()) {
        float* data = array.data<float>();
        std::copy_n(values.begin(), n, data);
        // The arrays are reused from step to step, so the tail must be cleared or frames of the
        // previous step would remain behind a shorter input.
        std::fill(data + n, data + array.count(), 0.0f);
        return;
    }
    // Elements of a non-contiguous array do not lie side by side, so a block copy would misplace
    // them; each value goes through its logical index instead.
    for (std::int64_t i = 0; i < array.count(); ++i)
        array.setValue(i, i < n ? values[static_cast<std::size_t>(i)] : 0.0f);
}

void storeLength(coreml::MLMultiArray& array, std::int64_t value) {
    // The target holds 32-bit integers, so the value is limited before it is stored: -3 becomes 0
    // and 2^31 becomes 2147483647. A double represents every value in that range exactly.
    array.setValue(0, static_cast<double>(std::clamp<std::int64_t>(value, 0, std::numeric_limits<std::int32_t>::max())));
}

std::optional<std::vector<float>> readFloats(const coreml::MLFeatureProvider& outputs, const std::string& name,
                                             std::initializer_list<MLMultiArrayDataType> types) {
    const auto array = outputs.multiArrayValue(name);
    // An array of an unlisted type counts as absent rather than being converted, which lets
    // runMainModel try names and types in a fixed order of preference.
    if (!array || std::find(types.begin(), types.end(), array->dataType()) == types.end()) return std::nullopt;
    return array->toFloats();
}

std::string secondsText(double seconds) { return platform::numbers::format("%.2f", seconds); }

// The steady clock never runs backwards, so a change of the system time cannot distort the
// measured duration.
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace sortformer

const AppLogger& SortformerModels::logger() {
    // Built on the first call and shared from then on; C++ makes this initialisation thread-safe.
    static const AppLogger shared("SortformerModels");
    return shared;
}

MLComputeUnits SortformerModels::recommendedComputeUnits(const SortformerConfig& config) {
    return recommendedComputeUnits(config, platform::os::physicalMemoryBytes());
}

MLComputeUnits SortformerModels::recommendedComputeUnits(const SortformerConfig& config,
                                                         std::uint64_t physicalMemoryBytes) {
    using V = ModelNames::Sortformer::Variant;
    // Only the two high-context variants can be restricted; any other variant takes all units
    // whatever the precision or memory.
    if (config.modelVariant != V::highContextV2 && config.modelVariant != V::highContextV2_1)
        return MLComputeUnits::all;
    if (config.precision == ModelNames::Sortformer::ModelPrecision::palettized) return MLComputeUnits::all;
    // Bytes over 2^30. A machine reporting 6442450944 bytes gives 6.0 and goes on to the CPU-only
    // choice, while 8589934592 bytes gives exactly 8.0 and keeps all units.
    const double gib = static_cast<double>(physicalMemoryBytes) / 1073741824.0;
    if (!(gib < 8.0)) return MLComputeUnits::all;
    // The early return above leaves just these two variants, so a two-way choice is enough for the
    // name in the warning.
    const char* variant = config.modelVariant == V::highContextV2 ? "highContextV2" : "highContextV2_1";
    logger().warning("Loading large fp16 " + std::string(variant) + " head on a " +
                     platform::numbers::format("%.1f", gib) +
                     "GB device with .cpuOnly to avoid the multi-minute ANE compile hang. Use "
                     "SortformerConfig.precision = .palettized for an ANE-friendly ~330MB build, or pass "
                     "computeUnits explicitly to override.");
    return MLComputeUnits::cpuOnly;
}

std::shared_ptr<coreml::MLModelConfiguration> SortformerModels::defaultConfiguration() {
    // Only the presence of the variable counts, not its content: CI=false also selects CPU and
    // Neural Engine.
    return MLModelConfigurationUtils::defaultConfiguration(std::getenv("CI") != nullptr
                                                               ? MLComputeUnits::cpuAndNeuralEngine
                                                               : MLComputeUnits::all);
}

SortformerModels SortformerModels::load(const SortformerConfig& config, const fs::path& mainModelPath,
                                        std::optional<MLComputeUnits> computeUnits) {
    logger().info("Loading Sortformer models from local paths (combined pipeline mode)");
    // Started before compilation, so the duration kept in the object covers both compiling and
    // loading.
    const auto start = Clock::now();
    logger().info("Compiling main model...");
    // An explicit choice wins outright. recommendedComputeUnits is then not called, so its
    // low-memory warning is not logged either.
    const MLComputeUnits units = computeUnits ? *computeUnits : recommendedComputeUnits(config);
    auto model = MLModelConfigurationUtils::compileAndLoad(mainModelPath, configurationWith(units));
    logger().info("Loaded main Sortformer model (computeUnits=" + std::to_string(coreml::rawValue(units)) + ")");
    const double elapsed = secondsSince(start);
    logger().info("Models loaded in " + sortformer::secondsText(elapsed) + "s");
    return SortformerModels(config, std::move(model), elapsed);
}

SortformerModels SortformerModels::loadFromHuggingFace(const SortformerConfig& config,
                                                       const std::optional<fs::path>& cacheDirectory,
                                                       std::optional<MLComputeUnits> computeUnits,
                                                       const DownloadProgressHandler& progressHandler) {
    logger().info("Loading Sortformer models from HuggingFace...");
    const auto start = Clock::now();
    // The default models directory is consulted only when the caller gives no cache directory.
    const fs::path base = cacheDirectory ? *cacheDirectory : MLModelConfigurationUtils::defaultModelsDirectory();
    const std::optional<std::string> bundle = ModelNames::Sortformer::bundle(config);
    // Checked before the hub is asked for anything, so an unsupported configuration fails without
    // a download.
    if (!bundle) throw SortformerError::modelLoadFailed("Unsupported Sortformer configuration");
    logger().info("Downloading Sortformer models from HuggingFace from bundle: " + *bundle + "...");
    const MLComputeUnits units = computeUnits ? *computeUnits : recommendedComputeUnits(config);
    const ModelHub::ModelMap models = ModelHub::loadModels(Repo::sortformer, {*bundle}, base, units, *bundle,
                                                           DownloadConfig::defaults(), progressHandler);
    const auto found = models.find(*bundle);
    // The result is keyed by bundle name. A missing entry and a null model are both reported as a
    // load failure, before the constructor would reject the null with a different message.
    if (found == models.end() || !found->second)
        throw SortformerError::modelLoadFailed("Failed to load Sortformer models from HuggingFace");
    // This span includes any download, so compilationDuration() can be far longer for a hub load
    // than for a local one.
    const double elapsed = secondsSince(start);
    logger().info("Sortformer models loaded from HuggingFace in " + sortformer::secondsText(elapsed) + "s");
    return SortformerModels(config, found->second, elapsed);
}

SortformerModels::SortformerModels(const SortformerConfig& config, std::shared_ptr<coreml::MLModel> main,
                                   double compilationDuration)
    : mainModel_(std::move(main)),
      compilationDuration_(compilationDuration),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {
    // Rejected here because embeddedConfig and runMainModel dereference the model without a check
    // of their own.
    if (!mainModel_) throw SortformerError::modelLoadFailed("No Sortformer model was given");
    // The configured lengths are in encoder frames but the chunk input is in mel frames, hence the
    // factor. If the factor were 8, a left context of 1, a core of 6 and a right context of 7
    // would give 14 * 8 = 112 mel frames.
    const std::int64_t chunkFrames =
        (config.chunkLeftContext + config.chunkLen + config.chunkRightContext) * SortformerConfig::subsamplingFactor;
    chunkArray_ = memoryOptimizer_->createAlignedArray({1, chunkFrames, SortformerConfig::melFeatures},
                                                       MLMultiArrayDataType::float32);
    // The FIFO and the speaker cache hold embeddings that are already subsampled, so their lengths
    // are used without the factor.
    fifoArray_ = memoryOptimizer_->createAlignedArray({1, config.fifoLen, SortformerConfig::preEncoderDims},
                                                      MLMultiArrayDataType::float32);
    spkcacheArray_ = memoryOptimizer_->createAlignedArray({1, config.spkcacheLen, SortformerConfig::preEncoderDims},
                                                          MLMultiArrayDataType::float32);
    // The three length inputs are single int32 values, the form that storeLength writes to.
    chunkLengthArray_ = memoryOptimizer_->createAlignedArray({1}, MLMultiArrayDataType::int32);
    fifoLengthArray_ = memoryOptimizer_->createAlignedArray({1}, MLMultiArrayDataType::int32);
    spkcacheLengthArray_ = memoryOptimizer_->createAlignedArray({1}, MLMultiArrayDataType::int32);
}

std::optional<SortformerModels::EmbeddedConfig> SortformerModels::embeddedConfig() const {
    const auto& metadata = mainModel_->modelDescription().metadata.creatorDefined;
    // A missing key and a text that does not parse as an integer give the same empty result.
    const auto read = [&](const char* key) -> std::optional<std::int64_t> {
        const auto found = metadata.find(key);
        if (found == metadata.end()) return std::nullopt;
        const std::optional<long long> value = platform::numbers::parseInt(found->second);
        return value ? std::optional<std::int64_t>(*value) : std::nullopt;
    };
    const auto chunkLen = read("chunk_len");
    const auto left = read("chunk_left_context");
    const auto right = read("chunk_right_context");
    const auto fifo = read("fifo_len");
    const auto cache = read("spkcache_len");
    // All or nothing: a partly filled geometry would leave zeros that look like real values to a
    // caller comparing it with its configuration.
    if (!chunkLen || !left || !right || !fifo || !cache) return std::nullopt;
    return EmbeddedConfig{*chunkLen, *left, *right, *fifo, *cache};
}

SortformerModels::MainModelOutput SortformerModels::runMainModel(std::span<const float> chunk,
                                                                 std::int64_t chunkLength,
                                                                 std::span<const float> spkcache,
                                                                 std::int64_t spkcacheLength,
                                                                 std::span<const float> fifo, std::int64_t fifoLength,
                                                                 const SortformerConfig&) const {
    // All six arrays are rewritten on each step, so nothing carries over from the previous one.
    // The streaming history reaches the model only through the spkcache and fifo arguments.
    sortformer::fillArray(*chunkArray_, chunk);
    sortformer::fillArray(*fifoArray_, fifo);
    sortformer::fillArray(*spkcacheArray_, spkcache);
    // The model needs the lengths because zero padding alone cannot be told apart from real
    // frames.
    sortformer::storeLength(*chunkLengthArray_, chunkLength);
    sortformer::storeLength(*fifoLengthArray_, fifoLength);
    sortformer::storeLength(*spkcacheLengthArray_, spkcacheLength);

    // These keys must match the input names of the model exactly.
    const coreml::MLDictionaryFeatureProvider inputs{
        {"chunk", chunkArray_},       {"chunk_lengths", chunkLengthArray_},
        {"spkcache", spkcacheArray_}, {"spkcache_lengths", spkcacheLengthArray_},
        {"fifo", fifoArray_},         {"fifo_lengths", fifoLengthArray_},
    };
    const auto outputs = mainModel_->prediction(inputs);

    MainModelOutput result;
    constexpr auto f32 = MLMultiArrayDataType::float32;
    // The name with the _out suffix is preferred, and the plain name serves models that export it
    // that way. Predictions are accepted only as float32.
    auto preds = sortformer::readFloats(*outputs, "speaker_preds_out", {f32});
    if (!preds) preds = sortformer::readFloats(*outputs, "speaker_preds", {f32});
    if (!preds) throw SortformerError::inferenceFailed("Missing speaker_preds or speaker_preds_out");
    result.predictions = std::move(*preds);

    std::optional<std::int64_t> length;
    // An array of the wrong type or without elements does not end the search; the second name is
    // still tried.
    for (const char* name : {"chunk_pre_encoder_lengths_out", "chunk_pre_encoder_lengths"}) {
        const auto array = outputs->multiArrayValue(name);
        if (array && array->dataType() == MLMultiArrayDataType::int32 && array->count() >= 1) {
            length = array->intValue(0);
            break;
        }
    }
    if (!length)
        throw SortformerError::inferenceFailed("Missing chunk_pre_encoder_lengths or chunk_pre_encoder_lengths_out");
    // This is the count the model reports for its pre-encoder output, not the chunkLength
    // argument, which describes the input.
    result.chunkLength = *length;

    // The float32 forms of both names come first. Float16 is the last resort, accepted only under
    // the _out name, and readFloats widens it so that callers get ordinary floats.
    auto embs = sortformer::readFloats(*outputs, "chunk_pre_encoder_embs_out", {f32});
    if (!embs) embs = sortformer::readFloats(*outputs, "chunk_pre_encoder_embs", {f32});
    if (!embs) embs = sortformer::readFloats(*outputs, "chunk_pre_encoder_embs_out", {MLMultiArrayDataType::float16});
    if (!embs) throw SortformerError::inferenceFailed("Missing chunk_pre_encoder_embs_out");
    result.chunkEmbeddings = std::move(*embs);
    return result;
}

}  // namespace ostrelline
