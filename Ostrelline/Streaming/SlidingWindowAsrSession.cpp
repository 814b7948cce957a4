// The per-source streams and engines of one dictation session.
#include "Ostrelline/Streaming/SlidingWindowAsrSession.hpp"

#include <exception>
#include <string>

namespace ostrelline {

namespace {

// Keeps the streams and engines of a session in two maps keyed by audio source, with the shared
// model set beside them, all under one mutex. A create call first looks in its map, then builds,
// loads and, for a stream, starts the object, and registers it last. Streams take their models
// from the shared set, which the first stream loads if nobody has yet. Cleanup cancels and resets
// what is registered, then empties the maps and drops the set.
AsrModels downloadAndLoad() {
    return AsrModels::downloadAndLoad(std::nullopt, nullptr, AsrModelVersion::v3, ParakeetEncoderPrecision::int8);
}

std::string named(AudioSource source) { return std::string(sourceName(source)); }

}  // namespace

// An empty loader or factory is replaced by the default here, so later calls can invoke both
// members without testing them. Nothing is loaded yet.
SlidingWindowAsrSession::SlidingWindowAsrSession(ModelLoader modelLoader, EngineFactory engineFactory)
    : logger_("SlidingWindowSession"),
      modelLoader_(modelLoader ? std::move(modelLoader) : ModelLoader(downloadAndLoad)),
      engineFactory_(engineFactory ? std::move(engineFactory) : EngineFactory([](StreamingModelVariant variant) {
          return variant.createManager(nullptr);
      })) {
    logger_.info("Created new SlidingWindowAsrSession");
}

void SlidingWindowAsrSession::loadModels() {
    std::lock_guard lock(mutex_);
    loadModelsUnlocked();
}

// The caller must hold `mutex_`. The mutex is not recursive, so `createStream` has to come here,
// as `loadModels` would lock it a second time.
void SlidingWindowAsrSession::loadModelsUnlocked() {
    if (loadedModels_) {
        logger_.info("Models already loaded, skipping initialization");
        return;
    }
    logger_.info("Loading ASR models for session...");
    // When the loader throws, the optional stays empty and the next call tries again.
    loadedModels_ = modelLoader_();
    logger_.info("ASR models loaded successfully");
}

bool SlidingWindowAsrSession::hasLoadedModels() const {
    std::lock_guard lock(mutex_);
    return loadedModels_.has_value();
}

std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrSession::createStream(AudioSource source,
                                                                               const SlidingWindowAsrConfig& config) {
    std::lock_guard lock(mutex_);
    // For a source that already has a stream, `config` is ignored.
    if (const auto found = streams_.find(source); found != streams_.end()) {
        logger_.warning("Stream already exists for source: " + named(source) + ". Returning existing stream.");
        return found->second;
    }
    if (!loadedModels_) loadModelsUnlocked();
    logger_.info("Creating new stream for source: " + named(source));
    auto stream = SlidingWindowAsrManager::create(config);
    stream->loadModels(*loadedModels_);
    stream->startStreaming(source);
    // Registered only after loading and starting succeeded, so a throw above leaves the source
    // free for another attempt. A shared set loaded on the way is kept.
    streams_[source] = stream;
    return stream;
}

std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrSession::getStream(AudioSource source) const {
    std::lock_guard lock(mutex_);
    const auto found = streams_.find(source);
    return found == streams_.end() ? nullptr : found->second;
}

void SlidingWindowAsrSession::removeStream(AudioSource source) {
    std::lock_guard lock(mutex_);
    // An unknown source erases nothing and is not logged.
    if (streams_.erase(source) > 0) logger_.info("Removed stream for source: " + named(source));
}

std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> SlidingWindowAsrSession::activeStreams() const {
    std::lock_guard lock(mutex_);
    // Returns a copy of the map, so the caller can iterate without the lock; its shared pointers
    // keep the streams alive even after `removeStream`.
    return streams_;
}

std::shared_ptr<StreamingAsrManager> SlidingWindowAsrSession::createEngine(StreamingModelVariant variant,
                                                                           AudioSource source) {
    std::lock_guard lock(mutex_);
    // The lookup goes by source alone: an existing engine is returned even when `variant` asks for
    // another kind.
    if (const auto found = engines_.find(source); found != engines_.end()) {
        logger_.warning("Engine already exists for source: " + named(source) + ". Returning existing engine.");
        return found->second;
    }
    logger_.info("Creating " + variant.displayName() + " engine for source: " + named(source));
    auto engine = engineFactory_(variant);
    // Loading comes before registration, so `getEngine` cannot hand out an engine whose load
    // failed.
    engine->loadModels();
    engines_[source] = engine;
    return engine;
}

std::shared_ptr<StreamingAsrManager> SlidingWindowAsrSession::getEngine(AudioSource source) const {
    std::lock_guard lock(mutex_);
    const auto found = engines_.find(source);
    return found == engines_.end() ? nullptr : found->second;
}

void SlidingWindowAsrSession::removeEngine(AudioSource source) {
    std::lock_guard lock(mutex_);
    if (engines_.erase(source) > 0) logger_.info("Removed engine for source: " + named(source));
}

void SlidingWindowAsrSession::cleanup() {
    std::lock_guard lock(mutex_);
    logger_.info("Cleaning up SlidingWindowAsrSession...");
    for (const auto& [source, stream] : streams_) {
        stream->cancel();
        logger_.info("Cancelled stream for source: " + named(source));
    }
    for (const auto& [source, engine] : engines_) {
        // Caught per engine, so that one failing reset does not keep the remaining engines from
        // being reset or the maps from being cleared.
        try {
            engine->reset();
        } catch (const std::exception& error) {
            logger_.warning("Reset of the engine for source: " + named(source) + " failed: " + platform::describe(error));
        }
        logger_.info("Reset engine for source: " + named(source));
    }
    streams_.clear();
    engines_.clear();
    // The next `createStream` or `loadModels` runs the loader again, so the session can be used
    // after a cleanup.
    loadedModels_.reset();
    logger_.info("SlidingWindowAsrSession cleanup complete");
}

}  // namespace ostrelline
