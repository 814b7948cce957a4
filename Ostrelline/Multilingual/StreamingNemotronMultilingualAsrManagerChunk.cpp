// The multilingual chunk pipeline: the voice gate, the mel cache, the
// encoder in both forms, the next-chunk prefetch, per-frame greedy decoding
// over the four decode layouts, speculative blank decoding, and the commit
// that makes a chunk all or nothing.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

#include "Ostrelline/Foundation/ASRError.hpp"
#include "Ostrelline/ModelHub/MLModelConfigurationUtils.hpp"
#include "Ostrelline/Multilingual/StreamingNemotronMultilingualAsrManager.hpp"
#include "Ostrelline/Streaming/EncoderCacheManager.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/dsp/Float16.hpp"
#include "platform/dsp/VectorOps.hpp"
#include "platform/foundation/Error.hpp"
#include "platform/foundation/Text.hpp"

namespace ostrelline {

using coreml::MLFeatureProvider;
using coreml::MLModel;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Array = std::shared_ptr<MLMultiArray>;

namespace {

// Caps the symbols taken from a single encoder frame, so decoding moves to the next frame even if
// the model goes on without a blank.
constexpr int kMaxSymbolsPerFrame = 10;
// This and the sample count below must agree: 1280 samples in 0.08 s is 16,000 samples per second.
// Token times use the first, skipped chunks advance by the second.
constexpr double kFrameSeconds = 0.08;
constexpr std::int64_t kFrameSamples = 1280;
// Row width the speculative path insists on; the per-frame path takes its width from the array
// instead.
constexpr std::int64_t kProjectionWidth = 640;
constexpr const char* kNoDecodePath =
    "No decode path: need a fused decoder_joint (B1/B3/B2) or bare decoder+joint";

// The steady clock does not jump when the system time is changed, so differences between two
// readings are usable as durations.
std::uint64_t nowNanos() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// A variable set to an empty string counts as present; the value itself is not looked at.
bool environmentHas(const char* name) { return std::getenv(name) != nullptr; }

/// Speculative decoding is on unless the switch says "0", "false" or "no" (any case).
bool smartSpeculativeEnabled() {
    // Read again at each call, so a change takes effect with the next chunk. The text is not
    // trimmed, and an empty value leaves speculation on.
    const char* raw = std::getenv("OSTRELLINE_ENABLE_SMART_SPECULATIVE");
    if (!raw) return true;
    const std::string value = platform::text::lowercased(raw);
    return value != "0" && value != "false" && value != "no";
}

// MARK: Voice gate settings

struct VoiceGateSettings {
    // Zero switches the gate off, because processChunk tests for a value above zero.
    float threshold = 0;
    // Length of the quiet run at which skipping begins, counting the chunk that reaches it: with
    // 2, the first quiet chunk is still encoded and the second is skipped.
    std::int64_t hangover = 2;
};

// Accepts a value only if the whole string is a number strictly between 0 and 1: "0.01" passes,
// while "0.01x", "0" and "1" give nothing. strtof would skip leading white space by itself, hence
// the explicit test for it.
std::optional<float> parseThreshold(const char* raw) {
    if (!raw || !*raw || std::isspace(static_cast<unsigned char>(*raw))) return std::nullopt;
    char* end = nullptr;
    const float value = std::strtof(raw, &end);
    if (end == raw || *end != '\0') return std::nullopt;
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // too.
    if (!(value > 0.0f && value < 1.0f)) return std::nullopt;
    return value;
}

// Reads a whole decimal number of at least 1 with an optional sign: "+3" gives 3, while "-3", "+",
// "0" and "2.5" give nothing.
std::optional<std::int64_t> parseHangover(const char* raw) {
    if (!raw || !*raw) return std::nullopt;
    std::string text(raw);
    bool negative = false;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        text.erase(0, 1);
    }
    // Eighteen digits stay below the 64-bit limit of about 9.2e18, so the multiplication below
    // cannot overflow. Leading zeros count towards the eighteen.
    if (text.empty() || text.size() > 18) return std::nullopt;
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (negative || value < 1) return std::nullopt;
    return value;
}

// A function-local static is built on first use, and the language makes that safe when several
// threads arrive together.
std::mutex& gateMutex() {
    static std::mutex mutex;
    return mutex;
}

// Callers must hold gateMutex while they use the returned reference. An empty optional means the
// environment has yet to be read.
std::optional<VoiceGateSettings>& gateSettings() {
    static std::optional<VoiceGateSettings> settings;
    return settings;
}

// Reads the environment once and keeps the result, so later changes to the variables go unnoticed
// until the settings are reset. Unusable text falls back to 0 (gate off) and 2. The result is a
// copy, so a caller keeps a matching pair after the lock is released.
VoiceGateSettings voiceGate() {
    std::lock_guard lock(gateMutex());
    auto& settings = gateSettings();
    if (!settings) {
        VoiceGateSettings read;
        read.threshold = parseThreshold(std::getenv("OSTRELLINE_VAD_RMS_THRESHOLD")).value_or(0.0f);
        read.hangover = parseHangover(std::getenv("OSTRELLINE_VAD_HANGOVER_CHUNKS")).value_or(2);
        settings = read;
    }
    return *settings;
}

// MARK: Arrays

/// One value at a storage offset, any float type.
float readAt(const MLMultiArray& array, std::int64_t offset) {
    // The offset counts elements, not bytes, and must already include the strides; it is not
    // checked against the array's size. Large int32 values are rounded when they become floats.
    switch (array.dataType()) {
        case MLMultiArrayDataType::float32: return array.data<float>()[offset];
        case MLMultiArrayDataType::float16: return platform::dsp::halfToFloat(array.data<std::uint16_t>()[offset]);
        case MLMultiArrayDataType::float64: return static_cast<float>(array.data<double>()[offset]);
        case MLMultiArrayDataType::int32: return static_cast<float>(array.data<std::int32_t>()[offset]);
        case MLMultiArrayDataType::int8: return static_cast<float>(array.data<std::int8_t>()[offset]);
    }
    return 0;
}

/// Writes `count` values of `source` (axis `along`, at `fixed` of the other
/// middle axis) contiguously into a float32 destination, at most its size.
void copyColumn(MLMultiArray& destination, const MLMultiArray& source, int along, std::int64_t fixed) {
    // Works on axes 1 and 2 and takes index 0 of the first axis. For a packed [1, D, T] source
    // with `along` 1 and `fixed` t, base is t and step is T, so out[i] comes from element t + i *
    // T.
    const int other = along == 1 ? 2 : 1;
    // Limits the copy to what the destination holds. If the source is shorter, the tail of the
    // destination keeps its old values, which is why buffers are reused only when their size
    // matches exactly.
    const std::int64_t count = std::min(source.shape()[static_cast<std::size_t>(along)], destination.count());
    const std::int64_t base = fixed * source.strides()[static_cast<std::size_t>(other)];
    const std::int64_t step = source.strides()[static_cast<std::size_t>(along)];
    float* out = destination.data<float>();
    for (std::int64_t i = 0; i < count; ++i) out[i] = readAt(source, base + i * step);
}

struct EncoderOutputs {
    Array encoded, encoderProj;
};

/// "encoded" [1, D, T] (a float array of rank 3 at least) and the optional
/// "encoder_proj", which must hold one row per encoder frame.
EncoderOutputs readEncoderOutputs(const MLFeatureProvider& result) {
    EncoderOutputs outputs{result.multiArrayValue("encoded"), result.multiArrayValue("encoder_proj")};
    // Later code indexes axis 2 of the shape and strides and reads the values as floats, so both
    // are settled here.
    if (!outputs.encoded || outputs.encoded->rank() < 3 || !StreamingAsrUtils::isFloatArray(*outputs.encoded))
        throw ASRError::processingFailed("Encoder failed to produce output");
    if (outputs.encoderProj) {
        const auto& proj = *outputs.encoderProj;
        // Extra rows are accepted and left unread. Fewer rows than encoder frames would let the
        // decode loop read beyond the projection.
        if (proj.rank() != 3 || !StreamingAsrUtils::isFloatArray(proj) || proj.shape()[1] < outputs.encoded->shape()[2] ||
            proj.shape()[2] < 1)
            throw ASRError::processingFailed("Encoder produced encoder_proj of shape " +
                                             MLMultiArray::shapeText(proj.shape()) + ", expected [1, " +
                                             std::to_string(outputs.encoded->shape()[2]) + ", width]");
    }
    return outputs;
}

/// The bytes of a state's buffers, to put back when a chunk fails.
std::vector<std::vector<std::uint8_t>> snapshot(const coreml::MLState& state) {
    // Copies raw storage in the order of state.buffers(), so padding and strides need no
    // attention. restore pairs copies with buffers by position and must therefore be given the
    // same state.
    std::vector<std::vector<std::uint8_t>> copies;
    for (const auto& [name, buffer] : state.buffers()) {
        const auto bytes = static_cast<std::size_t>(buffer->storageExtent()) * coreml::elementSize(buffer->dataType());
        const auto* data = static_cast<const std::uint8_t*>(buffer->dataPointer());
        copies.emplace_back(data, data + bytes);
    }
    return copies;
}

void restore(const coreml::MLState& state, const std::vector<std::vector<std::uint8_t>>& copies) {
    // An empty snapshot writes nothing back. Otherwise the number of bytes written is the size of
    // the copy, so the buffers must still be as large as when it was taken.
    for (std::size_t i = 0; i < copies.size() && i < state.buffers().size(); ++i)
        std::memcpy(state.buffers()[i].second->dataPointer(), copies[i].data(), copies[i].size());
}

}  // namespace

