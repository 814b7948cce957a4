// The LS-EEND model, metadata, state and input: decoding and checks, a written model through the runtime with its
// state updated in place, strided probabilities, warm-up frames, and loading through the hub cache.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Ostrelline/EndToEndDiarization/LSEENDError.hpp"
#include "Ostrelline/EndToEndDiarization/LSEENDInput.hpp"
#include "Ostrelline/EndToEndDiarization/LSEENDModel.hpp"
#include "Ostrelline/ModelHub/DownloadTypes.hpp"
#include "Ostrelline/ModelHub/HFClient.hpp"
#include "platform/foundation/Json.hpp"
#include "tests/Ostrelline/EndToEndDiarization/LSEENDTestModels.hpp"
#include "tests/Ostrelline/ModelHub/HubFixture.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace ostrelline {
namespace {

namespace fs = std::filesystem;
using lseendtest::configText;
using lseendtest::smallMetadata;

// Builds a scripted model whose description carries just the given creator-defined entries. Its
// predictions answer with an empty provider, which is enough here because the tests only construct
// an LSEENDModel from it and read the metadata.
std::shared_ptr<velmora::testsupport::ScriptedModel> withMetadata(std::map<std::string, std::string> entries) {
    coreml::MLModelDescription description;
    description.metadata.creatorDefined = std::move(entries);
    return std::make_shared<velmora::testsupport::ScriptedModel>(
        description, [](const coreml::MLFeatureProvider&) { return std::make_shared<coreml::MLDictionaryFeatureProvider>(); });
}

}  // namespace

