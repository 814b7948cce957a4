// The flow LM of the stateful PocketTTS placement: its cache in model
// state, prefill and generation calls, and half-precision snapshots.
#include "Ostrelline/TTS/PocketTTS/PocketTtsStateEngine.hpp"

#include <algorithm>
#include <cstring>

#include "Ostrelline/TTS/PocketTTS/PocketTTSError.hpp"
#include "Ostrelline/TTS/PocketTTS/PocketTtsArrays.hpp"
#include "Ostrelline/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Ostrelline/TTS/PocketTTS/PocketTtsSynthesizer.hpp"
#include "Ostrelline/TTS/PocketTTS/PocketTtsText.hpp"
#include "platform/dsp/Float16.hpp"

namespace ostrelline {

namespace {

using coreml::MLMultiArray;
using StateError = PocketTtsStateEngine::StateError;

// Limit on cache positions. prefillUnlocked refuses to pass it and fp16Snapshot refuses a longer
// voice, while generateFrame leaves the check to its caller, as the session's frame loop does
// through position().
constexpr int capacity = PocketTtsConstants::kvCacheMaxLen;

// These names must match the model's state names exactly. Layers count from 0, so the first pair
// is k_cache0 and v_cache0.
std::string kName(int layer) { return "k_cache" + std::to_string(layer); }
std::string vName(int layer) { return "v_cache" + std::to_string(layer); }

// Guards the raw 16-bit access that follows it: the values must be half floats and the count must
// match. An array with gaps between its elements is accepted only at rank 4, the one shape
// stridedVisit can walk.
void validate(const MLMultiArray& array, const std::string& name, std::int64_t expectedCount) {
    if (array.dataType() != coreml::MLMultiArrayDataType::float16) throw StateError::unsupportedStateLayout(name);
    if (array.count() != expectedCount) throw StateError::stateBufferMismatch(name, expectedCount, array.count());
    if (!PocketTtsStateEngine::isContiguous(array.shape(), array.strides()) && array.rank() != 4)
        throw StateError::unsupportedStateLayout(name);
}

/// Calls f(value index, element offset) over a rank-4 array in row-major order.
template <class F>
void stridedVisit(const MLMultiArray& array, F&& f) {
    // Strides count elements, not bytes. With shape 2,1,1,3 and strides 8,4,4,1, the value at a=1,
    // d=2 has index 5 in the packed buffer but offset 10 in the array.
    const auto& shape = array.shape();
    const auto& s = array.strides();
    std::size_t index = 0;
    for (std::int64_t a = 0; a < shape[0]; ++a)
        for (std::int64_t b = 0; b < shape[1]; ++b)
            for (std::int64_t c = 0; c < shape[2]; ++c)
                for (std::int64_t d = 0; d < shape[3]; ++d) f(index++, a * s[0] + b * s[1] + c * s[2] + d * s[3]);
}

// Every buffer gets the full bufferValues size, because resetUnlocked rejects a buffer whose
// length differs from that of the state array.
PocketTtsStateEngine::Fp16Snapshot zeroSnapshot(int layers) {
    PocketTtsStateEngine::Fp16Snapshot zero;
    zero.kBuffers.assign(static_cast<std::size_t>(layers),
                         std::vector<std::uint16_t>(PocketTtsStateEngine::bufferValues, 0));
    zero.vBuffers = zero.kBuffers;
    return zero;
}

}  // namespace

std::string StateError::description() const {
    switch (kind_) {
        case Kind::stateBufferMismatch:
            return "stateBufferMismatch(name: " + name_ + ", expected: " + std::to_string(expected_) +
                   ", actual: " + std::to_string(actual_) + ")";
        case Kind::unsupportedStateLayout: return "unsupportedStateLayout(name: " + name_ + ")";
        case Kind::missingOutput: return "missingOutput(" + name_ + ")";
    }
    return name_;
}

// The state is made by the generate model, but prefill predictions run on the same object; that is
// how generation sees the prefilled rows. models_ must be initialised before mlState_, which is
// created from it.
PocketTtsStateEngine::PocketTtsStateEngine(PocketTtsStateModels models, int layers)
    : models_(std::move(models)), mlState_(models_.generate->makeState()), layers_(layers) {}

// Walks from the last dimension to the first, expecting each stride to equal the product of the
// sizes behind it. Shape 2,3 passes with strides 3,1 and fails with 4,1, where each row has a gap.
// Dimensions of size 1 are held to the same rule, so some packed arrays take the slower strided
// copy, with the same result.
bool PocketTtsStateEngine::isContiguous(std::span<const std::int64_t> shape, std::span<const std::int64_t> strides) {
    if (shape.size() != strides.size()) return false;
    std::int64_t expected = 1;
    for (std::size_t i = shape.size(); i-- > 0;) {
        if (strides[i] != expected) return false;
        expected *= shape[i];
    }
    return true;
}

// Like the other methods ending in Unlocked, this takes no lock itself. The public methods hold
// mutex_ around it, and locking again here would deadlock on a plain mutex.
void PocketTtsStateEngine::writeStateBufferUnlocked(std::span<const std::uint16_t> buffer, const std::string& name) {
    mlState_->withMultiArray(name, [&](MLMultiArray& array) {
        validate(array, name, static_cast<std::int64_t>(buffer.size()));
        auto* data = array.data<std::uint16_t>();
        if (isContiguous(array.shape(), array.strides())) {
            // An empty vector may return a null pointer, which memcpy does not accept even for
            // zero bytes.
            if (!buffer.empty()) std::memcpy(data, buffer.data(), buffer.size() * sizeof(std::uint16_t));
        } else {
            stridedVisit(array, [&](std::size_t i, std::int64_t offset) { data[offset] = buffer[i]; });
        }
    });
}

std::vector<std::uint16_t> PocketTtsStateEngine::readStateBufferUnlocked(const std::string& name) {
    std::vector<std::uint16_t> buffer;
    mlState_->withMultiArray(name, [&](MLMultiArray& array) {
        // The array's own count is passed as the expected one, so only the element type and the
        // layout are really tested. The buffer then takes whatever size the array has.
        validate(array, name, array.count());
        buffer.assign(static_cast<std::size_t>(array.count()), 0);
        const auto* data = array.data<std::uint16_t>();
        if (isContiguous(array.shape(), array.strides())) {
            if (!buffer.empty()) std::memcpy(buffer.data(), data, buffer.size() * sizeof(std::uint16_t));
        } else {
            stridedVisit(array, [&](std::size_t i, std::int64_t offset) { buffer[i] = data[offset]; });
        }
    });
    return buffer;
}

void PocketTtsStateEngine::resetUnlocked(const Fp16Snapshot& snapshot) {
    static const std::vector<std::uint16_t> none;
    const auto buffer = [](const std::vector<std::vector<std::uint16_t>>& list, int i) -> const std::vector<std::uint16_t>& {
        // A layer the snapshot lacks is given an empty buffer, which the check rejects against any
        // non-empty state array. With 6 layers and only 5 buffers, the reset throws at k_cache5
        // before anything is written. Surplus buffers are ignored.
        return static_cast<std::size_t>(i) < list.size() ? list[static_cast<std::size_t>(i)] : none;
    };
    // Every buffer is checked first, so a mismatch leaves the state as it was.
    const auto check = [this](const std::string& name, const std::vector<std::uint16_t>& values) {
        mlState_->withMultiArray(name, [&](MLMultiArray& array) {
            validate(array, name, static_cast<std::int64_t>(values.size()));
        });
    };
    for (int i = 0; i < layers_; ++i) {
        check(kName(i), buffer(snapshot.kBuffers, i));
        check(vName(i), buffer(snapshot.vBuffers, i));
    }
    for (int i = 0; i < layers_; ++i) {
        writeStateBufferUnlocked(buffer(snapshot.kBuffers, i), kName(i));
        writeStateBufferUnlocked(buffer(snapshot.vBuffers, i), vName(i));
    }
    // Set last, so the position moves only once all layers hold the snapshot's values.
    position_ = snapshot.position;
}

void PocketTtsStateEngine::reset(const Fp16Snapshot& snapshot) {
    std::lock_guard lock(mutex_);
    resetUnlocked(snapshot);
}

void PocketTtsStateEngine::resetToZero() {
    std::lock_guard lock(mutex_);
    resetUnlocked(zeroSnapshot(layers_));
}

// Copies the state out together with its position. The two belong together: the position tells the
// model which rows of the buffers are in use.
PocketTtsStateEngine::Fp16Snapshot PocketTtsStateEngine::captureSnapshotUnlocked() {
    Fp16Snapshot snapshot;
    for (int i = 0; i < layers_; ++i) {
        snapshot.kBuffers.push_back(readStateBufferUnlocked(kName(i)));
        snapshot.vBuffers.push_back(readStateBufferUnlocked(vName(i)));
    }
    snapshot.position = position_;
    return snapshot;
}

PocketTtsStateEngine::Fp16Snapshot PocketTtsStateEngine::captureSnapshot() {
    std::lock_guard lock(mutex_);
    return captureSnapshotUnlocked();
}

// Appends rows at the current position, in blocks the model can take. The capacity is checked for
// the whole run before the first block, but a prediction that fails later leaves the earlier
// blocks in the state, so a reset is needed before the engine is used again.
void PocketTtsStateEngine::prefillUnlocked(std::span<const float> flatConditioning, int tokenCount) {
    if (tokenCount < 1) return;
    // Filling the cache exactly is allowed, though the session's loop then has no position left
    // for a frame. The negated form also rejects a NaN position.
    if (!(position_ + static_cast<float>(tokenCount) <= static_cast<float>(capacity)))
        throw PocketTTSError::processingFailed("PocketTTS state prefill of " + std::to_string(tokenCount) +
                                               " rows at position " + pockettts::positionText(position_) +
                                               " exceeds the cache capacity " + std::to_string(capacity));
    for (int start = 0; start < tokenCount;) {
        // If the block limit were 4, 10 rows would go in as 4, 4 and 2. valid_len passes this n
        // on, so the model knows how many rows of the block count.
        const int n = std::min(tokenCount - start, PocketTtsConstants::condPrefillMaxTokens);
        coreml::MLDictionaryFeatureProvider inputs;
        inputs.set("conditioning", pockettts::conditioningBlock(flatConditioning, start, n));
        const float valid[] = {static_cast<float>(n)}, pos[] = {position_};
        inputs.set("valid_len", pockettts::floatArray({1}, valid));
        inputs.set("position", pockettts::floatArray({1}, pos));
        const auto output = models_.prefill->prediction(inputs, *mlState_);
        // The position reported by the model takes precedence over counting here. Only when that
        // output is absent does the position advance by n; an output that is present but
        // unreadable is an error.
        if (const auto next = output->multiArrayValue("new_position")) {
            const auto value = pockettts::readFloats(*next, 1);
            if (!value) throw StateError::missingOutput("new_position");
            position_ = (*value)[0];
        } else {
            position_ += static_cast<float>(n);
        }
        start += n;
    }
}

void PocketTtsStateEngine::prefill(std::span<const float> flatConditioning, int tokenCount) {
    std::lock_guard lock(mutex_);
    prefillUnlocked(flatConditioning, tokenCount);
}

PocketTtsStateEngine::Fp16Snapshot PocketTtsStateEngine::prepareVoice(const PocketTtsVoiceData& voice,
                                                                      const std::optional<std::vector<float>>& bosBeforeVoice) {
    // A voice that comes with a cache snapshot is only converted; the model state is not touched.
    // The other route overwrites the live state, so callers must reset to the returned snapshot
    // before they prefill any text.
    if (voice.cacheSnapshot) return fp16Snapshot(*voice.cacheSnapshot, layers_);
    std::vector<float> prompt;
    if (voice.promptLength >= 1) prompt = PocketTtsSynthesizer::voicePromptConditioning(voice, bosBeforeVoice);
    std::lock_guard lock(mutex_);
    resetUnlocked(zeroSnapshot(layers_));
    // The extra row is the BOS row in front of the voice: a prompt of 10 rows is prefilled as 11.
    // Without a prompt, the snapshot is the zeroed state.
    if (!prompt.empty()) prefillUnlocked(prompt, voice.promptLength + 1);
    return captureSnapshotUnlocked();
}

PocketTtsStateEngine::Frame PocketTtsStateEngine::generateFrame(std::span<const float> sequence,
                                                               std::span<const float> noise) {
    std::lock_guard lock(mutex_);
    constexpr std::size_t latent = PocketTtsConstants::latentDim;
    coreml::MLDictionaryFeatureProvider inputs;
    // Taking the smaller size keeps first() within the span when the input is shorter than
    // latentDim, and cuts off what exceeds it.
    inputs.set("sequence", pockettts::floatArray({1, 1, latent}, sequence.first(std::min(sequence.size(), latent))));
    inputs.set("latent_init", pockettts::floatArray({1, latent}, noise.first(std::min(noise.size(), latent))));
    const float pos[] = {position_};
    inputs.set("position", pockettts::floatArray({1}, pos));
    const auto output = models_.generate->prediction(inputs, *mlState_);
    const auto final = output->multiArrayValue("latent_final");
    if (!final) throw StateError::missingOutput("latent_final");
    const auto eos = output->multiArrayValue("is_eos");
    if (!eos) throw StateError::missingOutput("is_eos");
    auto values = pockettts::readFloats(*final, static_cast<std::int64_t>(latent));
    if (!values) throw StateError::missingOutput("latent_final");
    const auto logit = pockettts::readFloats(*eos, 1);
    if (!logit) throw StateError::missingOutput("is_eos");
    // Advanced only after both outputs have been read, so a step that throws leaves the position
    // where it was.
    position_ += 1;
    return {std::move(*values), (*logit)[0]};
}

float PocketTtsStateEngine::position() const {
    std::lock_guard lock(mutex_);
    return position_;
}

// Converts a stored float cache into the engine's half-float buffers without using the engine's
// state. Layer count, length and size are checked because the copies below rely on them.
PocketTtsStateEngine::Fp16Snapshot PocketTtsStateEngine::fp16Snapshot(const PocketTtsVoiceCacheSnapshot& snapshot,
                                                                       int layers) {
    if (static_cast<std::int64_t>(snapshot.layers.size()) != layers)
        throw PocketTTSError::processingFailed("voice snapshot layer count " + std::to_string(snapshot.layers.size()) +
                                               " != model layer count " + std::to_string(layers));
    const std::int64_t n = snapshot.cacheSeqLen;
    if (n > capacity)
        throw PocketTTSError::processingFailed("voice snapshot seqLen " + std::to_string(n) + " exceeds capacity " +
                                               std::to_string(capacity));
    Fp16Snapshot result;
    // Each row has 1024 key and 1024 value floats per layer, keys first. With n = 100, half is
    // 102400 and the cache must hold 204800. Clamping at 0 keeps a negative n from wrapping into a
    // huge size; the check in the loop then rejects it.
    const std::size_t half = static_cast<std::size_t>(std::max<std::int64_t>(n, 0)) * 1024;
    for (std::size_t i = 0; i < snapshot.layers.size(); ++i) {
        const auto& cache = snapshot.layers[i].cache;
        if (n < 0 || cache.size() != 2 * half)
            throw PocketTTSError::processingFailed("voice snapshot layer " + std::to_string(i) + " has " +
                                                   std::to_string(cache.size()) + " floats, expected " +
                                                   std::to_string(n * 2048));
        // Buffers start at full size and zeroed, so a voice shorter than the capacity leaves zeros
        // behind its last row.
        std::vector<std::uint16_t> k(bufferValues, 0), v(bufferValues, 0);
        platform::dsp::floatToHalf(cache.data(), k.data(), half);
        platform::dsp::floatToHalf(cache.data() + half, v.data(), half);
        result.kBuffers.push_back(std::move(k));
        result.vBuffers.push_back(std::move(v));
    }
    // The position is the first layer's offset, not cacheSeqLen, and the offsets of the other
    // layers are not compared with it.
    result.position = snapshot.layers.empty() ? 0.0f : static_cast<float>(snapshot.layers[0].offset);
    return result;
}

}  // namespace ostrelline