// Compares the root mean square with the threshold, strictly: samples 0.01 and -0.01 have an RMS
// of 0.01 and are quiet at a threshold of 0.02. An empty chunk is quiet at any threshold. The sum
// is kept in double so that long chunks lose little precision.
bool StreamingNemotronMultilingualAsrManager::isQuietChunk(std::span<const float> samples, float threshold) {
    if (samples.empty()) return true;
    double sum = 0;
    for (const float v : samples) sum += static_cast<double>(v) * v;
    return static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size()))) < threshold;
}

float StreamingNemotronMultilingualAsrManager::vadRmsThreshold() { return voiceGate().threshold; }
std::int64_t StreamingNemotronMultilingualAsrManager::vadHangoverChunks() { return voiceGate().hangover; }
// The next query of either setting reads both variables from the environment again.
void StreamingNemotronMultilingualAsrManager::resetVoiceGateSettingsForTesting() {
    std::lock_guard lock(gateMutex());
    gateSettings().reset();
}

// MARK: - Array steps

void StreamingNemotronMultilingualAsrManager::fillEncoderStep(MLMultiArray& destination, const MLMultiArray& encoded,
                                                             std::int64_t timeIndex) {
    // Walks the channels (axis 1) of one frame, which are T elements apart in a packed array, and
    // lays them side by side.
    copyColumn(destination, encoded, 1, timeIndex);
}

void StreamingNemotronMultilingualAsrManager::fillEncoderProjStep(MLMultiArray& destination,
                                                                 const MLMultiArray& encoderProj,
                                                                 std::int64_t timeIndex) {
    // Here the frames are on axis 1 and the features on axis 2, the reverse of the encoder output,
    // so the copy runs along axis 2.
    copyColumn(destination, encoderProj, 2, timeIndex);
}

// Allocates a fresh [1, D, 1] array, for when no reusable buffer of the right width exists.
Array StreamingNemotronMultilingualAsrManager::extractEncoderStep(const MLMultiArray& encoded, std::int64_t timeIndex) {
    auto step = MLMultiArray::make({1, encoded.shape()[1], 1}, MLMultiArrayDataType::float32);
    fillEncoderStep(*step, encoded, timeIndex);
    return step;
}

Array StreamingNemotronMultilingualAsrManager::extractEncoderProjStep(const MLMultiArray& encoderProj,
                                                                     std::int64_t timeIndex) {
    auto step = MLMultiArray::make({1, 1, encoderProj.shape()[2]}, MLMultiArrayDataType::float32);
    fillEncoderProjStep(*step, encoderProj, timeIndex);
    return step;
}

// Takes the first time step of a [1, D, T] decoder output as a [1, D, 1] copy that does not share
// the model's storage. Callers check for rank 3 and a float type beforehand.
Array StreamingNemotronMultilingualAsrManager::sliceDecoderOutput(const MLMultiArray& decoderOut) {
    auto slice = MLMultiArray::make({1, decoderOut.shape()[1], 1}, MLMultiArrayDataType::float32);
    copyColumn(*slice, decoderOut, 1, 0);
    return slice;
}

