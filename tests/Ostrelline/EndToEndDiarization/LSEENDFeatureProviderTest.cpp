// The chunk queue and the LS-EEND feature provider: context and overlap, the decoder mask window, the running mean,
// the end-of-stream drain, snapshots and resets.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Ostrelline/EndToEndDiarization/LSEENDFeatureProvider.hpp"
#include "Ostrelline/EndToEndDiarization/StreamingChunkQueue.hpp"
#include "Ostrelline/Foundation/AudioMelSpectrogram.hpp"
#include "tests/Ostrelline/EndToEndDiarization/LSEENDTestModels.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace ostrelline {
namespace {

using lseendtest::smallMetadata;

std::vector<float> rampAudio(std::size_t count, std::size_t offset = 0) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i)
        samples[i] = 0.4f * std::sin(static_cast<float>(i + offset) * 0.21f) + 0.1f * std::sin(static_cast<float>(i + offset) * 1.7f);
    return samples;
}

std::vector<float> values(std::span<const float> span) { return {span.begin(), span.end()}; }

/// The next chunk's mel frames and mask, or empty ones.
std::pair<std::vector<float>, std::vector<float>> nextChunk(LSEENDFeatureProvider& provider) {
    LSEENDInput* input = provider.emitNextChunk();
    if (!input) return {};
    return {input->melFeatures()->toFloats(), input->decoderMask()->toFloats()};
}

}  // namespace

