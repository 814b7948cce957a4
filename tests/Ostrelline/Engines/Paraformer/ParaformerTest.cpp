// The Paraformer engine: buckets, precisions and the model folder (a
// package-only encoder, presence per precision, forced downloads offline);
// integrate-and-fire; the recognizer over scripted models (truncation,
// buckets, the 128-token cap, decoding) and through the model runtime on a
// written folder of its four models.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Ostrelline/Engines/Paraformer/ParaformerCif.hpp"
#include "Ostrelline/Engines/Paraformer/ParaformerManager.hpp"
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

// A null array leaves the provider without the feature, as when a model lacks that output.
std::shared_ptr<coreml::MLFeatureProvider> provider(const std::string& name, std::shared_ptr<MLMultiArray> array) {
    auto out = std::make_shared<coreml::MLDictionaryFeatureProvider>();
    if (array) out->set(name, array);
    return out;
}

// Gives position t a score of 1 at class ids[t] and leaves the rest at zero, so an arg-max returns
// `ids` unchanged. Each id must be below `classes`.
std::shared_ptr<MLMultiArray> oneHotLogits(const std::vector<int>& ids, int classes = 16) {
    auto logits = MLMultiArray::make({1, static_cast<std::int64_t>(ids.size()), classes}, MLMultiArrayDataType::float32);
    for (std::size_t t = 0; t < ids.size(); ++t) logits->setValue({0, static_cast<std::int64_t>(t), ids[t]}, 1.0);
    return logits;
}

// The bucket is the smallest that holds the frames: 128 still fits 128, 129 moves to 256. Past the
// largest, 2000 frames still give 1800, so a caller has to cut the features itself.
TEST(ParaformerConfig, BucketsAndPrecisions) {
    struct Case {
        std::int64_t frames;
        int bucket;
    };
    for (const Case& c : {Case{0, 128}, Case{1, 128}, Case{128, 128}, Case{129, 256}, Case{512, 512}, Case{513, 1024},
                          Case{1025, 1800}, Case{2000, 1800}}) {
        EXPECT_EQ(ParaformerConfig::pickEncoderBucket(c.frames), c.bucket) << c.frames;
    }
    EXPECT_EQ(parseParaformerPrecision("int8"), ParaformerPrecision::int8);
    EXPECT_EQ(parseParaformerPrecision("fp16"), ParaformerPrecision::fp16);
    // Names are matched exactly, case included; anything else is nullopt rather than a default
    // precision.
    EXPECT_EQ(parseParaformerPrecision("INT8"), std::nullopt);
    EXPECT_EQ(parseParaformerPrecision("fp32"), std::nullopt);
    // The encoder and the decoder carry the precision in their names. The preprocessor, the CIF
    // model and the vocabulary have plain names, which lets the folder test below build an fp16
    // set beside the int8 one.
    EXPECT_EQ(ParaformerModels::requiredFiles(ParaformerPrecision::int8),
              (std::set<std::string>{"ParaformerPreprocessor.mlmodelc", "ParaformerEncoder_int8.mlmodelc",
                                     "ParaformerCifAlphas.mlmodelc", "ParaformerDecoder_int8.mlmodelc", "vocab.json"}));
}

