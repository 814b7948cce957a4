// Steps the window-buffering streaming engines share.
#include "Ostrelline/Streaming/StreamingAsrUtils.hpp"

#include <algorithm>
#include <exception>

#include "Ostrelline/ASR/Tokenizer.hpp"
#include "Ostrelline/Foundation/AudioConverter.hpp"

namespace ostrelline {

// Stateless steps that work on buffers, a mutex and a delivery queue owned by the calling engine:
// filling and resetting the audio buffer, cutting a padded chunk from it, running locked work with
// callbacks afterwards, and small array and token helpers.
void StreamingAsrUtils::appendAudio(const platform::audio::AudioPCMBuffer& buffer, const AudioConverter& converter,
                                    std::vector<float>& audioBuffer) {
    const auto samples = converter.resampleBuffer(buffer);
    audioBuffer.insert(audioBuffer.end(), samples.begin(), samples.end());
}

void StreamingAsrUtils::resetSharedState(std::vector<float>& audioBuffer, std::vector<int>& accumulatedTokenIds,
                                         int& processedChunks) {
    audioBuffer.clear();
    accumulatedTokenIds.clear();
    processedChunks = 0;
}

// With a chunk size of 4 and 6 buffered samples, the first call passes 4 and leaves 2; the second
// passes those 2 followed by two zeros and empties the buffer.
bool StreamingAsrUtils::processRemainingAudio(std::vector<float>& audioBuffer, int chunkSamples,
                                              const std::function<void(std::span<const float> chunk)>& processChunk) {
    if (audioBuffer.empty() || chunkSamples < 1) return false;
    const auto size = static_cast<std::size_t>(chunkSamples);
    const std::size_t taken = std::min(size, audioBuffer.size());
    std::vector<float> chunk(audioBuffer.begin(), audioBuffer.begin() + static_cast<std::ptrdiff_t>(taken));
    chunk.resize(size, 0.0f);
    processChunk(chunk);
    // Erased only after `processChunk` returned, which is what keeps the audio in place when it
    // throws.
    audioBuffer.erase(audioBuffer.begin(), audioBuffer.begin() + static_cast<std::ptrdiff_t>(taken));
    return true;
}

void StreamingAsrUtils::runNotifying(std::mutex& mutex, TranscriptDelivery& delivery,
                                     const std::function<void(TranscriptNotifications&)>& body) {
    TranscriptNotifications notifications;
    std::exception_ptr failure;
    {
        std::unique_lock lock(mutex);
        // The error is held back rather than left to unwind, because callbacks collected before it
        // still have to be queued and delivered.
        try {
            body(notifications);
        } catch (...) {
            failure = std::current_exception();
        }
        // Queued while the lock is still held, so the queue order matches the order in which
        // operations ran.
        for (auto& notification : notifications) delivery.enqueue(std::move(notification));
        delivery.deliver(lock, [](const TranscriptNotification& notification) {
            notification.first(notification.second);
        });
    }
    if (failure) std::rethrow_exception(failure);
}

std::string StreamingAsrUtils::decodeTokens(const std::vector<int>& ids, const Tokenizer& tokenizer) {
    return tokenizer.decode(ids);
}

std::shared_ptr<coreml::MLMultiArray> StreamingAsrUtils::int32Array(std::int32_t value,
                                                                   std::vector<std::int64_t> shape) {
    auto array = coreml::MLMultiArray::make(std::move(shape), coreml::MLMultiArrayDataType::int32);
    // Writes element 0 only, so `shape` must describe at least one element.
    array->data<std::int32_t>()[0] = value;
    return array;
}

bool StreamingAsrUtils::isFloatArray(const coreml::MLMultiArray& array) {
    const auto type = array.dataType();
    return type == coreml::MLMultiArrayDataType::float32 || type == coreml::MLMultiArrayDataType::float16 ||
           type == coreml::MLMultiArrayDataType::float64;
}

}  // namespace ostrelline
