// PocketTTS synthesis requests: the thread's model store, the frame budget
// and step inputs, the key/value generation loop on its own thread, and the
// one-shot form that collects it into samples and a WAV file.
#include <sys/random.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "Ostrelline/Foundation/AudioWAV.hpp"
#include "Ostrelline/TTS/PocketTTS/AudioPostProcessor.hpp"
#include "Ostrelline/TTS/PocketTTS/PocketTTSError.hpp"
#include "Ostrelline/TTS/PocketTTS/PocketTtsArrays.hpp"
#include "Ostrelline/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Ostrelline/TTS/PocketTTS/PocketTtsModelStore.hpp"
#include "Ostrelline/TTS/PocketTTS/PocketTtsSession.hpp"
#include "Ostrelline/TTS/PocketTTS/PocketTtsSynthesizer.hpp"
#include "Ostrelline/TTS/PocketTTS/PocketTtsText.hpp"
#include "platform/foundation/Cancellation.hpp"
#include "platform/foundation/Numbers.hpp"
#include "platform/foundation/Text.hpp"

namespace ostrelline {

using Synth = PocketTtsSynthesizer;

namespace {

// Bound per thread, so a generation thread does not see its caller's store. That is why makeStream
// hands the generator a complete pipeline instead of having it look models up.
thread_local PocketTtsModelStore* boundStore = nullptr;

std::string elapsedSeconds(std::chrono::steady_clock::time_point start) {
    return platform::numbers::fixed(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2);
}

/// The key/value generation of one streaming request, run on its own thread.
struct StreamingGenerator {
    Synth::KVPipeline pipeline;
    // Kept for the whole request, because every chunk starts by prefilling a new cache with the
    // same voice.
    PocketTtsVoiceData voiceData;
    std::vector<Synth::TextChunk> chunks;
    // Carried from chunk to chunk, unlike the key/value cache, so the audio decoder runs on across
    // chunk boundaries.
    Synth::MimiState mimiState;
    Synth::Array bosEmb;
    // Also carried on: the noise of a later chunk depends on how many frames the earlier ones
    // drew.
    SeededRNG rng;
    float temperature = 0;
    PocketTtsLanguage language = PocketTtsLanguage::english;