// Treats the logits as one flat list and returns the position of the largest, which decodeStep
// uses directly as the token id. An empty array gives no index, and the caller turns that into an
// error.
std::optional<std::int64_t> StreamingNemotronMultilingualAsrManager::findMaxIndex(const MLMultiArray& logits) {
    const std::int64_t count = logits.count();
    if (count < 1) return std::nullopt;
    if (logits.dataType() == MLMultiArrayDataType::float32 && logits.isContiguous())
        return static_cast<std::int64_t>(platform::dsp::maxIndex(logits.data<float>(), static_cast<std::size_t>(count)));
    std::int64_t best = 0;
    // The strict comparison below keeps the first of equal values. If nothing beats minus
    // infinity, for example when all values are NaN, the answer stays 0.
    float bestValue = -INFINITY;
    for (std::int64_t i = 0; i < count; ++i) {
        // storageOffset turns the logical position into a place in storage, so padded or reordered
        // strides still yield the logical index.
        const float value = readAt(logits, logits.storageOffset(i));
        if (value > bestValue) {
            bestValue = value;
            best = i;
        }
    }
    return best;
}

// MARK: - Mel cache

Array StreamingNemotronMultilingualAsrManager::prependMelCachePure(const MLMultiArray* melCache,
                                                                  const MLMultiArray& chunkMel,
                                                                  std::int64_t totalMelFrames, std::int64_t melFeatures,
                                                                  std::int64_t preEncodeCache) {
    // Builds the encoder's fixed-size mel input: carried frames first, then the chunk from column
    // preEncodeCache on. With a total of 10 and a cache of 3, columns 0 to 2 hold the cache and
    // columns 3 to 9 take up to seven chunk frames. totalMelFrames must be at least
    // preEncodeCache.
    auto input = MLMultiArray::make({1, melFeatures, totalMelFrames}, MLMultiArrayDataType::float32);
    // Columns that neither copy below reaches stay zero: the cache part when there is no cache
    // yet, and the end of the input when the chunk is short.
    ostrelline::reset(*input, 0);
    float* out = input->data<float>();
    const std::int64_t bins = std::min(melFeatures, chunkMel.shape()[1]);
    if (melCache) {
        const std::int64_t carried = std::min(melCache->shape()[2], preEncodeCache);
        const std::int64_t cacheBins = std::min(melFeatures, melCache->shape()[1]);
        for (std::int64_t f = 0; f < cacheBins; ++f)
            for (std::int64_t j = 0; j < carried; ++j)
                out[f * totalMelFrames + j] = readAt(*melCache, f * melCache->strides()[1] + j * melCache->strides()[2]);
    }
    // Chunk frames beyond the room left after the cache columns are dropped, not carried over.
    const std::int64_t copied = std::min(totalMelFrames - preEncodeCache, chunkMel.shape()[2]);
    for (std::int64_t f = 0; f < bins; ++f)
        for (std::int64_t j = 0; j < copied; ++j)
            out[f * totalMelFrames + preEncodeCache + j] =
                readAt(chunkMel, f * chunkMel.strides()[1] + j * chunkMel.strides()[2]);
    return input;
}

Array StreamingNemotronMultilingualAsrManager::extractMelCachePure(const MLMultiArray& chunkMel,
                                                                  std::int64_t melFeatures,
                                                                  std::int64_t preEncodeCache) {
    // Keeps the end of the chunk as left context for the next one. With 56 frames and a cache of
    // 9, frames 47 to 55 are copied; a chunk shorter than the cache is kept whole.
    const std::int64_t frames = chunkMel.shape()[2];
    const std::int64_t kept = std::min(frames, preEncodeCache);
    const std::int64_t bins = std::min(melFeatures, chunkMel.shape()[1]);
    auto cache = MLMultiArray::make({1, melFeatures, kept}, MLMultiArrayDataType::float32);
    float* out = cache->data<float>();
    for (std::int64_t f = 0; f < bins; ++f)
        for (std::int64_t j = 0; j < kept; ++j)
            out[f * kept + j] = readAt(chunkMel, f * chunkMel.strides()[1] + (frames - kept + j) * chunkMel.strides()[2]);
    return cache;
}

// The member forms fill in the sizes from the configuration. The static forms take everything as
// arguments, so the prefetch thread can use them without touching the manager.
Array StreamingNemotronMultilingualAsrManager::prependMelCache(const MLMultiArray& mel,
                                                              const MLMultiArray* melCache) const {
    return prependMelCachePure(melCache, mel, config_.totalMelFrames, config_.melFeatures, config_.preEncodeCache);
}

Array StreamingNemotronMultilingualAsrManager::extractMelCache(const MLMultiArray& mel) const {
    return extractMelCachePure(mel, config_.melFeatures, config_.preEncodeCache);
}

// MARK: - One chunk

/// Everything one chunk changes, kept apart until the whole chunk succeeded.
struct StreamingNemotronMultilingualAsrManager::ChunkWork {
    // The projection stays null when the encoder has no such output, and the decoders that need it
    // are then passed over.
    Array encoded, encoderProj;
    std::int64_t frames = 0;
    // Both start out pointing at the manager's own arrays. A new symbol replaces the pointers and
    // not the contents, so the committed state survives a failure.
    Array h, c;
    // The last emitted symbol, which is the decoder's next input. Blanks do not change it.
    std::int32_t token = 0;
    std::vector<int> newTokens;
    // Can be shorter than newTokens, because language tags get no timing.
    std::vector<TokenTiming> timings;
    // Set by the first language tag of the chunk; later tags leave it alone.
    std::optional<std::string> language;
    // Each completed speculative window is counted in the total and in exactly one of the other
    // two.
    std::int64_t windowsTotal = 0, windowsAllBlank = 0, windowsHit = 0;
};

struct StreamingNemotronMultilingualAsrManager::PrefetchResult {
    // The caches are those that follow the prefetched chunk, and newMelCache is the tail of that
    // chunk's mel, so together they are what processChunk commits once that chunk is decoded.
    Array encoded, encoderProj, cacheChannel, cacheTime, cacheLen, newMelCache;
};

namespace {

/// What the next-chunk prefetch works on: values captured when it starts.
struct PrefetchInput {
    // An owned copy, so the thread holds no view into the caller's audio.
    std::vector<float> samples;
    Array cacheChannel, cacheTime, cacheLen, melCache;
    NemotronMelExtractor mel;
    std::int32_t promptId = 0;
    std::int64_t totalMelFrames = 0, melFeatures = 0, preEncodeCache = 0;
    // Sharing ownership keeps the model alive for as long as the thread uses it.
    std::shared_ptr<MLModel> encoder;
};

}  // namespace

