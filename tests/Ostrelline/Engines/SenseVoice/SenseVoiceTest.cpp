// The SenseVoice recognizer: buckets and truncation, the valid-frame rule,
// collapse and special tokens over scripted models; loading (a package-only
// preprocessor, a missing encoder, the hub road offline) and transcription
// through the model runtime on written model folders.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Ostrelline/Engines/SenseVoice/SenseVoiceManager.hpp"
#include "Ostrelline/Foundation/ASRError.hpp"
#include "Ostrelline/ModelHub/DownloadTypes.hpp"
#include "Ostrelline/ModelHub/ModelHub.hpp"
#include "tests/Ostrelline/Engines/FrameTestModels.hpp"
#include "platform/foundation/Error.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ScopedEnv.hpp"
#include "tests/support/ScriptedModelBase.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace ostrelline {
namespace {

namespace fs = std::filesystem;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using velmora::testsupport::LogCapture;
using velmora::testsupport::ScopedEnv;
using velmora::testsupport::ScriptedModel;
using velmora::testsupport::TemporaryDirectory;

/// Logits [1, ids, classes] whose frame t favours ids[t].
std::shared_ptr<MLMultiArray> senseVoiceOneHotLogits(const std::vector<int>& ids, int classes = 16) {
    // Entries left unset read as zero, so the 1.0 is each frame's maximum and a greedy decoder
    // gets the ids back in order. Each id must be below `classes`.
    auto logits = MLMultiArray::make({1, static_cast<std::int64_t>(ids.size()), classes}, MLMultiArrayDataType::float32);
    for (std::size_t t = 0; t < ids.size(); ++t) logits->setValue({0, static_cast<std::int64_t>(t), ids[t]}, 1.0);
    return logits;
}

// The array is held by pointer and set under the name only when it isn't null; a null array gives
// a provider with no entries.
std::shared_ptr<coreml::MLFeatureProvider> provider(const std::string& name, std::shared_ptr<MLMultiArray> array) {
    auto out = std::make_shared<coreml::MLDictionaryFeatureProvider>();
    if (array) out->set(name, array);
    return out;
}

TEST(SenseVoiceConfig, BucketsAndPrecisions) {
    struct Case {
        std::int64_t frames;
        int bucket;
    };
    // A bucket is the smallest size that holds the frames: 129 no longer fits 128 and moves to
    // 256, and 1025 goes straight to 1800. Beyond the largest bucket the answer stays 1800, so the
    // caller has to cut the features itself. Zero frames still get the 128 bucket.
    for (const Case& c : {Case{0, 128}, Case{128, 128}, Case{129, 256}, Case{1024, 1024}, Case{1025, 1800},
                          Case{1800, 1800}, Case{1801, 1800}}) {
        EXPECT_EQ(SenseVoiceConfig::pickBucket(c.frames), c.bucket) << c.frames;
    }
    EXPECT_EQ(parseSenseVoiceEncoderPrecision("int8"), SenseVoiceEncoderPrecision::int8);
    // Precision names match case-sensitively, and an unknown one comes back as an empty optional
    // instead of an exception.
    EXPECT_EQ(parseSenseVoiceEncoderPrecision("INT8"), std::nullopt);
    EXPECT_EQ(parseSenseVoiceEncoderPrecision("fp32"), SenseVoiceEncoderPrecision::fp32);
    // The fp16 encoder carries no suffix; the other precisions append theirs to the same base
    // name.
    EXPECT_EQ(SenseVoiceModels::encoderName(SenseVoiceEncoderPrecision::fp16), "SenseVoiceSmall");
    EXPECT_EQ(SenseVoiceModels::encoderName(SenseVoiceEncoderPrecision::int8), "SenseVoiceSmall_int8");
    EXPECT_EQ(SenseVoiceModels::encoderComputeUnits(SenseVoiceEncoderPrecision::fp32), coreml::MLComputeUnits::all);
    EXPECT_EQ(SenseVoiceModels::encoderComputeUnits(SenseVoiceEncoderPrecision::int8),
              coreml::MLComputeUnits::cpuAndNeuralEngine);
    // Only the encoder's entry depends on the precision. The preprocessor and the vocabulary are
    // shared by all encoders in a folder.
    EXPECT_EQ(SenseVoiceModels::requiredFiles(SenseVoiceEncoderPrecision::fp32),
              (std::set<std::string>{"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall_fp32.mlmodelc", "vocab.json"}));
}

TEST(SenseVoiceManager, CollapseKeepsRepeatsAcrossBlanks) {
    struct Case {
        std::vector<int> ids, kept;
    };
    // Equal neighbours are merged before the blanks (id 0) are dropped. For 5 5 0 5, merging gives
    // 5 0 5 and dropping the blank leaves 5 5. In the opposite order the two fives would meet and
    // become one, losing a real repeat.
    for (const Case& c : {Case{{5, 5, 0, 5}, {5, 5}}, Case{{5, 5, 5}, {5}}, Case{{0, 0, 0}, {}},
                          Case{{0, 3, 4, 4, 0, 0, 3}, {3, 4, 3}}}) {
        EXPECT_EQ(SenseVoiceManager::collapse(c.ids), c.kept);
    }
}

TEST(SenseVoiceManager, DecodeDropsSpecialTokensAndTrimsBlanksButNotLineBreaks) {
    const std::unordered_map<int, std::string> vocabulary{
        {1, "<|zh|>"}, {2, "<|NEUTRAL|>"}, {3, "\u2581hello"}, {4, "<|a|b|>"}, {5, "\u2581"}, {6, "\n"}, {7, "x"}};
    struct Case {
        std::vector<int> ids;
        std::string text;
    };
    // Pieces shaped like <|zh|> disappear, but one with a further bar inside, such as <|a|b|>,
    // stays as text. The word mark U+2581 turns into a space, which is trimmed at either end,
    // while a trailing line break survives. Id 9 isn't in the vocabulary and is skipped, so 7 9 7
    // gives "xx".
    for (const Case& c : {Case{{1, 2, 3}, "hello"}, Case{{3, 4}, "hello<|a|b|>"}, Case{{3, 5, 0}, "hello"},
                          Case{{3, 6}, "hello\n"}, Case{{0, 0}, ""}, Case{{7, 9, 7}, "xx"}}) {
        // The valid count of 100 is larger than the number of frames in these logits, so decoding
        // must also stop at the array's own end.
        EXPECT_EQ(SenseVoiceManager::decode(*senseVoiceOneHotLogits(c.ids), 100, vocabulary), c.text);
    }
    // Only the valid frames are read.
    EXPECT_EQ(SenseVoiceManager::decode(*senseVoiceOneHotLogits({3, 0, 7}), 2, vocabulary), "hello");
}

/// A preprocessor that gives `frames` feature frames, and an encoder that
/// answers [1, B + 4 + 2, 16] logits: token 3 on the frames it was given,
/// blanks for the query frames, token 7 on two frames past them.
struct ScriptedSenseVoice {
    // The same scripted models are placed in `models`, so after a run a test can look up here
    // which inputs the manager passed to them.
    std::shared_ptr<ScriptedModel> preprocessor;
    std::shared_ptr<ScriptedModel> encoder;
    SenseVoiceModels models;

