#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform::audio {
class AudioPCMBuffer;
}

namespace ostrelline {

/// The interface of every streaming speech engine. A conformer serialises
/// its operations (one at a time); the partial-transcript callback may be
/// called from any thread, never while the engine holds its lock.
class StreamingAsrManager {
public:
    using PartialTranscriptCallback = std::function<void(const std::string&)>;

    virtual ~StreamingAsrManager() = default;

    /// A human-readable engine name.
    virtual std::string displayName() const = 0;
    /// Loads (downloading when needed) the models from their default places.
    virtual void loadModels() = 0;
    /// Hands audio of any format to the engine, which converts and buffers it.
    virtual void appendAudio(const platform::audio::AudioPCMBuffer& buffer) = 0;
    /// Decodes whatever the buffered audio makes ready.
    virtual void processBufferedAudio() = 0;
    /// Decodes everything that remains and returns the final transcript.
    virtual std::string finish() = 0;
    /// Forgets the session's audio and text, keeping loaded models.
    virtual void reset() = 0;
    /// Releases the session state and the models. Never throws.
    virtual void cleanup() noexcept = 0;
    /// Called with the current transcript whenever it changes.
    virtual void setPartialTranscriptCallback(PartialTranscriptCallback callback) = 0;
    virtual std::string getPartialTranscript() const = 0;
};

/// Engines that report token start times in milliseconds.
class StreamingAsrTokenTimestampProvider {
public:
    virtual ~StreamingAsrTokenTimestampProvider() = default;
    virtual std::vector<std::int64_t> getTokenTimestampsMs() const = 0;
};

/// Engines that report the raw token strings they decoded.
class StreamingAsrRawTokenProvider {
public:
    virtual ~StreamingAsrRawTokenProvider() = default;
    virtual std::vector<std::string> getRawTokenStrings() const = 0;
};

/// Engines that report end-of-utterance times in milliseconds.
class StreamingAsrEouProvider {
public:
    virtual ~StreamingAsrEouProvider() = default;
    virtual std::vector<std::int64_t> getEouTimestampsMs() const = 0;
};

}  // namespace ostrelline