TEST(LSEENDMetadata, DecodesChecksAndDerives) {
    const LSEENDMetadata m = smallMetadata();
    // configText prints the duration with six decimals, "0.020000", which parses back to the same
    // float, so comparing whole structs for equality holds.
    EXPECT_EQ(LSEENDMetadata::decode(configText(m)), m);
    EXPECT_EQ(LSEENDMetadata::decode(m.encode()), m);  // the field names themselves are keys too
    // The first 40 characters stop right after the leading 0 of the duration, so the check does
    // not depend on how its fraction is printed. They also fix compact text and a key order that
    // is not alphabetical, since contextSize would otherwise come before frameDurationSeconds.
    EXPECT_EQ(m.encode().substr(0, 40), "{\"chunkSize\":10,\"frameDurationSeconds\":0");

    struct Derived {
        std::int64_t win, nfft;
    };
    // nFFT is the smallest power of two not below the window: 400 gives 512, 512 stays, and 513
    // moves up to 1024. A zero window gives 0 rather than 1.
    for (const Derived& d : std::vector<Derived>{{400, 512}, {512, 512}, {1, 1}, {0, 0}, {513, 1024}}) {
        LSEENDMetadata x = m;
        x.winLength = d.win;
        EXPECT_EQ(x.nFFT(), d.nfft) << d.win;
    }
    LSEENDMetadata big = m;
    big.chunkSize = 10;
    big.subsampling = 10;
    big.contextSize = 7;
    // Left context, core rows and right context add up to the input length: 7 + 10 × 10 − 2 = 105.
    // The small metadata gives 2 + 20 + 1 = 23 by the same sum.
    EXPECT_EQ(big.melFrames(), 105);
    EXPECT_NO_THROW(big.validate());  // a right context of 7 − 10 + 1 = −2 is valid
    // 8 units shared by 2 heads leave 4 per head.
    EXPECT_EQ(m.headDim(), 4);

    // Values no model can run with are refused, naming the field.
    struct Bad {
        // Applied to a fresh copy of the valid metadata, so each row breaks it through its own
        // change alone.
        std::function<void(LSEENDMetadata&)> change;
        // Text the error description must contain. It can differ from the field that was changed:
        // raising subsampling to 6 is reported against contextSize.
        std::string field;
    };
    // The last two rows concern size, not sign. One head of 2^20 units over 4096 layers would need
    // an encoder cache of 2^12 × 2^20 × 2^20 = 2^52 elements, and a chunk of 2^62 frames times
    // subsampling 2 no longer fits in a signed 64-bit integer.
    const std::vector<Bad> bad = {
        {[](auto& x) { x.chunkSize = 0; }, "chunkSize"},
        {[](auto& x) { x.nMels = -1; }, "nMels"},
        {[](auto& x) { x.contextSize = -1; }, "contextSize"},
        {[](auto& x) { x.convDelay = -1; }, "convDelay"},
        {[](auto& x) { x.nHeads = 9; }, "nHeads"},
        {[](auto& x) { x.frameDurationSeconds = 0; }, "frameDurationSeconds"},
        {[](auto& x) { x.frameDurationSeconds = std::numeric_limits<float>::infinity(); }, "frameDurationSeconds"},
        {[](auto& x) { x.sampleRate = 384001; }, "sampleRate"},
        {[](auto& x) { x.hopLength = 300; }, "hopLength"},
        {[](auto& x) { x.subsampling = 6; }, "contextSize"},
        {[](auto& x) { x.nUnits = 1 << 20; x.nHeads = 1; x.encNLayers = 4096; }, "encNLayers"},
        {[](auto& x) { x.chunkSize = std::int64_t{1} << 62; }, "chunkSize"},
    };
    for (const Bad& row : bad) {
        LSEENDMetadata x = m;
        row.change(x);
        try {
            x.validate();
            // Reached only when validate() returns normally. The failure is not fatal, so the
            // remaining rows still run.
            ADD_FAILURE() << row.field << " accepted";
        } catch (const LSEENDError& error) {
            EXPECT_EQ(error.kind(), LSEENDError::Kind::initializationFailed);
            EXPECT_NE(error.description().find(row.field), std::string::npos) << error.description();
        }
    }

    // A model without "config" is refused; a missing key and malformed text are the decoder's errors.
    const auto none = hubtest::thrown<LSEENDError>([] { LSEENDModel model(withMetadata({{"other", "x"}})); });
    ASSERT_TRUE(none);
    EXPECT_EQ(none->description(), "No `config` found in model metadata");
    std::string missing = configText(m);
    // The replacement has the same 8 characters' length, so the text stays well-formed JSON and
    // the absent key is the only thing wrong with it.
    missing.replace(missing.find("\"n_mels\""), 8, "\"n_melz\"");
    EXPECT_THROW(LSEENDModel(withMetadata({{"config", missing}})), platform::json::JsonError);
    EXPECT_THROW(LSEENDModel(withMetadata({{"config", "{\"chunk_size\": "}})), platform::json::JsonError);
    LSEENDMetadata zeroHeads = m;
    zeroHeads.nHeads = 0;
    // Zero heads decodes without trouble, so this error shows that the constructor validates what
    // it decoded. The head size divides by this count and could not be computed from it.
    EXPECT_THROW(LSEENDModel(withMetadata({{"config", configText(zeroHeads)}})), LSEENDError);
    EXPECT_EQ(LSEENDModel(withMetadata({{"config", configText(m)}})).metadata(), m);
}