    // A negative `encoderFrames` lets the encoder size its answer from the input it gets; zero or
    // more forces that many rows, whatever the bucket.
    explicit ScriptedSenseVoice(std::int64_t frames, std::int64_t encoderFrames = -1) {
        preprocessor = std::make_shared<ScriptedModel>([frames](const coreml::MLFeatureProvider&) {
            auto features = MLMultiArray::make({1, frames, 560}, MLMultiArrayDataType::float16);
            // The 1.0 in the first column marks a real frame, which lets a test tell copied rows
            // from zero padding.
            for (std::int64_t t = 0; t < frames; ++t) features->setValue({0, t, 0}, 1.0);
            return provider("features", features);
        });
        encoder = std::make_shared<ScriptedModel>([encoderFrames](const coreml::MLFeatureProvider& inputs) {
            const auto speech = inputs.multiArrayValue("speech");
            const std::int64_t valid = static_cast<std::int64_t>(inputs.multiArrayValue("speech_lengths")->value(0));
            // The second dimension of `speech` is the bucket, not the valid length, so a 128
            // bucket gives 134 rows.
            const std::int64_t rows = encoderFrames >= 0 ? encoderFrames : speech->shape()[1] + 6;
            std::vector<int> ids(static_cast<std::size_t>(rows), 0);
            for (std::int64_t t = 0; t < rows; ++t) {
                // The blank on odd frames keeps neighbouring 3s from merging, so each even frame
                // yields its own "a".
                if (t < valid) ids[static_cast<std::size_t>(t)] = t % 2 == 0 ? 3 : 0;
                // Rows valid to valid + 3 stay blank and the rest hold 7. With 100 valid frames in
                // the 128 bucket, rows 104 to 133 hold 7, and a decoder running past the query
                // frames would show a "Z".
                if (t >= valid + 4) ids[static_cast<std::size_t>(t)] = 7;
            }
            return provider("ctc_logits", senseVoiceOneHotLogits(ids));
        });
        models.preprocessor = preprocessor;
        models.encoder = encoder;
        models.vocabulary = {{3, "a"}, {7, "Z"}};
    }
};

TEST(SenseVoiceManager, BucketsTruncationAndTheQueryFrames) {
    struct Case {
        std::int64_t frames;
        std::int64_t bucket;
        std::int64_t lengths;
        bool warned;
    };
    for (const Case& c : {Case{100, 128, 100, false}, Case{1800, 1800, 1800, false}, Case{1801, 1800, 1800, true}}) {
        SCOPED_TRACE(c.frames);
        ScriptedSenseVoice set(c.frames);
        // The ids 3 and 14 differ from the defaults, 0 and 15, so the checks on the encoder's
        // inputs prove that the constructor's values are passed on.
        SenseVoiceManager manager(set.models, 3, 14);
        LogCapture log;
        // Token 3 on every other frame: one "a" per two frames; the "Z" past the query frames is never read.
        const std::string text = manager.transcribe(std::vector<float>(16, 0.5f));
        // Half the valid frames, rounded up, because the even ones start at frame 0: 100 frames
        // give 50 letters and 1800 give 900.
        EXPECT_EQ(text, std::string(static_cast<std::size_t>((c.lengths + 1) / 2), 'a'));
        const auto& in = *set.encoder->calls().front();
        EXPECT_EQ(in.multiArrayValue("speech")->shape(), (std::vector<std::int64_t>{1, c.bucket, 560}));
        EXPECT_EQ(in.multiArrayValue("speech_lengths")->value(0), c.lengths);
        EXPECT_EQ(in.multiArrayValue("language")->value(0), 3);
        EXPECT_EQ(in.multiArrayValue("textnorm")->value(0), 14);
        const auto speech = in.multiArrayValue("speech");
        EXPECT_EQ(speech->value({0, c.lengths - 1, 0}), 1.0);
        // A padded row exists only when the bucket is larger than the valid length; for 1800 of
        // 1800 the index would lie outside the array.
        if (c.bucket > c.lengths) {
            EXPECT_EQ(speech->value({0, c.lengths, 0}), 0.0);
        }
        // The comparison with `warned` works both ways: the message has to appear for 1801 frames
        // and has to be absent for the others.
        EXPECT_EQ(log.contains("Audio exceeds max length; truncating 1801 \u2192 1800 frames"), c.warned);
        const auto waveform = set.preprocessor->calls().front()->multiArrayValue("waveform");
        EXPECT_EQ(waveform->shape(), (std::vector<std::int64_t>{1, 16}));
        // Samples are scaled by 32768 before the preprocessor sees them: 0.5 becomes 16384.
        EXPECT_EQ(waveform->value(0), 16384.0);
    }
    // An encoder that returns fewer frames than T + 4: all of them are decoded.
    ScriptedSenseVoice shorter(10, 6);
    // The preprocessor gives 10 frames, so 14 rows would be read, but only 6 come back. They hold
    // 3 0 3 0 3 0, which decodes to "aaa".
    EXPECT_EQ(SenseVoiceManager(shorter.models).transcribe(std::vector<float>(4, 0.0f)), "aaa");
}

TEST(SenseVoiceManager, MissingOrMisshapenOutputsAreNamed) {
    ScriptedSenseVoice set(4);
    struct Case {
        std::shared_ptr<ScriptedModel> preprocessor, encoder;
        std::string text;
    };
    auto gives = [](std::string name, std::shared_ptr<MLMultiArray> array) {
        // The name and array are captured by value because the scripted model runs long after
        // `gives` has returned.
        return std::make_shared<ScriptedModel>([=](const coreml::MLFeatureProvider&) { return provider(name, array); });
    };
    const std::string noFeatures = "ASR processing failed: SenseVoice preprocessor produced no `features`";
    const std::string noLogits = "ASR processing failed: SenseVoice encoder produced no `ctc_logits`";
    // A wrong shape is reported just like a missing output. The features need three dimensions
    // with a width of 560, so 80 columns or a missing batch dimension fail as a wrong name does.
    // The logits need three dimensions too.
    for (const Case& c : {
             Case{gives("other", MLMultiArray::make({1, 4, 560}, MLMultiArrayDataType::float32)), set.encoder, noFeatures},
             Case{gives("features", MLMultiArray::make({1, 4, 80}, MLMultiArrayDataType::float32)), set.encoder, noFeatures},
             Case{gives("features", MLMultiArray::make({4, 560}, MLMultiArrayDataType::float32)), set.encoder, noFeatures},
             Case{set.preprocessor, gives("other", senseVoiceOneHotLogits({1})), noLogits},
             Case{set.preprocessor, gives("ctc_logits", MLMultiArray::make({8, 16}, MLMultiArrayDataType::float32)),
                  noLogits},
         }) {
        // Each case starts from a copy of the working set, so the model replaced in one case
        // doesn't carry over into the next.
        SenseVoiceModels models = set.models;
        models.preprocessor = c.preprocessor;
        models.encoder = c.encoder;
        SenseVoiceManager manager(models);
        try {
            manager.transcribe(std::vector<float>(4, 0.0f));
            // Reached only when nothing was thrown. An exception other than ASRError isn't caught
            // here and fails the test by itself.
            ADD_FAILURE() << c.text;
        } catch (const ASRError& error) {
            EXPECT_EQ(error.description(), c.text);
        }
    }
}

// MARK: - Written folders

class SenseVoiceFolderTest : public ::testing::Test {
protected:
    // The model folder is written once for the whole suite. Tests that change files must work on a
    // copy from copyToModelsRoot, or later tests would see the damage.
    static void SetUpTestSuite() {
        written = new TemporaryDirectory("sensevoice-set");
        const fs::path folder = written->path() / "fp16";
        fs::create_directories(folder);
        frametest::writePreprocessor(folder / "SenseVoicePreprocessor.mlmodelc");
        frametest::writeSenseVoiceEncoder(folder / "SenseVoiceSmall.mlmodelc", 6);
        // Both encoders sit in one folder, so the precision given to load is all that decides
        // which one runs.
        frametest::writeSenseVoiceEncoder(folder / "SenseVoiceSmall_int8.mlmodelc", 6, true);
        // A piece's position in the array is its id: the blank is 0 and "hao" is 3. The five
        // entries are the vocabulary size that the load message reports.
        std::ofstream(folder / "vocab.json") << R"(["<blank>", "<|zh|>", "\u2581ni", "hao", "\u2581ma"])";
    }
    static void TearDownTestSuite() {
        delete written;
        written = nullptr;
    }
    // The offline flag belongs to ModelHub as a whole, not to this fixture, so TearDown has to
    // switch it back for tests that follow.
    void SetUp() override { ModelHub::setOfflineMode(true); }
    void TearDown() override { ModelHub::setOfflineMode(false); }

