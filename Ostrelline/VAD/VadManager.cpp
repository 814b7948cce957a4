// The Silero voice activity engine: model loading, chunk runs, segmentation and streaming steps.
#include "Ostrelline/VAD/VadManager.hpp"

#include <algorithm>
#include <chrono>
#include <set>

#include "Ostrelline/ModelHub/ModelHub.hpp"
#include "Ostrelline/ModelHub/ModelNames.hpp"
#include "Ostrelline/ModelHub/Repo.hpp"
#include "Ostrelline/VAD/SpeechSegmentation.hpp"
#include "Ostrelline/VAD/VadError.hpp"
#include "platform/foundation/Error.hpp"
#include "platform/foundation/Numbers.hpp"
#include "platform/foundation/Paths.hpp"
#include "platform/foundation/Text.hpp"

namespace ostrelline {

namespace {

using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the system time cannot make a duration jump or turn
// negative.
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

/// The first `count` values of an output, read through its strides and type.
std::vector<float> leadingValues(const coreml::MLMultiArray& array, std::int64_t count, const std::string& what) {
    // Checked before reading, since the loop below would otherwise run past the end of a shorter
    // output. Extra values are allowed and ignored.
    if (array.count() < count) {
        throw VadError::modelProcessingFailed(what + " holds " + std::to_string(array.count()) + " values; " +
                                              std::to_string(count) + " are needed");
    }
    std::vector<float> values(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) values[static_cast<std::size_t>(i)] = array.floatValue(i);
    return values;
}

}  // namespace

// The empty optional selects the constructor that takes a directory, which then falls back to the
// default one.
VadManager::VadManager(VadConfig config, DownloadProgressHandler progressHandler)
    : VadManager(config, std::optional<std::filesystem::path>{}, std::move(progressHandler)) {}

// Loading happens inside the constructor, so a failed load throws and no engine exists afterwards.
VadManager::VadManager(VadConfig config, std::optional<std::filesystem::path> modelDirectory,
                       DownloadProgressHandler progressHandler)
    : config_(config) {
    const Clock::time_point start = Clock::now();
    loadUnifiedModel(modelDirectory, progressHandler);
    logger_.info("VAD system initialized in " + platform::numbers::fixed(secondsSince(start), 2) + "s");
}

// A null model is accepted here without complaint; it shows up at the first chunk, where
// processChunkUnlocked throws notInitialized.
VadManager::VadManager(VadConfig config, std::shared_ptr<coreml::MLModel> vadModel)
    : config_(config), vadModel_(std::move(vadModel)) {
    logger_.info("VAD initialized with provided model");
}

std::filesystem::path VadManager::getDefaultBaseDirectory() {
    return platform::paths::applicationSupportDirectory() / "Ostrelline";
}

void VadManager::loadUnifiedModel(const std::optional<std::filesystem::path>& baseDirectory,
                                  const DownloadProgressHandler& progressHandler) {
    // "Models" is appended to a caller's directory as well as to the default one, so the argument
    // is the parent of the models folder and not that folder itself.
    const std::filesystem::path modelsDirectory = baseDirectory.value_or(getDefaultBaseDirectory()) / "Models";
    const std::set<std::string>& required = ModelNames::VAD::requiredModels();
    const ModelHub::ModelMap models =
        ModelHub::loadModels(Repo::vad, std::vector<std::string>(required.begin(), required.end()), modelsDirectory,
                             config_.computeUnits, std::nullopt, DownloadConfig::defaults(), progressHandler);
    const auto found = models.find(std::string(ModelNames::VAD::sileroVadFile));
    // A missing entry and an entry holding a null pointer are treated alike, so a successful load
    // always leaves a usable pointer in vadModel_.
    if (found == models.end() || !found->second) {
        logger_.error("Failed to load VAD model from downloaded models");
        throw VadError::modelLoadingFailed();
    }
    vadModel_ = found->second;
    logger_.info("VAD model loaded successfully");
}

std::vector<VadResult> VadManager::process(const std::filesystem::path& audioURL) {
    // Taken before the conversion because audioConverter_ is shared by all callers of this engine.
    // A long file therefore holds up other calls while it is being read, too.
    std::lock_guard lock(mutex_);
    return processAudioSamplesUnlocked(audioConverter_.resampleAudioFile(audioURL));
}

std::vector<VadResult> VadManager::process(const platform::audio::AudioPCMBuffer& buffer) {
    std::lock_guard lock(mutex_);
    return processAudioSamplesUnlocked(audioConverter_.resampleBuffer(buffer));
}

std::vector<VadResult> VadManager::process(std::span<const float> samples) {
    std::lock_guard lock(mutex_);
    return processAudioSamplesUnlocked(samples);
}

std::vector<VadResult> VadManager::processAudioSamples(std::span<const float> samples) {
    std::lock_guard lock(mutex_);
    return processAudioSamplesUnlocked(samples);
}

// The engine keeps no stream state between calls. To continue a stream, the caller passes the
// previous result's outputState; without one the chunk is scored as the beginning of new audio.
VadResult VadManager::processChunk(std::span<const float> chunk, const std::optional<VadState>& inputState) {
    std::lock_guard lock(mutex_);
    return processChunkUnlocked(chunk, inputState);
}

std::vector<VadResult> VadManager::processAudioSamplesUnlocked(std::span<const float> samples) {
    std::vector<VadResult> results;
    if (samples.empty()) return results;
    // Rounds up so that a partial last chunk has its place: 10000 samples give (10000 + 4095) /
    // 4096 = 3 results.
    results.reserve((samples.size() + chunkSize - 1) / chunkSize);
    VadState state = VadState::initial();
    for (std::size_t offset = 0; offset < samples.size(); offset += chunkSize) {
        const std::size_t count = std::min<std::size_t>(chunkSize, samples.size() - offset);
        results.push_back(processChunkUnlocked(samples.subspan(offset, count), state));
        // Chunks must run in order, because each one starts from the state its predecessor left.
        // The state is copied and not moved, so the stored results keep theirs for the caller.
        state = results.back().outputState;
    }
    return results;
}

VadResult VadManager::processChunkUnlocked(std::span<const float> chunk, const std::optional<VadState>& inputState) {
    // Thrown ahead of processUnifiedModel, whose handler would otherwise turn it into
    // modelProcessingFailed.
    if (!vadModel_) throw VadError::notInitialized();
    const Clock::time_point start = Clock::now();
    const VadState state = inputState.value_or(VadState::initial());

    // Samples beyond chunkSize are dropped here, so callers with more audio must split it first,
    // as processAudioSamplesUnlocked does.
    std::vector<float> samples(chunk.begin(), chunk.begin() + std::min<std::size_t>(chunk.size(), chunkSize));
    // A short chunk is filled up by repeating its last sample, which avoids a sudden step down to
    // zero; an empty one becomes all zeros. For 10000 samples the third chunk has 1808 of its own
    // and 2288 repeats.
    samples.resize(chunkSize, chunk.empty() ? 0.0f : samples.back());

    VadResult result = processUnifiedModel(samples, state);
    // Judged by the engine's default threshold. Segmentation and streaming read the probability
    // instead and apply the threshold from their own config, so the two can disagree.
    result.isVoiceActive = result.probability >= config_.defaultThreshold;
    // The tail of this chunk is placed in front of the next one as context. It comes from the
    // filled-up samples, so after a short chunk it may consist of repeats. processUnifiedModel
    // leaves the field unset, so this has to follow that call.
    result.outputState.context.assign(samples.end() - VadState::contextLength, samples.end());
    result.processingTime = secondsSince(start);
    return result;
}

// Copies context, chunk and recurrent state into pooled arrays, runs the model once and reads back
// the probability and the new state. The arrays are shared through memoryOptimizer_, so the caller
// must hold the mutex.
VadResult VadManager::processUnifiedModel(std::span<const float> chunk, const VadState& inputState) {
    try {
        using coreml::MLMultiArrayDataType;
        const auto audio = memoryOptimizer_.getPooledBuffer("vad_audio_input", {1, modelInputLength},
                                                            MLMultiArrayDataType::float32);
        const auto hidden = memoryOptimizer_.getPooledBuffer("vad_hidden_state", {1, VadState::stateSize},
                                                             MLMultiArrayDataType::float32);
        const auto cell = memoryOptimizer_.getPooledBuffer("vad_cell_state", {1, VadState::stateSize},
                                                           MLMultiArrayDataType::float32);
        // Each pooled array is one contiguous run from its first element.
        const auto fill = [](coreml::MLMultiArray& array, std::span<const float> values, std::int64_t offset) {
            float* data = array.data<float>();
            // Clearing first means that a context or state shorter than its array is followed by
            // zeros, not by whatever the pooled array held before.
            std::fill(data, data + array.count(), 0.0f);
            // Limits the copy to what fits behind the offset, and gives 0 if the offset lies past
            // the end.
            const std::size_t room = static_cast<std::size_t>(std::max<std::int64_t>(array.count() - offset, 0));
            std::copy_n(values.begin(), std::min(values.size(), room), data + offset);
        };
        // Must come before the chunk is copied in: `fill` clears the whole audio array, not just
        // the context part. The size test is needed because `first` may not ask for more elements
        // than the span has.
        fill(*audio, inputState.context.size() > static_cast<std::size_t>(VadState::contextLength)
                         ? std::span<const float>(inputState.context).first(VadState::contextLength)
                         : std::span<const float>(inputState.context),
             0);
        {
            // The model's audio input is the context followed directly by the chunk, so the chunk
            // begins contextLength values in.
            float* data = audio->data<float>() + VadState::contextLength;
            std::copy_n(chunk.begin(), std::min<std::size_t>(chunk.size(), chunkSize), data);
        }
        // A longer state is cut to stateSize and a shorter one is completed with zeros, so a state
        // of unexpected size from the caller does not fail here.
        fill(*hidden, std::span<const float>(inputState.hiddenState).first(
                          std::min<std::size_t>(inputState.hiddenState.size(), VadState::stateSize)),
             0);
        fill(*cell, std::span<const float>(inputState.cellState).first(
                        std::min<std::size_t>(inputState.cellState.size(), VadState::stateSize)),
             0);

        const coreml::MLDictionaryFeatureProvider inputs{
            {"audio_input", audio}, {"hidden_state", hidden}, {"cell_state", cell}};
        const std::shared_ptr<coreml::MLFeatureProvider> outputs = vadModel_->prediction(inputs);

        const auto output = featureValue(*outputs, {"vad_output"});
        if (!output) {
            logger_.error("No vad output found");
            throw VadError::modelProcessingFailed("No VAD output");
        }
        const auto newHidden = featureValue(*outputs, {"new_hidden_state"});
        if (!newHidden) {
            logger_.error("No new hidden state output found");
            throw VadError::modelProcessingFailed("No new hidden state output");
        }
        const auto newCell = featureValue(*outputs, {"new_cell_state"});
        if (!newCell) {
            logger_.error("No new cell state output found");
            throw VadError::modelProcessingFailed("No new cell state output");
        }
        // Guards the read of element 0 below, which is the one value taken from this output.
        if (output->count() < 1) throw VadError::modelProcessingFailed("VAD output holds no values");

        VadResult result;
        result.probability = output->floatValue(0);
        // The new state is copied out of the model's arrays, so the result does not depend on them
        // once this call returns.
        result.outputState.hiddenState = leadingValues(*newHidden, VadState::stateSize, "New hidden state output");
        result.outputState.cellState = leadingValues(*newCell, VadState::stateSize, "New cell state output");
        return result;
    } catch (const platform::CancellationError&) {
        // Has to stand before the general handler, so that a cancellation reaches the caller as
        // itself and not as a processing failure.
        throw;
    } catch (const std::exception& error) {
        // Other standard exceptions are logged and leave as modelProcessingFailed with their text
        // as the detail, so callers need to handle just that kind for a failed run.
        const std::string text = platform::describe(error);
        logger_.error("Model processing failed: " + text);
        throw VadError::modelProcessingFailed(text);
    }
}

// Searches in two passes: exact names first, then a case-insensitive substring search over the
// names the provider lists. An output called "VAD_Output_1" would thus still be found for
// "vad_output". The result is null when neither pass finds an array, and the caller turns that
// into an error.
std::shared_ptr<coreml::MLMultiArray> VadManager::featureValue(const coreml::MLFeatureProvider& provider,
                                                               const std::vector<std::string>& matchingSubstrings) {
    for (const std::string& name : matchingSubstrings) {
        const std::optional<coreml::MLFeatureValue> value = provider.featureValue(name);
        if (value && value->multiArrayValue()) return value->multiArrayValue();
    }
    const std::vector<std::string> names = provider.featureNames();
    for (const std::string& name : matchingSubstrings) {
        const std::string wanted = platform::text::lowercased(name);
        // Takes the first listed name containing the wanted text. If its value is not an array,
        // later names with the same text are not tried; the search moves on to the next wanted
        // substring.
        const auto match = std::find_if(names.begin(), names.end(), [&](const std::string& candidate) {
            return platform::text::lowercased(candidate).find(wanted) != std::string::npos;
        });
        if (match == names.end()) continue;
        const std::optional<coreml::MLFeatureValue> value = provider.featureValue(*match);
        if (value && value->multiArrayValue()) return value->multiArrayValue();
    }
    return nullptr;
}

// MARK: Segmentation

std::vector<VadSegment> VadManager::segmentSpeech(std::span<const float> samples,
                                                  const VadSegmentationConfig& config) {
    std::lock_guard lock(mutex_);
    // Scoring and segmentation run under one lock, and both go through unlocked helpers because
    // the public overload would lock the same mutex again.
    return segmentResults(processAudioSamplesUnlocked(samples), static_cast<std::int64_t>(samples.size()), config);
}

// Segments results obtained earlier without running the model again, for example to try another
// config. They must be in order and stand for 4096 samples each, since their index alone fixes
// their position; totalSamples cuts off the filled-up part of the last chunk.
std::vector<VadSegment> VadManager::segmentSpeech(const std::vector<VadResult>& results, std::int64_t totalSamples,
                                                  const VadSegmentationConfig& config) {
    std::lock_guard lock(mutex_);
    return segmentResults(results, totalSamples, config);
}

std::vector<std::vector<float>> VadManager::segmentSpeechAudio(std::span<const float> samples,
                                                               const VadSegmentationConfig& config) {
    std::lock_guard lock(mutex_);
    const auto total = static_cast<std::int64_t>(samples.size());
    std::vector<std::vector<float>> slices;
    // The sample ranges themselves: through seconds and back, a slice could
    // lose its last sample or gain one in front.
    for (const SpeechSampleRange& range : speechRanges(processAudioSamplesUnlocked(samples), total, config)) {
        // Keeps 0 <= first <= last <= total, so the iterators built from these stay inside
        // `samples`.
        const std::int64_t first = std::clamp<std::int64_t>(range.start, 0, total);
        const std::int64_t last = std::clamp<std::int64_t>(range.end, first, total);
        // The slice is a copy, so it stays valid after the caller's samples are gone.
        slices.emplace_back(samples.begin() + first, samples.begin() + last);
    }
    return slices;
}

// Shared by the seconds and the audio variants, so both cut at the same samples. Works on
// probabilities alone and ignores isVoiceActive.
std::vector<SpeechSampleRange> VadManager::speechRanges(const std::vector<VadResult>& results, std::int64_t totalSamples,
                                                        const VadSegmentationConfig& config) const {
    if (results.empty() || totalSamples <= 0) return {};
    std::vector<float> probabilities;
    probabilities.reserve(results.size());
    for (const VadResult& result : results) probabilities.push_back(result.probability);
    // The config settles the speech threshold, with the engine's default given to it as input.
    return detectSpeechSampleRanges(probabilities, totalSamples, config.speechThreshold(config_.defaultThreshold), config);
}

std::vector<VadSegment> VadManager::segmentResults(const std::vector<VadResult>& results, std::int64_t totalSamples,
                                                   const VadSegmentationConfig& config) const {
    std::vector<VadSegment> segments;
    for (const SpeechSampleRange& range : speechRanges(results, totalSamples, config)) {
        // Cast to double before dividing, as an integer division would drop the fraction of a
        // second.
        segments.push_back({static_cast<double>(range.start) / sampleRate, static_cast<double>(range.end) / sampleRate});
    }
    return segments;
}

// MARK: Streaming

VadStreamResult VadManager::processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                                  const VadSegmentationConfig& config, bool returnSeconds,
                                                  int timeResolution) {
    // The lock covers the model run and its pooled arrays. The stream's own state belongs to the
    // caller, so one engine can serve several streams in turn.
    std::lock_guard lock(mutex_);
    if (chunk.size() > static_cast<std::size_t>(chunkSize)) {
        // The model would see the first 4096 samples while the stream advanced by all of them.
        throw VadError::modelProcessingFailed("Streaming chunk of " + std::to_string(chunk.size()) +
                                              " samples exceeds " + std::to_string(chunkSize));
    }
    VadResult chunkResult = processChunkUnlocked(chunk, state.modelState);
    // The stream advances by the chunk's real size, even though the model saw it filled up to
    // chunkSize: a chunk of 1000 samples moves the position by 1000. The model state is moved, as
    // chunkResult is not used again.
    return advanceStream(state, chunkResult.probability, std::move(chunkResult.outputState),
                         static_cast<std::int64_t>(chunk.size()), config_.defaultThreshold, config, returnSeconds,
                         timeResolution);
}

}  // namespace ostrelline