TEST(StreamingChunkQueue, ContextAndOverlap) {
    StreamingChunkQueue queue(4, 2, 1, 1);
    EXPECT_EQ(queue.buffer, (std::vector<float>{0, 0}));
    EXPECT_FALSE(queue.popNextChunk().has_value());
    EXPECT_FALSE(queue.popAllChunks().has_value());
    EXPECT_EQ(queue.head, 0);
    std::vector<float> ten(10);
    for (int i = 0; i < 10; ++i) ten[static_cast<std::size_t>(i)] = static_cast<float>(i + 1);
    queue.append(ten);
    EXPECT_EQ(queue.readyChunks(), 2);
    StreamingChunkQueue copy = queue;
    EXPECT_EQ(values(*queue.popNextChunk()), (std::vector<float>{0, 0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(queue.head, 4);
    EXPECT_EQ(values(*copy.popAllChunks()), (std::vector<float>{0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(copy.head, 8);
    EXPECT_FALSE(copy.popNextChunk().has_value());
    EXPECT_EQ(copy.head, 8);

    // Appending beyond the capacity drops the consumed part first.
    for (int i = 0; i < 50; ++i) copy.append(1, static_cast<float>(100 + i));
    EXPECT_LT(copy.head, 8);
    EXPECT_EQ(copy.buffer[static_cast<std::size_t>(copy.head)], 7.0f);
    copy.reset();
    EXPECT_EQ(copy.buffer, (std::vector<float>{0, 0}));
    EXPECT_EQ(copy.head, 0);

    // A negative right context: chunk 20 with left 7 and right −2 hands out 25 and keeps 5.
    StreamingChunkQueue negative(20, 7, -2, 1);
    negative.append(std::vector<float>(20, 1.0f));
    EXPECT_EQ(negative.readyChunks(), 1);
    EXPECT_EQ(negative.popNextChunk()->size(), 25u);
    EXPECT_EQ(negative.unreadFloats(), 7);
}

TEST(LSEENDFeatureProvider, MaskWindowsAndRunningMean) {
    const LSEENDMetadata m = smallMetadata();
    LSEENDFeatureProvider provider(m);
    EXPECT_EQ(provider.emitNextChunk(), nullptr);
    // An empty array with a rate queues nothing; samples at the model's rate are queued as they are.
    provider.enqueueAudio({}, 16000.0, true);
    EXPECT_EQ(provider.audioQueue().unreadFloats(), 128);  // nFFT / 2 zeros of lead-in
    const std::vector<float> samples = rampAudio(3 * 1600 + 200);
    provider.enqueueAudio(samples, 8000.0, false);
    EXPECT_EQ(provider.audioQueue().unreadFloats(), 128 + 5000);
    EXPECT_EQ(provider.readyChunks(), 0);

    const auto [firstMel, firstMask] = nextChunk(provider);
    ASSERT_EQ(firstMel.size(), 23u * 8u);
    EXPECT_EQ(firstMask, (std::vector<float>{0, 0, 1, 1, 1, 1, 1, 1, 1, 1}));
    EXPECT_EQ(provider.decoderMaskEnd(), 10);
    const auto [secondMel, secondMask] = nextChunk(provider);
    EXPECT_EQ(secondMask, std::vector<float>(10, 1.0f));
    EXPECT_EQ(provider.decoderMaskEnd(), 12);

    // The first normalised frame is zero; the second is (x2 − x1) / 2 of the scaled log-mel frames. The first
    // chunk's frames 0 and 1 are its left context (zeros), frame 2 the stream's first frame.
    AudioMelSpectrogram mel(8000, 8, 256, 80, 200, 0.0f, 1, 1e-10f, AudioMelSpectrogram::LogFloorMode::clamped, true);
    std::vector<float> padded(128, 0.0f);
    padded.insert(padded.end(), samples.begin(), samples.begin() + 300);
    const auto raw = mel.computeFlatTransposed(padded, 0.0f, AudioMelSpectrogram::PaddingMode::prePadded, std::nullopt);
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(firstMel[static_cast<std::size_t>(k)], 0.0f);
        EXPECT_EQ(firstMel[static_cast<std::size_t>(2 * 8 + k)], 0.0f);
        const float x1 = raw.mel[static_cast<std::size_t>(k)] * LSEENDFeatureProvider::log10Scale;
        const float x2 = raw.mel[static_cast<std::size_t>(8 + k)] * LSEENDFeatureProvider::log10Scale;
        EXPECT_NEAR(firstMel[static_cast<std::size_t>(3 * 8 + k)], (x2 - x1) / 2, 1e-5f) << k;
    }
    EXPECT_EQ(provider.cmnCount(), 60);

    // The drain leaves exactly the audio queue's context, nFFT − hop samples, once flushed.
    provider.drainRightContextWithSilence(true);
    EXPECT_EQ(provider.audioQueue().unreadFloats(), 256 - 80);
    EXPECT_GE(provider.readyChunks(), 1);
}

TEST(LSEENDFeatureProvider, SnapshotsAndReset) {
    const LSEENDMetadata m = smallMetadata();
    LSEENDFeatureProvider provider(m);
    provider.enqueueAudio(rampAudio(3400), std::nullopt, true);
    ASSERT_NE(provider.emitNextChunk(), nullptr);
    provider.enqueueAudio(rampAudio(1000, 3400), std::nullopt, true);

    // Without the state: the same next chunk as before the extra audio, and the earlier state.
    auto snapshot = provider.takeSnapshot();
    snapshot.state.encRetKv->setValue(0, 3.0);  // the snapshot is a copy of its own
    EXPECT_EQ(provider.emitNextChunk(), nullptr);
    provider.enqueueAudio(rampAudio(5000, 4400), std::nullopt, true);
    const auto [after, afterMask] = nextChunk(provider);
    ASSERT_FALSE(after.empty());
    LSEENDInput* live = provider.emitNextChunk();
    ASSERT_NE(live, nullptr);
    live->modifyState([](LSEENDState& state) { state.encRetKv->setValue(0, 9.0); });
    auto kept = provider.takeSnapshot();
    provider.rollback(std::move(snapshot), false);
    provider.enqueueAudio(rampAudio(5000, 4400), std::nullopt, true);
    LSEENDInput* restored = provider.emitNextChunk();
    ASSERT_NE(restored, nullptr);
    EXPECT_EQ(restored->melFeatures()->toFloats(), after);
    EXPECT_EQ(restored->decoderMask()->toFloats(), afterMask);
    EXPECT_EQ(restored->state().encRetKv->floatValue(0), 3.0f);

    // Keeping the state: the queues come back, the later state stays.
    const auto queueBefore = kept.audioQueue.buffer;
    restored->modifyState([](LSEENDState& state) { state.encRetKv->setValue(0, 5.0); });
    provider.rollback(std::move(kept), true);
    EXPECT_EQ(provider.audioQueue().buffer, queueBefore);
    EXPECT_EQ(provider.emitNextChunk()->state().encRetKv->floatValue(0), 5.0f);

    // After a reset the chunks are those of a fresh provider fed the same audio.
    provider.reset();
    EXPECT_EQ(provider.takeSnapshot().state.encRetKv->floatValue(0), 0.0f);
    LSEENDFeatureProvider fresh(m);
    for (LSEENDFeatureProvider* p : {&provider, &fresh}) p->enqueueAudio(rampAudio(6000), std::nullopt, true);
    for (int i = 0; i < 2; ++i) {
        const auto [a, aMask] = nextChunk(provider);
        const auto [b, bMask] = nextChunk(fresh);
        ASSERT_FALSE(a.empty());
        EXPECT_EQ(a, b);
        EXPECT_EQ(aMask, bMask);
    }

    // A snapshot also seeds a new provider.
    LSEENDFeatureProvider seeded(m, provider.takeSnapshot());
    EXPECT_EQ(seeded.cmnCount(), provider.cmnCount());
    EXPECT_EQ(seeded.decoderMaskEnd(), provider.decoderMaskEnd());
}

TEST(LSEENDFeatureProvider, AnAudioFileIsQueuedAtTheModelRate) {
    // A 16 kHz file reaches the 8 kHz provider resampled, as the same audio given with its rate does.
    velmora::testsupport::TemporaryDirectory tmp;
    const auto wav = tmp.path() / "speech.wav";
    const std::vector<float> wide = velmora::testsupport::quantizedToInt16(rampAudio(12000));
    velmora::testsupport::writeAudioFile(wav, {wide}, 16000);
    LSEENDFeatureProvider fromFile(smallMetadata());
    const std::int64_t read = fromFile.enqueueAudioFile(wav);
    EXPECT_NEAR(static_cast<double>(read), 6000.0, 2.0);
    EXPECT_GE(fromFile.readyChunks(), 1);

    // At the model's rate nothing is resampled: the chunks are those of the samples themselves.
    const auto narrow = tmp.path() / "narrow.wav";
    const std::vector<float> samples = velmora::testsupport::quantizedToInt16(rampAudio(6000));
    velmora::testsupport::writeAudioFile(narrow, {samples}, 8000);
    LSEENDFeatureProvider file(smallMetadata());
    LSEENDFeatureProvider direct(smallMetadata());
    EXPECT_EQ(file.enqueueAudioFile(narrow), 6000);
    direct.enqueueAudio(samples, std::nullopt, true);
    EXPECT_EQ(file.readyChunks(), direct.readyChunks());
    EXPECT_EQ(nextChunk(file), nextChunk(direct));
    EXPECT_ANY_THROW(file.enqueueAudioFile(tmp.path() / "missing.wav"));
    EXPECT_EQ(file.readyChunks(), direct.readyChunks());
}

}  // namespace ostrelline
