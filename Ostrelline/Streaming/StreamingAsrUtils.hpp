#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "Ostrelline/Streaming/OrderedDelivery.hpp"
#include "platform/coreml/MLMultiArray.hpp"

namespace platform::audio {
class AudioPCMBuffer;
}

namespace ostrelline {

class AudioConverter;
class Tokenizer;

/// Steps that streaming engines of the window-buffering kind share.
struct StreamingAsrUtils {
    StreamingAsrUtils() = delete;

    /// Converts `buffer` with `converter` and appends the samples to
    /// `audioBuffer`; a conversion error is thrown and nothing is appended.
    static void appendAudio(const platform::audio::AudioPCMBuffer& buffer, const AudioConverter& converter,
                            std::vector<float>& audioBuffer);

    /// Empties both arrays and sets the counter to 0.
    static void resetSharedState(std::vector<float>& audioBuffer, std::vector<int>& accumulatedTokenIds,
                                 int& processedChunks);

    /// False for an empty `audioBuffer` (or a chunk size below 1). Otherwise hands its first
    /// `chunkSamples` samples (zero-padded when fewer) to `processChunk`
    /// once, removes them and returns true; samples beyond the first chunk
    /// stay for the next call. When `processChunk` throws, the error is
    /// passed on and `audioBuffer` is left as it was.
    static bool processRemainingAudio(std::vector<float>& audioBuffer, int chunkSamples,
                                      const std::function<void(std::span<const float> chunk)>& processChunk);

    /// Callbacks with their transcripts, in the order they fell due.
    using TranscriptNotification = std::pair<std::function<void(const std::string& transcript)>, std::string>;
    using TranscriptNotifications = std::vector<TranscriptNotification>;
    /// An engine's queue of notifications not yet run (guarded by its mutex).
    using TranscriptDelivery = OrderedDelivery<TranscriptNotification>;

    /// Runs `body` holding `mutex` and queues the callbacks it collected on
    /// `delivery` (also those collected before `body` threw, whose error is
    /// passed on after them); they run with the lock released, in the order
    /// of the operations even when several threads call in, by the thread
    /// that is delivering.
    static void runNotifying(std::mutex& mutex, TranscriptDelivery& delivery,
                             const std::function<void(TranscriptNotifications&)>& body);

    /// A new Int32 array of `shape` whose element 0 is `value` (a model's token or length input).
    static std::shared_ptr<coreml::MLMultiArray> int32Array(std::int32_t value, std::vector<std::int64_t> shape);
    /// Whether the elements are floats of any width.
    static bool isFloatArray(const coreml::MLMultiArray& array);

    /// The tokenizer's decoding of `ids`.
    static std::string decodeTokens(const std::vector<int>& ids, const Tokenizer& tokenizer);
};

}  // namespace ostrelline
