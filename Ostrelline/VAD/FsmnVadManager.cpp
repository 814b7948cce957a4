// The FSMN voice activity engine: chunked frame scoring and the windowed speech decision.
#include "Ostrelline/VAD/FsmnVadManager.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "Ostrelline/Foundation/ASRError.hpp"
#include "Ostrelline/Foundation/AudioConverter.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLMultiArray.hpp"

namespace ostrelline {

namespace {

// Kept ascending because chunkSilence takes the first entry that fits: 600 frames go into 1024,
// 1025 into 2048. The error text for an oversized chunk spells out 3072 and has to follow the last
// entry.
constexpr std::array<std::int64_t, 4> kBuckets{512, 1024, 2048, 3072};
constexpr float kSpeechSilenceLimit = 0.2f;
constexpr int kVoteWindow = 20;
constexpr int kOpenVotes = 15;
// With exactly 15 votes, speech steps into hangover, and 15 again on the next frame steps back and
// clears the counter, so a steady 15 never closes a segment.
constexpr int kStayVotes = 16;
constexpr int kOpenLookBack = 35;
// Entering hangover at frame h sets the counter to 1, frames h+1 to h+78 raise it to 79, and frame
// h+79 closes the segment. Its end is then put 70 frames back, at h+9.
constexpr int kHangoverDecisions = 79;
constexpr int kCloseLookBack = 70;
constexpr std::int64_t kMaxSegmentFrames = 6000;
constexpr std::int64_t kFrameMs = 10;

std::string shapeOf(const coreml::MLMultiArray& array) { return coreml::MLMultiArray::shapeText(array.shape()); }

}  // namespace

FsmnVadManager FsmnVadManager::load(const DownloadProgressHandler& progressHandler) {
    // Returned as a temporary, which is built directly in the caller's place. The class cannot be
    // copied or moved, so returning a named local would not compile.
    return FsmnVadManager(FsmnVadModels::load(FsmnVadModels::download(false, progressHandler)));
}

std::vector<FsmnVadSegment> FsmnVadManager::detect(const std::filesystem::path& audioURL) {
    std::lock_guard lock(mutex_);
    const std::vector<float> samples = AudioConverter().resampleAudioFile(audioURL);
    return decide(silenceProbabilitiesUnlocked(samples));
}

std::vector<FsmnVadSegment> FsmnVadManager::detect(std::span<const float> audio) {
    std::lock_guard lock(mutex_);
    return decide(silenceProbabilitiesUnlocked(audio));
}

// The mutex is not recursive, so public methods lock and then call the Unlocked body; calling this
// one from `detect` would lock twice.
std::vector<float> FsmnVadManager::silenceProbabilities(std::span<const float> audio) {
    std::lock_guard lock(mutex_);
    return silenceProbabilitiesUnlocked(audio);
}

// The next chunk's start is worked out from the frames received so far, not from the chunk length,
// so list index times 160 stays the frame's sample position across chunk borders.
std::vector<float> FsmnVadManager::silenceProbabilitiesUnlocked(std::span<const float> audio) {
    std::vector<float> frames;
    const auto length = static_cast<std::int64_t>(audio.size());
    std::int64_t start = 0;
    while (length > 0) {
        const std::int64_t end = std::min(start + chunkSamples, length);
        std::vector<float> chunk = chunkSilence(audio.subspan(static_cast<std::size_t>(start),
                                                              static_cast<std::size_t>(end - start)));
        // A later chunk begins by repeating the last two frames already in `frames`. If the first
        // chunk gave 3050, the second starts at (3050 - 2) * 160 = 487680, and its frames 0 and 1
        // are 3048 and 3049 again.
        if (start != 0) chunk.erase(chunk.begin(), chunk.begin() + std::min<std::ptrdiff_t>(overlapFrames, chunk.size()));
        if (chunk.empty()) break;
        frames.insert(frames.end(), chunk.begin(), chunk.end());
        if (start + chunkSamples >= length) break;
        const std::int64_t next = (static_cast<std::int64_t>(frames.size()) - overlapFrames) * frameSamples;
        if (next >= length) break;
        // Only the first chunk can get here, by giving one or two frames; the loop would then
        // never move on. A later chunk that is not empty after the erase puts `next` at least 160
        // samples past `start`.
        if (next <= start) {
            throw ASRError::processingFailed("FSMN-VAD chunk at sample " + std::to_string(start) + " gave " +
                                             std::to_string(chunk.size()) + " frames, too few to advance");
        }
        start = next;
    }
    return frames;
}

std::vector<float> FsmnVadManager::chunkSilence(std::span<const float> chunk) {
    using coreml::MLMultiArray;
    using coreml::MLMultiArrayDataType;
    const auto n = static_cast<std::int64_t>(chunk.size());
    auto waveform = MLMultiArray::make({1, n}, MLMultiArrayDataType::float32);
    float* samples = waveform->data<float>();
    // Samples between -1 and 1 are brought to the 16-bit range: 0.5 becomes 16384.
    for (std::int64_t i = 0; i < n; ++i) samples[i] = chunk[static_cast<std::size_t>(i)] * 32768.0f;

    const auto preprocessed = models_.preprocessor->prediction(coreml::MLDictionaryFeatureProvider{{"waveform", waveform}});
    const auto features = preprocessed->multiArrayValue("features");
    if (!features) throw ASRError::processingFailed("FSMN-VAD preprocessor produced no `features`");
    const std::vector<int64_t>& shape = features->shape();
    if (shape.size() != 3 || shape[0] != 1 || shape[2] != featureSize) {
        throw ASRError::processingFailed("FSMN-VAD features have shape " + shapeOf(*features) + ", expected [1, T, 400]");
    }
    const std::int64_t frameCount = shape[1];
    // Leaves before the scorer runs; the caller takes the empty list as the end of the audio.
    if (frameCount == 0) return {};
    const auto bucket = std::find_if(kBuckets.begin(), kBuckets.end(), [&](std::int64_t b) { return b >= frameCount; });
    if (bucket == kBuckets.end()) {
        throw ASRError::processingFailed("FSMN-VAD preprocessor gave " + std::to_string(frameCount) +
                                         " frames, more than the largest bucket of 3072");
    }

    auto feats = MLMultiArray::make({1, *bucket, featureSize}, MLMultiArrayDataType::float32);
    const std::int64_t values = frameCount * featureSize;
    // A block copy is right only for tightly packed floats; other layouts or types are read value
    // by value.
    if (features->dataType() == MLMultiArrayDataType::float32 && features->isContiguous()) {
        std::memcpy(feats->dataPointer(), features->dataPointer(), static_cast<std::size_t>(values) * sizeof(float));
    } else {
        float* destination = feats->data<float>();
        for (std::int64_t i = 0; i < values; ++i) destination[i] = features->floatValue(i);
    }

    const auto scored = models_.scorer->prediction(coreml::MLDictionaryFeatureProvider{{"feats", feats}});
    const auto scores = scored->multiArrayValue("scores");
    if (!scores) throw ASRError::processingFailed("FSMN-VAD scorer produced no `scores`");
    const std::vector<int64_t>& scoreShape = scores->shape();
    // The scorer is given the whole bucket, so more rows than frameCount are accepted; the rows
    // past it belong to padding and are not read.
    if (scoreShape.size() != 3 || scoreShape[0] < 1 || scoreShape[1] < frameCount || scoreShape[2] < 1) {
        throw ASRError::processingFailed("FSMN-VAD scores have shape " + shapeOf(*scores) + ", expected [1, at least " +
                                         std::to_string(frameCount) + ", at least 1]");
    }
    std::vector<float> silence(static_cast<std::size_t>(frameCount));
    for (std::int64_t i = 0; i < frameCount; ++i) {
        silence[static_cast<std::size_t>(i)] = static_cast<float>(scores->value({0, i, 0}));
    }
    return silence;
}

std::vector<FsmnVadSegment> FsmnVadManager::decide(std::span<const float> silence) {
    enum class State { idle, speech, hangover };
    std::vector<FsmnVadSegment> segments;
    const auto frameCount = static_cast<std::int64_t>(silence.size());
    const auto isSpeech = [&](std::int64_t f) { return silence[static_cast<std::size_t>(f)] <= kSpeechSilenceLimit; };
    State state = State::idle;
    std::int64_t begin = 0;
    int counter = 0;
    int votes = 0;
    for (std::int64_t f = 0; f < frameCount; ++f) {
        votes += isSpeech(f) ? 1 : 0;
        // `votes` now covers frames f-19 to f. Near the start the window is shorter, and frame 14
        // is the earliest that can reach 15 votes.
        if (f >= kVoteWindow) votes -= isSpeech(f - kVoteWindow) ? 1 : 0;
        switch (state) {
            case State::idle:
                if (votes >= kOpenVotes) {
                    // The vote passes some time after speech sets in, so the start is moved back:
                    // opening at frame 100 gives 65, or 650 ms, and opening at 14 is held at 0.
                    begin = std::max<std::int64_t>(f - kOpenLookBack, 0);
                    counter = 0;
                    state = State::speech;
                }
                break;
            case State::speech:
                if (votes >= kStayVotes) {
                    counter = 0;
                } else {
                    ++counter;
                    state = State::hangover;
                }
                break;
            case State::hangover:
                if (votes >= kOpenVotes) {
                    counter = 0;
                    state = State::speech;
                } else if (counter < kHangoverDecisions) {
                    ++counter;
                } else {
                    segments.push_back({kFrameMs * begin, kFrameMs * (f - kCloseLookBack)});
                    state = State::idle;
                }
                break;
        }
        // A segment closed in the switch leaves here, so the end-of-audio branch cannot add it a
        // second time.
        if (state == State::idle) continue;
        if (f - begin >= kMaxSegmentFrames) {
            segments.push_back({kFrameMs * begin, kFrameMs * f});
            state = State::idle;
        } else if (f == frameCount - 1) {
            // Audio that stops during speech or hangover still yields its segment, ending after
            // the last frame: 500 frames end at 5000 ms.
            segments.push_back({kFrameMs * begin, kFrameMs * frameCount});
        }
    }
    return segments;
}

}  // namespace ostrelline
