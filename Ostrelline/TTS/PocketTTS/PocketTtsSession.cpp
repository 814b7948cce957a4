// The live PocketTTS session: its generation thread over the text queue, on
// the key/value or the stateful path, and how sessions are built.
#include "Ostrelline/TTS/PocketTTS/PocketTtsSession.hpp"

#include "Ostrelline/TTS/PocketTTS/PocketTTSError.hpp"
#include "Ostrelline/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Ostrelline/TTS/PocketTTS/PocketTtsModelStore.hpp"
#include "Ostrelline/TTS/PocketTTS/PocketTtsText.hpp"
#include "platform/foundation/Cancellation.hpp"
#include "platform/foundation/Text.hpp"

namespace ostrelline {

using Synth = PocketTtsSynthesizer;

namespace {

const AppLogger& sessionLogger() {
    static const AppLogger instance("PocketTtsSession");
    return instance;
}

// Empty text never reaches the tokenizer; it is embedded as an empty token list, so both paths
// call this without a check of their own.
std::vector<std::vector<float>> chunkEmbeddings(const std::string& spoken, const PocketTtsConstantsBundle& constants) {
    const std::vector<int> tokens = spoken.empty() ? std::vector<int>{} : constants.tokenizer->encode(spoken);
    return Synth::embedTokens(tokens, constants);
}

}  // namespace

struct PocketTtsSession::Core {
    // The parameter hides the member and has been moved from by the time rng is built, so the seed
    // is read through this->setup. That also relies on setup being declared before rng, because
    // members are initialised in declaration order.
    explicit Core(Setup setup) : setup(std::move(setup)), rng(this->setup.seed) {}

    Setup setup;
    SeededRNG rng;
    const std::shared_ptr<platform::Channel<std::string>> texts = std::make_shared<platform::Channel<std::string>>();
    const FrameStream frames = std::make_shared<platform::ThrowingChannel<AudioFrame>>();
    const platform::CancellationToken token;
    // Engine and voice snapshot belong to the stateful path. Both are filled on the generation
    // thread by the first chunk that needs them and then serve every later chunk.
    std::unique_ptr<PocketTtsStateEngine> engine;
    std::optional<PocketTtsStateEngine::Fp16Snapshot> voiceSnapshot;

    // Takes one text at a time, splits it into chunks and speaks them in order. Any way out ends
    // the frame stream: normally when the texts run out or the session is cancelled, with the
    // exception when a chunk fails. After a failure, the remaining chunks and the queued texts are
    // not spoken.
    void generateLoop() {
        int utteranceIndex = 0;
        while (true) {
            const auto text = texts->next();
            // The token is tested after the wait, so a text handed over while the session is being
            // cancelled is dropped instead of started.
            if (!text || token.isCancelled()) break;
            const std::string trimmed = platform::text::trimmingWhitespaceAndNewlines(*text);
            // A blank text uses up no utterance index: for the texts "A", " ", "B" the frames
            // carry the indexes 0 and 1.
            if (trimmed.empty()) continue;
            const auto chunks = Synth::chunkTextWithMetadata(trimmed, *setup.constants->tokenizer,
                                                             setup.maxTokensPerChunk, setup.language);
            sessionLogger().info("Session enqueued '" + trimmed + "', " + std::to_string(chunks.size()) + " chunk(s)");
            const int count = static_cast<int>(chunks.size());
            for (int i = 0; i < count && !token.isCancelled(); ++i) {
                try {
                    generateChunk(chunks[static_cast<std::size_t>(i)], i, count, utteranceIndex);
                } catch (const platform::CancellationError&) {
                    // A cancellation error counts as a normal stop only when this session's own
                    // token is cancelled. One that comes from elsewhere is handed to the consumer
                    // as a failure, since otherwise the stream would end as if everything had been
                    // spoken.
                    if (token.isCancelled()) break;
                    frames->finish(std::current_exception());
                    return;
                } catch (...) {
                    frames->finish(std::current_exception());
                    return;
                }
            }
            ++utteranceIndex;
        }
        // Cancellation arrives here as well, so a cancelled stream ends without an error and may
        // simply hold fewer frames than its texts called for.
        frames->finish();
    }

