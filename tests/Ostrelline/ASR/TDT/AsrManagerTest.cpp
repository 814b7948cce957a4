/*
 * Runs the engine over scripted fakes of its models. A test takes a set from ScriptedSet and hands
 * it to an engine; the fakes stay shared, so after a call the test can read which lengths and
 * frames they were given. The cases cover when an engine is ready, which audio is refused before a
 * model runs, how audio is fitted to a window of 240000 samples, and what becomes of the decoder
 * state and the progress stream.
 */
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "Ostrelline/ASR/TDT/AsrManager.hpp"
#include "Ostrelline/Foundation/ASRError.hpp"
#include "ScriptedTdtModels.hpp"

namespace ostrelline {
namespace {

using testing::JointAnswer;

/// A fused (`tdtCtc110m`) set over scripted models: 512-wide frames,
/// blank 1024; the joint emits token 5 at frame 1 and blanks elsewhere.
struct ScriptedSet {
    // The second number is the count of encoder frames the fake reports. models() copies these
    // pointers, so sets made from one ScriptedSet share the same fakes and logs, and a different
    // front end must be put in place before models() is called.
    std::shared_ptr<testing::ScriptedFrontEnd> frontEnd = std::make_shared<testing::ScriptedFrontEnd>(512, 6);
    std::shared_ptr<testing::ScriptedPredictor> predictor = std::make_shared<testing::ScriptedPredictor>();
    std::shared_ptr<testing::ScriptedJoint> joint = std::make_shared<testing::ScriptedJoint>();

    ScriptedSet() {
        joint->script = [](int frame, int) {
            return frame == 1 ? JointAnswer{5, 0.8f, 1} : JointAnswer{1024, 0.9f, 1};
        };
    }