// Weights add up row by row, and reaching 1 fires an embedding, the weighted sum of the rows so
// far. The row that crosses 1 is split: with 0.6 and 0.6, row 1 gives 0.4 to the embedding (40.6,
// 406) and keeps 0.2 for the next. After the last row a tail weight of 0.45 is added, which can
// fire one more but adds no row of its own.
TEST(ParaformerCif, IntegratesAndFires) {
    const std::vector<float> a{1, 10};
    const std::vector<float> b{100, 1000};
    // `alphas` holds one weight per row. `fireFrames` holds the row at which each embedding fired,
    // or the row count when the tail fired it.
    struct Case {
        std::vector<std::vector<float>> rows;
        std::vector<float> alphas;
        std::vector<std::vector<float>> embeds;
        std::vector<int> fireFrames;
    };
    const std::vector<Case> cases{
        // 0.6 x a + 0.4 x b; the rest 0.2 and the tail 0.45 stay below 1.
        {{a, b}, {0.6f, 0.6f}, {{0.6f * 1 + 0.4f * 100, 0.6f * 10 + 0.4f * 1000}}, {1}},
        // Nothing inside the rows; the tail brings 1.05 and fires at the row count.
        {{a, b}, {0.3f, 0.3f}, {{0.3f * 1 + 0.3f * 100, 0.3f * 10 + 0.3f * 1000}}, {2}},
        // One row fires once (1.0 x a); the tail fires the 1.5 x a carried over.
        {{a}, {2.5f}, {{1, 10}, {1.5f, 15}}, {0, 1}},
        {{}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        const auto result = ParaformerCif::integrateAndFireWithFireFrames(c.rows, c.alphas);
        // Fatal on purpose: the loops below index both lists by the expected sizes.
        ASSERT_EQ(result.embeds.size(), c.embeds.size());
        for (std::size_t k = 0; k < c.embeds.size(); ++k) {
            ASSERT_EQ(result.embeds[k].size(), c.embeds[k].size());
            // The embeddings are sums of float products, so they are compared within a tolerance;
            // the fire frames are integers and must match exactly.
            for (std::size_t d = 0; d < c.embeds[k].size(); ++d) EXPECT_NEAR(result.embeds[k][d], c.embeds[k][d], 1e-3);
        }
        EXPECT_EQ(result.fireFrames, c.fireFrames);
    }
}

// MARK: - Scripted models

/// Models that give `frames` feature frames, an encoder row per bucket frame
/// (column 0: the frame index), `alpha` as every weight and decoder logits
/// whose position k holds token `tokens[k]` (blank past them).
struct ScriptedParaformer {
    // The same objects are also in `models`. They are kept here under their scripted type so that
    // a test can read the recorded calls and results after a manager has run.
    std::shared_ptr<ScriptedModel> preprocessor, encoder, cifAlphas, decoder;
    ParaformerModels models;

    // `tokens` must hold at most 128 ids, the decoder's fixed number of positions, because they
    // are copied into a list of that length.
    ScriptedParaformer(std::int64_t frames, float alpha, std::vector<int> tokens) {
        preprocessor = std::make_shared<ScriptedModel>([frames](const coreml::MLFeatureProvider&) {
            auto features = MLMultiArray::make({1, frames, 560}, MLMultiArrayDataType::float32);
            // A 1 in column 0 marks a real frame, which tells it from zero padding in the
            // encoder's input.
            for (std::int64_t t = 0; t < frames; ++t) features->setValue({0, t, 0}, 1.0);
            return provider("features", features);
        });
        encoder = std::make_shared<ScriptedModel>([](const coreml::MLFeatureProvider& inputs) {
            // The row count is taken from the input, so the output follows whichever bucket the
            // manager chose.
            const std::int64_t bucket = inputs.multiArrayValue("speech")->shape()[1];
            auto out = MLMultiArray::make({1, bucket, 512}, MLMultiArrayDataType::float16);
            // Row t carries t in column 0, padding rows included, so a test can see which rows
            // reached the decoder. Half precision holds whole numbers up to 2048 exactly, enough
            // for the 512 rows used here.
            for (std::int64_t t = 0; t < bucket; ++t) out->setValue({0, t, 0}, static_cast<double>(t));
            return provider("enc_out", out);
        });
        cifAlphas = std::make_shared<ScriptedModel>([alpha](const coreml::MLFeatureProvider& inputs) {
            const std::int64_t bucket = inputs.multiArrayValue("enc_out")->shape()[1];
            auto out = MLMultiArray::make({1, bucket}, MLMultiArrayDataType::float16);
            // Padding frames get the same weight as real ones, so the token count shows whether
            // they were left out: 100 real frames in a bucket of 128 at 0.5 give 50 tokens, not
            // 64.
            for (std::int64_t t = 0; t < bucket; ++t) out->setValue({0, t}, alpha);
            return provider("alphas", out);
        });
        decoder = std::make_shared<ScriptedModel>([tokens](const coreml::MLFeatureProvider&) {
            std::vector<int> ids(128, 0);
            std::copy(tokens.begin(), tokens.end(), ids.begin());
            return provider("logits", oneHotLogits(ids));
        });
        models.preprocessor = preprocessor;
        models.encoder = encoder;
        models.cifAlphas = cifAlphas;
        models.decoder = decoder;
        // Ids 0 and 9 have no piece here on purpose: tests send both through the decoder.
        models.vocabulary = {{1, "<s>"}, {2, "</s>"}, {3, "\u2581ni"}, {4, "\u2581hao"}, {5, "ma@@"}};
    }
};

// Follows one call through the inputs that each scripted model recorded, once for audio beyond the
// 512 frames the decoder takes and once for audio that needs padding.
TEST(ParaformerManager, TruncationBucketsAndTheDecoderInputs) {
    struct Case {
        std::int64_t frames;
        std::int64_t bucket;
        std::int64_t valid;
        bool warned;
    };
    // 600 frames are cut to 512 and fill their bucket exactly; 100 frames stay whole and are
    // padded to 128.
    for (const Case& c : {Case{600, 512, 512, true}, Case{100, 128, 100, false}}) {
        SCOPED_TRACE(c.frames);
        // At 0.5 per frame two frames make a token, so both cases decode more than the six
        // positions given. Ids 0, 1 and 2 are special and 9 has no piece, which leaves 3 and 4:
        // "ni hao".
        ScriptedParaformer set(c.frames, 0.5f, {3, 0, 4, 1, 2, 9});
        ParaformerManager manager(set.models);
        LogCapture log;
        EXPECT_EQ(manager.transcribe(std::vector<float>(8, 0.25f)), "ni hao");
        // The warning must also be absent for 100 frames, hence the comparison with `warned`.
        EXPECT_EQ(log.contains("audio too long (600 frames); truncating to 512"), c.warned);
        // The waveform goes in at 16-bit scale: 0.25 * 32768 = 8192.
        EXPECT_EQ(set.preprocessor->calls().front()->multiArrayValue("waveform")->value(0), 8192.0);
        const auto& encoderIn = *set.encoder->calls().front();
        const auto speech = encoderIn.multiArrayValue("speech");
        EXPECT_EQ(speech->shape(), (std::vector<std::int64_t>{1, c.bucket, 560}));
        EXPECT_EQ(speech->value({0, c.valid - 1, 0}), 1.0);
        // When the features fill the bucket there is no padding row, and index `valid` would lie
        // outside the array.
        if (c.bucket > c.valid) {
            EXPECT_EQ(speech->value({0, c.valid, 0}), 0.0);
        }
        // The length is that of the real frames, not of the bucket: 100 in the padded case.
        EXPECT_EQ(encoderIn.multiArrayValue("speech_lengths")->value(0), c.valid);
        // The CIF predictor gets the encoder's own output.
        EXPECT_EQ(set.cifAlphas->calls().front()->multiArrayValue("enc_out"),
                  set.encoder->results().front()->multiArrayValue("enc_out"));

        const auto& decoderIn = *set.decoder->calls().front();
        EXPECT_EQ(decoderIn.multiArrayValue("elen")->value(0), c.valid);
        // The token count is `valid` / 2 at 0.5 per frame: 50 for 100 frames, and 256 capped at
        // 128 for 512.
        EXPECT_EQ(decoderIn.multiArrayValue("tn")->value(0), std::min<std::int64_t>(c.valid / 2, 128));
        const auto enc = decoderIn.multiArrayValue("enc");
        // The decoder's shape is fixed, so the encoder rows are laid out as 512 whatever the
        // bucket was.
        EXPECT_EQ(enc->shape(), (std::vector<std::int64_t>{1, 512, 512}));
        EXPECT_EQ(enc->value({0, c.valid - 1, 0}), static_cast<double>(c.valid - 1));
        if (c.valid < 512) {
            // The encoder wrote 100 into row 100, a padding frame. A zero here shows that its rows
            // are cut at the real length before they are padded again.
            EXPECT_EQ(enc->value({0, c.valid, 0}), 0.0);
        }
        // Embedding 0 is half of rows 0 and 1.
        const auto ac = decoderIn.multiArrayValue("ac");
        EXPECT_EQ(ac->shape(), (std::vector<std::int64_t>{1, 128, 512}));
        // Row t holds t in column 0, so 0.5 * 0 + 0.5 * 1 = 0.5.
        EXPECT_EQ(ac->value({0, 0, 0}), 0.5);
    }
}

// At a weight of 1.0 each of the 150 frames fires its own token, so embedding k is row k and the
// last one kept, 127, holds 127. The 22 tokens past the cap are dropped with a log line instead of
// failing the call.
TEST(ParaformerManager, AtMost128TokensAndNoDecoderWithoutOne) {
    ScriptedParaformer many(150, 1.0f, {3});
    LogCapture log;
    EXPECT_EQ(ParaformerManager(many.models).transcribe(std::vector<float>(4, 0.0f)), "ni");
    EXPECT_EQ(many.decoder->calls().front()->multiArrayValue("tn")->value(0), 128);
    EXPECT_EQ(many.decoder->calls().front()->multiArrayValue("ac")->value({0, 127, 0}), 127.0);
    EXPECT_TRUE(log.contains("Integrate-and-fire gave 150 tokens; decoding the first 128"));

    // With zero weights the tail's 0.45 alone stays below 1 and nothing fires. Both calls then
    // return an empty result, and the decoder must not run at all.
    ScriptedParaformer none(20, 0.0f, {3});
    ParaformerManager manager(none.models);
    EXPECT_EQ(manager.transcribe(std::vector<float>(4, 0.0f)), "");
    EXPECT_TRUE(manager.transcribeWithTimestamps(std::vector<float>(4, 0.0f)).empty());
    EXPECT_TRUE(none.decoder->calls().empty());
}

// The word mark U+2581 becomes a space, except at the start of the text, and pieces without it are
// joined directly, as Chinese characters need. An id without a piece (9) drops out and leaves no
// gap. "@@" stays in this text; the timestamped segments below are where it is merged away.
TEST(ParaformerManager, DecodingSkipsTheSpecialIdsAndJoinsWordMarkedPieces) {
    const std::unordered_map<int, std::string> vocabulary{
        {0, "<blank>"}, {1, "<s>"}, {2, "</s>"}, {3, "\u2581ni"}, {4, "\u2581hao"}, {5, "\u4f60"}, {6, "\u597d"},
        {7, "ma@@"}};
    struct Case {
        std::vector<int> ids;
        std::string text;
    };
    for (const Case& c : {Case{{3, 4}, "ni hao"}, Case{{0, 1, 2, 5, 6, 2}, "\u4f60\u597d"}, Case{{7, 9, 3}, "ma@@ ni"}}) {
        EXPECT_EQ(ParaformerManager::decode(*oneHotLogits(c.ids), static_cast<std::int64_t>(c.ids.size()), vocabulary),
                  c.text);
    }
}

// Swaps one stage at a time for a model whose output has the wrong name or too small a shape. Both
// count as missing, so a short array is reported by its stage instead of being read past its end.
TEST(ParaformerManager, MissingOutputsAreNamed) {
    // The script captures by value because it runs long after this call has returned and its
    // arguments are gone.
    auto gives = [](std::string name, std::shared_ptr<MLMultiArray> array) {
        return std::make_shared<ScriptedModel>([=](const coreml::MLFeatureProvider&) { return provider(name, array); });
    };
    const auto f32 = [](std::vector<std::int64_t> shape) { return MLMultiArray::make(shape, MLMultiArrayDataType::float32); };
    struct Case {
        // 0 is the preprocessor, 1 the encoder, 2 the CIF predictor and 3 the decoder.
        int stage;
        std::shared_ptr<ScriptedModel> model;
        std::string text;
    };
    for (const Case& c : {
             Case{0, gives("other", f32({1, 4, 560})), "Paraformer preprocessor produced no `features`"},
             Case{0, gives("features", f32({1, 4, 80})), "Paraformer preprocessor produced no `features`"},
             Case{1, gives("other", f32({1, 128, 512})), "Paraformer encoder produced no `enc_out`"},
             Case{1, gives("enc_out", f32({1, 2, 512})), "Paraformer encoder produced no `enc_out`"},
             Case{1, gives("enc_out", f32({1, 128, 256})), "Paraformer encoder produced no `enc_out`"},
             Case{2, gives("other", f32({1, 128})), "Paraformer CifAlphas produced no `alphas`"},
             Case{2, gives("alphas", f32({1, 3})), "Paraformer CifAlphas produced no `alphas`"},
             Case{3, gives("other", f32({1, 128, 16})), "Paraformer decoder produced no `logits`"},
             Case{3, gives("logits", f32({1, 1, 16})), "Paraformer decoder produced no `logits`"},
         }) {
        // Four frames at 0.5 fire two tokens. That takes the run as far as the decoder and makes
        // each short array too short: 2 encoder rows or 3 weights for 4 frames, 1 logits position
        // for 2 tokens.
        ScriptedParaformer set(4, 0.5f, {3});
        // A copy, in which one model is replaced while the other three keep working, so the error
        // can come from the stage under test alone.
        ParaformerModels models = set.models;
        (c.stage == 0 ? models.preprocessor : c.stage == 1 ? models.encoder : c.stage == 2 ? models.cifAlphas
                                                                                            : models.decoder) = c.model;
        try {
            ParaformerManager(models).transcribe(std::vector<float>(4, 0.0f));
            ADD_FAILURE() << c.text;
        } catch (const ASRError& error) {
            EXPECT_EQ(error.description(), "ASR processing failed: " + c.text);
        }
    }
}

// MARK: - Written folders

class ParaformerFolderTest : public ::testing::Test {
protected:
    // The models are written once for the suite, and each test works on its own copy, since some
    // tests add files or delete the folder.
    static void SetUpTestSuite() {
        written = new TemporaryDirectory("paraformer-set");
        const fs::path folder = written->path() / "int8";
        fs::create_directories(folder);
        frametest::writePreprocessor(folder / "ParaformerPreprocessor.mlmodelc");
        frametest::writeParaformerEncoder(folder / "ParaformerEncoder_int8.mlmodelc");
        frametest::writeParaformerCifAlphas(folder / "ParaformerCifAlphas.mlmodelc");
        // 8 classes cover ids 0 to 7, and so the ids 3 to 6 of the vocabulary.
        frametest::writeParaformerDecoder(folder / "ParaformerDecoder_int8.mlmodelc", 8);
        std::ofstream(folder / "vocab.json") << R"({"3": "\u4f60", "4": "\u597d", "5": "\u2581ok@@", "6": "\u2581ay"})";
    }
    static void TearDownTestSuite() {
        delete written;
        written = nullptr;
    }
    // Offline mode is shared state of ModelHub: it makes a load that should find its files locally
    // fail if it asks the hub instead, and TearDown has to switch it off again for later tests.
    void SetUp() override { ModelHub::setOfflineMode(true); }
    void TearDown() override { ModelHub::setOfflineMode(false); }

    // Call it from the test body, when `dataHome` already points the default directory into
    // `home`. The old folder is removed first so that no file of an earlier copy remains. Only the
    // parent is created, because the recursive copy makes the folder itself.
    fs::path copyToModelsRoot() const {
        const fs::path folder = ParaformerModels::defaultDirectory();
        fs::remove_all(folder);
        fs::create_directories(folder.parent_path());
        fs::copy(written->path() / "int8", folder, fs::copy_options::recursive);
        return folder;
    }

    // Shared by the tests of the suite and owned by SetUpTestSuite and TearDownTestSuite; tests
    // should treat its contents as read-only.
    static inline TemporaryDirectory* written = nullptr;
    // Must stay above `dataHome`, whose initializer reads its path: members are built in the order
    // they are declared and destroyed in reverse.
    TemporaryDirectory home{"paraformer-home"};
    ScopedEnv dataHome{"XDG_DATA_HOME", home.path().string()};
};

// Pairs of frames of one value fire one token each: 3 4 5 6.
const std::vector<double> kFrames{3000, 3000, 4000, 4000, 5000, 5000, 6000, 6000};

// Eight frames at a weight of 0.5 fire four tokens. Frames 0 and 1 both carry 3000, so embedding 0
// is 0.5 * 3000 + 0.5 * 3000 = 3000, and the score -(3000 - 1000 v)^2 is best at v = 3.
TEST_F(ParaformerFolderTest, TranscribesAndTimesThroughTheRuntime) {
    copyToModelsRoot();
    LogCapture log;
    const auto manager = ParaformerManager::load(ParaformerPrecision::int8);
    EXPECT_TRUE(log.contains("Loaded Paraformer (encoder/decoder: int8, vocab: 4)"));
    // The plain text keeps "@@" and puts a space before each word-marked piece.
    EXPECT_EQ(manager->transcribe(frametest::framesAudio(kFrames)), "\u4f60\u597d ok@@ ay");
    const auto segments = manager->transcribeWithTimestamps(frametest::framesAudio(kFrames));
    // Four tokens give three segments, because "ok@@" continues into the next piece and the two
    // become "okay". Fatal, since the lines below index the list.
    ASSERT_EQ(segments.size(), 3u);
    EXPECT_EQ(segments[0].text, "\u4f60");
    EXPECT_EQ(segments[1].text, "\u597d");
    EXPECT_EQ(segments[2].text, "okay");
    for (std::size_t i = 0; i < segments.size(); ++i) {
        // The exact times are left open; what is checked is that no segment ends before it starts
        // and that starts do not run backwards.
        EXPECT_LE(segments[i].startTime, segments[i].endTime);
        if (i > 0) {
            EXPECT_GE(segments[i].startTime, segments[i - 1].startTime);
        }
    }
    // The audio lasts 8 * 560 / 16000 = 0.28 s, and the last segment may not end after it.
    EXPECT_LE(segments.back().endTime, 8 * 560 / 16000.0);
}

TEST_F(ParaformerFolderTest, ThePrecisionsFolderPackagesAndForcedDownloads) {
    const fs::path folder = copyToModelsRoot();
    EXPECT_EQ(folder, home.path() / "Ostrelline/Models/paraformer-large-zh");
    EXPECT_TRUE(ParaformerModels::modelsExist(folder, ParaformerPrecision::int8));
    // The fp16 encoder and decoder have names without a suffix, which this folder does not hold
    // yet.
    EXPECT_FALSE(ParaformerModels::modelsExist(folder, ParaformerPrecision::fp16));
    {
        LogCapture log;
        // Without force a complete folder is returned as it is, which is why this passes offline.
        EXPECT_EQ(ParaformerModels::download(ParaformerPrecision::int8), folder);
        EXPECT_TRUE(log.contains("Paraformer models already present at: " + folder.string()));
    }
    // fp16 with the encoder only as a package: compiled at load.
    for (const auto& name : {std::string("ParaformerDecoder")}) {
        // The int8 decoder under the plain name serves as the fp16 one; the other files are common
        // to both precisions.
        fs::copy(folder / (name + "_int8.mlmodelc"), folder / (name + ".mlmodelc"), fs::copy_options::recursive);
    }
    frametest::writeParaformerEncoderPackage(folder / "ParaformerEncoder.mlpackage");
    // Two frames of 3000 make one token, 3. The text shows that the package really ran and was not
    // merely found.
    EXPECT_EQ(ParaformerManager(ParaformerModels::load(folder, ParaformerPrecision::fp16))
                  .transcribe(frametest::framesAudio({3000, 3000})),
              "\u4f60");
    // Now neither form of the encoder is there. The failure also depends on the load above leaving
    // no compiled encoder in this folder. The message gives the base name, as either form would
    // have done.
    fs::remove_all(folder / "ParaformerEncoder.mlpackage");
    try {
        ParaformerModels::load(folder, ParaformerPrecision::fp16);
        ADD_FAILURE() << "loaded";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.description(), "ASR processing failed: Paraformer model not found: ParaformerEncoder");
    }
    // Forced: the folder goes first, then the hub is asked (and refuses offline).
    LogCapture log;
    // Keep this last: it deletes the folder that the checks above use. A forced download that
    // fails does not bring the old models back.
    EXPECT_THROW(ParaformerModels::download(ParaformerPrecision::int8, true), DownloadError);
    EXPECT_TRUE(log.contains("Downloading Paraformer models from HuggingFace..."));
    EXPECT_FALSE(fs::exists(folder));
}

// The path overload must give the same text as the samples passed directly.
TEST_F(ParaformerFolderTest, AnAudioFileIsReadConvertedAndTranscribed) {
    copyToModelsRoot();
    const auto loaded = ParaformerManager::load(ParaformerPrecision::int8);
    ParaformerManager& manager = *loaded;
    const auto audio = frametest::framesAudio(kFrames);
    const fs::path file = home.path() / "speech.wav";
    // One channel at 16 kHz in 32-bit float keeps the samples as they are. Values such as 3000 /
    // 32768 are exact in float, so each frame still names its token after the round trip.
    velmora::testsupport::writeAudioFile(file, {audio}, 16000, velmora::testsupport::AudioCodec::pcmFloat32);
    EXPECT_EQ(manager.transcribe(file), "\u4f60\u597d ok@@ ay");
    // A missing file surfaces as the platform's own error, not as an ASRError.
    EXPECT_THROW(manager.transcribe(home.path() / "missing.wav"), platform::PlatformError);
}

}  // namespace
}  // namespace ostrelline