    // Speaks one chunk on whichever path the setup carries, testing the stateful one first.
    // Nothing of the cache survives from the previous chunk; the generator and the Mimi state do,
    // which is what lets the chunks join into one signal.
    void generateChunk(const Synth::TextChunk& chunk, int chunkIndex, int chunkCount, int utteranceIndex) {
        if (setup.state) {
            if (!PocketTtsModelStore::statePlacementSupported())
                throw PocketTTSError::processingFailed("PocketTTS `.aneState` placement requires macOS 15+/iOS 18+");
            generateChunkStateful(chunk, chunkIndex, chunkCount, utteranceIndex);
            return;
        }
        if (!setup.kv) throw PocketTTSError::processingFailed("PocketTTS session misconfigured: IO models missing");
        const auto& pipeline = setup.kv->pipeline;
        const auto normalized = Synth::normalizeText(chunk.text, chunk.isMidSentence, setup.language);
        const std::string label = "Session chunk " + std::to_string(chunkIndex);
        sessionLogger().info(label + ": '" + normalized.text + "'");
        // Prefill and generation write into this copy. Using voiceCache itself would leave the
        // text of one chunk in the cache that the next chunk starts from.
        auto cache = Synth::cloneKVCacheState(setup.kv->voiceCache);
        Synth::prefillText(cache, chunkEmbeddings(normalized.text, *setup.constants), *pipeline.condModel,
                           pipeline.condLayerKeys, pipeline.condPrefillModel.get(), pipeline.condPrefillLayerKeys,
                           pipeline.useCondPrefill);
        // The frame limit is estimated from the chunk's own text, while the number of frames to
        // add after the end of speech comes from its normalised form. The stateful path divides
        // them the same way.
        Synth::generateKVFrames(pipeline, cache, setup.bosEmb, setup.temperature, rng, setup.mimiState,
                                Synth::estimateMaxFrames(chunk.text), normalized.framesAfterEos, sessionLogger(), label,
                                [&](int step, std::vector<float> samples) {
                                    frames->yield({std::move(samples), step, chunkIndex, chunkCount, utteranceIndex});
                                });
    }

    // Builds the engine on first use, so the model state is allocated on the generation thread and
    // not while the session is being constructed.
    PocketTtsStateEngine& stateEngine() {
        if (!engine) {
            if (!setup.state) throw PocketTTSError::processingFailed("PocketTTS state session missing multifunction models");
            engine = std::make_unique<PocketTtsStateEngine>(setup.state->models,
                                                            PocketTtsLanguages::transformerLayers(setup.language));
        }
        return *engine;
    }

    // Prepares the voice once and keeps the result. The returned reference stays valid because
    // voiceSnapshot is not assigned again, and a failed preparation leaves it empty.
    const PocketTtsStateEngine::Fp16Snapshot& stateVoiceSnapshot(PocketTtsStateEngine& stateEngine) {
        if (voiceSnapshot) return *voiceSnapshot;
        if (!setup.state) throw PocketTTSError::processingFailed("PocketTTS state session missing voice data");
        const PocketTtsVoiceData& voice = setup.state->voice;
        // Only a voice that must be prefilled from its prompt needs the constant. A ready cache
        // snapshot passes without it, and so does a promptLength of 0, which prepareVoice turns
        // into a snapshot of the zeroed state.
        if (!voice.cacheSnapshot && voice.promptLength >= 1 && !setup.constants->bosBeforeVoice)
            throw PocketTTSError::processingFailed(
                "PocketTTS cloned-voice prefill requires bos_before_voice constant. Re-download the language pack.");
        voiceSnapshot = stateEngine.prepareVoice(voice, setup.constants->bosBeforeVoice);
        sessionLogger().info("Session state voice snapshot ready at position " +
                             pockettts::positionText(voiceSnapshot->position));
        return *voiceSnapshot;
    }