// Runs gate, encoding, decoding and commit in that order. Results gather in locals and in
// ChunkWork, and an exception before the commit leaves caches, decoder state, tokens and counters
// as they were. The partial callback is not called here but queued in `notifications` with its
// text.
void StreamingNemotronMultilingualAsrManager::processChunk(std::span<const float> samples,
                                                           std::optional<std::span<const float>> nextChunkSamples,
                                                           Notifications& notifications) {
    // The decode models are not tested here, since several layouts are possible; decodeStep throws
    // when none of them is usable.
    if (!melExtractor_ || !encoder_ || !cacheChannel_ || !cacheTime_ || !cacheLen_ || !hState_ || !cState_ ||
        !tokenizer_)
        throw ASRError::notInitialized();

    // Counted in a local, so a chunk that fails does not lengthen or end the run of quiet chunks.
    std::int64_t lowChunks = vadConsecutiveLowChunks_;
    const VoiceGateSettings gate = voiceGate();
    if (gate.threshold > 0) {
        if (isQuietChunk(samples, gate.threshold)) {
            // The count goes on growing past the hangover, so further quiet chunks are skipped as
            // well until a louder one sets it back to zero.
            if (++lowChunks >= gate.hangover) {
                // A skipped chunk counts here but not in processedChunks_. The caches, the decoder
                // state and the last token stay as the last decoded chunk left them.
                chunkCount_ += 1;
                vadConsecutiveLowChunks_ = lowChunks;
                vadSkipCount_ += 1;
                // Keeps later token times in step with the audio although nothing was encoded.
                // Whole frames only: 17,920 samples advance the base by 14, and a remainder is
                // dropped.
                absoluteFrameBase_ += static_cast<std::int64_t>(samples.size()) / kFrameSamples;
                return;
            }
        } else {
            lowChunks = 0;
        }
    }

    ChunkWork work;
    work.h = hState_;
    work.c = cState_;
    work.token = lastToken_;
    // Shared pointers copied into locals; the members keep the old arrays until the commit.
    Array channel = cacheChannel_, time = cacheTime_, length = cacheLen_, melCache = melCache_;
    std::uint64_t prep = 0, enc = 0, dec = 0;
    // A stateful encoder keeps its channel and time caches inside the state object, so they are
    // neither passed in nor read back. The cache length still travels as an ordinary array.
    const bool stateful = encoderState_ != nullptr;
    std::vector<std::vector<std::uint8_t>> stateBefore;

    const std::uint64_t t0 = nowNanos();
    // Nothing compares the samples with those that were prefetched, so the caller must now pass
    // the same chunk it gave earlier as nextChunkSamples.
    if (prefetchedEncoded_) {
        // The previous chunk encoded this one already, with the caches it left.
        work.encoded = prefetchedEncoded_;
        work.encoderProj = prefetchedEncoderProj_;
        channel = prefetchedCacheChannel_;
        time = prefetchedCacheTime_;
        length = prefetchedCacheLen_;
        melCache = prefetchedMel_;
        // Only the hand-over is timed here. The encoder's work on the prefetch thread is not added
        // to the encoder time.
        prep += nowNanos() - t0;
    } else {
        const auto mel = melExtractor_->melSpectrogram(samples);
        const std::uint64_t t1 = nowNanos();
        prep += t1 - t0;
        // mel_length is the full configured length even for a short chunk, because the input is
        // padded to that size.
        coreml::MLDictionaryFeatureProvider inputs{
            {"mel", prependMelCache(*mel, melCache.get())},
            {"mel_length", StreamingAsrUtils::int32Array(static_cast<std::int32_t>(config_.totalMelFrames), {1})}};
        if (!stateful) {
            inputs.set("cache_channel", channel);
            inputs.set("cache_time", time);
        }
        inputs.set("cache_len", length);
        inputs.set("prompt_id", StreamingAsrUtils::int32Array(currentPromptId_, {1}));
        const coreml::MLPredictionOptions defaults;
        const auto& options = encoderPredictionOptions_ ? *encoderPredictionOptions_ : defaults;
        // A stateful prediction changes the buffers in place, so they must be copied before the
        // call. The copy also serves a later failure in decoding.
        if (stateful) stateBefore = snapshot(*encoderState_);
        std::shared_ptr<MLFeatureProvider> result;
        try {
            result = stateful ? encoder_->prediction(inputs, *encoderState_, options)
                              : encoder_->prediction(inputs, options);
            if (!result) throw ASRError::processingFailed("Encoder failed to produce output");
            const auto caches = EncoderCacheManager::extractCachesFromOutput(*result, "cache_channel_out",
                                                                             "cache_time_out", "cache_len_out");
            // A cache the model did not return leaves the previous array in use.
            if (!stateful && caches.channel) channel = caches.channel;
            if (!stateful && caches.time) time = caches.time;
            if (caches.len) length = caches.len;
            // Checked inside the try block, so an unusable output shape also puts the encoder
            // state back.
            const auto outputs = readEncoderOutputs(*result);
            work.encoded = outputs.encoded;
            work.encoderProj = outputs.encoderProj;
        } catch (...) {
            if (stateful) restore(*encoderState_, stateBefore);
            throw;
        }
        enc += nowNanos() - t1;
        // Taken from the chunk's own mel and not from the padded input, so neither old cache
        // columns nor padding are carried on.
        melCache = extractMelCache(*mel);
    }
    work.frames = work.encoded->shape()[2];

    // The next chunk's mel features and encoder run beside this chunk's decoding.
    std::optional<PrefetchResult> prefetched;
    // An exception that leaves a thread's function ends the process, so the thread stores it here
    // for this function to look at after the join.
    std::exception_ptr prefetchError;
    std::thread prefetch;
    // A stateful encoder is ruled out because its one state would advance before this chunk is
    // known to succeed. A quiet next chunk is ruled out because it may be skipped, and the kept
    // result would then be taken for the chunk after it.
    const bool prefetchable = nextChunkSamples && !stateful && !environmentHas("OSTRELLINE_DISABLE_TRIPLE_STAGE") &&
                              channel && time && length && prefetchMelExtractor_ &&
                              !(gate.threshold > 0 && isQuietChunk(*nextChunkSamples, gate.threshold));
    if (prefetchable) {
        // Passes the caches this chunk has just produced. The members still hold the older ones,
        // since the commit comes after decoding.
        PrefetchInput input{std::vector<float>(nextChunkSamples->begin(), nextChunkSamples->end()),
                            channel,
                            time,
                            length,
                            melCache,
                            *prefetchMelExtractor_,
                            currentPromptId_,
                            config_.totalMelFrames,
                            config_.melFeatures,
                            config_.preEncodeCache,
                            encoder_};
        // The closure does not capture the manager. The two variables taken by reference are
        // written by the thread and read here only after the join, which orders the accesses
        // without a lock.
        prefetch = std::thread([input = std::move(input), &prefetched, &prefetchError] {
            try {
                const auto mel = input.mel.melSpectrogram(input.samples);
                const coreml::MLDictionaryFeatureProvider inputs{
                    {"mel", prependMelCachePure(input.melCache.get(), *mel, input.totalMelFrames, input.melFeatures,
                                                input.preEncodeCache)},
                    {"mel_length", StreamingAsrUtils::int32Array(static_cast<std::int32_t>(input.totalMelFrames), {1})},
                    {"cache_channel", input.cacheChannel},
                    {"cache_time", input.cacheTime},
                    {"cache_len", input.cacheLen},
                    {"prompt_id", StreamingAsrUtils::int32Array(input.promptId, {1})}};
                // Runs without encoderPredictionOptions_, so an output buffer set there is not
                // written while this chunk's encoder output is still being decoded.
                const auto result = input.encoder->prediction(inputs);
                if (!result) return;
                PrefetchResult out{result->multiArrayValue("encoded"), result->multiArrayValue("encoder_proj"),
                                   result->multiArrayValue("cache_channel_out"),
                                   result->multiArrayValue("cache_time_out"), result->multiArrayValue("cache_len_out"),
                                   nullptr};
                // An incomplete result is dropped without an error, and the next chunk is then
                // encoded in the usual way. A missing projection does not count as incomplete.
                if (!out.encoded || !out.cacheChannel || !out.cacheTime || !out.cacheLen) return;
                // Called for its checks alone; what it throws ends up in prefetchError.
                readEncoderOutputs(*result);
                out.newMelCache = extractMelCachePure(*mel, input.melFeatures, input.preEncodeCache);
                // Assigned last, so a result that is present is also complete.
                prefetched = std::move(out);
            } catch (...) {
                prefetchError = std::current_exception();
            }
        });
    }
    // Destroying a thread that is still joinable ends the process. This guard covers any way out
    // of the function, and because it is declared last it joins before the variables the thread
    // writes to are destroyed.
    struct Join {
        std::thread& thread;
        ~Join() {
            if (thread.joinable()) thread.join();
        }
    } join{prefetch};

    const std::uint64_t tDec = nowNanos();
    try {
        // Speculation needs the batched joint, a separate decoder and the projection. If one is
        // missing, or the switch is off, the chunk is decoded frame by frame.
        if (smartSpeculativeEnabled() && jointNoEncProjBatched_ && decoder_ && work.encoderProj)
            runSpeculativeBlankDecodeV2(work);
        else
            decodeFrames(work);
    } catch (...) {
        if (prefetch.joinable()) prefetch.join();
        // The encoder had already succeeded and advanced its state, so that step is undone too;
        // otherwise a repeated chunk would be encoded on top of itself.
        if (stateful) restore(*encoderState_, stateBefore);
        throw;
    }
    // Read before the join, so waiting for the prefetch is not counted as decoding time.
    dec += nowNanos() - tDec;
    if (prefetch.joinable()) prefetch.join();
    // A failed prefetch costs time but not this chunk: its own result is complete, and the next
    // call finds nothing prefetched and encodes for itself.
    if (prefetchError) {
        logger_.warning("Next-chunk prefetch failed (" + platform::describe(prefetchError) +
                        "); the next chunk is encoded on its own");
        prefetched.reset();
    }

    // The whole chunk succeeded: commit it.
    cacheChannel_ = std::move(channel);
    cacheTime_ = std::move(time);
    cacheLen_ = std::move(length);
    melCache_ = std::move(melCache);
    hState_ = std::move(work.h);
    cState_ = std::move(work.c);
    lastToken_ = work.token;
    accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), work.newTokens.begin(), work.newTokens.end());
    accumulatedTokenTimings_.insert(accumulatedTokenTimings_.end(), work.timings.begin(), work.timings.end());
    if (work.language) recordDetectedLanguage(*work.language);
    // Set or cleared with every committed chunk, so a prefetched result is used for one chunk at
    // most.
    prefetchedEncoded_ = prefetched ? prefetched->encoded : nullptr;
    prefetchedEncoderProj_ = prefetched ? prefetched->encoderProj : nullptr;
    prefetchedCacheChannel_ = prefetched ? prefetched->cacheChannel : nullptr;
    prefetchedCacheTime_ = prefetched ? prefetched->cacheTime : nullptr;
    prefetchedCacheLen_ = prefetched ? prefetched->cacheLen : nullptr;
    prefetchedMel_ = prefetched ? prefetched->newMelCache : nullptr;
    chunkCount_ += 1;
    vadConsecutiveLowChunks_ = lowChunks;
    prepNanos_ += prep;
    encNanos_ += enc;
    decNanos_ += dec;
    specWindowsTotal_ += work.windowsTotal;
    specWindowsAllBlank_ += work.windowsAllBlank;
    specWindowsHitNonBlank_ += work.windowsHit;
    // Moved on only now, because emit adds the frame number within the chunk to the base at the
    // chunk's start.
    absoluteFrameBase_ += work.frames;
    processedChunks_ += 1;
    // The callback gets the text of all accumulated tokens, not just the new ones, and is skipped
    // when the chunk brought none.
    if (!work.newTokens.empty() && partialCallback_)
        notifications.emplace_back(partialCallback_, tokenizer_->decode(accumulatedTokenIds_).text);
}