    // An earlier copy is removed first so that no stale file remains. The parent folders are
    // created separately because the recursive copy makes only the last directory of its target.
    fs::path copyToModelsRoot() const {
        const fs::path folder = SenseVoiceModels::defaultDirectory();
        fs::remove_all(folder);
        fs::create_directories(folder.parent_path());
        fs::copy(written->path() / "fp16", folder, fs::copy_options::recursive);
        return folder;
    }

    static inline TemporaryDirectory* written = nullptr;
    // `home` must be declared before `dataHome`, whose initializer reads its path. Destruction
    // runs in reverse, so the environment setting goes before the directory it names.
    TemporaryDirectory home{"sensevoice-home"};
    ScopedEnv dataHome{"XDG_DATA_HOME", home.path().string()};
};

// Frames 1 1 0 2 3 3 4: "<|zh|>" and the pieces ni hao, a blank between the repeats of 1.
const std::vector<double> kFrames{1000, 1000, 0, 2000, 3000, 3000, 0, 1000, 4000};

// The frames carry ids 1 1 0 2 3 3 0 1 4, which collapse to 1 2 3 1 4. Both <|zh|> tokens drop
// out, the other pieces join to " nihao ma", and trimming removes the leading space.
TEST_F(SenseVoiceFolderTest, TranscribesThroughTheRuntimeWithEitherLogitType) {
    for (const auto precision : {SenseVoiceEncoderPrecision::fp16, SenseVoiceEncoderPrecision::int8}) {
        SCOPED_TRACE(std::string(rawValue(precision)));
        LogCapture log;
        SenseVoiceManager manager(SenseVoiceModels::load(written->path() / "fp16", precision));
        EXPECT_TRUE(log.contains("Loaded SenseVoice (encoder: " + std::string(rawValue(precision)) + ", vocab: 5)"));
        // The preprocessor is held to the CPU whichever encoder precision is loaded.
        EXPECT_EQ(manager.models().preprocessor->configuration()->computeUnits, coreml::MLComputeUnits::cpuOnly);
        EXPECT_EQ(manager.transcribe(frametest::framesAudio(kFrames)), "nihao ma");
    }
}

TEST_F(SenseVoiceFolderTest, APackageOnlyPreprocessorAndAMissingEncoder) {
    const fs::path folder = copyToModelsRoot();
    // With the compiled folder gone, only the package can supply the preprocessor, so a successful
    // load proves the fallback.
    fs::remove_all(folder / "SenseVoicePreprocessor.mlmodelc");
    frametest::writePreprocessorPackage(folder / "SenseVoicePreprocessor.mlpackage");
    SenseVoiceManager manager(SenseVoiceModels::load(folder, SenseVoiceEncoderPrecision::fp16));
    EXPECT_EQ(manager.transcribe(frametest::framesAudio(kFrames)), "nihao ma");

    // The int8 encoder is still in the folder, yet a request for fp16 fails: load never
    // substitutes another precision. The error gives the model's name without an extension.
    fs::remove_all(folder / "SenseVoiceSmall.mlmodelc");
    try {
        SenseVoiceModels::load(folder, SenseVoiceEncoderPrecision::fp16);
        ADD_FAILURE() << "loaded";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.description(), "ASR processing failed: SenseVoice model not found: SenseVoiceSmall");
    }
}