    // The encoder is left unset. The fused version is ready without one, whereas the same set
    // marked v3 is not, which the availability test uses.
    AsrModels models(AsrModelVersion version = AsrModelVersion::tdtCtc110m) const {
        AsrModels set;
        set.preprocessor = frontEnd;
        set.decoder = predictor;
        set.joint = joint;
        set.configuration = AsrModels::defaultConfiguration();
        set.vocabulary = {{5, "\xE2\x96\x81hi"}};
        set.version = version;
        return set;
    }
};

template <class Body>
void expectASRError(Body&& body, ASRError::Kind kind) {
    try {
        body();
        ADD_FAILURE() << "expected an ASRError";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.kind(), kind) << error.description();
    }
}

TEST(AsrManagerTest, NewEngineWithoutModels) {
    AsrManager engine;
    EXPECT_FALSE(engine.isAvailable());
    EXPECT_EQ(engine.decoderLayerCount(), 2);
    EXPECT_FALSE(engine.modelVersion().has_value());
    EXPECT_EQ(engine.transcriptionProgressStream().tryNext(), std::optional<double>(0.0));
    EXPECT_FALSE(engine.makeWorkerClone());
    TdtDecoderState state(2);
    // Empty audio is also too short, yet the error is notInitialized: the check for models comes
    // before the check of the length.
    expectASRError([&] { engine.transcribe(std::vector<float>{}, state); }, ASRError::Kind::notInitialized);
    expectASRError([&] { engine.transcribe(std::vector<float>(16000), state); }, ASRError::Kind::notInitialized);
}

TEST(AsrManagerTest, AvailabilityFollowsTheVersion) {
    ScriptedSet scripted;
    AsrManager fused(ASRConfig::defaults(), scripted.models());
    EXPECT_TRUE(fused.isAvailable());
    EXPECT_EQ(fused.decoderLayerCount(), 1);
    EXPECT_EQ(fused.modelVersion(), AsrModelVersion::tdtCtc110m);

    AsrManager split;
    split.loadModels(scripted.models(AsrModelVersion::v3));  // no encoder
    EXPECT_FALSE(split.isAvailable());
    EXPECT_EQ(split.decoderLayerCount(), 2);
    // Only presence matters here, so the front end fake fills the encoder slot; nothing is
    // transcribed with this engine.
    split.setEncoderModel(scripted.frontEnd);
    EXPECT_TRUE(split.isAvailable());

    // reset keeps the models, while cleanup drops them but leaves the vocabulary. After that,
    // loadModels makes the engine ready again.
    fused.reset();
    EXPECT_TRUE(fused.isAvailable());
    fused.cleanup();
    EXPECT_FALSE(fused.isAvailable());
    EXPECT_EQ(fused.vocabulary().size(), 1u);
    fused.loadModels(scripted.models());
    EXPECT_TRUE(fused.isAvailable());

    auto clone = fused.makeWorkerClone();
    ASSERT_TRUE(clone);
    EXPECT_TRUE(clone->isAvailable());
    EXPECT_EQ(clone->config(), fused.config());
    EXPECT_EQ(clone->decoderModel(), fused.decoderModel());
}

TEST(AsrManagerTest, WindowBoundaries) {
    struct Case {
        std::size_t samples;
        int64_t audioLength;  // valid samples the front end is told
    };
    // A frame is 1280 samples: 4800 is 3.75 frames and goes up to 4 * 1280 = 5120, and 6400 is
    // exactly 5. After 239361 the next multiple is 188 * 1280 = 240640, more than the window
    // holds, so that length is passed on unchanged.
    const Case cases[] = {
        {4800, 5120},       // aligned up to the next frame
        {6400, 6400},       // already aligned
        {239360, 239360},
        {239361, 239361},   // the next frame would pass 240000
        {240000, 240000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        ScriptedSet scripted;
        AsrManager engine(ASRConfig::defaults(), scripted.models());
        TdtDecoderState state(1);
        const ASRResult result = engine.transcribe(std::vector<float>(c.samples, 0.01f), state);
        // The signal is the full window in each case, and the valid length is passed separately.
        // The duration below comes from the samples given, without padding.
        EXPECT_EQ(scripted.frontEnd->signalLengths, (std::vector<int64_t>{240000}));
        EXPECT_EQ(scripted.frontEnd->audioLengths, (std::vector<int64_t>{c.audioLength}));
        EXPECT_EQ(result.text, "hi");
        EXPECT_DOUBLE_EQ(result.duration, static_cast<double>(c.samples) / 16000.0);
        EXPECT_FLOAT_EQ(result.confidence, 0.8f);
        ASSERT_TRUE(result.tokenTimings.has_value());
        ASSERT_EQ(result.tokenTimings->size(), 1u);
        EXPECT_EQ(result.tokenTimings->front().token, " hi");
        EXPECT_NEAR(result.tokenTimings->front().startTime, 0.0, 1e-12);  // frame 1, emission delay 1
        EXPECT_FALSE(result.performanceMetrics.has_value());
        // The v2-family blank id reached the decoder, and the state was carried.
        EXPECT_EQ(state.lastToken, 5);
        // One window leaves the progress session of construction as it was:
        // open, with only its opening 0.0.
        const ProgressStream stream = engine.transcriptionProgressStream();
        EXPECT_EQ(stream.tryNext(), std::optional<double>(0.0));
        EXPECT_EQ(stream.tryNext(), std::nullopt);
        EXPECT_TRUE(engine.progressEmitter()->isActive());
    }
}

TEST(AsrManagerTest, ShortNonFiniteAndLongInput) {
    ScriptedSet scripted;
    AsrManager engine(ASRConfig::defaults(), scripted.models());
    TdtDecoderState state(1);
    // The shortest audio accepted is 0.3 s, which is 4800 samples at 16 kHz; this is one fewer.
    expectASRError([&] { engine.transcribe(std::vector<float>(4799), state); }, ASRError::Kind::invalidAudioData);
    std::vector<float> withNaN(8000, 0.0f);
    // One NaN is enough for a refusal. With 8000 samples the audio is above the minimum, so its
    // length is not the cause.
    withNaN[100] = std::numeric_limits<float>::quiet_NaN();
    expectASRError([&] { engine.transcribe(withNaN, state); }, ASRError::Kind::invalidAudioData);
    EXPECT_TRUE(scripted.frontEnd->audioLengths.empty());

    // One sample past the window: two chunks with fresh decoder states, a
    // progress session that ends with 1.0, and the caller's state untouched.
    ASRConfig sequential = ASRConfig::defaults();
    // With one chunk at a time and no gap repair, the front end's log holds just the two chunk
    // passes, each with a full window as its signal.
    sequential.parallelChunkConcurrency = 1;
    sequential.seamGapRepair = false;
    AsrManager chunked(sequential, scripted.models());
    TdtDecoderState untouched(1);
    // The stream is taken before the call and read after it. The loop below stops when next()
    // gives no value, so it depends on the session being closed.
    ProgressStream stream = chunked.transcriptionProgressStream();
    chunked.transcribe(std::vector<float>(240001, 0.01f), untouched);
    EXPECT_EQ(scripted.frontEnd->signalLengths, (std::vector<int64_t>{240000, 240000}));
    std::vector<double> values;
    while (auto value = stream.next()) values.push_back(*value);
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values.front(), 0.0);
    EXPECT_EQ(values.back(), 1.0);
    EXPECT_FALSE(chunked.progressEmitter()->isActive());
    EXPECT_FALSE(untouched.lastToken.has_value());
}

TEST(AsrManagerTest, SampleRateSetsTheMinimumAndTheDuration) {
    ScriptedSet scripted;
    ASRConfig config = ASRConfig::defaults();
    // At 1000 Hz the 0.3 s minimum is 300 samples, so 299 are refused below. The frame remains
    // 1280 samples at this rate: 1000 samples are padded to 1280, while the duration is still 1.0
    // s.
    config.sampleRate = 1000;
    AsrManager engine(config, scripted.models());
    TdtDecoderState state(1);
    const ASRResult result = engine.transcribe(std::vector<float>(1000), state);
    EXPECT_DOUBLE_EQ(result.duration, 1.0);
    EXPECT_EQ(scripted.frontEnd->audioLengths, (std::vector<int64_t>{1280}));
    expectASRError([&] { engine.transcribe(std::vector<float>(299), state); }, ASRError::Kind::invalidAudioData);
}

TEST(AsrManagerTest, InferencePassReportsMalformedFrontEndOutput) {
    ScriptedSet scripted;
    scripted.frontEnd->omitLength = true;
    AsrManager engine(ASRConfig::defaults(), scripted.models());
    TdtDecoderState state(1);
    try {
        engine.executeMLInferenceWithTimings(std::vector<float>(240000), state, {});
        ADD_FAILURE();
    } catch (const ASRError& error) {
        EXPECT_EQ(error.description(), "ASR processing failed: Invalid encoder output length");
    }
}

TEST(AsrManagerTest, InferencePassValidFrames) {
    ScriptedSet scripted;
    scripted.frontEnd = std::make_shared<testing::ScriptedFrontEnd>(512, 100);
    // Blanks throughout make the decoder walk on to the last valid frame, so the joint's last call
    // shows where it stopped.
    scripted.joint->script = [](int, int) { return JointAnswer{1024, 0.9f, 1}; };
    AsrManager engine(ASRConfig::defaults(), scripted.models());
    TdtDecoderState state(1);
    AsrManager::InferenceOptions options;
    // This is 100000 samples, 78 full frames and an eighth of another. The part frame counts,
    // which gives 79 valid frames, 0 to 78, although the returned length is still the encoder's
    // 100.
    options.originalLength = 78 * 1280 + 160;
    const auto [hypothesis, length] = engine.executeMLInferenceWithTimings(std::vector<float>(240000), state, options);
    EXPECT_EQ(length, 100);
    EXPECT_TRUE(hypothesis.ySequence.empty());
    EXPECT_EQ(scripted.frontEnd->audioLengths, (std::vector<int64_t>{78 * 1280 + 160}));
    // 79 valid frames: the joint never looked past frame 78.
    EXPECT_EQ(scripted.joint->calls.back().frame, 78);
    EXPECT_EQ(state.timeJump, 0);
}

TEST(AsrManagerTest, FrameAlignment) {
    struct Case {
        std::size_t samples;
        bool allow;
        int64_t length;
    };
    const Case cases[] = {{1000, true, 1280}, {239361, true, 239361}, {2560, true, 2560}, {1000, false, 1000}};
    for (const auto& c : cases) {
        // The input is all ones, so a zero at the end can only be padding. The 1000 samples grow
        // to 1280 only when alignment is allowed; 2560 is already two whole frames.
        const auto aligned = AsrManager::frameAlignedAudio(std::vector<float>(c.samples, 1.0f), c.allow);
        EXPECT_EQ(aligned.frameAlignedLength, c.length);
        EXPECT_EQ(static_cast<int64_t>(aligned.samples.size()), c.length);
        if (c.length > static_cast<int64_t>(c.samples)) {
            EXPECT_EQ(aligned.samples.back(), 0.0f);
        }
    }
}

}  // namespace
}  // namespace ostrelline