// MARK: - Decoding

std::optional<std::string> StreamingNemotronMultilingualAsrManager::tokenizerPiece(int id) const {
    // Decodes the id on its own. A language tag comes back in angle brackets, which emit removes
    // again; an id with neither language nor text gives nothing.
    const auto decoded = tokenizer_->decode({id});
    if (decoded.detectedLanguage) return "<" + *decoded.detectedLanguage + ">";
    if (!decoded.text.empty()) return decoded.text;
    return std::nullopt;
}

// Records a non-blank symbol and makes it, with the state that follows it, the decoder's next
// input. Callers must not pass the blank, which has to leave token and state untouched.
void StreamingNemotronMultilingualAsrManager::emit(ChunkWork& work, std::int64_t symbol, std::int64_t frameInChunk,
                                                   Array h, Array c) {
    const int id = static_cast<int>(symbol);
    work.newTokens.push_back(id);
    const bool tag = config_.langTagTokenIds.count(symbol) > 0;
    if (!tag) {
        // With a base of 100 and frame 3, the token starts at 103 * 0.08 = 8.24 s and ends at 8.32
        // s. Several symbols from one frame share the same times.
        const double start = static_cast<double>(absoluteFrameBase_ + frameInChunk) * kFrameSeconds;
        work.timings.push_back({tokenizer_->rawToken(id).value_or(""), id, start, start + kFrameSeconds, 1.0f});
    }
    // Done for language tags as well: they carry no timing but still condition the following
    // symbols.
    work.token = static_cast<std::int32_t>(symbol);
    work.h = std::move(h);
    work.c = std::move(c);
    if (tag && !work.language) {
        if (auto piece = tokenizerPiece(id)) {
            // Turns "<en-US>" into "en-US". The size test keeps the length passed to substr from
            // going below zero.
            if (piece->size() > 1 && piece->front() == '<' && piece->back() == '>')
                work.language = piece->substr(1, piece->size() - 2);
            else
                work.language = *piece;
        }
    }
}

