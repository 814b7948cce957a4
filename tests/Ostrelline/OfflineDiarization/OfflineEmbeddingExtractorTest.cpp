/*
 * Checks how the offline embedding extractor reads the interface that its models declare and how
 * it turns spans of audio into embeddings. Scripted models carrying little more than a description
 * serve the checks of shapes, counts and construction errors. Small models loaded from a temporary
 * directory serve the checks of numbers: samples go through the FBANK model to 10 × 7 features,
 * which then enter the embedding model with a weight vector. A LogCapture has to exist before the
 * extractor is built, since the messages compared are written during construction.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "Ostrelline/OfflineDiarization/OfflineDiarizationError.hpp"
#include "Ostrelline/OfflineDiarization/OfflineEmbeddingExtractor.hpp"
#include "tests/Ostrelline/OfflineDiarization/OfflineTestModels.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ScriptedModelBase.hpp"

using namespace ostrelline;
using namespace ostrelline::offlinetest;
using coreml::MLMultiArrayConstraint;
using coreml::MLMultiArrayShapeConstraintType;
using velmora::testsupport::LogCapture;
using velmora::testsupport::ScriptedModel;
using Shape = std::vector<std::int64_t>;
using Extractor = OfflineEmbeddingExtractor;

namespace {

MLMultiArrayConstraint declared(Shape shape) {
    MLMultiArrayConstraint c;
    c.shape = std::move(shape);
    return c;
}

// Leaves the plain shape empty, so an element count cannot be read from it and falls back to its
// default, while shape code can still use the range bounds.
MLMultiArrayConstraint ranges(std::vector<coreml::MLSizeRange> sizes) {
    MLMultiArrayConstraint c;
    c.shapeConstraint.type = MLMultiArrayShapeConstraintType::range;
    c.shapeConstraint.sizeRangeForDimension = std::move(sizes);
    return c;
}

// Passing `shape` as well lets a test see which of the two sources wins.
MLMultiArrayConstraint enumerated(std::vector<Shape> shapes, Shape shape = {}) {
    MLMultiArrayConstraint c;
    c.shape = std::move(shape);
    c.shapeConstraint.type = MLMultiArrayShapeConstraintType::enumerated;
    c.shapeConstraint.enumeratedShapes = std::move(shapes);
    return c;
}

// A nullopt constraint gives a feature that has a name but is no multiarray, which the extractor
// has to treat like a missing one.
coreml::MLFeatureDescription feature(const std::string& name, std::optional<MLMultiArrayConstraint> constraint) {
    coreml::MLFeatureDescription description;
    description.name = name;
    description.multiArrayConstraint = std::move(constraint);
    return description;
}

/// A described model that is never run.
std::shared_ptr<ScriptedModel> described(std::vector<coreml::MLFeatureDescription> inputs,
                                         std::vector<coreml::MLFeatureDescription> outputs) {
    coreml::MLModelDescription description;
    description.inputs = std::move(inputs);
    description.outputs = std::move(outputs);
    return std::make_shared<ScriptedModel>(description, [](const coreml::MLFeatureProvider&) {
        return std::make_shared<coreml::MLDictionaryFeatureProvider>();
    });
}

std::shared_ptr<ScriptedModel> fbankDescribed(std::optional<MLMultiArrayConstraint> audio) {
    return described({feature("audio", std::move(audio))}, {feature("fbank_features", declared({1, 10, 7}))});
}

// The FBANK input repeats the {1, 10, 7} that fbankDescribed declares as output, so the two models
// fit together and just `weights` varies.
std::shared_ptr<ScriptedModel> embeddingDescribed(std::optional<MLMultiArrayConstraint> weights) {
    return described({feature("fbank_features", declared({1, 10, 7})), feature("weights", std::move(weights))},
                     {feature("embedding", declared({1, 256}))});
}

/// The written FBANK, embedding and PLDA models over 1 s windows of 70 samples.
struct WrittenModels {
    // Declared first so that it is destroyed last: the model pointers below are released before
    // the directory their files were written to.
    testsupport::TemporaryDirectory tmp;
    std::shared_ptr<RecordingModel> fbank, embedding;
    std::shared_ptr<coreml::MLModel> plda;
    explicit WrittenModels(std::int64_t weightFrames = 589) {
        fbank = std::make_shared<RecordingModel>(coreml::MLModel::load(writeFbank(tmp.path() / "F.mlmodelc")), "audio");
        embedding = std::make_shared<RecordingModel>(
            coreml::MLModel::load(writeEmbedding(tmp.path() / "E.mlmodelc", weightFrames)), "weights");
        plda = coreml::MLModel::load(writePldaRho(tmp.path() / "P.mlmodelc"));
    }
    Extractor extractor(OfflineDiarizerConfig config = smallWindows()) const {
        return Extractor(fbank, embedding, PLDATransform(plda, std::vector<double>(128, 1.0)), config);
    }
};

// Gives the detail text of the construction error, or "built" if nothing was thrown, so a model
// accepted by mistake fails the caller's comparison. The PLDA transform holds no model, which
// construction accepts.
std::string constructionError(std::shared_ptr<coreml::MLModel> fbank, std::shared_ptr<coreml::MLModel> embedding) {
    try {
        (void)Extractor(std::move(fbank), std::move(embedding), PLDATransform(nullptr, {}), smallWindows());
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(error.kind(), OfflineDiarizationError::Kind::modelNotLoaded);
        return error.detail();
    }
    return "built";
}

}  // namespace

TEST(OfflineEmbeddingExtractor, ShapeHelpers) {
    using std::nullopt;
    // The last dimension gives the count; if it is not positive, the one before it does, so {1,
    // 400, -1} gives 400.
    EXPECT_EQ(Extractor::resolveElementCount(declared({1, 1, 160000}), 7), 160000);
    EXPECT_EQ(Extractor::resolveElementCount(declared({1, 400, -1}), 7), 400);
    // The search ends after two dimensions: the leading 1 is positive, yet the result is the
    // default 7.
    EXPECT_EQ(Extractor::resolveElementCount(declared({1, 0, 0}), 7), 7);
    EXPECT_EQ(Extractor::resolveElementCount(declared({0}), 7), 7);
    EXPECT_EQ(Extractor::resolveElementCount(declared({}), 7), 7);
    EXPECT_EQ(Extractor::resolveElementCount(nullopt, 589), 589);

    // The rank of the enumerated shape, 4, wins over that of the plain shape, 2. For ranges, their
    // number is the rank.
    EXPECT_EQ(Extractor::dimensionHint(enumerated({{1, 2, 3, 4}}, {1, 2})), 4);
    EXPECT_EQ(Extractor::dimensionHint(declared({1, 2})), 2);
    EXPECT_EQ(Extractor::dimensionHint(ranges({{1, 4}, {1, 1}, {5, 9}})), 3);
    EXPECT_EQ(Extractor::dimensionHint(nullopt), 0);

    // An empty shape is replaced by the fallback, whose own non-positive sizes become 1.
    EXPECT_EQ(Extractor::sanitizedShape(Shape{}, {0, 589}), (Shape{1, 589}));
    // Open sizes are filled from the fallback by position: -1 takes 1, 0 takes 3, and 5 stays
    // although the fallback has no third entry.
    EXPECT_EQ(Extractor::sanitizedShape(Shape{-1, 0, 5}, {1, 3}), (Shape{1, 3, 5}));
    EXPECT_EQ(Extractor::sanitizedShape(Shape{-1, 0}, {}), (Shape{1, 1}));
    EXPECT_EQ(Extractor::sanitizedShape(enumerated({{2, -1}}, {1, 1}), {1, 9}), (Shape{2, 9}));
    EXPECT_EQ(Extractor::sanitizedShape(declared({-1, 589}), {1, 589}), (Shape{1, 589}));
    // Ranges give their lower bounds: 0 is unusable and takes the fallback 1, while 3 and 100
    // stay, the latter despite its upper bound of -1.
    EXPECT_EQ(Extractor::sanitizedShape(ranges({{0, 32}, {3, 3}, {100, -1}}), {1, 1, 7}), (Shape{1, 3, 100}));
    EXPECT_EQ(Extractor::sanitizedShape(ranges({}), {0, 5}), (Shape{1, 5}));
    EXPECT_EQ(Extractor::sanitizedShape(std::optional<MLMultiArrayConstraint>{}, {1, 589}), (Shape{1, 589}));
}

TEST(OfflineEmbeddingExtractor, DiscoversTheModelInterface) {
    const auto defaults = OfflineDiarizerConfig::defaults();
    struct Case {
        const char* name;
        MLMultiArrayConstraint audio, weights;
        std::int64_t samples, frames;
        Shape audioShape, weightShape;
    };
    // Counts come from the plain shape and input shapes from the whole constraint, so the two can
    // differ. In "flexible last" the count 80000 also fills the open last dimension. In "too long"
    // the count is cut to 160000 while the shape keeps 200000. In "ranges" and "enumerated" the
    // plain shape is empty, so the counts are the defaults 160000 and 589, even where the weight
    // shape ends in 400.
    const Case cases[] = {
        {"declared", declared({1, 1, 160000}), declared({1, 589}), 160000, 589, {1, 1, 160000}, {1, 589}},
        {"flexible last", declared({1, 80000, -1}), declared({0, 0}), 80000, 589, {1, 80000, 80000}, {1, 589}},
        {"second-to-last", declared({1, 1, 0}), declared({1, 300, -1}), 1, 300, {1, 1, 1}, {1, 300, 300}},
        {"too long", declared({1, 1, 200000}), declared({1, 300}), 160000, 300, {1, 1, 200000}, {1, 300}},
        {"ranges", ranges({{1, 1}, {1, 1}, {16000, 160000}}), ranges({{1, 1}, {0, -1}}), 160000, 589,
         {1, 1, 16000}, {1, 589}},
        {"enumerated", enumerated({{1, 160000}}), enumerated({{1, 1, 400}}), 160000, 589, {1, 160000}, {1, 1, 400}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Extractor e(fbankDescribed(c.audio), embeddingDescribed(c.weights), PLDATransform(nullptr, {}), defaults);
        EXPECT_EQ(e.audioSampleCount, c.samples);
        EXPECT_EQ(e.weightFrameCount, c.frames);
        EXPECT_EQ(e.fbankInputShape, c.audioShape);
        EXPECT_EQ(e.weightInputShape, c.weightShape);
        EXPECT_EQ(e.modelBatchLimit, 32);
    }
    // The requested batch size is clamped to 1 … 32: 64 becomes 32, 0 becomes 1, and 5 is kept.
    for (const auto& [requested, limit] : {std::pair{64, 32}, std::pair{0, 1}, std::pair{5, 5}}) {
        auto config = defaults;
        config.embedding.batchSize = requested;
        const Extractor e(fbankDescribed(declared({1, 1, 160000})), embeddingDescribed(declared({1, 589})),
                          PLDATransform(nullptr, {}), config);
        EXPECT_EQ(e.modelBatchLimit, limit);
    }
    LogCapture log;
    const Extractor written = WrittenModels().extractor();
    EXPECT_TRUE(log.contains("Offline embedding configured with FBANK input audio[1\u00d71\u00d770] \u2192 fbank_features; "
                             "embedding consumes fbank_features + weights[1\u00d7589] (frames=589), maxBatch=32, "
                             "output=embedding"));
}

TEST(OfflineEmbeddingExtractor, RefusesModelsWithoutTheirFeatures) {
    LogCapture log;
    const auto goodFbank = fbankDescribed(declared({1, 1, 70}));
    const auto goodEmbedding = embeddingDescribed(declared({1, 589}));
    struct Case {
        std::shared_ptr<ScriptedModel> fbank, embedding;
        std::string line;
    };
    // Each case breaks one model in one way. A feature without a multiarray constraint gives the
    // same message as an absent one, and so does one under another name, such as `features` or
    // `speaker`.
    const Case cases[] = {
        {described({}, {feature("fbank_features", declared({1}))}), goodEmbedding,
         "FBANK model is missing `audio` multiarray input; required for offline pipeline"},
        {fbankDescribed(std::nullopt), goodEmbedding,
         "FBANK model is missing `audio` multiarray input; required for offline pipeline"},
        {described({feature("audio", declared({1, 1, 70}))}, {feature("features", declared({1}))}), goodEmbedding,
         "FBANK model missing `fbank_features` multiarray output"},
        {goodFbank, described({feature("weights", declared({1, 589}))}, {feature("embedding", declared({1, 256}))}),
         "Embedding model missing `fbank_features` multiarray input"},
        {goodFbank, embeddingDescribed(std::nullopt), "Embedding model missing `weights` multiarray input"},
        {goodFbank,
         described({feature("fbank_features", declared({1, 10, 7})), feature("weights", declared({1, 589}))},
                   {feature("speaker", declared({1, 256}))}),
         "Embedding model missing `embedding` multiarray output"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Drops the previous case's lines, since the comparison below expects exactly one message.
        log.clear();
        EXPECT_EQ(constructionError(c.fbank, c.embedding), c.line);
        EXPECT_EQ(log.messages("OfflineEmbedding"), std::vector<std::string>{c.line});
    }
}

TEST(OfflineEmbeddingExtractor, SpanEmbeddings) {
    const WrittenModels models;
    const auto extractor = models.extractor();
    // At 70 samples per second this is 2 s of audio. Each sample's value is its own index, so a
    // mean reveals which samples were read.
    std::vector<float> samples(140);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = float(i);
    const ArrayAudioSampleSource audio(samples);
    // Bin k of the features averages samples 7 f + k of the window over its 10 frames.
    const auto binMean = [](std::vector<float> window, std::size_t k) {
        // A short window is padded with zeros but still divided by 10 frames: for samples 35 … 69
        // and k = 3 the sum is 38 + 45 + 52 + 59 + 66 = 260 and the mean 26.
        window.resize(70, 0.0f);
        float total = 0;
        for (std::size_t f = 0; f < 10; ++f) total += window[f * 7 + k];
        return total / 10;
    };
    // Half a window: 295 of the 589 weights are 1.
    const auto half = extractor.embedSpan(audio, 0.5, 1.0);
    ASSERT_EQ(half.size(), 256u);
    // Element 0 is the sum of the weights. Half of 589 is 294.5, which comes out as 295 whole
    // frames.
    EXPECT_FLOAT_EQ(half[0], 295);
    EXPECT_FLOAT_EQ(half[8], 1);
    // Elements 1 to 7 hold the means of bins 0 to 6, hence the index written as 1 + bin.
    EXPECT_FLOAT_EQ(half[1 + 3], binMean({samples.begin() + 35, samples.begin() + 70}, 3));
    EXPECT_FLOAT_EQ(half[9], 0);

    // Before 0 s starts at sample 0; past the end stops at the last sample; longer than a window keeps one window.
    EXPECT_FLOAT_EQ(extractor.embedSpan(audio, -3.0, 0.5)[1], binMean({samples.begin(), samples.begin() + 35}, 0));
    // The span starts at sample 105 and the audio ends at 140, so half a window is left and 295
    // weights are set again. Bin 6 averages 111, 118, 125, 132 and 139 over 10 frames, giving
    // 62.5.
    const auto tail = extractor.embedSpan(audio, 1.5, 9.0);
    EXPECT_FLOAT_EQ(tail[0], 295);
    EXPECT_FLOAT_EQ(tail[1 + 6], binMean({samples.begin() + 105, samples.end()}, 6));
    EXPECT_FLOAT_EQ(extractor.embedSpan(audio, 0.0, 2.0)[0], 589);

    const auto emptySpan = [&](double start, double end) {
        return errorOf([&] { (void)extractor.embedSpan(audio, start, end); }).detail();
    };
    EXPECT_EQ(emptySpan(1.5, 1.5), "embedSpan: empty span [1.5s, 1.5s)");
    // The bounds themselves are in order, but the span lies past the 2 s of audio and nothing is
    // left of it.
    EXPECT_EQ(emptySpan(3.0, 4.0), "embedSpan: empty span [3.0s, 4.0s)");
    // Comparisons with NaN are false, so a plain start >= end check would let it through.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(emptySpan(nan, nan), "embedSpan: empty span [nans, nans)");
    // Times this large do not fit a 64-bit sample index, and converting such a double is undefined
    // behaviour, so they have to be limited while still floating point.
    EXPECT_EQ(emptySpan(1e300, 1e301), "embedSpan: empty span [1e+300s, 1e+301s)");
    EXPECT_EQ(emptySpan(-1e300, -1e299), "embedSpan: empty span [-1e+300s, -1e+299s)");
}

TEST(OfflineEmbeddingExtractor, ModelRunsAndTheirErrors) {
    const WrittenModels models;
    const auto extractor = models.extractor();
    EXPECT_TRUE(extractor.runFbankBatch({}).empty());
    // No recorded shapes means that neither construction nor the empty batch ran the FBANK model.
    EXPECT_TRUE(models.fbank->shapes().empty());
    // Inputs are zero-filled past the samples given.
    const std::vector<float> samples(100, 2.0f);
    // The length passed decides how much is copied, not the size of the buffer: index 6 is the
    // last copied value and index 7 the first zero.
    const auto input = extractor.prepareFbankInput(samples.data(), 7);
    EXPECT_EQ(input->shape(), (Shape{1, 1, 70}));
    EXPECT_EQ(input->floatValue(6), 2.0f);
    EXPECT_EQ(input->floatValue(7), 0.0f);
    // The second input offers 100 samples to a window of 70, and the surplus is left out.
    const auto features = extractor.runFbankBatch({input, extractor.prepareFbankInput(samples.data(), 100)});
    ASSERT_EQ(features.size(), 2u);
    EXPECT_EQ(features[1]->shape(), (Shape{1, 10, 7}));
    EXPECT_EQ(features[1]->floatValue(69), 2.0f);

    const auto processing = [](const std::function<void()>& run) { return errorOf(run).detail(); };
    // Reuses the loaded model's description, so construction succeeds, but its predictions carry
    // no features. That moves the failure to the run.
    const auto noOutput = std::make_shared<ScriptedModel>(
        coreml::MLModelDescription{models.fbank->modelDescription()},
        [](const coreml::MLFeatureProvider&) { return std::make_shared<coreml::MLDictionaryFeatureProvider>(); });
    const Extractor broken(noOutput, models.embedding, PLDATransform(nullptr, {}), smallWindows());
    EXPECT_EQ(processing([&] { (void)broken.runFbankBatch({input, input}); }),
              "FBANK model missing fbank_features output at batch index 0");
    const Extractor noEmbedding(models.fbank, std::make_shared<ScriptedModel>(
                                                  coreml::MLModelDescription{models.embedding->modelDescription()},
                                                  [](const coreml::MLFeatureProvider&) {
                                                      return std::make_shared<coreml::MLDictionaryFeatureProvider>();
                                                  }),
                                PLDATransform(nullptr, {}), smallWindows());
    // The warm-up runs the embedding model and passes its failure on to the caller.
    EXPECT_EQ(processing([&] { noEmbedding.performEmbeddingWarmup(); }), "Embedding model missing embedding output");
}