TEST(LSEENDState, CopiesAndResets) {
    const LSEENDMetadata m = smallMetadata();
    LSEENDState state(m);
    // The axes are layers, batch, heads, and head size twice: 1, 1, 2, 4, 4.
    EXPECT_EQ(state.encRetKv->shape(), (std::vector<std::int64_t>{1, 1, 2, 4, 4}));
    EXPECT_EQ(state.encRetKv->strides().back(), 1);
    EXPECT_EQ(state.encRetKv->strides()[3], 16);  // rows padded to 16 elements
    // 8 units by twice the convolution delay of 2.
    EXPECT_EQ(state.cnnWindow->shape(), (std::vector<std::int64_t>{1, 8, 4}));
    // The shape is {1, 2, 2, 4, 4}, so these indices address the last of 64 elements. The checks
    // below read the same element as count() − 1, a logical index that skips the row padding.
    state.decRetKv->setValue({0, 1, 1, 3, 3}, 2.5);
    LSEENDState copy = state.copy();
    EXPECT_EQ(copy.decRetKv->toFloats(), state.decRetKv->toFloats());
    // Equal values at different addresses: the copy owns its storage, so the write of 7.0 below
    // must not reach the original.
    EXPECT_NE(copy.decRetKv->dataPointer(), state.decRetKv->dataPointer());
    copy.decRetKv->setValue({0, 1, 1, 3, 3}, 7.0);
    EXPECT_EQ(state.decRetKv->floatValue(state.decRetKv->count() - 1), 2.5f);
    // The receiver is the source and the argument the destination, so the 7.0 written to the copy
    // arrives in state.
    copy.copy(state);
    EXPECT_EQ(state.decRetKv->floatValue(state.decRetKv->count() - 1), 7.0f);
    state.reset();
    for (float v : state.decRetKv->toFloats()) EXPECT_EQ(v, 0.0f);

    LSEENDInput input(m);
    // Features, valid mask and the six state arrays. The probabilities are an output, so asking
    // for them as an input feature yields nothing.
    EXPECT_EQ(input.featureNames().size(), 8u);
    EXPECT_FALSE(input.featureValue("probs").has_value());
    const auto error = hubtest::thrown<LSEENDError>(
        [&] { input.loadInputs(std::vector<float>(23 * 8, 0.0f), std::vector<float>(9, 1.0f), std::nullopt); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "Input size mismatch: new=9 expected=10");
    std::vector<float> mask(10, 1.0f);
    mask[0] = mask[1] = mask[2] = 0.0f;
    // With no warm-up count passed, it is taken from the mask: three leading zeros give 3.
    input.loadInputs(std::vector<float>(23 * 8, 0.5f), mask, std::nullopt);
    EXPECT_EQ(input.warmupFrames(), 3);
    // The mask is right this time, but 5 feature values stand where 23 × 8 = 184 are needed.
    EXPECT_THROW(input.loadInputs(std::vector<float>(5, 0.0f), mask, 1), LSEENDError);
}

TEST(LSEENDModel, WrittenModelUpdatesItsStateInPlace) {
    velmora::testsupport::TemporaryDirectory tmp;
    const LSEENDMetadata m = smallMetadata();
    testsupport::ModelBuilder builder;
    lseendtest::buildLseendModel(builder, m);
    const fs::path path = builder.write(tmp.path() / "ls_eend.mlmodelc");
    const LSEENDModel model(path, coreml::MLComputeUnits::cpuOnly);
    EXPECT_EQ(model.metadata(), m);
    EXPECT_EQ(model.model()->configuration()->computeUnits, coreml::MLComputeUnits::cpuOnly);

    LSEENDInput input(m);
    // Each row of 4 speakers is padded to 16 elements, and 10 rows make 160. The model has to
    // write through these strides, and predict has to leave the padding out of its result.
    EXPECT_EQ(input.outputProbs()->strides(), (std::vector<std::int64_t>{160, 16, 1}));
    std::vector<float> features(static_cast<std::size_t>(m.melFrames() * m.nMels));
    // Multiples of 0.25 keep the means exact in float, and a period of 97 does not line up with
    // the 8 bands, so reading a wrong row or band gives a wrong value.
    for (std::size_t i = 0; i < features.size(); ++i) features[i] = static_cast<float>(i % 97) * 0.25f;
    // The explicit count of 3 is used even though the mask marks all 10 frames valid.
    input.loadInputs(features, std::vector<float>(10, 1.0f), 3);

    const std::vector<float> probs = model.predict(input);
    ASSERT_EQ(probs.size(), 7u * 4u);  // warm-up 3 of 10
    for (std::int64_t f = 0; f < 7; ++f)
        for (std::int64_t s = 0; s < 4; ++s) {
            // Skips 2 context rows, then 2 rows for each output frame, warm-up included. For f = 0
            // and s = 0 the rows are 8 and 9, holding features 64 and 72, or 16.0 and 18.0, so
            // 17.0 is expected.
            const std::int64_t row = 2 + 2 * (f + 3);
            const float expected = 0.5f * features[static_cast<std::size_t>(row * 8 + s)] +
                                   0.5f * features[static_cast<std::size_t>((row + 1) * 8 + s)];
            EXPECT_FLOAT_EQ(probs[static_cast<std::size_t>(f * 4 + s)], expected) << f << " " << s;
        }
    // Holds on to the array itself, not a snapshot of its values. It therefore shows 1 after the
    // first prediction and 2 after the second, and stays readable once the input has moved to
    // another state.
    const auto before = input.state().encConvCache;
    for (float v : before->toFloats()) EXPECT_EQ(v, 1.0f);
    model.predict(input);
    for (float v : input.state().decRetScale->toFloats()) EXPECT_EQ(v, 2.0f);

    // A replacement state receives the next update; the arrays it replaced keep their values.
    input.setState(LSEENDState(m));
    input.setWarmupFrames(10);
    EXPECT_TRUE(model.predict(input).empty());  // warm-up 10 of 10
    for (float v : input.state().encConvCache->toFloats()) EXPECT_EQ(v, 1.0f);
    for (float v : before->toFloats()) EXPECT_EQ(v, 2.0f);
    // Assigning inside the callback replaces the arrays, so the input must bind the new ones for
    // the next prediction. The fresh state then counts from 0 to 1.
    input.modifyState([&](LSEENDState& state) { state = LSEENDState(m); });
    input.setWarmupFrames(0);
    EXPECT_EQ(model.predict(input).size(), 40u);
    for (float v : input.state().cnnWindow->toFloats()) EXPECT_EQ(v, 1.0f);
}

class LSEENDHubTest : public hubtest::HubTest {};

TEST_F(LSEENDHubTest, CacheHitAndDownloads) {
    using ModelNames::LSEEND::StepSize;
    using ModelNames::LSEEND::Variant;
    velmora::testsupport::TemporaryDirectory source;
    testsupport::ModelBuilder builder;
    lseendtest::buildLseendModel(builder, smallMetadata());
    const fs::path written = builder.write(source.path() / "model.mlmodelc");

    // A model already in the cache loads without any request or log line.
    const fs::path cached = temp.path() / "cached";
    // The folder layout must match what the loader looks up: the variant's repository folder, then
    // the path inside the repository. The parents are made first because fs::copy does not create
    // them.
    fs::create_directories(cached / "ls-eend/dih3/optimized/dih3/100ms");
    fs::copy(written, cached / "ls-eend/dih3/optimized/dih3/100ms/ls_eend_dih3_100ms.mlmodelc", fs::copy_options::recursive);
    const auto hit = LSEENDModel::loadFromHuggingFace(Variant::dihard3, StepSize::step100ms, cached);
    EXPECT_EQ(hit->metadata(), smallMetadata());
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_FALSE(logs.contains("Models not found in cache"));

    // A missing model is downloaded from the variant's repository.
    hubtest::publishFolder(hub, "Harrowmere/ls-eend-coreml", written, "optimized/ami/200ms/ls_eend_ami_200ms.mlmodelc");
    const fs::path fresh = temp.path() / "fresh";
    const auto downloaded = LSEENDModel::loadFromHuggingFace(Variant::ami, StepSize::step200ms, fresh);
    EXPECT_TRUE(fs::exists(fresh / "ls-eend/ami/optimized/ami/200ms/ls_eend_ami_200ms.mlmodelc/model.mil"));
    EXPECT_TRUE(logs.contains("Models not found in cache at " + (fresh / "ls-eend/ami/optimized/ami/200ms/ls_eend_ami_200ms.mlmodelc").string() +
                              "; downloading optimized/ami/200ms/ls_eend_ami_200ms.mlmodelc\u2026"));

    // A listing that yields nothing leaves no model behind the download.
    const std::string emptyFolder = "optimized/ch/100ms/ls_eend_ch_100ms.mlmodelc";
    // The listing succeeds with status 200 but names no files, so nothing is fetched and the
    // failure shows only when the loader looks for the model folder afterwards.
    hub.pushFault(hubtest::LocalHub::treeTarget("Harrowmere/ls-eend-coreml", emptyFolder),
                  hubtest::LocalHub::Reply{200, "[]", "application/json", {}});
    const auto missing = hubtest::thrown<LSEENDError>(
        [&] { LSEENDModel::loadFromHuggingFace(Variant::callhome, StepSize::step100ms, fresh); });
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->description(), "HF download completed but mlmodelc missing at " +
                                          (fresh / "ls-eend/ch" / emptyFolder).string() +
                                          ". Expected HF path: 100ms/ls_eend_ch_100ms.mlmodelc");

    // A download that fails is passed on.
    HFClient::setOfflineMode(true);
    // This variant has not been stored under fresh, so the cache cannot answer and the loader has
    // to attempt a download.
    EXPECT_THROW(LSEENDModel::loadFromHuggingFace(Variant::dihard2, StepSize::step100ms, fresh), DownloadError);
}

}  // namespace ostrelline