// Asks the models for one symbol without changing `work`. The state after the current token is
// returned in h and c: the caller hands it to emit for a real symbol and drops it for a blank.
// `draining` affects nothing but the error text.
std::int64_t StreamingNemotronMultilingualAsrManager::decodeStep(ChunkWork& work, const Array& encoderStep,
                                                                const Array& projectionStep, bool freshTokenArrays,
                                                                Array& h, Array& c, bool draining) {
    Array token, length;
    if (tokenInputBuf_ && !freshTokenArrays) {
        // The same array is refilled for each call, so its content is valid for the prediction
        // that follows and no longer.
        tokenInputBuf_->data<std::int32_t>()[0] = work.token;
        token = tokenInputBuf_;
    } else {
        token = StreamingAsrUtils::int32Array(work.token, {1, 1});
    }
    length = tokenLenBuf_ && !freshTokenArrays ? tokenLenBuf_ : StreamingAsrUtils::int32Array(1, {1});
    // Lives for the whole call because optionsOf may return a reference to it.
    const coreml::MLPredictionOptions defaults;
    const auto optionsOf = [&](const PredictionOptions& options) -> const coreml::MLPredictionOptions& {
        return options ? *options : defaults;
    };
    // Shared by the three fused layouts, which differ in the name of the encoder input and in the
    // output. A "token_id" output already holds the chosen symbol, while "logits" still needs the
    // largest entry picked.
    const auto fused = [&](MLModel& model, const PredictionOptions& options, const char* stepName,
                           const Array& step, const char* output, const std::string& failure) {
        const coreml::MLDictionaryFeatureProvider inputs{
            {"token", token}, {"token_length", length}, {"h_in", work.h}, {"c_in", work.c}, {stepName, step}};
        const auto result = model.prediction(inputs, optionsOf(options));
        const auto value = result ? result->multiArrayValue(output) : nullptr;
        h = result ? result->multiArrayValue("h_out") : nullptr;
        c = result ? result->multiArrayValue("c_out") : nullptr;
        if (!value || !h || !c) throw ASRError::processingFailed(failure);
        if (std::string(output) == "token_id") {
            if (value->count() < 1) throw ASRError::processingFailed(failure);
            return static_cast<std::int64_t>(value->intValue(0));
        }
        const auto k = findMaxIndex(*value);
        if (!k) throw ASRError::processingFailed(failure);
        return *k;
    };
    // Tried first, but only with a projection at hand; without one the choice falls to the models
    // that take the plain encoder step.
    if (decoderJointNoEncProj_ && projectionStep)
        return fused(*decoderJointNoEncProj_, decoderJointNoEncProjPredictionOptions_, "encoder_proj", projectionStep,
                     "logits", draining ? "Drain B3+B1 failed" : "B3+B1 fused decoder_joint_noencproj failed");
    if (decoderJointArgmax_)
        return fused(*decoderJointArgmax_, decoderJointArgmaxPredictionOptions_, "encoder", encoderStep, "token_id",
                     draining ? "Drain B2 failed" : "Triple-fused decoder_joint_argmax failed");
    if (decoderJoint_)
        return fused(*decoderJoint_, decoderJointPredictionOptions_, "encoder", encoderStep, "logits",
                     draining ? "Drain B1 failed" : "Fused decoder_joint failed");
    // The last layout runs two models in turn: the decoder on token and state, then the joint on
    // its output and the encoder step.
    if (!decoder_ || !joint_) throw ASRError::processingFailed(kNoDecodePath);
    const coreml::MLDictionaryFeatureProvider decoderInputs{
        {"token", token}, {"token_length", length}, {"h_in", work.h}, {"c_in", work.c}};
    const auto decoded = decoder_->prediction(decoderInputs, optionsOf(decoderPredictionOptions_));
    const auto decoderOut = decoded ? decoded->multiArrayValue("decoder_out") : nullptr;
    h = decoded ? decoded->multiArrayValue("h_out") : nullptr;
    c = decoded ? decoded->multiArrayValue("c_out") : nullptr;
    if (!decoderOut || !h || !c || decoderOut->rank() != 3 || !StreamingAsrUtils::isFloatArray(*decoderOut))
        throw ASRError::processingFailed(draining ? "Drain decoder failed" : "Decoder failed");
    const coreml::MLDictionaryFeatureProvider jointInputs{{"encoder", encoderStep},
                                                          {"decoder", sliceDecoderOutput(*decoderOut)}};
    const auto joined = joint_->prediction(jointInputs, optionsOf(jointPredictionOptions_));
    const auto logits = joined ? joined->multiArrayValue("logits") : nullptr;
    const auto k = logits ? findMaxIndex(*logits) : std::nullopt;
    if (!k) throw ASRError::processingFailed(draining ? "Drain joint failed" : "Joint failed");
    return *k;
}