    void generateChunkStateful(const Synth::TextChunk& chunk, int chunkIndex, int chunkCount, int utteranceIndex) {
        PocketTtsStateEngine& stateEngine = this->stateEngine();
        const auto& snapshot = stateVoiceSnapshot(stateEngine);
        const auto normalized = Synth::normalizeText(chunk.text, chunk.isMidSentence, setup.language);
        const std::string label = "Session chunk " + std::to_string(chunkIndex) + " (state)";
        sessionLogger().info(label + ": '" + normalized.text + "'");
        const auto embeddings = chunkEmbeddings(normalized.text, *setup.constants);
        // The engine takes the rows as one flat run, row after row, and is told the row count
        // separately: 3 rows become 3 * embeddingDim floats with a count of 3.
        std::vector<float> flat;
        flat.reserve(embeddings.size() * PocketTtsConstants::embeddingDim);
        for (const auto& row : embeddings) flat.insert(flat.end(), row.begin(), row.end());
        // The reset has to come before the prefill. It overwrites the rows left by the previous
        // chunk and moves the position back to the end of the voice, where the text must begin.
        stateEngine.reset(snapshot);
        stateEngine.prefill(flat, static_cast<int>(embeddings.size()));
        sessionLogger().info("State KV prefilled to position " + pockettts::positionText(stateEngine.position()));

        const int maxFrames = Synth::estimateMaxFrames(chunk.text);
        Synth::EndOfSpeech endOfSpeech(normalized.framesAfterEos);
        // The first step is fed the BOS embedding, and each later step the latent of the frame
        // before it.
        std::vector<float> sequence = setup.constants->bosEmbedding;
        for (int step = 0; step < maxFrames; ++step) {
            if (token.isCancelled()) return;
            // Each frame takes one cache position, so at kvCacheMaxLen there is no room for
            // another. Written as a negated "less than", the test also stops on a NaN position.
            // Reaching the limit ends the chunk without an error, and the frames already yielded
            // stand.
            if (!(stateEngine.position() < static_cast<float>(PocketTtsConstants::kvCacheMaxLen))) {
                sessionLogger().info(label + " reached the cache capacity at step " + std::to_string(step));
                return;
            }
            // The noise is drawn before the call, so a step that ends the chunk has used its draw.
            const std::vector<float> noise = Synth::sampleNoise(setup.temperature, rng);
            auto frame = stateEngine.generateFrame(sequence, noise);
            // The test comes before decoding, so the latent of the step that ends the chunk yields
            // no samples and does not touch the Mimi state.
            if (endOfSpeech.endsAt(step, frame.eosLogit, sessionLogger(), label)) return;
            auto samples = Synth::runMimiDecoder(frame.latent, setup.mimiState, *setup.mimiModel, setup.mimiKeys);
            frames->yield({std::move(samples), step, chunkIndex, chunkCount, utteranceIndex});
            // The latent can be moved only now, after the decoder has read it.
            sequence = std::move(frame.latent);
        }
    }
};

// The termination handler has to be in place before the thread starts, or a stream that ended at
// once would leave the token and the text queue untouched.
std::shared_ptr<PocketTtsSession> PocketTtsSession::start(Setup setup) {
    auto core = std::make_shared<Core>(std::move(setup));
    std::shared_ptr<PocketTtsSession> session(new PocketTtsSession(core));
    // Only cancels: whatever ends the frames ends the session's input too.
    core->frames->setOnTermination([token = core->token, texts = core->texts] {
        // The handler captures the token and the queue but not core. Core owns the frames that
        // hold this handler, so capturing it would form a cycle that keeps all of them alive.
        token.cancel();
        texts->finish();
    });
    // The thread body holds core, so the models and the voice outlive a session dropped after
    // finish(). The stop hook closes the text queue because a loop waiting in next() would not
    // notice the token alone.
    session->thread_ = Synth::GenerationThread::start(
        core->frames, core->token, [texts = core->texts] { texts->finish(); }, [core] { core->generateLoop(); });
    session->frames_ = session->thread_->frames();
    return session;
}

PocketTtsSession::PocketTtsSession(std::shared_ptr<Core> core) : core_(std::move(core)) {}

PocketTtsSession::~PocketTtsSession() {
    // After a plain finish() the thread is left to speak what is queued. Without finish(), or when
    // cancel() was called as well, it is stopped here. thread_ is still null if start() threw
    // before assigning it.
    if (thread_ && (!finishRequested_ || cancelRequested_)) thread_->stop();
}

const PocketTtsSession::FrameStream& PocketTtsSession::frames() const { return frames_; }

void PocketTtsSession::enqueue(std::string text) const { core_->texts->yield(std::move(text)); }

void PocketTtsSession::finish() {
    finishRequested_ = true;
    core_->texts->finish();
}

void PocketTtsSession::cancel() {
    // The flag makes the destructor stop the thread even if finish() was called too, so stop() can
    // run twice on one session.
    cancelRequested_ = true;
    if (thread_) thread_->stop();
}

bool PocketTtsSession::isStateSession() const { return core_->setup.state.has_value(); }

int PocketTtsSession::maxTokensPerChunk() const { return core_->setup.maxTokensPerChunk; }

// Construction.

std::shared_ptr<PocketTtsSession> Synth::makeSession(const PocketTtsVoiceData& voiceData, float temperature,
                                                     std::optional<std::uint64_t> seed, PocketTtsLanguage language) {
    PocketTtsModelStore& store = currentModelStore();
    // The stateful placement keeps its models elsewhere in the store, so it branches off before a
    // key/value pipeline is put together.
    if (store.placement() == PocketTtsModelPlacement::aneState)
        return makeStateSession(voiceData, temperature, seed, language, PocketTtsConstants::maxTokensPerChunk);
    return makeSession(KVPipeline::fromStore(store), voiceData, temperature, seed, language,
                       PocketTtsConstants::maxTokensPerChunk);
}

std::shared_ptr<PocketTtsSession> Synth::makeSession(const KVPipeline& pipeline, const PocketTtsVoiceData& voiceData,
                                                     float temperature, std::optional<std::uint64_t> seed,
                                                     PocketTtsLanguage language, int maxTokensPerChunk) {
    PocketTtsSession::Setup setup;
    setup.mimiState = loadMimiInitialState(pipeline.languageRoot, pipeline.mimiKeys);
    setup.bosEmb = createBosEmbedding(pipeline.constants->bosEmbedding);
    // An explicit seed of 0 is used as given; only an absent seed is replaced by a random one.
    setup.seed = seed ? *seed : randomSeed();
    // The voice alone, once; every chunk starts from a copy.
    auto voiceCache = prefillKVCache(voiceData, {}, pipeline.constants->bosBeforeVoice, *pipeline.condModel,
                                     pipeline.condLayerKeys, pipeline.condPrefillModel.get(),
                                     pipeline.condPrefillLayerKeys, pipeline.useCondPrefill);
    // The position has to be logged before the cache is moved into the setup below.
    logger().info("Session voice prefill at position " + pockettts::positionText(cachePosition(voiceCache)));
    setup.constants = pipeline.constants;
    setup.mimiModel = pipeline.mimiModel;
    setup.mimiKeys = pipeline.mimiKeys;
    setup.temperature = temperature;
    setup.language = language;
    setup.maxTokensPerChunk = maxTokensPerChunk;
    setup.kv = PocketTtsSession::KVPath{pipeline, std::move(voiceCache)};
    return PocketTtsSession::start(std::move(setup));
}

std::shared_ptr<PocketTtsSession> Synth::makeStateSession(const PocketTtsVoiceData& voiceData, float temperature,
                                                          std::optional<std::uint64_t> seed, PocketTtsLanguage language,
                                                          int maxTokensPerChunk) {
    PocketTtsModelStore& store = currentModelStore();
    // Checked before any model is fetched from the store, so an unsupported system fails here and
    // not at the first chunk.
    if (!PocketTtsModelStore::statePlacementSupported())
        throw PocketTTSError::processingFailed(
            "PocketTTS `.aneState` placement requires macOS 15+/iOS 18+ (MLState and multifunction CoreML models).");
    PocketTtsSession::Setup setup;
    setup.constants = store.constants();
    const auto models = store.stateModels();
    if (!models) throw PocketTTSError::modelNotFound("PocketTTS state models not loaded");
    setup.mimiModel = store.mimiDecoder();
    const auto mimiKeys = store.mimiDecoderKeys();
    if (!mimiKeys) throw PocketTTSError::modelNotFound("PocketTTS mimi_decoder keys not discovered");
    setup.mimiKeys = *mimiKeys;
    const auto root = store.repoDir();
    setup.mimiState = loadMimiInitialState(root, setup.mimiKeys);
    setup.bosEmb = createBosEmbedding(setup.constants->bosEmbedding);
    setup.seed = seed ? *seed : randomSeed();
    setup.temperature = temperature;
    setup.language = language;
    setup.maxTokensPerChunk = maxTokensPerChunk;
    // Only the voice data is stored. No prefill happens here, so a voice that cannot be prepared
    // shows up as an error on the frame stream and not as an exception from this call.
    setup.state = PocketTtsSession::StatePath{*models, voiceData};
    return PocketTtsSession::start(std::move(setup));
}

}  // namespace ostrelline