TEST_F(SenseVoiceFolderTest, TheHubRoadLoadsACompleteFolderOfflineWithTheDefaultIds) {
    const fs::path folder = copyToModelsRoot();
    EXPECT_EQ(folder, home.path() / "Ostrelline/Models/sensevoice-small");
    {
        LogCapture log;
        // The hub is offline here, so download can return only because it finds the folder
        // complete and skips fetching.
        EXPECT_EQ(SenseVoiceModels::download(SenseVoiceEncoderPrecision::fp16), folder);
        EXPECT_TRUE(log.contains("SenseVoice models already present at: " + folder.string()));
    }
    const auto manager = SenseVoiceManager::load(SenseVoiceEncoderPrecision::fp16);
    EXPECT_EQ(manager->language(), 0);
    EXPECT_EQ(manager->textNorm(), 15);
    EXPECT_EQ(manager->transcribe(frametest::framesAudio(kFrames)), "nihao ma");
    // The fp32 encoder is missing: offline, nothing can be fetched.
    EXPECT_FALSE(SenseVoiceModels::modelsExist(folder, SenseVoiceEncoderPrecision::fp32));
    EXPECT_THROW(SenseVoiceManager::load(SenseVoiceEncoderPrecision::fp32), DownloadError);
    // The failed fp32 load must leave the files of the other precisions in place.
    EXPECT_TRUE(fs::exists(folder / "SenseVoiceSmall.mlmodelc"));
}

TEST_F(SenseVoiceFolderTest, AnAudioFileIsReadConvertedAndTranscribed) {
    SenseVoiceManager manager(SenseVoiceModels::load(written->path() / "fp16", SenseVoiceEncoderPrecision::fp16));
    const auto audio = frametest::framesAudio(kFrames);
    const fs::path file = home.path() / "speech.wav";
    // Floating-point PCM at 16 kHz spares the samples integer rounding, so the file should give
    // the same text as the samples passed directly.
    velmora::testsupport::writeAudioFile(file, {audio}, 16000, velmora::testsupport::AudioCodec::pcmFloat32);
    EXPECT_EQ(manager.transcribe(file), "nihao ma");
    // A file that can't be opened surfaces as the platform's own error, not as an ASRError.
    EXPECT_THROW(manager.transcribe(home.path() / "missing.wav"), platform::PlatformError);
}

}  // namespace
}  // namespace ostrelline
