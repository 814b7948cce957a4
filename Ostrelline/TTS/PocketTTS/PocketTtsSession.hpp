#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Ostrelline/TTS/PocketTTS/PocketTtsConstantsLoader.hpp"
#include "Ostrelline/TTS/PocketTTS/PocketTtsLanguage.hpp"
#include "Ostrelline/TTS/PocketTTS/PocketTtsStateEngine.hpp"
#include "Ostrelline/TTS/PocketTTS/PocketTtsSynthesizer.hpp"

namespace ostrelline {

/// A live PocketTTS speaker: texts pushed with `enqueue` are spoken in
/// order, each as one utterance, by a generation thread that yields every
/// frame on `frames()` as soon as it is decoded. All utterances share one
/// voice, generator and Mimi state, so the frames form one signal.
///
/// Made by `PocketTtsSynthesizer::makeSession` / `makeStateSession`, already
/// started. `enqueue` and `finish` only touch the text queue; `cancel` stops
/// generation and joins the thread. When the frame stream ends for any
/// reason (the last text spoken, a failure, the consumer finishing it) the
/// session cancels itself. Dropping a session without `finish()` or
/// `cancel()` cancels it and joins its thread; after `finish()` the thread
/// speaks what is queued while anyone holds `frames()`, and the last holder
/// letting go of them stops it and joins it.
class PocketTtsSession {
public:
    using AudioFrame = PocketTtsSynthesizer::AudioFrame;
    using FrameStream = PocketTtsSynthesizer::FrameStream;

    /// The key/value path: the models and the voice's prefilled cache, which
    /// every chunk starts from.
    struct KVPath {
        PocketTtsSynthesizer::KVPipeline pipeline;
        PocketTtsSynthesizer::KVCacheState voiceCache;
    };
    /// The stateful path: the voice is captured into the engine's state on
    /// the first chunk.
    struct StatePath {
        PocketTtsStateModels models;
        PocketTtsVoiceData voice;
    };
    /// Everything construction prepares; exactly one path is present.
    struct Setup {
        std::optional<KVPath> kv;
        std::optional<StatePath> state;
        std::shared_ptr<const PocketTtsConstantsBundle> constants;
        PocketTtsSynthesizer::Model mimiModel;
        PocketTtsMimiKeys mimiKeys;
        PocketTtsSynthesizer::MimiState mimiState;
        PocketTtsSynthesizer::Array bosEmb;
        float temperature = 0;
        PocketTtsLanguage language = PocketTtsLanguage::english;
        int maxTokensPerChunk = 0;
        std::uint64_t seed = 0;
    };

    /// Starts the generation thread, which waits for text.
    static std::shared_ptr<PocketTtsSession> start(Setup setup);

    ~PocketTtsSession();
    PocketTtsSession(const PocketTtsSession&) = delete;
    PocketTtsSession& operator=(const PocketTtsSession&) = delete;

    const FrameStream& frames() const;
    /// Queues one utterance; dropped once the text input has ended.
    void enqueue(std::string text) const;
    /// No more text: what is queued is still spoken, then `frames()` ends.
    void finish();
    /// Stops before the next step, chunk or text and waits for the thread;
    /// `frames()` has ended when it returns.
    void cancel();

    bool isStateSession() const;
    int maxTokensPerChunk() const;

private:
    struct Core;
    explicit PocketTtsSession(std::shared_ptr<Core> core);

    std::shared_ptr<Core> core_;
    std::shared_ptr<PocketTtsSynthesizer::GenerationThread> thread_;
    /// `thread_`'s frames: a copy keeps the generation going after the session is dropped.
    FrameStream frames_;
    std::atomic<bool> finishRequested_{false};
    std::atomic<bool> cancelRequested_{false};
};

}  // namespace ostrelline