namespace {

/// The step of frame t in the reusable buffer when its width fits, else in a fresh array.
Array encoderStepAt(const Array& buffer, const MLMultiArray& encoded, std::int64_t t) {
    // The size must match exactly, since a longer buffer would keep stale values at its end. The
    // returned buffer is overwritten for the next frame, so a step must not be kept beyond its
    // own.
    if (buffer && buffer->count() == encoded.shape()[1]) {
        StreamingNemotronMultilingualAsrManager::fillEncoderStep(*buffer, encoded, t);
        return buffer;
    }
    return StreamingNemotronMultilingualAsrManager::extractEncoderStep(encoded, t);
}

Array projectionStepAt(const Array& buffer, const MLMultiArray& encoderProj, std::int64_t t) {
    if (buffer && buffer->count() == encoderProj.shape()[2]) {
        StreamingNemotronMultilingualAsrManager::fillEncoderProjStep(*buffer, encoderProj, t);
        return buffer;
    }
    return StreamingNemotronMultilingualAsrManager::extractEncoderProjStep(encoderProj, t);
}

}  // namespace

// Greedy decoding: a symbol keeps the loop on the same frame with the new token and state, and a
// blank moves it on. A frame that yields 17, 5 and then blank takes three model calls and emits
// two symbols.
void StreamingNemotronMultilingualAsrManager::decodeFrames(ChunkWork& work) {
    const std::int64_t blank = config_.blankIdx;
    for (std::int64_t t = 0; t < work.frames; ++t) {
        const Array encoderStep = encoderStepAt(encoderStepBuf_, *work.encoded, t);
        Array projectionStep;
        if (work.encoderProj && decoderJointNoEncProj_)
            projectionStep = projectionStepAt(encoderProjStepBuf_, *work.encoderProj, t);
        const bool fresh = environmentHas("OSTRELLINE_DISABLE_TOKEN_PREALLOC");
        for (int emitted = 0; emitted < kMaxSymbolsPerFrame; ++emitted) {
            // New holders for each try, so the state that came with a blank is discarded here.
            Array h, c;
            const std::int64_t k = decodeStep(work, encoderStep, projectionStep, fresh, h, c, false);
            if (k == blank) break;
            emit(work, k, t, std::move(h), std::move(c));
        }
    }
}

namespace {

/// The first index of row `row`'s largest logit over the vocabulary (axis 3),
/// the blank when no value passes the lowest float; a unit-stride float32
/// row takes the vector routine.
std::int64_t rowArgmax(const MLMultiArray& logits, std::int64_t row, std::int64_t blank) {
    const std::int64_t vocabulary = logits.shape()[3];
    // Axes 0 and 2 are taken at index 0, so the row stride alone finds the start of the row.
    const std::int64_t base = row * logits.strides()[1];
    const std::int64_t step = logits.strides()[3];
    if (logits.dataType() == MLMultiArrayDataType::float32 && step == 1)
        return static_cast<std::int64_t>(
            platform::dsp::maxIndex(logits.data<float>() + base, static_cast<std::size_t>(vocabulary)));
    std::int64_t winner = blank;
    // NaN loses every comparison, so a row made up of NaN counts as blank in this loop.
    float best = -3.4028235e38f;
    for (std::int64_t v = 0; v < vocabulary; ++v) {
        const float value = readAt(logits, base + v * step);
        if (value > best) {
            best = value;
            winner = v;
        }
    }
    return winner;
}

}  // namespace

/// The inputs one decoder call answered (the model, the token, the values of
/// the state it was given) and its answer: the joint's decoder input and the
/// state after the token, held only here until a window hands them on.
struct StreamingNemotronMultilingualAsrManager::SpeculativeDecoderStep {
    // A weak reference does not keep a replaced decoder alive. Once the model is gone it yields
    // null, so a new model at the same address is not mistaken for the old one.
    std::weak_ptr<MLModel> model;
    std::int32_t token = 0;
    // Values and not pointers, so a state array that is rewritten in place, or another one with
    // equal contents, is judged by what it holds.
    std::vector<float> h, c;
    Array decoder, hOut, cOut;
};

namespace {

/// The values of a float state array, as the decoder reads them.
std::vector<float> stateValues(const MLMultiArray& state) {
    if (state.dataType() == MLMultiArrayDataType::float32 && state.isContiguous())
        return {state.data<float>(), state.data<float>() + state.count()};
    return state.toFloats();
}

/// Whether `state` holds exactly `values` (bit for bit: the decoder gives the
/// same answer only to the same input).
bool holds(const MLMultiArray& state, const std::vector<float>& values) {
    // Equal sizes are required before memcmp, which reads as many bytes as the kept values take.
    if (state.count() != static_cast<std::int64_t>(values.size())) return false;
    const std::vector<float> now = stateValues(state);
    // Comparing bits treats 0.0 and -0.0 as different. Such a mismatch costs one more decoder call
    // and does not change the result.
    return std::memcmp(now.data(), values.data(), values.size() * sizeof(float)) == 0;
}

}  // namespace

