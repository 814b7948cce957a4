// The offline Sortformer model and diarizer: window copies, the window table, errors, and a written model end to end.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "Ostrelline/EndToEndDiarization/OfflineSortformerDiarizer.hpp"
#include "Ostrelline/EndToEndDiarization/OfflineSortformerModels.hpp"
#include "Ostrelline/EndToEndDiarization/SortformerError.hpp"
#include "Ostrelline/Foundation/AudioMelSpectrogram.hpp"
#include "tests/Ostrelline/EndToEndDiarization/MelBands.hpp"
#include "tests/Ostrelline/ModelHub/HubFixture.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/MilModelWriter.hpp"
#include "tests/support/MilPackageWriter.hpp"
#include "tests/support/ScriptedModelBase.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace ostrelline {
namespace {

namespace fs = std::filesystem;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

/// A scripted offline model: `values` per output frame for every one of 384 frames (or `frames`), recording the
/// "mel_length" of every call.
struct ScriptedOffline {
    // One entry per prediction, in call order. The tests read it without the lock, after the calls
    // that fill it have returned.
    std::vector<std::int64_t> lengths;
    std::mutex mutex;
    std::shared_ptr<velmora::testsupport::ScriptedModel> model;

    // The model's callback captures this object by address, so it must outlive every prediction.
    // The mutex member also keeps it from being copied or moved. `frame` needs 4 values, one per
    // speaker slot, to fill the {1, frames, 4} output.
    explicit ScriptedOffline(std::vector<float> frame = {0.9f, 0.1f, 0.0f, 0.0f}, std::int64_t frames = 384) {
        model = std::make_shared<velmora::testsupport::ScriptedModel>([this, frame, frames](
                                                                          const coreml::MLFeatureProvider& inputs) {
            {
                std::lock_guard lock(mutex);
                lengths.push_back(inputs.multiArrayValue("mel_length")->intValue(0));
            }
            std::vector<float> values;
            for (std::int64_t f = 0; f < frames; ++f) values.insert(values.end(), frame.begin(), frame.end());
            auto out = std::make_shared<coreml::MLDictionaryFeatureProvider>();
            out->set("speaker_preds",
                     MLMultiArray::fromValues({1, frames, 4}, MLMultiArrayDataType::float32, values));
            return out;
        });
    }
};

/// Samples whose centred mel features number `frames`.
std::vector<float> samplesFor(std::int64_t frames) {
    // Centred framing yields one frame more than the number of whole hops of 160 samples: 100
    // hops, or 16000 samples, make 101 frames, and 2 frames need just 160 samples.
    return std::vector<float>(static_cast<std::size_t>((frames - 1) * 160), 0.01f);
}

}  // namespace

