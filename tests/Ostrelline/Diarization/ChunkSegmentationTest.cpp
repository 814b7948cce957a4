// One chunk through the written segmentation and embedding models: padding, powerset decoding, masks and repetition.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Ostrelline/Diarization/EmbeddingExtractor.hpp"
#include "Ostrelline/Diarization/SegmentationProcessor.hpp"
#include "Ostrelline/Foundation/ANEMemoryOptimizer.hpp"
#include "Ostrelline/Foundation/DiarizerError.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "tests/Ostrelline/Diarization/DiarizerTestModels.hpp"
#include "tests/Ostrelline/ModelHub/HubFixture.hpp"
#include "tests/Ostrelline/OfflineDiarization/OfflineTestModels.hpp"
#include "tests/support/ScriptedModelBase.hpp"

namespace ostrelline {
namespace {

namespace fs = std::filesystem;
using namespace diarizertest;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using hubtest::thrown;
using Row = std::vector<float>;

/// A model answering every prediction with `outputs`.
std::shared_ptr<velmora::testsupport::ScriptedModel> answering(
    std::vector<std::pair<std::string, coreml::MLFeatureValue>> outputs) {
    // The lambda ignores its input, so the same outputs come back whatever audio or mask a test
    // passes in. A refusal seen with this model is therefore due to the outputs alone.
    return std::make_shared<velmora::testsupport::ScriptedModel>([outputs](const coreml::MLFeatureProvider&) {
        return std::make_shared<coreml::MLDictionaryFeatureProvider>(outputs);
    });
}

/// A mask of `count` frames holding `value` in frames [from, to).
Row maskOf(std::size_t count, std::size_t from, std::size_t to, float value = 1.0f) {
    // The range is half open and written without a bounds check, so `to` must not exceed `count`.
    // With from equal to `to` the mask is all zeros, which is how the tests write a silent
    // speaker.
    Row mask(count, 0.0f);
    for (std::size_t t = from; t < to; ++t) mask[t] = value;
    return mask;
}

// Tests share models that are written to disk and loaded like real ones. Segmentation is written
// and loaded once per process, while each call for the embedding model loads it again from a file
// written once per mask length.
class ChunkModelsTest : public ::testing::Test {
protected:
    static std::shared_ptr<coreml::MLModel> segmentation() {
        // The directory is declared before the model because statics are destroyed in reverse
        // order: the model goes first, then the files it was loaded from.
        static const testsupport::TemporaryDirectory dir("chunk-segmentation");
        static const auto model = coreml::MLModel::load(writeSegmentation(dir.path() / "s.mlmodelc"));
        return model;
    }
    static std::shared_ptr<coreml::MLModel> embedding(std::int64_t maskFrames = frames) {
        static const testsupport::TemporaryDirectory dir("chunk-embedding");
        // The mask length is part of the file name, so the 589-frame and the 100-frame model can
        // lie side by side in one directory and neither is taken for the other.
        const fs::path path = dir.path() / ("e" + std::to_string(maskFrames) + ".mlmodelc");
        if (!fs::exists(path)) writeEmbedding(path, maskFrames);
        return coreml::MLModel::load(path);
    }
    const SegmentationProcessor processor;
};

TEST_F(ChunkModelsTest, SegmentationPadsAndDecodesThePowerset) {
    // Every frame wins class 1, but only 80,000 samples are given: the frames
    // beyond them see zeros, all scores equal, and class 0 wins.
    const std::vector<float> half = audioForClasses(std::vector<int>(frames, 1), 80000);
    const auto padded = processor.getSegments(half, *segmentation(), chunkSamples);
    ASSERT_EQ(padded.segments.size(), 1u);
    ASSERT_EQ(padded.segments[0].size(), static_cast<std::size_t>(frames));
    EXPECT_EQ(padded.segments[0][0], (Row{1, 0, 0}));
    EXPECT_EQ(padded.segments[0][296], (Row{1, 0, 0}));  // sample 296 × 270 + 1 = 79,921
    // Frame 297 would need sample 297 × 270 + 1 = 80,191, which lies past the 80,000 given. It
    // reads padding and decodes to silence.
    EXPECT_EQ(padded.segments[0][297], (Row{0, 0, 0}));
    EXPECT_NE(padded.featureProvider->multiArrayValue("segments"), nullptr);

    // Classes 1 to 3 stand for one speaker and 4 to 6 for a pair: 5 is speakers 0 and 2, 4 is 0
    // and 1, 6 is 1 and 2. Only five frames are marked, so from frame 5 on the silent class wins
    // the tie.
    std::vector<int> classes = {5, 4, 6, 3, 2};
    const auto decoded = processor.getSegments(audioForClasses(classes), *segmentation(), chunkSamples).segments[0];
    EXPECT_EQ(decoded[0], (Row{1, 0, 1}));
    EXPECT_EQ(decoded[1], (Row{1, 1, 0}));
    EXPECT_EQ(decoded[2], (Row{0, 1, 1}));
    EXPECT_EQ(decoded[3], (Row{0, 0, 1}));
    EXPECT_EQ(decoded[4], (Row{0, 1, 0}));
    EXPECT_EQ(decoded[5], (Row{0, 0, 0}));  // all scores equal
}

TEST_F(ChunkModelsTest, FastDecodingEqualsTheFallback) {
    SegmentationProcessor::Scores scores(1);
    std::uint64_t state = 11;
    for (int f = 0; f < 300; ++f) {
        Row row(7);
        for (auto& v : row) {
            // A fixed seed and wrapping unsigned arithmetic give the same rows on every run. The
            // top four bits modulo 4 leave only the values 0 to 3, so among seven scores at least
            // two are equal in each row.
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            v = static_cast<float>((state >> 60) % 4);  // many ties
        }
        scores[0].push_back(row);
    }
    scores[0].push_back(Row{});  // a frame without scores stays silent
    // Both decoders must settle a tie for the highest score on the same class, otherwise the
    // comparison below fails. The fast one may return nothing, hence the check before it is
    // dereferenced.
    const auto fast = processor.powersetConversionOptimized(scores);
    ASSERT_TRUE(fast);
    EXPECT_EQ(*fast, SegmentationProcessor::powersetConversionFallback(scores));
    EXPECT_EQ(fast->at(0).back(), (Row{0, 0, 0}));
}

TEST_F(ChunkModelsTest, SegmentationOutputsReadOrRefused) {
    // Half precision with padded rows: read through type and strides.
    std::vector<std::uint16_t> storage(2 * 16, 0);
    // Each row holds 7 scores and then 9 unused elements, since the row stride is 16. The last
    // score of frame 1 sits at element 16 + 6 = 22; code that assumed packed rows would look at 7
    // + 6 = 13 and find zero.
    const auto strided = MLMultiArray::make(storage.data(), {1, 2, 7}, MLMultiArrayDataType::float16, {32, 16, 1});
    strided->setValue({0, 0, 5}, 2.0);
    strided->setValue({0, 1, 6}, 3.0);
    const auto read = processor.getSegments(std::vector<float>(10, 0.0f),
                                            *answering({{"segments", coreml::MLFeatureValue(strided)}}), chunkSamples);
    // Two frames come out because the output has two, so the frame count follows the output's
    // shape and not the usual 589. Class 5 wins frame 0 and class 6 wins frame 1.
    EXPECT_EQ(read.segments[0], (std::vector<Row>{{1, 0, 1}, {0, 1, 1}}));

    struct Case {
        const char* name;
        std::shared_ptr<coreml::MLModel> model;
        std::string description;
    };
    const auto array = [](std::vector<int64_t> shape) {
        return coreml::MLFeatureValue(MLMultiArray::make(std::move(shape), MLMultiArrayDataType::float32));
    };
    // The shapes differ from a usable [1, 589, 7] in one respect at a time: rank, class count or a
    // zero dimension. The message must quote the shape, so that a wrong model can be recognised
    // from the error.
    const Case cases[] = {
        {"missing", answering({{"logits", array({1, 589, 7})}}),
         "Processing failed: Missing segments output from segmentation model"},
        {"rank 2", answering({{"segments", array({589, 7})}}), "[589, 7]"},
        {"eight classes", answering({{"segments", array({1, 589, 8})}}), "[1, 589, 8]"},
        {"no frames", answering({{"segments", array({1, 0, 7})}}), "[1, 0, 7]"},
        {"no classes", answering({{"segments", array({1, 589, 0})}}), "[1, 589, 0]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto error = thrown<DiarizerError>([&] { processor.getSegments({}, *c.model, chunkSamples); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), DiarizerError::Kind::processingFailed);
        EXPECT_NE(error->description().find(c.description), std::string::npos) << error->description();
    }
}

TEST_F(ChunkModelsTest, EmbeddingsRunOnlyForActiveSpeakers) {
    auto counted = std::make_shared<offlinetest::RecordingModel>(embedding(), "mask");
    const EmbeddingExtractor extractor(counted);
    const std::vector<float> audio(chunkSamples, 0.25f);
    // Activity is the sum of the mask values, not the number of frames above zero. The second mask
    // covers 19 frames at 0.5, which makes 9.5 and stays under the threshold of 10; the third sums
    // to 40 and is the only one to reach the model.
    const auto embeddings =
        extractor.getEmbeddings(audio, {maskOf(frames, 0, 0), maskOf(frames, 0, 19, 0.5f), maskOf(frames, 0, 40)}, 10.0f);
    EXPECT_EQ(counted->predictionCount(), 1);
    // Skipped speakers keep their place as a row of zeros, so an index into the result still
    // matches the index of the mask.
    ASSERT_EQ(embeddings.size(), 3u);
    EXPECT_EQ(embeddings[0], Row(256, 0.0f));
    EXPECT_EQ(embeddings[1], Row(256, 0.0f));
    EXPECT_EQ(embeddings[2], expectedEmbedding(maskOf(frames, 0, 40), {0.25f, 0.25f, 0.25f, 0.25f}));

    // Threshold 0 runs the model for an all-zero mask; no masks run nothing.
    const auto quiet = extractor.getEmbeddings(audio, {maskOf(frames, 0, 0)}, 0.0f);
    EXPECT_EQ(counted->predictionCount(), 2);
    // A skipped speaker would give exactly 0 here. The epsilon shows that the row was computed by
    // the model, as an activity equal to the threshold is enough.
    EXPECT_EQ(quiet[0][0], epsilon);
    EXPECT_TRUE(extractor.getEmbeddings(audio, {}, 0.0f).empty());
    EXPECT_EQ(counted->predictionCount(), 2);
}

TEST_F(ChunkModelsTest, ShortAudioAndItsMaskAreRepeated) {
    const EmbeddingExtractor extractor(embedding(100));
    std::vector<float> audio(40000, 0.0f);
    audio[0] = 3.0f;
    audio[39999] = 7.0f;
    // The 99s from frame 25 on are markers: 40,000 of 160,000 samples cover a quarter of the
    // window, hence 100 / 4 = 25 mask frames. If a later frame were used, a 99 would reach the
    // embedding and spoil the comparison.
    Row mask(100, 99.0f);
    for (std::size_t t = 0; t < 25; ++t) mask[t] = static_cast<float>(t + 1);
    // 40,000 samples: the audio four times over, v = 25 mask frames repeated over 100.
    Row filled(100);
    for (std::size_t t = 0; t < 100; ++t) filled[t] = static_cast<float>(t % 25 + 1);
    // Sample 40,000 is the first one of the second copy and so holds 3 again. With zero padding
    // instead of repetition it would be 0.
    EXPECT_EQ(extractor.getEmbeddings(audio, {mask}, 0.0f)[0], expectedEmbedding(filled, {7, 3, 3, 7}));

    // A whole window: no repetition, every mask frame used.
    std::vector<float> whole(chunkSamples, 0.0f);
    whole[40000] = 5.0f;
    EXPECT_EQ(extractor.getEmbeddings(whole, {mask}, 0.0f)[0], expectedEmbedding(mask, {0, 5, 0, 0}));
}

TEST_F(ChunkModelsTest, PaddedMaskRowsReachTheModel) {
    ANEMemoryOptimizer optimizer;
    const auto mask = optimizer.createAlignedArray({3, frames}, MLMultiArrayDataType::float32);
    // Rows of 589 values are 592 apart, leaving 3 unused values after each. A reader that took the
    // rows as packed would be 3 values off in row 1 and 6 off in row 2.
    ASSERT_EQ(mask->strides(), (std::vector<int64_t>{592, 1}));
    // The third row has its only weight in the last frame, 588, where a shifted or shortened read
    // would miss it.
    const std::vector<Row> rows = {maskOf(frames, 0, 0), maskOf(frames, 0, 10), maskOf(frames, 588, 589, 4.0f)};
    for (int64_t r = 0; r < 3; ++r) {
        for (int64_t t = 0; t < frames; ++t) mask->setValue({r, t}, rows[static_cast<std::size_t>(r)][static_cast<std::size_t>(t)]);
    }
    const auto waveform = optimizer.createAlignedArray({3, chunkSamples}, MLMultiArrayDataType::float32);
    const coreml::MLDictionaryFeatureProvider inputs(
        {{"waveform", coreml::MLFeatureValue(waveform)}, {"mask", coreml::MLFeatureValue(mask)}});
    const auto out = embedding()->prediction(inputs)->multiArrayValue("embedding");
    for (int64_t r = 0; r < 3; ++r) {
        const Row expected = expectedEmbedding(rows[static_cast<std::size_t>(r)], {0, 0, 0, 0});
        for (int64_t j = 0; j < 256; ++j) {
            EXPECT_EQ(out->value({r, j}), static_cast<double>(expected[static_cast<std::size_t>(j)])) << r << ", " << j;
        }
    }
}

TEST_F(ChunkModelsTest, EmbeddingInputsAndOutputsRefused) {
    const EmbeddingExtractor extractor(embedding());
    const std::vector<float> audio(chunkSamples, 0.0f);
    // Both masks sum to 20 and so pass the threshold of 10. What is refused is their unequal
    // length.
    const auto uneven = thrown<DiarizerError>(
        [&] { extractor.getEmbeddings(audio, {maskOf(frames, 0, 20), maskOf(100, 0, 20)}, 10.0f); });
    ASSERT_TRUE(uneven);
    EXPECT_NE(uneven->description().find("589 and 100 frames"), std::string::npos);

    const auto shortOutput = answering({{"embedding", coreml::MLFeatureValue(MLMultiArray::make({1, 255}, MLMultiArrayDataType::float32))}});
    const auto refused = thrown<DiarizerError>(
        [&] { EmbeddingExtractor(shortOutput).getEmbeddings(audio, {maskOf(frames, 0, 20)}, 10.0f); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->description(), "Processing failed: Embedding output [1, 255] holds fewer than 256 values");

    // An output that is absent is treated differently from one that is too short: the active
    // speaker gets a row of zeros and no error is thrown.
    const auto none = answering({{"other", coreml::MLFeatureValue(MLMultiArray::make({3, 256}, MLMultiArrayDataType::float32))}});
    EXPECT_EQ(EmbeddingExtractor(none).getEmbeddings(audio, {maskOf(frames, 0, 20)}, 10.0f)[0], Row(256, 0.0f));
}

}  // namespace
}  // namespace ostrelline