// Runs the decoder once and the joint on up to k frames together, assuming that they are all
// blank. Rows before the first non-blank are right because a blank changes neither token nor
// state. Rows after it were computed with an outdated state and are discarded.
void StreamingNemotronMultilingualAsrManager::runSpeculativeBlankDecodeV2(ChunkWork& work) {
    const std::int64_t k = jointNoEncProjBatchedK_;
    const std::int64_t blank = config_.blankIdx;
    const std::int64_t n = work.frames;
    // Kept from chunk to chunk and rebuilt when the window size changes.
    if (!encProjBatchReusable_ || encProjBatchReusable_->shape()[1] != k)
        encProjBatchReusable_ = MLMultiArray::make({1, k, kProjectionWidth}, MLMultiArrayDataType::float32);
    const MLMultiArray& projection = *work.encoderProj;
    // Stricter than the check after encoding: the rows are copied into a buffer of fixed width, so
    // another width cannot be used here.
    if (projection.rank() != 3 || projection.shape()[1] < n || projection.shape()[2] != kProjectionWidth)
        throw ASRError::processingFailed("Speculative decoding needs encoder_proj of [1, " + std::to_string(n) +
                                         ", 640], got " + MLMultiArray::shapeText(projection.shape()));
    if (n < 1) return;
    const std::int64_t frameStride = projection.strides()[1];
    const std::int64_t channelStride = projection.strides()[2];
    const coreml::MLPredictionOptions defaults;

    std::int64_t t = 0;
    while (t < n) {
        // The last window may be narrower: 14 frames with k = 8 give windows of 8 and 6 if all are
        // blank.
        const std::int64_t width = std::min(k, n - t);
        Array token;
        if (tokenInputBuf_) {
            // Written anew for each window, because decodeStep puts other tokens into the same
            // buffer while a hit frame is finished.
            tokenInputBuf_->data<std::int32_t>()[0] = work.token;
            token = tokenInputBuf_;
        } else {
            token = StreamingAsrUtils::int32Array(work.token, {1, 1});
        }
        // An all-blank window leaves token and state as they were, so the
        // window after it (also the next chunk's first) would ask the decoder
        // the same question again: the answer is kept and reused while the
        // model, token and state values are the same.
        const auto& step = speculativeStep_;
        const bool known = step && step->model.lock() == decoder_ && step->token == work.token && work.h && work.c &&
                           holds(*work.h, step->h) && holds(*work.c, step->c);
        if (!known) {
            // Dropped before the call, so a decoder that throws leaves no outdated answer behind.
            speculativeStep_.reset();
            const Array length = tokenLenBuf_ ? tokenLenBuf_ : StreamingAsrUtils::int32Array(1, {1});
            const coreml::MLDictionaryFeatureProvider decoderInputs{
                {"token", token}, {"token_length", length}, {"h_in", work.h}, {"c_in", work.c}};
            const auto decoded =
                decoder_->prediction(decoderInputs, decoderPredictionOptions_ ? *decoderPredictionOptions_ : defaults);
            const auto decoderOut = decoded ? decoded->multiArrayValue("decoder_out") : nullptr;
            auto h = decoded ? decoded->multiArrayValue("h_out") : nullptr;
            auto c = decoded ? decoded->multiArrayValue("c_out") : nullptr;
            if (!decoderOut || !h || !c || decoderOut->rank() != 3 || !StreamingAsrUtils::isFloatArray(*decoderOut))
                throw ASRError::processingFailed("Speculative decoder failed");
            auto answer = std::make_shared<SpeculativeDecoderStep>();
            answer->model = decoder_;
            answer->token = work.token;
            if (work.h) answer->h = stateValues(*work.h);
            if (work.c) answer->c = stateValues(*work.c);
            // decoder_out may be the model's reused output backing: its slice is a copy of our own.
            answer->decoder = sliceDecoderOutput(*decoderOut);
            answer->hOut = std::move(h);
            answer->cOut = std::move(c);
            // Stored once it is complete, so an answer found here can be used as it stands.
            speculativeStep_ = std::move(answer);
        }
        const SpeculativeDecoderStep& answer = *speculativeStep_;

        float* batch = encProjBatchReusable_->data<float>();
        // The batch has k rows whatever the window's width. Unused rows are zeroed because the
        // buffer still holds an earlier window, and their logits are not looked at.
        for (std::int64_t r = 0; r < k; ++r) {
            float* out = batch + r * kProjectionWidth;
            if (r >= width) {
                std::fill(out, out + kProjectionWidth, 0.0f);
                continue;
            }
            const std::int64_t base = (t + r) * frameStride;
            if (projection.dataType() == MLMultiArrayDataType::float32 && channelStride == 1)
                std::copy_n(projection.data<float>() + base, kProjectionWidth, out);
            else
                for (std::int64_t j = 0; j < kProjectionWidth; ++j) out[j] = readAt(projection, base + j * channelStride);
        }
        const coreml::MLDictionaryFeatureProvider jointInputs{{"encoder_proj", encProjBatchReusable_},
                                                              {"decoder", answer.decoder}};
        const auto joined = jointNoEncProjBatched_->prediction(
            jointInputs, jointNoEncProjBatchedPredictionOptions_ ? *jointNoEncProjBatchedPredictionOptions_ : defaults);
        const auto logits = joined ? joined->multiArrayValue("logits") : nullptr;
        if (!logits) throw ASRError::processingFailed("Speculative joint_noencproj_batched failed");
        // The row search indexes axis 3 and reads `width` rows, so the shape must allow both. More
        // rows than the window needs are fine.
        if (logits->rank() != 4 || logits->shape()[1] < width || logits->shape()[3] < 1 || !StreamingAsrUtils::isFloatArray(*logits))
            throw ASRError::processingFailed("Speculative joint_noencproj_batched returned logits of shape " +
                                             MLMultiArray::shapeText(logits->shape()) + " for a window of " +
                                             std::to_string(width) + " frames");

        std::optional<std::pair<std::int64_t, std::int64_t>> hit;  // row, symbol
        // Stops at the earliest row with a symbol, the last one for which the assumed state still
        // holds.
        for (std::int64_t r = 0; r < width && !hit; ++r) {
            const std::int64_t symbol = rowArgmax(*logits, r, blank);
            if (symbol != blank) hit.emplace(r, symbol);
        }
        work.windowsTotal += 1;
        // The whole window is passed with a single joint call. Token and state are unchanged, so
        // the decoder's answer stays for the next window.
        if (!hit) {
            work.windowsAllBlank += 1;
            t += width;
            continue;
        }
        work.windowsHit += 1;
        const std::int64_t frame = t + hit->first;
        // The symbol moves the state on: the kept answer is handed on and no longer holds.
        const auto used = std::move(speculativeStep_);
        // The decoder's state output already includes the current token, so it is the state to
        // continue from, with the new symbol as the next token.
        emit(work, hit->second, frame, used->hOut, used->cOut);

        // Finish the hit frame on the per-frame path: at most nine more symbols.
        const Array encoderStep = encoderStepAt(encoderStepBuf_, *work.encoded, frame);
        // Left null when the decoder taking projections is not loaded; decodeStep then uses one of
        // the other layouts.
        const Array projectionStep =
            decoderJointNoEncProj_ ? projectionStepAt(encoderProjStepBuf_, projection, frame) : nullptr;
        const bool fresh = environmentHas("OSTRELLINE_DISABLE_TOKEN_PREALLOC");
        // The hit was this frame's first symbol, so nine more reach the limit of ten that
        // decodeFrames applies.
        for (int drained = 0; drained < kMaxSymbolsPerFrame - 1; ++drained) {
            Array stepH, stepC;
            const std::int64_t symbol = decodeStep(work, encoderStep, projectionStep, fresh, stepH, stepC, true);
            if (symbol == blank) break;
            emit(work, symbol, frame, std::move(stepH), std::move(stepC));
        }
        // Resumes right behind the hit frame and not behind the window: a hit in row 3 of a window
        // that began at frame 0 makes the next one begin at frame 4, and the remaining rows are
        // evaluated again with the new state.
        t = frame + 1;
    }
}

}  // namespace ostrelline
