#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "Ostrelline/ASR/StreamingAsrManager.hpp"
#include "Ostrelline/ASR/TDT/AsrModels.hpp"
#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/Foundation/AudioSampleSource.hpp"
#include "Ostrelline/Streaming/SlidingWindowAsrConfig.hpp"
#include "Ostrelline/Streaming/SlidingWindowAsrManager.hpp"
#include "Ostrelline/Streaming/StreamingModelVariant.hpp"

namespace ostrelline {

/// Live transcription for the audio sources of one dictation session: at
/// most one sliding-window stream and one streaming engine per source. All
/// streams share one TDT v3 model set loaded once; each engine loads its
/// own. A second request for a source hands out the existing stream or
/// engine. Thread-safe: each operation holds the session's lock
/// throughout, loads included, so overlapping requests for one source give
/// one object.
class SlidingWindowAsrSession {
public:
    /// Obtains the shared model set (default: download when needed, then load v3 int8).
    using ModelLoader = std::function<AsrModels()>;
    /// Builds an engine for a variant (default: the variant's factory, no configuration).
    using EngineFactory = std::function<std::shared_ptr<StreamingAsrManager>(StreamingModelVariant)>;

    explicit SlidingWindowAsrSession(ModelLoader modelLoader = nullptr, EngineFactory engineFactory = nullptr);
    SlidingWindowAsrSession(const SlidingWindowAsrSession&) = delete;
    SlidingWindowAsrSession& operator=(const SlidingWindowAsrSession&) = delete;

    /// Loads the shared set unless it is loaded; errors are thrown unchanged.
    void loadModels();
    /// The source's stream, or a new started one over the shared set
    /// (loaded first when needed). Start and load errors are thrown and
    /// nothing is registered.
    std::shared_ptr<SlidingWindowAsrManager> createStream(AudioSource source, const SlidingWindowAsrConfig& config);
    std::shared_ptr<SlidingWindowAsrManager> getStream(AudioSource source) const;
    /// Forgets the stream; it keeps running for whoever holds it.
    void removeStream(AudioSource source);
    std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> activeStreams() const;

    /// The source's engine, or a new one of `variant` with its models
    /// loaded. A load error is thrown and nothing is registered.
    std::shared_ptr<StreamingAsrManager> createEngine(StreamingModelVariant variant, AudioSource source);
    std::shared_ptr<StreamingAsrManager> getEngine(AudioSource source) const;
    /// Forgets the engine without resetting it.
    void removeEngine(AudioSource source);

    /// Cancels every stream, resets every engine (a failing reset is
    /// logged), and forgets them and the shared set.
    void cleanup();

    bool hasLoadedModels() const;

private:
    void loadModelsUnlocked();

    AppLogger logger_;
    ModelLoader modelLoader_;
    EngineFactory engineFactory_;
    mutable std::mutex mutex_;
    std::optional<AsrModels> loadedModels_;
    std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> streams_;
    std::map<AudioSource, std::shared_ptr<StreamingAsrManager>> engines_;
};

}  // namespace ostrelline
