/*
 * Drives PLDATransform with two kinds of model: one written to a temporary directory and wrapped
 * so that its input shapes are recorded, and scripted ones that answer or fail on demand. The
 * recorded shapes show what was run and in which order, and the output values are compared with
 * expectedRho for the same input row. The error cases check the kind or the text of the failure,
 * and that refused input never reaches the model. The score checks at the end need no model.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <vector>

#include "Ostrelline/OfflineDiarization/OfflineDiarizationError.hpp"
#include "Ostrelline/OfflineDiarization/PLDATransform.hpp"
#include "platform/foundation/Cancellation.hpp"
#include "platform/foundation/Error.hpp"
#include "tests/Ostrelline/OfflineDiarization/OfflineTestModels.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ScriptedModelBase.hpp"

using namespace ostrelline;
using offlinetest::errorOf;
using offlinetest::RecordingModel;
using Shapes = std::vector<std::vector<int64_t>>;

namespace {

/// Embedding i holds sin(i + k / 7) at position k.
std::vector<std::vector<float>> embeddings(std::size_t count, std::size_t length = 256) {
    std::vector<std::vector<float>> rows(count, std::vector<float>(length));
    for (std::size_t i = 0; i < count; ++i) {
        // Each row is shifted by its index, so a row returned in the wrong place is noticed: row 5
        // holds sin(5) at position 0 and sin(7) at position 14.
        for (std::size_t k = 0; k < length; ++k) rows[i][k] = std::sin(static_cast<float>(i) + static_cast<float>(k) / 7.0f);
    }
    return rows;
}

// The model is written under a fixed name inside `tmp`, so a test that needs two layouts needs two
// directories.
std::shared_ptr<RecordingModel> loadPlda(const testsupport::TemporaryDirectory& tmp, offlinetest::PldaLayout layout = {}) {
    auto model = coreml::MLModel::load(offlinetest::writePldaRho(tmp.path() / "PldaRho.mlmodelc", layout));
    return std::make_shared<RecordingModel>(model, "embedding");
}

}  // namespace

TEST(PLDATransform, BatchesThroughTheWrittenModel) {
    testsupport::TemporaryDirectory tmp;
    const auto model = loadPlda(tmp);
    const PLDATransform plda(model, std::vector<double>(128, 1.0));
    const auto input = embeddings(70);
    const auto rows = plda.transform(input);
    // The warm-up, then batches of 32, 32 and 6.
    EXPECT_EQ(model->shapes(), (Shapes{{1, 256}, {32, 256}, {32, 256}, {6, 256}}));
    ASSERT_EQ(rows.size(), 70u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        ASSERT_EQ(rows[i].size(), 128u);
        // Samples the eight positions 0, 17, ..., 119 of each row. Comparing with the input row of
        // the same index shows that order is kept across the batch borders at 32 and 64.
        for (std::size_t j = 0; j < 128; j += 17) EXPECT_NEAR(rows[i][j], offlinetest::expectedRho(input[i], j), 1e-5);
    }
    const auto one = plda.transform(input[5]);
    ASSERT_EQ(one.size(), 128u);
    EXPECT_NEAR(one[3], offlinetest::expectedRho(input[5], 3), 1e-5);

    // A half-precision output is read through its type.
    testsupport::TemporaryDirectory tmp16;
    const PLDATransform half(loadPlda(tmp16, {.fp16Output = true}), {});
    const auto halfRows = half.transform(embeddings(3));
    ASSERT_EQ(halfRows.size(), 3u);
    // A half-precision value carries only about three decimal digits, hence a wider tolerance than
    // the 1e-5 above.
    EXPECT_NEAR(halfRows[2][100], offlinetest::expectedRho(embeddings(3)[2], 100), 1e-2);
}

TEST(PLDATransform, InputErrorsAndEmptyInputRunNothing) {
    testsupport::TemporaryDirectory tmp;
    const auto model = loadPlda(tmp);
    const PLDATransform plda(model, {});
    EXPECT_TRUE(plda.transform(std::vector<std::vector<float>>{}).empty());
    auto input = embeddings(3);
    // Only the middle row is short, with 255 values, yet the whole call is refused, valid rows
    // included.
    input[1].pop_back();
    const auto many = errorOf([&] { (void)plda.transform(input); });
    EXPECT_EQ(many.kind(), OfflineDiarizationError::Kind::invalidConfiguration);
    EXPECT_EQ(many.detail(), "Expected 256-dim embeddings, got 255");
    const auto single = errorOf([&] { (void)plda.transform(input[1]); });
    EXPECT_EQ(single.detail(), "Expected 256-dim embedding, got 255");
    // The model has not been called at all so far. Neither construction nor empty or refused input
    // triggers the warm-up; the first accepted input does.
    EXPECT_TRUE(model->shapes().empty());

    // Cancelled before the first batch: only the warm-up ran.
    platform::CancellationToken token;
    token.cancel();
    platform::CancellationScope scope(token);
    EXPECT_THROW((void)plda.transform(embeddings(2)), platform::CancellationError);
    EXPECT_EQ(model->shapes(), (Shapes{{1, 256}}));
}

TEST(PLDATransform, OutputErrorsAndWarmupFailure) {
    testsupport::TemporaryDirectory tmp;
    // The model answers under another name, so construction succeeds and the failure appears only
    // when transform looks for "rho".
    const PLDATransform unnamed(coreml::MLModel::load(offlinetest::writePldaRho(tmp.path() / "P.mlmodelc",
                                                                                {.outputName = "projection"})),
                                {});
    const auto missing = errorOf([&] { (void)unnamed.transform(embeddings(2)); });
    EXPECT_EQ(missing.kind(), OfflineDiarizationError::Kind::processingFailed);
    EXPECT_EQ(missing.detail(), "PldaRho model did not produce rho output");

    // A model that fails its first call (the warm-up) and then answers with
    // fewer values than the batch needs.
    int calls = 0;
    auto shortModel = std::make_shared<velmora::testsupport::ScriptedModel>([&](const coreml::MLFeatureProvider& in) {
        if (calls++ == 0) throw std::runtime_error("warm-up refused");
        // The answer follows the batch size but is one value short per row: two embeddings give 2
        // * 127 = 254 values where 2 * 128 = 256 are needed.
        const auto rows = in.multiArrayValue("embedding")->shape()[0];
        auto out = std::make_shared<coreml::MLDictionaryFeatureProvider>();
        out->set("rho", coreml::MLMultiArray::make({rows, 127}, coreml::MLMultiArrayDataType::float32));
        return out;
    });
    // The capture has to exist before the transform below, because that call runs the warm-up and
    // logs its failure.
    velmora::testsupport::LogCapture log;
    const PLDATransform shortPlda(shortModel, {});
    const auto shortError = errorOf([&] { (void)shortPlda.transform(embeddings(2)); });
    EXPECT_EQ(shortError.detail(), "PldaRho rho output holds 254 values, expected 256");
    EXPECT_EQ(log.messages("OfflinePLDA"), std::vector<std::string>{"PLDA warmup skipped due to error: warm-up refused"});

    // One row of 128 is the right size for one embedding, so the int32 element type is what gets
    // refused.
    auto typed = std::make_shared<velmora::testsupport::ScriptedModel>([](const coreml::MLFeatureProvider&) {
        auto out = std::make_shared<coreml::MLDictionaryFeatureProvider>();
        out->set("rho", coreml::MLMultiArray::make({1, 128}, coreml::MLMultiArrayDataType::int32));
        return out;
    });
    EXPECT_EQ(errorOf([&] { (void)PLDATransform(typed, {}).transform(embeddings(1)); }).detail(),
              "PldaRho rho output has unsupported data type 131104");
}

TEST(PLDATransform, Score) {
    std::vector<double> a(128), zero(128, 0.0), shortVector(127, 1.0);
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = std::cos(static_cast<double>(i));
    std::vector<double> opposite = a;
    // Scaling by -2 changes length and direction; the score must ignore the length and give -1.
    for (double& v : opposite) v = -2 * v;
    EXPECT_NEAR(PLDATransform::score(a, a), 1.0, 1e-12);
    EXPECT_NEAR(PLDATransform::score(a, opposite), -1.0, 1e-12);
    EXPECT_EQ(PLDATransform::score(a, zero), 0.0);
    // A vector against itself would score 1 by angle alone. The 127 values give 0 because the
    // length is not the expected 128.
    EXPECT_EQ(PLDATransform::score(shortVector, shortVector), 0.0);
    EXPECT_EQ(PLDATransform::score(a, shortVector), 0.0);
}
