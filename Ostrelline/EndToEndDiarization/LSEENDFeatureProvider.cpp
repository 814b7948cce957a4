// The LS-EEND feature provider: audio and mel queues, base-10 log-mel with a running mean, chunks, snapshots.
#include "Ostrelline/EndToEndDiarization/LSEENDFeatureProvider.hpp"

#include <algorithm>

namespace ostrelline {

namespace {

// Turns audio of any length into fixed-size model inputs. Samples wait in the audio queue until
// whole blocks can become log-mel frames; these are normalised by a running mean and wait in the
// mel queue, from which emitNextChunk() fills one reused input together with its decoder mask. At
// the end of a stream, drainRightContextWithSilence() supplies the zeros that the last real frames
// need as context. Queues, mean, mask position and model state describe one moment of the stream,
// so snapshots, rollbacks and resets handle them together under the lock.
const LSEENDMetadata& checked(const LSEENDMetadata& metadata) {
    metadata.validate();
    return metadata;
}

// The last output frame of a chunk sits subsampling mel frames before its end, so its context
// reaches only contextSize - subsampling + 1 frames past it: 6 for a context of 15 and a
// subsampling of 10.
StreamingChunkQueue freshMelQueue(const LSEENDMetadata& m) {
    return StreamingChunkQueue(m.subsampling * m.chunkSize, m.contextSize, m.contextSize - m.subsampling + 1, m.nMels);
}

// The same reasoning in samples: the last centred mel frame sits one hop before the block's end.
// With an FFT of 400 and a hop of 160, 200 - 160 = 40 samples of right context are enough.
StreamingChunkQueue freshAudioQueue(const LSEENDMetadata& m) {
    return StreamingChunkQueue(m.subsampling * m.chunkSize * m.hopLength, m.nFFT() / 2, m.nFFT() / 2 - m.hopLength, 1);
}

}  // namespace

// Only the state is moved out of the snapshot, so the queues, mean and counters read after it are
// still intact.
LSEENDFeatureProvider::LSEENDFeatureProvider(const LSEENDMetadata& metadata, std::optional<Snapshot> restoringFrom)
    : metadata_(checked(metadata)),
      melSpectrogram_(metadata.sampleRate, metadata.nMels, metadata.nFFT(), metadata.hopLength, metadata.winLength,
                      0.0f, 1, 1e-10f, AudioMelSpectrogram::LogFloorMode::clamped, true),
      converter_(static_cast<double>(metadata.sampleRate), false),
      input_(metadata, restoringFrom ? std::optional<LSEENDState>(std::move(restoringFrom->state)) : std::nullopt),
      melQueue_(restoringFrom ? restoringFrom->melQueue : freshMelQueue(metadata)),
      audioQueue_(restoringFrom ? restoringFrom->audioQueue : freshAudioQueue(metadata)),
      cmnMean_(restoringFrom ? restoringFrom->cmnMean : std::vector<float>(static_cast<std::size_t>(metadata.nMels), 0.0f)),
      cmnCount_(restoringFrom ? restoringFrom->cmnCount : 0),
      decoderMaskEnd_(restoringFrom ? restoringFrom->decoderMaskEnd : 0),
      flushSampleCount_(metadata.hopLength * (metadata.contextSize + metadata.convDelay * metadata.subsampling) +
                        metadata.nFFT() / 2) {
    // The mask is convDelay zeros followed by one chunk of ones; emitNextChunk() slides a window
    // over it.
    decoderMask_.assign(static_cast<std::size_t>(metadata.convDelay), 0.0f);
    decoderMask_.insert(decoderMask_.end(), static_cast<std::size_t>(metadata.chunkSize), 1.0f);
}

void LSEENDFeatureProvider::enqueueAudio(std::span<const float> samples, std::optional<double> sampleRate,
                                         bool eagerPreprocessing) {
    std::vector<float> converted;
    // Without a rate the samples are taken to be at the model's rate already. Conversion happens
    // before the lock is taken, so it doesn't hold up other calls.
    if (sampleRate && !samples.empty() && *sampleRate != static_cast<double>(metadata_.sampleRate))
        converted = converter_.resample(samples, *sampleRate);
    else
        converted.assign(samples.begin(), samples.end());
    std::lock_guard guard(lock_);
    audioQueue_.append(converted);
    if (eagerPreprocessing) processAudioQueueLocked();
}

std::int64_t LSEENDFeatureProvider::enqueueAudioFile(const std::filesystem::path& url) {
    const std::vector<float> samples = converter_.resampleAudioFile(url);
    std::lock_guard guard(lock_);
    audioQueue_.append(samples);
    processAudioQueueLocked();
    return static_cast<std::int64_t>(samples.size());
}

void LSEENDFeatureProvider::processAudioQueueLocked() {
    // Takes whole blocks only; a remainder waits in the queue for more audio. The queue supplies
    // the context at both ends, hence the prePadded mode below.
    const auto block = audioQueue_.popAllChunks();
    if (!block) return;
    auto mel = melSpectrogram_.computeFlatTransposed(*block, 0.0f, AudioMelSpectrogram::PaddingMode::prePadded,
                                                      std::nullopt);
    const std::int64_t bands = metadata_.nMels;
    const std::int64_t frames = mel.melLength;
    float* x = mel.mel.data();
    for (std::int64_t f = 0; f < frames; ++f, x += bands) {
        // The mean takes in the current frame before it is subtracted, and never a later one, so
        // frames already queued stay valid. For values 2 and 4 the means are 2 and 3, and the
        // results 0 and 1.
        ++cmnCount_;
        const float weight = 1.0f / static_cast<float>(cmnCount_);
        for (std::int64_t k = 0; k < bands; ++k) {
            const float value = x[k] * log10Scale;
            cmnMean_[static_cast<std::size_t>(k)] += (value - cmnMean_[static_cast<std::size_t>(k)]) * weight;
            x[k] = value - cmnMean_[static_cast<std::size_t>(k)];
        }
    }
    melQueue_.append(std::span<const float>(mel.mel.data(), static_cast<std::size_t>(frames * bands)));
}

void LSEENDFeatureProvider::drainRightContextWithSilence(bool flush) {
    std::lock_guard guard(lock_);
    const LSEENDMetadata& m = metadata_;
    const auto ceilDiv = [](std::int64_t a, std::int64_t b) { return (a + b - 1) / b; };
    // Mel frames still owed from the next unread one: one per hop of real audio
    // in the audio queue (the frames are centred), rounded up to whole output
    // frames, plus the frames the model's delay holds back.
    const std::int64_t realSamples = std::max<std::int64_t>(0, audioQueue_.unreadFloats() - m.nFFT() / 2);
    const std::int64_t melStride = melQueue_.stride;
    // The unread part begins with left context, which has been used before and isn't owed.
    const std::int64_t pendingMel = std::max<std::int64_t>(0, melQueue_.unreadFloats() / melStride - m.contextSize);
    // Computed before silence goes in, which would otherwise count as real audio. For 1000
    // samples, a hop of 160, subsampling 10, a delay of 9 and no pending mel: 7 mel frames round
    // up to 10, plus 90, makes 100.
    const std::int64_t owed =
        pendingMel + ceilDiv(ceilDiv(realSamples, m.hopLength), m.subsampling) * m.subsampling + m.convDelay * m.subsampling;

    audioQueue_.append(flushSampleCount_, 0.0f);
    const std::int64_t chunk = audioQueue_.chunkFloats;
    // Fills the last block up: 9500 samples in blocks of 8000 leave 1500, so 6500 are added. The
    // second remainder turns a full block into 0 instead of a whole extra one.
    const std::int64_t r = std::max<std::int64_t>(0, audioQueue_.unreadFloats() - audioQueue_.contextFloats) % chunk;
    const std::int64_t missing = (chunk - r) % chunk;
    if (missing > 0) audioQueue_.append(missing, 0.0f);

    // A mel chunk leaves only with its right context, which lies in the next
    // block of audio: while the chunks that can leave miss an owed frame, one
    // more block of silence goes in.
    const std::int64_t melChunk = melQueue_.chunkFloats / melStride;
    const std::int64_t melRight = m.contextSize - m.subsampling + 1;
    std::int64_t melFrames = pendingMel + (audioQueue_.unreadFloats() - audioQueue_.contextFloats) / chunk * melChunk;
    // With mel chunks of 50, a right context of 6 and 100 frames owed, 100 frames release only one
    // chunk; one more block makes 150, which releases two.
    while (std::max<std::int64_t>(0, melFrames - melRight) / melChunk * melChunk < owed) {
        audioQueue_.append(chunk, 0.0f);
        melFrames += melChunk;
    }
    if (flush) processAudioQueueLocked();
}

LSEENDInput* LSEENDFeatureProvider::emitNextChunk() {
    std::lock_guard guard(lock_);
    // Picks up audio that was queued without eager preprocessing.
    processAudioQueueLocked();
    const auto chunk = melQueue_.popNextChunk();
    if (!chunk) return nullptr;
    const std::int64_t frames = metadata_.chunkSize;
    const auto maskCount = static_cast<std::int64_t>(decoderMask_.size());
    // The window stops at the mask's end, where it is all ones. With a delay of 9 and chunks of 5
    // the ends are 5, 10 and 14, and the warm-up counts 5, 4 and 0.
    const std::int64_t end = std::min(maskCount, decoderMaskEnd_ + frames);
    decoderMaskEnd_ = end;
    const std::int64_t warmup = std::min(frames, maskCount - end);
    const std::span<const float> window(decoderMask_.data() + (end - frames), static_cast<std::size_t>(frames));
    input_.loadInputs(*chunk, window, warmup);
    // Points to a member that the next call overwrites, and the lock is gone on return, so one
    // consumer must finish with it first.
    return &input_;
}

// Audio not yet turned into mel frames isn't counted.
std::int64_t LSEENDFeatureProvider::readyChunks() const {
    std::lock_guard guard(lock_);
    return melQueue_.readyChunks();
}

LSEENDFeatureProvider::Snapshot LSEENDFeatureProvider::takeSnapshot() const {
    std::lock_guard guard(lock_);
    return Snapshot{input_.state().copy(), melQueue_, audioQueue_, cmnMean_, cmnCount_, decoderMaskEnd_};
}

// With keepingState the queues, mean and mask go back but the model state stays as it is now.
void LSEENDFeatureProvider::rollback(Snapshot snapshot, bool keepingState) {
    std::lock_guard guard(lock_);
    if (!keepingState) input_.setState(std::move(snapshot.state));
    melQueue_ = std::move(snapshot.melQueue);
    audioQueue_ = std::move(snapshot.audioQueue);
    cmnMean_ = std::move(snapshot.cmnMean);
    cmnCount_ = snapshot.cmnCount;
    decoderMaskEnd_ = snapshot.decoderMaskEnd;
}

void LSEENDFeatureProvider::reset() {
    std::lock_guard guard(lock_);
    std::fill(cmnMean_.begin(), cmnMean_.end(), 0.0f);
    cmnCount_ = 0;
    decoderMaskEnd_ = 0;
    melQueue_.reset();
    audioQueue_.reset();
    input_.resetState();
}

// Returns a copy, so the caller can inspect it while streaming goes on.
StreamingChunkQueue LSEENDFeatureProvider::audioQueue() const {
    std::lock_guard guard(lock_);
    return audioQueue_;
}

StreamingChunkQueue LSEENDFeatureProvider::melQueue() const {
    std::lock_guard guard(lock_);
    return melQueue_;
}

std::vector<float> LSEENDFeatureProvider::cmnMean() const {
    std::lock_guard guard(lock_);
    return cmnMean_;
}

std::int64_t LSEENDFeatureProvider::cmnCount() const {
    std::lock_guard guard(lock_);
    return cmnCount_;
}

// Grows from 0 to the mask's length and stays there until a reset or rollback.
std::int64_t LSEENDFeatureProvider::decoderMaskEnd() const {
    std::lock_guard guard(lock_);
    return decoderMaskEnd_;
}

}  // namespace ostrelline
