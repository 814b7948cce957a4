/*
 * Pins the file names that each model repository requires, and the rules that build those names
 * from a variant, precision or step size. The shared name sets come first, a table of repository,
 * variant and expected set is built from them, and one test runs every row through
 * getRequiredModelNames. The remaining tests check the name helpers of single families, mostly at
 * the points where an input is unknown or spelled differently. The names are download paths and
 * cache keys at once, so a changed spelling here means a file that is not found.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>

#include "Ostrelline/EndToEndDiarization/SortformerConfig.hpp"
#include "Ostrelline/ModelHub/ModelNames.hpp"
#include "tests/support/ScopedEnv.hpp"

using namespace ostrelline;
using ModelNames::NameSet;
using velmora::testsupport::ScopedEnv;

namespace {

// One row of the table: the set expected for a repository and an optional variant. The whole set
// is compared, so an extra name fails just as a missing one does.
struct RequiredCase {
    Repo repo;
    // No value asks for the repository's default, which is not the same as passing an unknown
    // string, although many rows expect the same result for both.
    std::optional<std::string> variant;
    NameSet expected;
};

// Four variants times five step sizes give 20 names, such as "100ms/ls_eend_ami_100ms.mlmodelc";
// the step appears both as folder and as suffix. Without a variant, each LS-EEND repository is
// expected to require all 20, not just those of its own variant.
const NameSet lseendAll = [] {
    NameSet all;
    for (const char* variant : {"ami", "ch", "dih2", "dih3"}) {
        for (const char* step : {"100ms", "200ms", "300ms", "400ms", "500ms"}) {
            all.insert(std::string(step) + "/ls_eend_" + variant + "_" + step + ".mlmodelc");
        }
    }
    return all;
}();

// Seven bundles, all fp16: the Efficient model has no v2 entry, and the palettized and offline
// bundles are not part of the default set.
const NameSet sortformerAll{
    "v3/fp16/Sortformer_v2.mlmodelc",           "v3/fp16/Sortformer_v2.1.mlmodelc",
    "v3/fp16/SortformerNvidiaLow_v2.mlmodelc",  "v3/fp16/SortformerNvidiaLow_v2.1.mlmodelc",
    "v3/fp16/SortformerNvidiaHigh_v2.mlmodelc", "v3/fp16/SortformerNvidiaHigh_v2.1.mlmodelc",
    "v3/fp16/SortformerEfficient_v2.1.mlmodelc"};

// The eight models used without a length bucket. Not every name carries the fp16 suffix, so the
// names cannot be built by one rule.
const NameSet styleBase{"text_encoder_fp16.mlmodelc",         "bert_fp16.mlmodelc",
                        "ref_encoder_fp16.mlmodelc",          "fused_diffusion_sampler_fp16.mlmodelc",
                        "duration_predictor_fp16.mlmodelc",   "fused_f0n_har_source.mlmodelc",
                        "decoder_pre_fp16.mlmodelc",          "decoder_upsample_fp16.mlmodelc"};

// Takes the first set by value, so the shared constants stay unchanged when a row extends them.
// Names present in both sets appear once.
NameSet united(NameSet a, const NameSet& b) {
    a.insert(b.begin(), b.end());
    return a;
}

// The seven stages common to the three Kokoro ANE repositories; the rows add the vocabulary and
// the voice file, and for Chinese a further model.
const NameSet kokoroStages{"KokoroAlbert.mlmodelc",  "KokoroPostAlbert.mlmodelc", "KokoroAlignment.mlmodelc",
                           "KokoroProsody.mlmodelc", "KokoroNoise_v2.mlmodelc",   "KokoroVocoder.mlmodelc",
                           "KokoroTail.mlmodelc"};

const NameSet vantrel{"encoder.mlmodelc",          "synthesizer_f256.mlmodelc",  "synthesizer_f384.mlmodelc",
                      "synthesizer_f512.mlmodelc", "synthesizer_f640.mlmodelc",  "synthesizer_f768.mlmodelc",
                      "synthesizer_f896.mlmodelc", "synthesizer_f1024.mlmodelc", "synthesizer_f2048.mlmodelc"};

// Everything except the vector estimator, the one part that depends on the variant.
const NameSet supertonicShared{"TextEncoder.mlmodelc", "DurationPredictor.mlmodelc", "Vocoder.mlmodelc", "tts.json",
                               "unicode_indexer.json"};

// The folder prefix follows the variant for the encoder and decoder only; vocoders, tokens and
// configuration are shared with the ANE variant.
const NameSet luxGpu{"gpu/TextEncoder.mlmodelc",     "gpu/FmDecoder.mlmodelc",      "vocoder/Vocoder282.mlmodelc",
                     "vocoder/Vocoder555.mlmodelc",  "tokens.txt",                  "config.json"};

const NameSet nemotronMultilingual{"preprocessor.mlmodelc",   "encoder.mlmodelc",
                                   "decoder.mlmodelc",        "joint.mlmodelc",
                                   "decoder_joint.mlmodelc",  "decoder_joint_noencproj.mlmodelc",
                                   "joint_noencproj_batched.mlmodelc"};

// The default for this repository, so a misspelled "Int4" gives the same set as "int4".
const NameSet canaryInt4{"Preprocessor.mlmodelc", "Projection.mlmodelc", "EncoderInt4.mlmodelc",
                         "DecoderInt4.mlmodelc", "vocab.json"};

// Holds the plain Encoder.mlmodelc, which is the int8 one here; int4 is the variant with a suffix
// in its file name.
const NameSet v3Int8{"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"};

// Contains no encoder. A caller that passes no variant, or an unknown one, has to obtain the
// encoder separately.
const NameSet unifiedShared{"parakeet_unified_decoder.mlmodelc",
                            "parakeet_unified_joint_decision_single_step.mlmodelc", "vocab.json", "metadata.json"};

// Variants match by exact spelling, and an unknown one falls back to the default: "INT4" gives
// Parakeet v3 its int8 set. Some variants replace the default rather than extend it: "t128" for
// StyleTTS2 lists just two bucket models, while "all" gives 8 + 6 = 14. Sortformer takes a full
// bundle path as variant; LS-EEND takes one without extension and appends ".mlmodelc". For LuxTTS
// the passed text becomes the folder as it stands, so "ANE" stays upper case. The sets above must
// be defined before this array, which copies them during start-up.
const RequiredCase requiredCases[] = {
    {Repo::vad, std::nullopt, {"silero-vad-unified-256ms-v6.2.1.mlmodelc"}},
    {Repo::vad, "int4", {"silero-vad-unified-256ms-v6.2.1.mlmodelc"}},
    {Repo::parakeetV3, std::nullopt, v3Int8},
    {Repo::parakeetV3, "int8", v3Int8},
    {Repo::parakeetV3, "INT4", v3Int8},
    {Repo::parakeetV3,
     "int4",
     {"Preprocessor.mlmodelc", "EncoderInt4.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}},
    {Repo::parakeetV2,
     std::nullopt,
     {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}},
    {Repo::parakeetV2,
     "int4",
     {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}},
    {Repo::parakeetCtc110m, std::nullopt, {"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc"}},
    {Repo::parakeetCtc06b, "x", {"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc"}},
    {Repo::senseVoiceSmall, std::nullopt, {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall.mlmodelc"}},
    {Repo::senseVoiceSmall, "int8", {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall_int8.mlmodelc"}},
    {Repo::senseVoiceSmall, "fp32", {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall_fp32.mlmodelc"}},
    {Repo::senseVoiceSmall, "INT8", {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall.mlmodelc"}},
    {Repo::campPlus, std::nullopt, {"CamPlusPreprocessor.mlmodelc", "CamPlusPlus.mlmodelc"}},
    {Repo::fsmnVad, std::nullopt, {"FsmnVadPreprocessor.mlmodelc", "FsmnVad.mlmodelc"}},
    {Repo::paraformerLargeZh,
     std::nullopt,
     {"ParaformerPreprocessor.mlmodelc", "ParaformerEncoder.mlmodelc", "ParaformerEncoder_int8.mlmodelc",
      "ParaformerCifAlphas.mlmodelc", "ParaformerDecoder.mlmodelc", "ParaformerDecoder_int8.mlmodelc"}},
    {Repo::parakeetJa,
     std::nullopt,
     {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoderv2.mlmodelc", "Jointerv2.mlmodelc"}},
    {Repo::parakeetEou160,
     std::nullopt,
     {"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc", "vocab.json"}},
    {Repo::parakeetEou320,
     std::nullopt,
     {"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc", "vocab.json"}},
    {Repo::parakeetEou1280,
     "x",
     {"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc", "vocab.json"}},
    {Repo::nemotronStreaming2240,
     std::nullopt,
     {"preprocessor.mlmodelc", "encoder/encoder_int8.mlmodelc", "decoder.mlmodelc", "joint.mlmodelc",
      "decoder_joint.mlmodelc", "tokenizer.json", "metadata.json"}},
    {Repo::nemotronStreaming1120,
     std::nullopt,
     {"preprocessor.mlmodelc", "encoder/encoder_int8.mlmodelc", "decoder.mlmodelc", "joint.mlmodelc",
      "decoder_joint.mlmodelc", "tokenizer.json", "metadata.json"}},
    {Repo::nemotronStreaming560,
     std::nullopt,
     {"preprocessor.mlmodelc", "encoder/encoder_int8.mlmodelc", "decoder.mlmodelc", "joint.mlmodelc",
      "decoder_joint.mlmodelc", "tokenizer.json", "metadata.json"}},
    {Repo::parakeetUnified, std::nullopt, unifiedShared},
    {Repo::parakeetUnified, "offline", united(unifiedShared, {"parakeet_unified_encoder_int8.mlmodelc"})},
    {Repo::parakeetUnified, "offline-fp16", united(unifiedShared, {"parakeet_unified_encoder.mlmodelc"})},
    {Repo::parakeetUnified, "parakeet-unified-offline-15s", unifiedShared},
    {Repo::nemotronMultilingual, std::nullopt, nemotronMultilingual},
    {Repo::nemotronMultilingual, "fp16", nemotronMultilingual},
    {Repo::diarizer, std::nullopt, {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}},
    {Repo::diarizer, "Offline", {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}},
    {Repo::diarizer,
     "offline",
     {"Segmentation.mlmodelc", "FBank.mlmodelc", "Embedding.mlmodelc", "PldaRho.mlmodelc", "plda-parameters.json"}},
    {Repo::kokoro, std::nullopt, {"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc", "g2p_vocab.json"}},
    {Repo::kokoroAne, std::nullopt, united(kokoroStages, {"vocab.json", "af_heart.bin"})},
    {Repo::kokoroAneZh, std::nullopt,
     united(kokoroStages, {"vocab.json", "voices/zf_001.bin", "g2pw/g2pw.mlmodelc"})},
    {Repo::kokoroAneJa, std::nullopt, united(kokoroStages, {"vocab.json", "voices/jf_alpha.bin"})},
    {Repo::sortformer, std::nullopt, sortformerAll},
    {Repo::sortformer, "v3/palettized/Sortformer_v2.1.mlmodelc", {"v3/palettized/Sortformer_v2.1.mlmodelc"}},
    {Repo::lseendAmi, std::nullopt, lseendAll},
    {Repo::lseendAmi, "100ms/ls_eend_ami_100ms", {"100ms/ls_eend_ami_100ms.mlmodelc"}},
    {Repo::lseendCallHome, std::nullopt, lseendAll},
    {Repo::lseendDihard2, std::nullopt, lseendAll},
    {Repo::lseendDihard3, "300ms/ls_eend_dih3_300ms", {"300ms/ls_eend_dih3_300ms.mlmodelc"}},
    {Repo::pocketTts,
     std::nullopt,
     {"cond_prefill.mlmodelc", "flowlm_step.mlmodelc", "flow_decoder_fused.mlmodelc", "mimi_decoder.mlmodelc",
      "constants_bin"}},
    {Repo::multilingualG2p, std::nullopt, {"MultilingualG2PEncoder.mlmodelc", "MultilingualG2PDecoder.mlmodelc"}},
    {Repo::parakeetTdtCtc110m, std::nullopt, {"Preprocessor.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}},
    {Repo::cohereTranscribeCoreml,
     std::nullopt,
     {"cohere_encoder.mlmodelc", "cohere_decoder_cache_external_v2.mlmodelc", "vocab.json"}},
    {Repo::canary1bV2, std::nullopt, canaryInt4},
    {Repo::canary1bV2, "int4", canaryInt4},
    {Repo::canary1bV2, "Int4", canaryInt4},
    {Repo::canary1bV2,
     "fp16",
     {"Preprocessor.mlmodelc", "Projection.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "vocab.json"}},
    {Repo::canary1bV2,
     "int8",
     {"Preprocessor.mlmodelc", "Projection.mlmodelc", "EncoderInt8.mlmodelc", "DecoderInt8.mlmodelc", "vocab.json"}},
    {Repo::styletts2, std::nullopt, styleBase},
    {Repo::styletts2, "t512", styleBase},
    {Repo::styletts2, "t128", {"bert_fp16_t128.mlmodelc", "fused_diffusion_sampler_fp16_t128.mlmodelc"}},
    {Repo::styletts2, "t64", {"bert_fp16_t64.mlmodelc", "fused_diffusion_sampler_fp16_t64.mlmodelc"}},
    {Repo::styletts2, "t256", {"bert_fp16_t256.mlmodelc", "fused_diffusion_sampler_fp16_t256.mlmodelc"}},
    {Repo::styletts2, "all",
     united(styleBase, {"bert_fp16_t64.mlmodelc", "bert_fp16_t128.mlmodelc", "bert_fp16_t256.mlmodelc",
                        "fused_diffusion_sampler_fp16_t64.mlmodelc", "fused_diffusion_sampler_fp16_t128.mlmodelc",
                        "fused_diffusion_sampler_fp16_t256.mlmodelc"})},
    {Repo::supertonic3, std::nullopt, united(supertonicShared, {"VectorEstimator.mlmodelc"})},
    {Repo::supertonic3, "ANE-int8", united(supertonicShared, {"VectorEstimator.mlmodelc"})},
    {Repo::supertonic3, "dyn-int8",
     united(supertonicShared, {"VectorEstimatorVariants/VectorEstimator_int8.mlmodelc"})},
    {Repo::supertonic3, "ane-int8",
     united(supertonicShared, {"VectorEstimatorVariants/VectorEstimator_L128_int8.mlmodelc",
                               "VectorEstimatorVariants/VectorEstimator_L256_int8.mlmodelc",
                               "VectorEstimatorVariants/VectorEstimator_L512_int8.mlmodelc"})},
    {Repo::neuTts,
     std::nullopt,
     {"LM-Prefill-T768-M2048-fp16.mlmodelc", "LM-Decode-M2048-fp16-stateful.mlmodelc",
      "NeuCodec-Decoder-fp16.mlmodelc"}},
    {Repo::luxtts, std::nullopt, luxGpu},
    {Repo::luxtts,
     "ANE",
     {"ANE/TextEncoder.mlmodelc", "ANE/FmDecoder.mlmodelc", "vocoder/Vocoder282.mlmodelc",
      "vocoder/Vocoder555.mlmodelc", "tokens.txt", "config.json"}},
    {Repo::vantrelMicro, std::nullopt, vantrel},
    {Repo::vantrelNano, "x", vantrel},
};


}  // namespace

TEST(RequiredModelNames, EveryRepositoryAndVariant) {
    // The LuxTTS row without a variant reads this variable, so a value set on the test machine
    // would change the expected set.
    ScopedEnv lux("OSTRELLINE_LUXTTS_VARIANT", std::nullopt);
    std::set<Repo::Case> covered;
    for (const RequiredCase& c : requiredCases) {
        // All rows share one expectation, so the trace tells which repository and variant failed.
        SCOPED_TRACE(c.repo.rawValue() + " variant " + c.variant.value_or("(none)"));
        EXPECT_EQ(ModelNames::getRequiredModelNames(c.repo, c.variant), c.expected);
        covered.insert(c.repo);
    }
    // Several rows can name the same repository, and the set counts it once. A repository added to
    // allCases without a row here makes the sizes differ.
    EXPECT_EQ(covered.size(), Repo::allCases().size()) << "every repository has a row";
}

TEST(RequiredModelNames, LuxTtsDefaultVariantComesFromTheEnvironment) {
    {
        // Surrounding white space and upper case are removed from the environment value, so "
        // ANE\n" becomes "ane". A variant passed as an argument gets no such treatment, which is
        // why the folder is "ane/" here and "ANE/" in the table.
        ScopedEnv lux("OSTRELLINE_LUXTTS_VARIANT", " ANE\n");
        EXPECT_EQ(ModelNames::LuxTts::defaultVariant(), "ane");
        EXPECT_TRUE(ModelNames::getRequiredModelNames(Repo::luxtts, std::nullopt).count("ane/TextEncoder.mlmodelc"));
    }
    {
        // An unknown value is not an error: it selects the same default as an unset variable.
        ScopedEnv lux("OSTRELLINE_LUXTTS_VARIANT", "cpu");
        EXPECT_EQ(ModelNames::LuxTts::defaultVariant(), "gpu");
    }
    ScopedEnv lux("OSTRELLINE_LUXTTS_VARIANT", std::nullopt);
    EXPECT_EQ(ModelNames::LuxTts::defaultVariant(), "gpu");
}

TEST(ModelNames, RecognitionFamilies) {
    EXPECT_EQ(encoderFileName(ParakeetEncoderPrecision::int4), "EncoderInt4.mlmodelc");
    EXPECT_EQ(parseParakeetEncoderPrecision("int4"), ParakeetEncoderPrecision::int4);
    // Parsing is case-sensitive and reports failure through an empty result; it is left to the
    // caller to choose a default.
    EXPECT_FALSE(parseParakeetEncoderPrecision("INT8").has_value());
    // The vocabulary has its own lookup because the required set for this repository lists only
    // the models.
    EXPECT_EQ(ModelNames::ASR::vocabulary(Repo::parakeetV2), "parakeet_vocab.json");
    // This context string selects the plain streaming files, so the result must equal the
    // constants for both precisions.
    EXPECT_EQ(ModelNames::ParakeetUnified::streamingEncoderFile(UnifiedEncoderPrecision::int8, "70_13_13"),
              ModelNames::ParakeetUnified::streamingEncoderInt8File);
    EXPECT_EQ(ModelNames::ParakeetUnified::streamingEncoderFile(UnifiedEncoderPrecision::fp16, "70_13_13"),
              ModelNames::ParakeetUnified::streamingEncoderFp16File);
    EXPECT_EQ(ModelNames::ParakeetUnified::offlineEncoderFile(UnifiedEncoderPrecision::fp16),
              "parakeet_unified_encoder.mlmodelc");
    // The older decoder name lacks the "_v2" that the current required set uses, so the two
    // generations stay apart in the cache.
    EXPECT_EQ(ModelNames::CohereTranscribe::requiredModelsLegacy().count("cohere_decoder_cache_external.mlmodelc"), 1u);
}

TEST(ModelNames, SortformerAndLseendVariants) {
    namespace S = ModelNames::Sortformer;
    namespace L = ModelNames::LSEEND;
    // The file stem does not follow the variant's name: the balanced variant is stored as
    // SortformerNvidiaLow and the high-context one as SortformerNvidiaHigh. The mapping therefore
    // needs its own checks.
    EXPECT_EQ(S::bundle(S::Variant::balancedV2_1, S::ModelPrecision::palettized),
              "v3/palettized/SortformerNvidiaLow_v2.1.mlmodelc");
    EXPECT_EQ(S::offlineBundle(S::ModelPrecision::fp16), "v3/fp16/SortformerOffline_v2.1.mlmodelc");
    EXPECT_EQ(S::bundle(S::defaultVariant), S::defaultBundle);
    // A default-constructed configuration matches no published bundle, so callers have to handle
    // the empty result.
    EXPECT_FALSE(S::bundle(SortformerConfig{}).has_value());
    EXPECT_EQ(S::bundle(SortformerConfig{S::Variant::highContextV2, S::ModelPrecision::palettized}),
              "v3/palettized/SortformerNvidiaHigh_v2.mlmodelc");
    EXPECT_FALSE(S::parseModelPrecision("FP16").has_value());

    // The argument counts steps of 100 ms: 3 means 300 ms. Zero and 6 lie just outside the five
    // sizes from 100 to 500 ms and are refused rather than clamped.
    EXPECT_FALSE(L::parseStepSize(0).has_value());
    EXPECT_FALSE(L::parseStepSize(6).has_value());
    EXPECT_EQ(L::parseStepSize(3), L::StepSize::step300ms);
    EXPECT_EQ(L::name(L::Variant::ami, L::StepSize::step100ms), "ls_eend_ami_100ms");
    // The default is a single bundle and thus much smaller than the required set, which spans
    // every variant and step.
    EXPECT_EQ(L::defaultBundle(), std::vector<std::string>{"100ms/ls_eend_dih3_100ms.mlmodelc"});
    EXPECT_EQ(L::repo(L::Variant::callhome), Repo::lseendCallHome);
    // The callhome variant is shortened to "ch" in file names, although its repository constant
    // spells it out.
    EXPECT_EQ(L::requiredModels().count("500ms/ls_eend_ch_500ms.mlmodelc"), 1u);
}

TEST(ModelNames, SynthesisFamilies) {
    namespace P = ModelNames::PocketTTS;
    // On the GPU placement int8 switches to a different step model, with its own file name.
    EXPECT_EQ(P::requiredModels(PocketTtsPrecision::int8, PocketTtsModelPlacement::gpu).count("flowlm_stepv2.mlmodelc"),
              1u);
    // For the ANE placement the precision makes no difference, so asking for int8 must not lead to
    // names that differ from fp16.
    EXPECT_EQ(P::requiredModels(PocketTtsPrecision::int8, PocketTtsModelPlacement::ane),
              P::requiredModels(PocketTtsPrecision::fp16, PocketTtsModelPlacement::ane));
    // Here one stateful model stands in for the separate prefill, step and flow decoder models;
    // only the decoder and the constants remain beside it.
    EXPECT_EQ(P::requiredModels(PocketTtsPrecision::fp16, PocketTtsModelPlacement::aneState),
              (NameSet{"pocket_state.mlmodelc", "mimi_decoder.mlmodelc", "constants_bin"}));
    // Fixes the defaults: leaving out the precision has to mean the same as asking for fp16.
    EXPECT_EQ(P::requiredModels(PocketTtsPrecision::fp16), P::requiredModels());
    EXPECT_EQ(parsePocketTtsModelPlacement("ane-state"), PocketTtsModelPlacement::aneState);

    // Only the lengths 64, 128 and 256 appear as buckets in the table; a length such as 100 gives
    // an empty list and is not rounded up to 128.
    EXPECT_TRUE(ModelNames::StyleTTS2::bucketModels(100).empty());
    // Without a precision the name ends after the length, with no trailing underscore.
    EXPECT_EQ(ModelNames::Supertonic3::vectorEstimatorFile(std::nullopt, 128),
              "VectorEstimatorVariants/VectorEstimator_L128.mlmodelc");
    // The name form has neither folder nor extension; the file form adds both.
    EXPECT_EQ(ModelNames::Supertonic3::vectorEstimatorName("int8", 256), "VectorEstimator_L256_int8");
    // Five shared files plus one vector estimator.
    EXPECT_EQ(ModelNames::Supertonic3::requiredFiles().size(), 6u);
    EXPECT_EQ(ModelNames::Vantrel::synthesizerFile(384), "synthesizer_f384.mlmodelc");
}