    // Runs the chunks in order and reports every outcome by finishing the channel. The channel is
    // held weakly, so generation does not keep it alive once the consumer has let go.
    void generate(const std::weak_ptr<platform::ThrowingChannel<Synth::AudioFrame>>& stream) {
        const auto& constants = *pipeline.constants;
        const int chunkCount = static_cast<int>(chunks.size());
        std::exception_ptr failure;
        try {
            for (int i = 0; i < chunkCount; ++i) {
                const auto normalized = Synth::normalizeText(chunks[static_cast<std::size_t>(i)].text,
                                                             chunks[static_cast<std::size_t>(i)].isMidSentence, language);
                Synth::logger().info("Stream chunk " + std::to_string(i + 1) + "/" + std::to_string(chunkCount) + ": '" +
                                     normalized.text + "'");
                // Empty text skips the tokenizer and adds no text rows, leaving the cache with the
                // voice alone.
                const std::vector<int> tokens =
                    normalized.text.empty() ? std::vector<int>{} : constants.tokenizer->encode(normalized.text);
                // Each chunk gets its own cache, so the rows of one chunk take no room from the
                // next.
                auto cache = Synth::prefillKVCache(voiceData, Synth::embedTokens(tokens, constants),
                                                   constants.bosBeforeVoice, *pipeline.condModel, pipeline.condLayerKeys,
                                                   pipeline.condPrefillModel.get(), pipeline.condPrefillLayerKeys,
                                                   pipeline.useCondPrefill);
                // The budget counts the words of the chunk as given, not of its normalized text.
                const int maxFrames = Synth::estimateMaxFrames(chunks[static_cast<std::size_t>(i)].text);
                Synth::generateKVFrames(pipeline, cache, bosEmb, temperature, rng, mimiState, maxFrames,
                                        normalized.framesAfterEos, Synth::logger(), "Stream chunk " + std::to_string(i + 1),
                                        [&](int step, std::vector<float> samples) {
                                            // Locked anew for each frame. If the consumer has
                                            // dropped the stream, the frame is simply discarded.
                                            if (const auto channel = stream.lock())
                                                channel->yield({std::move(samples), step, i, chunkCount, std::nullopt});
                                        });
                // generateKVFrames returns normally when cancelled, so without this check the loop
                // would go on to prefill the next chunk.
                if (platform::isCancelled()) break;
            }
        } catch (const platform::CancellationError&) {
            // A model call stopped by the consumer's cancellation: a normal end.
            if (!platform::isCancelled()) failure = std::current_exception();
        } catch (...) {
            // Kept for the channel, which is how the consumer learns of it; the thread body in
            // GenerationThread::start swallows whatever escapes.
            failure = std::current_exception();
        }
        // Reached after success, cancellation and failure alike, so that a consumer waiting on the
        // channel sees an end.
        if (const auto channel = stream.lock()) failure ? channel->finish(failure) : channel->finish();
    }
};

}  // namespace

// Remembers the store bound before, so bindings can nest. They must end in reverse order on the
// thread that made them, and the store must outlive its binding.
Synth::ModelStoreBinding::ModelStoreBinding(PocketTtsModelStore& store) : previous_(boundStore) { boundStore = &store; }

Synth::ModelStoreBinding::~ModelStoreBinding() { boundStore = previous_; }

// Throws when no binding is active on the calling thread, even if another thread has one.
PocketTtsModelStore& Synth::currentModelStore() {
    if (!boundStore) throw PocketTTSError::processingFailed("PocketTtsSynthesizer requires a model store context.");
    return *boundStore;
}

// Allows 12.5 frames per word plus two words of slack, rounded down: 10 words give 150 frames, 3
// words give 62 and empty text gives 25. It is an upper bound, since the end of speech normally
// stops the loop earlier.
int Synth::estimateMaxFrames(const std::string& text) {
    int words = 0;
    // Only spaces separate words, so words joined by a line break count as one. Repeated spaces
    // yield empty pieces, which are not counted.
    for (const std::string& piece : platform::text::split(text, " "))
        if (!piece.empty()) ++words;
    return static_cast<int>((static_cast<double>(words) + 2.0) * 12.5);
}

// The first sequence input for joint-layout models, which receive the BOS embedding separately as
// bos_emb.
Synth::Array Synth::createNaNSequence() {
    const std::vector<float> values(PocketTtsConstants::latentDim, std::numeric_limits<float>::quiet_NaN());
    return pockettts::floatArray({1, 1, PocketTtsConstants::latentDim}, values);
}

// Shapes a latent as the next sequence input. Values beyond latentDim are dropped.
Synth::Array Synth::createSequenceFromLatent(std::span<const float> latent) {
    return pockettts::floatArray({1, 1, PocketTtsConstants::latentDim},
                                 latent.first(std::min<std::size_t>(latent.size(), PocketTtsConstants::latentDim)));
}

// One-dimensional, unlike the {1, 1, latentDim} sequence built from the same kind of values.
Synth::Array Synth::createBosEmbedding(std::span<const float> bosEmbedding) {
    return pockettts::floatArray({PocketTtsConstants::latentDim},
                                 bosEmbedding.first(std::min<std::size_t>(bosEmbedding.size(), PocketTtsConstants::latentDim)));
}

std::uint64_t Synth::randomSeed() {
    unsigned char bytes[8];
    std::size_t filled = 0;
    while (filled < sizeof bytes) {
        const ssize_t n = getrandom(bytes + filled, sizeof bytes - filled, 0);
        // getrandom may return fewer bytes than asked for, so the loop continues from where it
        // stopped. An error, including an interruption by a signal, ends it and leads to the
        // fallback.
        if (n <= 0) break;
        filled += static_cast<std::size_t>(n);
    }
    // The fallback overwrites all eight bytes, including those already filled, and keeps the low
    // eight bits of each draw.
    if (filled < sizeof bytes) {
        std::random_device device;
        for (auto& b : bytes) b = static_cast<unsigned char>(device());
    }
    std::uint64_t seed = 0;
    std::memcpy(&seed, bytes, sizeof seed);
    return seed;
}

// Gathers all that generation needs from the store while still on the caller's thread, so missing
// layer keys are thrown to the caller rather than reported through a stream.
Synth::KVPipeline Synth::KVPipeline::fromStore(const PocketTtsModelStore& store,
                                               const std::function<void(const PocketTtsConstantsBundle&)>& afterConstants) {
    const bool prefillUsable = store.hasCondPrefill() && store.condPrefillLayerKeys().has_value();
    KVPipeline pipeline;
    pipeline.constants = store.constants();
    // Runs before any model is fetched. synthesizeStreaming splits its text here, so a failure in
    // that step comes before the model lookups.
    if (afterConstants) afterConstants(*pipeline.constants);
    pipeline.condModel = store.condStep();
    pipeline.stepModel = store.flowlmStep();
    pipeline.flowModel = store.flowDecoder();
    pipeline.mimiModel = store.mimiDecoder();
    const auto condKeys = store.condLayerKeys();
    if (!condKeys) throw PocketTTSError::modelNotFound("PocketTTS cond_step layer keys not discovered");
    pipeline.condLayerKeys = *condKeys;
    pipeline.condPrefillLayerKeys = store.condPrefillLayerKeys();
    pipeline.useCondPrefill = prefillUsable && pipeline.condPrefillLayerKeys.has_value();
    // Without a usable prefill model the pointer falls back to the step model, but useCondPrefill
    // is then false, so prefillKVCache takes the step path and does not use this pointer.
    pipeline.condPrefillModel = prefillUsable ? store.condPrefill() : pipeline.condModel;
    const auto flowlmKeys = store.flowlmLayerKeys();
    if (!flowlmKeys) throw PocketTTSError::modelNotFound("PocketTTS flowlm_step layer keys not discovered");
    pipeline.flowlmLayerKeys = *flowlmKeys;
    const auto mimiKeys = store.mimiDecoderKeys();
    if (!mimiKeys) throw PocketTTSError::modelNotFound("PocketTTS mimi_decoder keys not discovered");
    pipeline.mimiKeys = *mimiKeys;
    pipeline.languageRoot = store.repoDir();
    return pipeline;
}

// The distance is the caller's frame count plus a fixed extra, counted from the step where the end
// is detected.
Synth::EndOfSpeech::EndOfSpeech(int framesAfterEos)
    : stopDistance(framesAfterEos + PocketTtsConstants::extraFramesAfterDetection) {}

bool Synth::EndOfSpeech::endsAt(int step, float eosLogit, const AppLogger& logger, const std::string& label) {
    // Only the first crossing is recorded; a later drop or second rise of the logit does not move
    // it. The logit must be above the threshold, not equal to it.
    if (eosLogit > PocketTtsConstants::eosThreshold && !eosStep) {
        eosStep = step;
        logger.info(label + " EOS at step " + std::to_string(step));
    }
    // With a distance of 5 and detection at step 40, steps 40 to 44 still produce frames and step
    // 45 ends the chunk. A distance of 0 would end it at step 40.
    return eosStep && step >= *eosStep + stopDistance;
}

// Each step runs the flow LM, turns its output into a latent, decodes that to samples and feeds
// the latent back as the next input. It ends at the end of speech, the frame budget, a full cache
// or cancellation, and returns normally in all four cases.
void Synth::generateKVFrames(const KVPipeline& pipeline, KVCacheState& cache, const Array& bosEmb, float temperature,
                             SeededRNG& rng, MimiState& mimiState, int maxFrames, int framesAfterEos,
                             const AppLogger& logger, const std::string& chunkLabel,
                             const std::function<void(int, std::vector<float>)>& emit) {
    // The first input depends on the layout: split models start from the BOS embedding itself,
    // joint ones from NaN with bos_emb beside it.
    Array sequence = pipeline.flowlmLayerKeys.vCacheKeys ? createSequenceFromLatent(pipeline.constants->bosEmbedding)
                                                          : createNaNSequence();
    EndOfSpeech endOfSpeech(framesAfterEos);
    for (int step = 0; step < maxFrames; ++step) {
        if (platform::isCancelled()) return;
        // A full cache ends the chunk normally here and keeps the frames already emitted;
        // runFlowLMStep would throw at the same position. A NaN position also ends it.
        if (!(cachePosition(cache) < static_cast<float>(PocketTtsConstants::kvCacheMaxLen))) {
            logger.info(chunkLabel + " reached the cache capacity at step " + std::to_string(step));
            return;
        }
        const auto output = runFlowLMStep(sequence, bosEmb, cache, *pipeline.stepModel, pipeline.flowlmLayerKeys);
        // Tested before decoding, so the step that ends the speech draws no noise and emits no
        // frame.
        if (endOfSpeech.endsAt(step, output.eosLogit, logger, chunkLabel)) return;
        const std::vector<float> latent = flowDecode(*output.transformerOut, temperature, *pipeline.flowModel, rng);
        emit(step, runMimiDecoder(latent, mimiState, *pipeline.mimiModel, pipeline.mimiKeys));
        // The flow decoder's latent, not the decoded audio, is what the next step continues from.
        sequence = createSequenceFromLatent(latent);
    }
}

Synth::FrameStream Synth::makeStream(const KVPipeline& pipeline, const PocketTtsVoiceData& voiceData,
                                     std::vector<TextChunk> chunks, float temperature, std::uint64_t seed,
                                     PocketTtsLanguage language) {
    // The Mimi state files are read here, on the caller's thread, so a read error reaches the
    // caller. The shared pointer lets the thread body be held in a std::function, which needs a
    // copyable callable.
    auto generator = std::make_shared<StreamingGenerator>(StreamingGenerator{
        pipeline, voiceData, std::move(chunks), loadMimiInitialState(pipeline.languageRoot, pipeline.mimiKeys),
        createBosEmbedding(pipeline.constants->bosEmbedding), SeededRNG(seed), temperature, language});
    auto stream = std::make_shared<platform::ThrowingChannel<AudioFrame>>();
    const platform::CancellationToken token;
    // Whatever ends the stream stops the generation; dropping the stream stops it and joins its thread.
    stream->setOnTermination([token] { token.cancel(); });
    // A strong reference in the thread body would keep the channel alive for as long as generation
    // runs, even with no consumer left.
    std::weak_ptr<platform::ThrowingChannel<AudioFrame>> weak = stream;
    // No wake function is needed, since generation has no wait of its own and polls for
    // cancellation instead. The temporary owner survives through the returned frames, which share
    // its ownership.
    return GenerationThread::start(stream, token, {}, [generator, weak] { generator->generate(weak); })->frames();
}

std::shared_ptr<Synth::GenerationThread> Synth::GenerationThread::start(FrameStream frames,
                                                                        platform::CancellationToken token,
                                                                        std::function<void()> wake,
                                                                        std::function<void()> body) {
    std::shared_ptr<GenerationThread> owner(new GenerationThread(std::move(frames), token, std::move(wake)));
    // The thread holds neither its owner nor the handed-out frames, or they could never be let go.
    owner->thread_ = std::thread([token, body = std::move(body)] {
        // Makes platform::isCancelled inside the body answer for this stream's token.
        platform::CancellationScope scope(token);
        // An exception leaving a thread function would terminate the process. The body therefore
        // has to report its own failures, as StreamingGenerator::generate does through the
        // channel.
        try {
            body();
        } catch (...) {
        }
    });
    return owner;
}

Synth::GenerationThread::GenerationThread(FrameStream frames, platform::CancellationToken token,
                                          std::function<void()> wake)
    : frames_(std::move(frames)), token_(std::move(token)), wake_(std::move(wake)) {}

// A std::thread destroyed while joinable terminates the process, so the destructor must either
// join it or, when running on that very thread, detach it.
Synth::GenerationThread::~GenerationThread() { end(true); }

// An aliasing shared pointer: it points at the channel but counts as a reference to this object.
// When the last copy goes, the destructor cancels and joins the thread.
Synth::FrameStream Synth::GenerationThread::frames() { return FrameStream(shared_from_this(), frames_.get()); }

// Called from the generation thread itself, this only cancels and wakes; the thread stays joinable
// for a later stop or the destructor.
void Synth::GenerationThread::stop() { end(false); }

// Cancels before waking, so a woken body already sees the cancellation and does not go back to
// waiting. May be called repeatedly; once the thread has been joined, later calls find nothing to
// join.
void Synth::GenerationThread::end(bool detachOnItsOwnThread) {
    token_.cancel();
    if (wake_) wake_();
    // Concurrent callers take turns, because joining one std::thread from two threads at once is
    // not allowed. The later caller then finds it no longer joinable.
    std::lock_guard lock(joinMutex_);
    if (!thread_.joinable()) return;
    // A thread cannot join itself: that would be a deadlock, which the standard library reports by
    // throwing.
    if (thread_.get_id() != std::this_thread::get_id()) thread_.join();
    // Only the thread itself letting go of the last frames could end its owner on it.
    else if (detachOnItsOwnThread) thread_.detach();
}

Synth::FrameStream Synth::synthesizeStreaming(const std::string& text, const std::string& voice, float temperature,
                                              std::optional<std::uint64_t> seed, int maxTokensPerChunk,
                                              PocketTtsLanguage language) {
    // The voice is looked up first, so an unavailable store fails before any synthesis starts.
    const PocketTtsVoiceData voiceData = currentModelStore().voiceData(voice);
    return synthesizeStreaming(text, voiceData, temperature, seed, maxTokensPerChunk, language);
}

Synth::FrameStream Synth::synthesizeStreaming(const std::string& text, const PocketTtsVoiceData& voiceData,
                                              float temperature, std::optional<std::uint64_t> seed,
                                              int maxTokensPerChunk, PocketTtsLanguage language) {
    PocketTtsModelStore& store = currentModelStore();
    logger().info("PocketTTS streaming synthesis with custom voice: '" + text + "'");
    // This placement generates through a session instead of the key/value loop. The entire text is
    // queued at once, and finish marks that no more will follow.
    if (store.placement() == PocketTtsModelPlacement::aneState) {
        const auto session = makeStateSession(voiceData, temperature, seed, language, maxTokensPerChunk);
        session->enqueue(text);
        session->finish();
        return session->frames();
    }
    std::vector<TextChunk> chunks;
    // The chunks are cut with the tokenizer of the same constants bundle that later encodes them,
    // so the token limit is measured in matching tokens.
    const KVPipeline pipeline = KVPipeline::fromStore(store, [&](const PocketTtsConstantsBundle& constants) {
        chunks = chunkTextWithMetadata(text, *constants.tokenizer, maxTokensPerChunk, language);
    });
    // A given seed makes the noise repeatable; otherwise each request draws a new one.
    return makeStream(pipeline, voiceData, std::move(chunks), temperature, seed ? *seed : randomSeed(), language);
}

Synth::SynthesisResult Synth::synthesize(const std::string& text, const std::string& voice, float temperature,
                                         std::optional<std::uint64_t> seed, bool deEss, int maxTokensPerChunk,
                                         PocketTtsLanguage language) {
    const PocketTtsVoiceData voiceData = currentModelStore().voiceData(voice);
    return synthesize(text, voiceData, temperature, seed, deEss, maxTokensPerChunk, language);
}

Synth::SynthesisResult Synth::synthesize(const std::string& text, const PocketTtsVoiceData& voiceData,
                                         float temperature, std::optional<std::uint64_t> seed, bool deEss,
                                         int maxTokensPerChunk, PocketTtsLanguage language) {
    logger().info("PocketTTS synthesizing with custom voice: '" + text + "'");
    return collect(synthesizeStreaming(text, voiceData, temperature, seed, maxTokensPerChunk, language), deEss);
}

// Drains the stream on the calling thread, joining the samples of all chunks in the order they
// arrive. The timing covers only this draining, not the setup before it.
Synth::SynthesisResult Synth::collect(const FrameStream& stream, bool deEss) {
    const auto start = std::chrono::steady_clock::now();
    SynthesisResult result;
    while (auto frame = stream->next()) {
        result.samples.insert(result.samples.end(), frame->samples.begin(), frame->samples.end());
        ++result.frameCount;
    }
    // A stream that ended because the caller was cancelled is no complete result.
    platform::checkCancellation();
    logger().info("Generated " + std::to_string(result.frameCount) + " frames in " + elapsedSeconds(start) + "s");
    constexpr int rate = PocketTtsConstants::audioSampleRate;
    // Works on the samples in place and before encoding, so result.samples and the WAV data carry
    // the same processed audio.
    if (deEss) AudioPostProcessor::applyTtsPostProcessing(result.samples, rate, -3.0f, false);
    result.audio = AudioWAV::data(result.samples, rate, true);
    logger().info("Audio duration: " +
                  platform::numbers::fixed(static_cast<double>(result.samples.size()) / rate, 2) + "s");
    return result;
}

}  // namespace ostrelline