TEST(OfflineSortformerModels, ConfigAndBandMajorWindows) {
    const OfflineSortformerConfig config = OfflineSortformerConfig::offlineV2_1();
    // 384 output frames of 8 mel frames each. One output frame lasts 8 × 160 / 16000 = 0.08 s.
    EXPECT_EQ(config.windowMelFrames(), 3072);
    EXPECT_FLOAT_EQ(config.frameDurationSeconds(), 0.08f);
    EXPECT_EQ(config.overlapOutputFrames, 100);
    // The configuration keeps an overlap larger than the 384-frame window as given. The limit to
    // 383 shows up only when the diarizer lays out its windows.
    EXPECT_EQ((OfflineSortformerConfig{ModelNames::Sortformer::ModelPrecision::fp16, 500}).overlapOutputFrames, 500);

    ScriptedOffline scripted;
    const OfflineSortformerModels models(config, scripted.model, 0.0);
    std::vector<float> mel(3072 * 128);
    // The source is time-major, with 128 bands per frame, while the model array is band-major.
    // Encoding the frame in the whole part and the band in the thousandths makes a missed
    // transposition visible.
    for (int t = 0; t < 3072; ++t)
        for (int b = 0; b < 128; ++b) mel[static_cast<std::size_t>(t * 128 + b)] = static_cast<float>(t) + b * 1e-3f;
    // A reference to the array that is reused for each call, so the reads below see whatever the
    // latest window left there.
    const MLMultiArray& array = *models.melArray();
    EXPECT_EQ(array.shape(), (std::vector<int64_t>{1, 128, 3072}));

    models.runOffline(mel, 3072);
    models.runOffline(mel, 1000);
    // Band 5, frame 999: the last valid frame of the shorter window. The next element would still
    // read 1000.005 if the tail were not cleared.
    EXPECT_EQ(array.floatValue(5 * 3072 + 999), 999.0f + 5e-3f);
    EXPECT_EQ(array.floatValue(5 * 3072 + 1000), 0.0f);  // the earlier window's frames are cleared
    EXPECT_EQ(array.floatValue(127 * 3072 + 3071), 0.0f);
    models.runOffline(mel, 3072);
    EXPECT_EQ(array.floatValue(127 * 3072 + 3071), 3071.0f + 127e-3f);
    models.runOffline(mel, 5000);  // more than a window: a whole window
    models.runOffline(std::span<const float>(mel).first(10 * 128), 3072);  // the input holds only 10 frames
    // The reported length is the smallest of the requested count, the window size and the frames
    // the input really holds: 5000 becomes 3072, and 3072 requested over 10 frames of data becomes
    // 10.
    EXPECT_EQ(scripted.lengths, (std::vector<std::int64_t>{3072, 1000, 3072, 3072, 10}));
    // Frame 10 is the first one past the short input, and it held 10.003 from the window before.
    EXPECT_EQ(array.floatValue(3 * 3072 + 10), 0.0f);

    // Answers without a "speaker_preds" feature, to reach the error for a missing output.
    const auto missing = std::make_shared<velmora::testsupport::ScriptedModel>(
        [](const coreml::MLFeatureProvider&) { return std::make_shared<coreml::MLDictionaryFeatureProvider>(); });
    const OfflineSortformerModels empty(config, missing, 0.0);
    const auto error = hubtest::thrown<SortformerError>([&] { empty.runOffline(mel, 10); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "Inference failed: Missing speaker_preds");
}

TEST(OfflineSortformerDiarizer, WindowTable) {
    struct Row {
        // Mel frames of the whole recording.
        std::int64_t melFrames;
        // Requested overlap in output frames, each worth 8 mel frames.
        std::int64_t overlap;
        std::vector<std::int64_t> windows;  // valid mel frames of each window
        // Output frames of the whole timeline, rounded up: 3073 / 8 gives 385, and 2 / 8 gives 1.
        std::int64_t frames;
    };
    // Windows start (384 − overlap) × 8 mel frames apart, and the list ends with the first window
    // that is not full. With overlap 100 the hop is 2272, so 3072 frames fill the first window
    // exactly and still get a second one of 3072 − 2272 = 800. For 5000 frames the second window
    // holds 2728 and ends the list.
    const std::vector<Row> rows = {
        {1000, 100, {1000}, 125},
        {3072, 100, {3072, 800}, 384},
        {3073, 0, {3072, 1}, 385},          // windows abut
        {3080, 500, {3072, 3072, 3064}, 385},  // overlap 383: a hop of one output frame
        {5000, 100, {3072, 2728}, 625},
        {2, 100, {2}, 1},
    };
    for (const Row& row : rows) {
        velmora::testsupport::LogCapture logs;
        // Declared before the diarizer so that it is destroyed after it, since the model held
        // there calls back into this object.
        ScriptedOffline scripted;
        OfflineSortformerDiarizer diarizer(
            OfflineSortformerConfig{ModelNames::Sortformer::ModelPrecision::fp16, row.overlap});
        diarizer.initialize(OfflineSortformerModels(diarizer.config(), scripted.model, 0.0));
        const auto timeline = diarizer.processComplete(samplesFor(row.melFrames));
        EXPECT_EQ(scripted.lengths, row.windows) << row.melFrames;
        EXPECT_EQ(timeline->numFinalizedFrames(), row.frames);
        // The recording is complete, so no frame is left open for revision.
        EXPECT_EQ(timeline->numTentativeFrames(), 0);
        EXPECT_TRUE(logs.contains("Offline diarization: " + std::to_string(row.windows.size()) + " window(s), " +
                                  std::to_string(row.frames) + " frames"));
        // Each window answers 0.9 for speaker 0, so the stitched timeline must show it up to its
        // last frame, whichever window that frame came from.
        EXPECT_FLOAT_EQ(timeline->probability(0, row.frames - 1), 0.9f);
        ASSERT_EQ(timeline->speakers().size(), 1u);  // speaker 0 alone passes 0.5
    }
}

TEST(OfflineSortformerDiarizer, ErrorsAndEmptyAudio) {
    OfflineSortformerDiarizer diarizer;
    EXPECT_FALSE(diarizer.isAvailable());
    // The error must leave the diarizer usable: the initialize call below would hang if the throw
    // had left its lock held.
    const auto notReady = hubtest::thrown<SortformerError>([&] { diarizer.processComplete(samplesFor(100)); });
    ASSERT_TRUE(notReady);
    EXPECT_EQ(notReady->kind(), SortformerError::Kind::notInitialized);

    ScriptedOffline scripted;
    diarizer.initialize(OfflineSortformerModels(diarizer.config(), scripted.model, 0.0));  // the lock was released
    EXPECT_TRUE(diarizer.isAvailable());
    // Empty audio returns an empty timeline instead of an error, with or without a sample rate,
    // and the model is not called.
    EXPECT_EQ(diarizer.processComplete(std::vector<float>{})->numFrames(), 0);
    EXPECT_EQ(diarizer.processComplete(std::vector<float>{}, 44100.0)->numFrames(), 0);
    EXPECT_TRUE(scripted.lengths.empty());

    const std::vector<float> audio = samplesFor(500);
    const auto plain = diarizer.processComplete(audio);
    // Naming the model's own rate must change nothing compared with giving no rate.
    const auto same = diarizer.processComplete(audio, 16000.0);
    EXPECT_EQ(plain->finalizedPredictions(), same->finalizedPredictions());
    const auto resampled = diarizer.processComplete(std::vector<float>(8000, 0.01f), 8000.0);
    // 8000 samples at 8 kHz become 16000 at 16 kHz, and 101 / 8 rounds up to 13 output frames.
    EXPECT_EQ(resampled->numFrames(), 13);  // one second: 101 mel frames

    // A model that answers fewer frames than the window holds.
    ScriptedOffline shortModel({0.9f, 0.1f, 0.0f, 0.0f}, 10);
    diarizer.initialize(OfflineSortformerModels(diarizer.config(), shortModel.model, 0.0));
    // 1000 mel frames need 125 output frames of 4 speakers, or 500 values, but the model gives 10
    // × 4 = 40. The diarizer has to compare the sizes before it copies, or it would read past the
    // end of the answer.
    const auto tooShort = hubtest::thrown<SortformerError>([&] { diarizer.processComplete(samplesFor(1000)); });
    ASSERT_TRUE(tooShort);
    EXPECT_EQ(tooShort->description(), "Inference failed: speaker_preds holds 40 values, the window needs 500");

    // A failed load leaves the loaded set in place.
    EXPECT_ANY_THROW(diarizer.initialize(fs::path("/nonexistent/SortformerOffline_v2.1.mlmodelc")));
    EXPECT_TRUE(diarizer.isAvailable());
}

namespace {

/// The offline contract with position-independent outputs: output frame j of speaker 0 is
/// sigmoid(mean over its 8 mel frames of (band a − band b) − 2), speaker 1 the same with b and a swapped,
/// speakers 2 and 3 never active.
void buildOfflineModel(testsupport::ModelBuilder& model, std::int64_t bandA, std::int64_t bandB) {
    using testsupport::lit::ints;
    auto& f = model.function();
    auto mel = f.input("mel", "fp32", {1, 128, 3072});
    // Declared because the runtime input carries it, but no operation reads it, so padded frames
    // are scored like any others and the caller must drop them.
    f.input("mel_length", "int32", {1});
    // Time has to be the outer axis before the reshape, so that 8 neighbouring frames of 128 bands
    // form one row of 1024.
    auto timeMajor = f.op("transpose", {{"x", mel}, {"perm", ints({0, 2, 1})}}, "fp32", {1, 3072, 128});
    auto groups = f.op("reshape", {{"x", timeMajor}, {"shape", ints({1, 384, 1024})}}, "fp32", {1, 384, 1024});
    std::vector<double> w(4 * 1024, 0.0);
    // Each weight is 1/8, which turns the sum over 8 frames into a mean. The entries are assigned
    // and not added, so the two bands must differ, or the later assignment would overwrite the
    // earlier one.
    for (int r = 0; r < 8; ++r) {
        w[static_cast<std::size_t>(0 * 1024 + r * 128 + bandA)] = 0.125;
        w[static_cast<std::size_t>(0 * 1024 + r * 128 + bandB)] = -0.125;
        w[static_cast<std::size_t>(1 * 1024 + r * 128 + bandB)] = 0.125;
        w[static_cast<std::size_t>(1 * 1024 + r * 128 + bandA)] = -0.125;
    }
    // The bias sets the threshold: equal bands give a logit of −2, about 0.12, and a speaker
    // passes 0.5 only when its band leads by more than 2. At −8 the unused speakers stay near
    // 0.0003.
    auto logits = f.op("linear",
                       {{"x", groups},
                        {"weight", f.constant("fp32", {4, 1024}, w)},
                        {"bias", f.constant("fp32", {4}, {-2, -2, -8, -8}, "", true)}},
                       "fp32", {1, 384, 4});
    f.output(f.op("sigmoid", {{"x", logits}}, "fp32", {1, 384, 4}, "speaker_preds"));
}


}  // namespace

TEST(OfflineSortformerDiarizer, WrittenModelDiarizesARecording) {
    velmora::testsupport::TemporaryDirectory tmp;
    testsupport::ModelBuilder model;
    buildOfflineModel(model, diarizationtest::sortformerBandOf(32), diarizationtest::sortformerBandOf(96));  // 1000 Hz and 3000 Hz
    const fs::path compiled = model.write(tmp.path() / "SortformerOffline_v2.1.mlmodelc");
    // Both forms come from the same builder, so the loop below can expect identical results from
    // the compiled directory and the package.
    const fs::path package = testsupport::writePackage(model, tmp.path() / "SortformerOffline_v2.1.mlpackage");

    // Speaker A (1 kHz) 0–12 s, silence, speaker B (3 kHz) 14–40 s, A again 40–50 s: two windows.
    std::vector<float> audio(50 * 16000, 0.0f);
    const double pi = 3.14159265358979;
    for (std::size_t i = 0; i < audio.size(); ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        // At exactly 12 s and up to 14 s neither branch applies and the samples keep their initial
        // zero.
        if (t < 12.0 || t >= 40.0) audio[i] = static_cast<float>(0.3 * std::sin(2 * pi * 1000 * t));
        else if (t >= 14.0) audio[i] = static_cast<float>(0.3 * std::sin(2 * pi * 3000 * t));
    }
    for (const fs::path& path : {compiled, package}) {
        velmora::testsupport::LogCapture logs;
        OfflineSortformerDiarizer diarizer;
        diarizer.initialize(path);
        const auto timeline = diarizer.processComplete(audio);
        // 800000 samples make 5001 mel frames, rounded up to 626 output frames. The second window
        // starts at mel frame 2272 and holds the remaining 2729.
        EXPECT_TRUE(logs.contains("Offline diarization: 2 window(s), 626 frames"));
        EXPECT_TRUE(logs.contains("Loaded offline Sortformer model in "));
        const auto speakers = timeline->speakers();
        ASSERT_EQ(speakers.size(), 2u);
        const auto a = speakers.at(0)->finalizedSegments();
        const auto b = speakers.at(1)->finalizedSegments();
        ASSERT_EQ(a.size(), 2u);
        // The windows overlap from 22.72 s to 30.72 s, in the middle of this turn, so a single
        // segment shows that the seam does not split it.
        ASSERT_EQ(b.size(), 1u);
        // The tolerance of 0.1 s leaves room for one output frame of 0.08 s, the finest step at
        // which a turn can begin or end.
        EXPECT_NEAR(a[0].startTime(), 0.0, 0.1);
        EXPECT_NEAR(a[0].endTime(), 12.0, 0.1);
        EXPECT_NEAR(b[0].startTime(), 14.0, 0.1);
        EXPECT_NEAR(b[0].endTime(), 40.0, 0.1);
        EXPECT_NEAR(a[1].startTime(), 40.0, 0.1);
        EXPECT_NEAR(a[1].endTime(), 50.0, 0.1);
    }

    // The same recording from a file (at 32 kHz, resampled on reading): the same turns.
    const fs::path wav = tmp.path() / "recording.wav";
    std::vector<float> wide(audio.size() * 2);
    // Repeats each sample once, which doubles the rate without changing the length in seconds, so
    // the turn times stay the same.
    for (std::size_t i = 0; i < wide.size(); ++i) wide[i] = audio[i / 2];
    velmora::testsupport::writeAudioFile(wav, {wide}, 32000);
    OfflineSortformerDiarizer diarizer;
    diarizer.initialize(compiled);
    const auto fromFile = diarizer.processComplete(wav);
    const auto speakers = fromFile->speakers();
    ASSERT_EQ(speakers.size(), 2u);
    const auto a = speakers.at(0)->finalizedSegments();
    const auto b = speakers.at(1)->finalizedSegments();
    ASSERT_EQ(a.size(), 2u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_NEAR(a[0].endTime(), 12.0, 0.1);
    EXPECT_NEAR(b[0].startTime(), 14.0, 0.1);
    EXPECT_NEAR(b[0].endTime(), 40.0, 0.1);
    EXPECT_NEAR(a[1].startTime(), 40.0, 0.1);
    EXPECT_ANY_THROW(diarizer.processComplete(tmp.path() / "missing.wav"));
}

class OfflineSortformerHubTest : public hubtest::HubTest {};

TEST_F(OfflineSortformerHubTest, LoadsTheOfflineBundleThroughTheHub) {
    velmora::testsupport::TemporaryDirectory source;
    velmora::testsupport::TemporaryDirectory cache;
    testsupport::ModelBuilder model;
    buildOfflineModel(model, 10, 20);
    // The path inside the repository is kept in the cache below the "sortformer" folder, as the
    // existence check after loading expects.
    hubtest::publishFolder(hub, "Harrowmere/diar-streaming-sortformer-coreml",
                           model.write(source.path() / "m.mlmodelc"), "v3/fp16/SortformerOffline_v2.1.mlmodelc");
    const OfflineSortformerModels models = OfflineSortformerModels::loadFromHuggingFace(
        OfflineSortformerConfig::offlineV2_1(), cache.path(), coreml::MLComputeUnits::cpuOnly);
    EXPECT_TRUE(fs::exists(cache.path() / "sortformer/v3/fp16/SortformerOffline_v2.1.mlmodelc"));
    EXPECT_EQ(models.mainModel()->configuration()->computeUnits, coreml::MLComputeUnits::cpuOnly);
    // One mel frame still returns the whole window of 384 × 4 values. runOffline does not trim its
    // answer to the valid length; the diarizer does that when it builds the timeline.
    EXPECT_EQ(models.runOffline(std::vector<float>(128, 0.0f), 1).size(), 384u * 4u);
}

}  // namespace ostrelline
