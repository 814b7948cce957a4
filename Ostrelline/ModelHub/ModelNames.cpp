// The model catalogue: every family's file names and required sets.
#include "Ostrelline/ModelHub/ModelNames.hpp"

#include <cstdlib>

#include "platform/foundation/RawValue.hpp"
#include "platform/foundation/Text.hpp"

namespace ostrelline {

namespace {
// One table serves both directions: rawValue reads a name from it and
// parseParakeetEncoderPrecision searches it, so a spelling changed here changes in both at once.
// The size 2 is part of the type and has to grow along with a new row.
constexpr platform::RawValueTable<ParakeetEncoderPrecision, 2> parakeetEncoderPrecisionRawValues{{
    {ParakeetEncoderPrecision::int8, "int8"},
    {ParakeetEncoderPrecision::int4, "int4"},
}};
}  // namespace

std::string_view rawValue(ParakeetEncoderPrecision precision) {
    return platform::nameOfCase(parakeetEncoderPrecisionRawValues, precision);
}

std::optional<ParakeetEncoderPrecision> parseParakeetEncoderPrecision(std::string_view raw) {
    return platform::caseNamed(parakeetEncoderPrecisionRawValues, raw);
}

// This list is written by hand apart from the name table, so a new precision has to be added in
// both places.
const std::vector<ParakeetEncoderPrecision>& allParakeetEncoderPrecisions() {
    static const std::vector<ParakeetEncoderPrecision> all{ParakeetEncoderPrecision::int8,
                                                           ParakeetEncoderPrecision::int4};
    return all;
}

// int8 is the tested case and any other value gets the int4 file, so a third precision would need
// its own branch here.
std::string_view encoderFileName(ParakeetEncoderPrecision precision) {
    return precision == ParakeetEncoderPrecision::int8 ? ModelNames::ASR::encoderFile
                                                       : ModelNames::ASR::encoderInt4File;
}

namespace ModelNames {

namespace {
// Copies the views into owned strings, so the result does not depend on the lifetime of its
// arguments. emplace is used because a string_view does not convert implicitly to std::string,
// which insert would need.
NameSet names(std::initializer_list<std::string_view> list) {
    NameSet set;
    for (auto name : list) set.emplace(name);
    return set;
}

// No length check is needed: compare clamps the count to the end of the string. For "off" against
// "offline" it compares three characters with seven and returns non-zero, so the answer is false.
bool startsWith(const std::string& s, std::string_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// The length test must come first. With a suffix longer than the string, the unsigned subtraction
// would wrap to a huge position and compare would throw std::out_of_range.
bool endsWith(const std::string& s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}
}  // namespace

// MARK: Recognition

namespace ASR {
// The set is built on the first call, with thread-safe initialisation, and then lives until the
// program exits, so callers may keep the reference. The other functions here that return a const
// NameSet& work the same way.
const NameSet& requiredModels() {
    static const NameSet set = names({preprocessorFile, encoderFile, decoderFile, jointFile});
    return set;
}
// The required set without a separate encoder file; getRequiredModelNames uses it for
// Repo::parakeetTdtCtc110m.
const NameSet& requiredModelsFused() {
    static const NameSet set = names({preprocessorFile, decoderFile, jointFile});
    return set;
}
// Differs from requiredModels in two places: the encoder follows the precision and the joint is
// jointV3File. The set depends on the argument, so it is built anew and returned by value.
NameSet requiredModelsV3(ParakeetEncoderPrecision precision) {
    return names({preprocessorFile, encoderFileName(precision), decoderFile, jointV3File});
}
// The repository argument is ignored; the same vocabulary file name is returned for whichever one
// is passed.
std::string vocabulary(Repo) { return std::string(vocabularyFile); }
}  // namespace ASR

namespace TDTJa {
const NameSet& requiredModels() {
    static const NameSet set = names({preprocessorFile, encoderFile, decoderFile, jointFile});
    return set;
}
}  // namespace TDTJa

namespace CTC {
// Shared by Repo::parakeetCtc110m and Repo::parakeetCtc06b, so a file added here becomes required
// for both.
const NameSet& requiredModels() {
    static const NameSet set = names({melSpectrogramPath, audioEncoderPath});
    return set;
}
}  // namespace CTC

namespace ParakeetEOU {
// One set serves the three ParakeetEOU repositories, which are told apart by Repo value and not by
// file name.
const NameSet& requiredModels() {
    static const NameSet set = names({encoderFile, decoderFile, jointFile, vocab});
    return set;
}
}  // namespace ParakeetEOU

namespace NemotronStreaming {
// Holds the separate decoder and joint as well as the combined decoderJointFile, so a complete
// download has both forms.
const NameSet& requiredModels() {
    static const NameSet set =
        names({preprocessorFile, encoderInt8File, decoderFile, jointFile, decoderJointFile, tokenizer, metadata});
    return set;
}
}  // namespace NemotronStreaming

namespace ParakeetUnified {
std::string offlineEncoderFile(UnifiedEncoderPrecision precision) {
    return std::string(precision == UnifiedEncoderPrecision::int8 ? offlineEncoderInt8File : offlineEncoderFp16File);
}
// Only int8 is marked in the name. A context suffix of "abc" gives
// "parakeet_unified_encoder_streaming_abc_int8.mlmodelc" for int8 and
// "parakeet_unified_encoder_streaming_abc.mlmodelc" otherwise. The suffix is inserted as given,
// without its own leading underscore.
std::string streamingEncoderFile(UnifiedEncoderPrecision precision, std::string_view contextSuffix) {
    std::string file = "parakeet_unified_encoder_streaming_";
    file += contextSuffix;
    file += precision == UnifiedEncoderPrecision::int8 ? "_int8.mlmodelc" : ".mlmodelc";
    return file;
}
// Starts from the four files common to both modes and adds an encoder just for offline variants.
// With no variant, or one that does not begin with "offline", the set holds no encoder, so a
// streaming encoder has to be named separately.
NameSet requiredModels(const std::optional<std::string>& variant) {
    NameSet set = names({decoderFile, jointDecisionFile, vocab, metadata});
    if (!variant || !startsWith(*variant, "offline")) return set;
    // Only the ending is examined: "offline-fp16" selects the fp16 encoder, while plain "offline"
    // or any other ending falls back to int8.
    set.insert(offlineEncoderFile(endsWith(*variant, "fp16") ? UnifiedEncoderPrecision::fp16
                                                             : UnifiedEncoderPrecision::int8));
    return set;
}
}  // namespace ParakeetUnified

namespace Canary {
NameSet requiredModels(CanaryPrecision precision) {
    // int4 is the starting choice and stays in force unless the precision is fp16 or int8.
    std::string_view encoderName = encoderInt4;
    std::string_view decoderName = decoderInt4;
    if (precision == CanaryPrecision::fp16) {
        encoderName = encoder;
        decoderName = decoder;
    } else if (precision == CanaryPrecision::int8) {
        encoderName = encoderInt8;
        decoderName = decoderInt8;
    }
    // The encoder and decoder constants are bare model names, so the extension is added here; the
    // other three constants are already complete file names.
    return NameSet{std::string(preprocessorFile), std::string(projectionFile), std::string(encoderName) + ".mlmodelc",
                   std::string(decoderName) + ".mlmodelc", std::string(vocabularyFile)};
}
}  // namespace Canary

namespace CohereTranscribe {
const NameSet& requiredModels() {
    static const NameSet set = names({encoderCompiledFile, decoderCacheExternalV2CompiledFile, vocab});
    return set;
}
// Same encoder and vocabulary as requiredModels, with the earlier decoder file in place of the V2
// one. getRequiredModelNames does not return this set, so a caller has to ask for it directly.
const NameSet& requiredModelsLegacy() {
    static const NameSet set = names({encoderCompiledFile, decoderCacheExternalCompiledFile, vocab});
    return set;
}
}  // namespace CohereTranscribe

namespace SenseVoice {
const NameSet& requiredModels() {
    static const NameSet set = names({preprocessorFile, encoderFile});
    return set;
}
// Comparing an empty optional with a string gives false, so a missing precision keeps encoderFile,
// as does an unrecognised one such as "int4". Matching is exact and case-sensitive. With no
// precision the result equals the overload without arguments.
NameSet requiredModels(const std::optional<std::string>& precision) {
    std::string_view encoderName = encoderFile;
    if (precision == "int8") {
        encoderName = encoderInt8File;
    } else if (precision == "fp32") {
        encoderName = encoderFp32File;
    }
    return names({preprocessorFile, encoderName});
}
}  // namespace SenseVoice

namespace ParaformerZh {
// Takes no precision, so the default and int8 forms of both encoder and decoder are required
// together.
const NameSet& requiredModels() {
    static const NameSet set =
        names({preprocessorFile, encoderFile, encoderInt8File, cifAlphasFile, decoderFile, decoderInt8File});
    return set;
}
}  // namespace ParaformerZh

// MARK: Voice activity and diarization

namespace VAD {
const NameSet& requiredModels() {
    static const NameSet set = names({sileroVadFile});
    return set;
}
}  // namespace VAD

namespace FsmnVad {
const NameSet& requiredModels() {
    static const NameSet set = names({preprocessorFile, scorerFile});
    return set;
}
}  // namespace FsmnVad

namespace Diarizer {
const NameSet& requiredModels() {
    static const NameSet set = names({segmentationFile, embeddingFile});
    return set;
}
}  // namespace Diarizer

namespace OfflineDiarizer {
// The set chosen for Repo::diarizer when the variant is exactly "offline";
// Diarizer::requiredModels covers the other variants and none.
const NameSet& requiredModels() {
    static const NameSet set = names({segmentationFile, fbankFile, embeddingFile, pldaRhoFile, pldaParameters});
    return set;
}
}  // namespace OfflineDiarizer

namespace CampPlus {
const NameSet& requiredModels() {
    static const NameSet set = names({preprocessorFile, modelFile});
    return set;
}
}  // namespace CampPlus

namespace Sortformer {
namespace {
constexpr platform::RawValueTable<ModelPrecision, 2> precisionRawValues{{
    {ModelPrecision::fp16, "fp16"},
    {ModelPrecision::palettized, "palettized"},
}};
// These strings become the file stem in fileName, so they must match the names in the repository
// letter for letter, including the dot in "v2.1".
constexpr platform::RawValueTable<Variant, 7> variantNames{{
    {Variant::fastV2, "Sortformer_v2"},
    {Variant::fastV2_1, "Sortformer_v2.1"},
    {Variant::balancedV2, "SortformerNvidiaLow_v2"},
    {Variant::balancedV2_1, "SortformerNvidiaLow_v2.1"},
    {Variant::highContextV2, "SortformerNvidiaHigh_v2"},
    {Variant::highContextV2_1, "SortformerNvidiaHigh_v2.1"},
    {Variant::efficientV2_1, "SortformerEfficient_v2.1"},
}};
}  // namespace
std::string_view rawValue(ModelPrecision precision) { return platform::nameOfCase(precisionRawValues, precision); }
std::optional<ModelPrecision> parseModelPrecision(std::string_view raw) {
    return platform::caseNamed(precisionRawValues, raw);
}
const std::vector<ModelPrecision>& allPrecisions() {
    static const std::vector<ModelPrecision> all{ModelPrecision::fp16, ModelPrecision::palettized};
    return all;
}
// The folder is part of the model's path within the repository. fp16 is the tested case, and any
// other precision resolves to the palettized folder.
std::string_view subdirectory(ModelPrecision precision) {
    return precision == ModelPrecision::fp16 ? "v3/fp16" : "v3/palettized";
}
const std::vector<Variant>& allVariants() {
    static const std::vector<Variant> all{Variant::fastV2,        Variant::fastV2_1,        Variant::balancedV2,
                                          Variant::balancedV2_1,  Variant::highContextV2,   Variant::highContextV2_1,
                                          Variant::efficientV2_1};
    return all;
}
std::string_view name(Variant variant) { return platform::nameOfCase(variantNames, variant); }
// Joins folder, stem and extension: fastV2_1 with fp16 gives "v3/fp16/Sortformer_v2.1.mlmodelc".
std::string fileName(Variant variant, ModelPrecision precision) {
    return std::string(subdirectory(precision)) + "/" + std::string(name(variant)) + ".mlmodelc";
}
// Leaving out the precision means fp16, and the one-argument bundle and requiredModels inherit
// that choice.
std::string fileName(Variant variant) { return fileName(variant, ModelPrecision::fp16); }
std::string bundle(Variant variant) { return fileName(variant); }
std::string bundle(Variant variant, ModelPrecision precision) { return fileName(variant, precision); }
// An absent variant is passed through as nullopt instead of being replaced by a default, which
// leaves the fallback to the caller.
std::optional<std::string> bundle(const std::optional<Variant>& variant, ModelPrecision precision) {
    if (!variant) return std::nullopt;
    return fileName(*variant, precision);
}
std::string offlineBundle(ModelPrecision precision) {
    return std::string(subdirectory(precision)) + "/" + std::string(offlineModelName) + ".mlmodelc";
}
// Collects the seven variants in fp16 only. Palettized files and the offline bundle are not in
// this set and have to be requested by path.
const NameSet& requiredModels() {
    static const NameSet set = [] {
        NameSet all;
        for (Variant variant : allVariants()) all.insert(fileName(variant));
        return all;
    }();
    return set;
}
}  // namespace Sortformer

namespace LSEEND {
namespace {
// The strings are used as file stems by name and fileName, so editing one changes the path that is
// requested.
constexpr platform::RawValueTable<Variant, 4> variantNames{{
    {Variant::ami, "ls_eend_ami"},
    {Variant::callhome, "ls_eend_ch"},
    {Variant::dihard2, "ls_eend_dih2"},
    {Variant::dihard3, "ls_eend_dih3"},
}};
constexpr platform::RawValueTable<StepSize, 5> stepDescriptions{{
    {StepSize::step100ms, "100ms"},
    {StepSize::step200ms, "200ms"},
    {StepSize::step300ms, "300ms"},
    {StepSize::step400ms, "400ms"},
    {StepSize::step500ms, "500ms"},
}};
}  // namespace
const std::vector<Variant>& allVariants() {
    static const std::vector<Variant> all{Variant::ami, Variant::callhome, Variant::dihard2, Variant::dihard3};
    return all;
}
std::string_view name(Variant variant) { return platform::nameOfCase(variantNames, variant); }
std::string_view description(Variant variant) { return name(variant); }
Repo repo(Variant variant) {
    switch (variant) {
        case Variant::ami: return Repo::lseendAmi;
        case Variant::callhome: return Repo::lseendCallHome;
        case Variant::dihard2: return Repo::lseendDihard2;
        case Variant::dihard3: return Repo::lseendDihard3;
    }
    // Reached only if the value matches no enumerator, for example after a bad cast; it gives the
    // function a defined result in that case.
    return Repo::lseendDihard3;
}
// Appends the step text to the stem: ami with step100ms gives "ls_eend_ami_100ms".
std::string name(Variant variant, StepSize step) {
    return std::string(name(variant)) + "_" + std::string(description(step));
}
// The step appears twice, as folder and as suffix: ami with step100ms gives
// "100ms/ls_eend_ami_100ms.mlmodelc".
std::string fileName(Variant variant, StepSize step) {
    return std::string(description(step)) + "/" + name(variant, step) + ".mlmodelc";
}
const std::vector<StepSize>& allStepSizes() {
    static const std::vector<StepSize> all{StepSize::step100ms, StepSize::step200ms, StepSize::step300ms,
                                           StepSize::step400ms, StepSize::step500ms};
    return all;
}
int rawValue(StepSize step) { return static_cast<int>(step); }
std::optional<StepSize> parseStepSize(int raw) {
    // static_cast does not check its input, so the range test must come first: 0 and 6 return
    // nullopt, while 3 is cast. The bounds have to follow the enumerators' underlying values if a
    // step is added.
    if (raw < 1 || raw > 5) return std::nullopt;
    return static_cast<StepSize>(raw);
}
std::string_view description(StepSize step) { return platform::nameOfCase(stepDescriptions, step); }
const std::vector<std::string>& defaultBundle() {
    static const std::vector<std::string> files{fileName(defaultVariant, defaultStep)};
    return files;
}
std::vector<std::string> bundle(Variant variant, StepSize step) { return {fileName(variant, step)}; }
// Crosses four variants with five step sizes, giving 20 paths. The set is not split by repository,
// although repo() maps each variant to its own.
const NameSet& requiredModels() {
    static const NameSet set = [] {
        NameSet all;
        for (Variant variant : allVariants()) {
            for (StepSize step : allStepSizes()) all.insert(fileName(variant, step));
        }
        return all;
    }();
    return set;
}
}  // namespace LSEEND

// MARK: Speech synthesis

namespace G2P {
const NameSet& requiredModels() {
    static const NameSet set = names({encoderFile, decoderFile, vocabularyFile});
    return set;
}
}  // namespace G2P

namespace MultilingualG2P {
const NameSet& requiredModels() {
    static const NameSet set = names({encoderFile, decoderFile});
    return set;
}
}  // namespace MultilingualG2P

namespace KokoroAne {
const NameSet& requiredCoreMLModels() {
    static const NameSet set = names({albert, postAlbert, alignment, prosody, noise, vocoder, tail});
    return set;
}
namespace {
// Works on a copy of the shared Core ML set, so the static behind requiredCoreMLModels stays
// unchanged while each language adds its own vocabulary and voice files.
NameSet withCoreMLModels(std::initializer_list<std::string_view> extra) {
    NameSet set = requiredCoreMLModels();
    for (auto name : extra) set.emplace(name);
    return set;
}
}  // namespace
const NameSet& requiredModels() {
    static const NameSet set = withCoreMLModels({vocab, defaultVoiceFile});
    return set;
}
// Besides the vocabulary and its own default voice, this set has one more model, g2pwModelZh,
// which the other two language sets lack.
const NameSet& requiredModelsZh() {
    static const NameSet set = withCoreMLModels({vocab, defaultVoiceFileZh, g2pwModelZh});
    return set;
}
const NameSet& requiredModelsJa() {
    static const NameSet set = withCoreMLModels({vocab, defaultVoiceFileJa});
    return set;
}
}  // namespace KokoroAne

namespace PocketTTS {
std::string flowlmStepFilePrecision(PocketTtsPrecision precision) {
    return std::string(precision == PocketTtsPrecision::fp16 ? flowlmStepFile : flowlmStepV2File);
}
// The same five entries as the gpu placement with fp16. constantsBinDir stands beside the model
// files in the set, so code that walks it must accept more than compiled models.
const NameSet& requiredModels() {
    static const NameSet set = names({condPrefillFile, flowlmStepFile, flowDecoderFusedFile, mimiDecoderFile,
                                      constantsBinDir});
    return set;
}
// Placement decides the set, and precision matters only for gpu, where it picks the step model.
// The two ane placements ignore the precision argument.
NameSet requiredModels(PocketTtsPrecision precision, PocketTtsModelPlacement placement) {
    switch (placement) {
        case PocketTtsModelPlacement::gpu:
            return NameSet{std::string(condPrefillFile), flowlmStepFilePrecision(precision),
                           std::string(flowDecoderFusedFile), std::string(mimiDecoderFile),
                           std::string(constantsBinDir)};
        case PocketTtsModelPlacement::ane:
            return names({condPrefillAneFile, flowlmStepAneFile, flowDecoderFusedFile, mimiDecoderFile,
                          constantsBinDir});
        case PocketTtsModelPlacement::aneState:
            // pocketStateFile takes the place of the separate prefill, step and flow decoder
            // files, leaving three entries instead of five.
            return names({pocketStateFile, mimiDecoderFile, constantsBinDir});
    }
    return {};
}
NameSet requiredModels(PocketTtsPrecision precision) {
    return requiredModels(precision, PocketTtsModelPlacement::gpu);
}
}  // namespace PocketTTS

namespace StyleTTS2 {
const NameSet& requiredModels() {
    static const NameSet set =
        names({textEncoderFile, bertFile, refEncoderFile, fusedDiffusionSamplerFile, durationPredictorFile,
               fusedF0nHarSourceFile, decoderPreFile, decoderUpsampleFile});
    return set;
}
// Copies the base set, then adds the bert and sampler files for the 64, 128 and 256 buckets. The
// copy keeps requiredModels free of the bucket files.
const NameSet& allModels() {
    static const NameSet set = [] {
        NameSet all = requiredModels();
        for (auto name : {bertT64File, bertT128File, bertT256File, fusedDiffusionSamplerT64File,
                          fusedDiffusionSamplerT128File, fusedDiffusionSamplerT256File}) {
            all.emplace(name);
        }
        return all;
    }();
    return set;
}
// Returns just the two files specific to one bucket, not the base set, so a caller that needs the
// remaining models must combine this with requiredModels. A length other than 64, 128 or 256 gives
// an empty set.
NameSet bucketModels(int t) {
    switch (t) {
        case 64: return names({bertT64File, fusedDiffusionSamplerT64File});
        case 128: return names({bertT128File, fusedDiffusionSamplerT128File});
        case 256: return names({bertT256File, fusedDiffusionSamplerT256File});
        default: return {};
    }
}
}  // namespace StyleTTS2

namespace Supertonic3 {
const NameSet& requiredModels() {
    static const NameSet set = names({textEncoderFile, durationPredictorFile, "VectorEstimator.mlmodelc", vocoderFile});
    return set;
}
// The models that do not change with the vector estimator variant; requiredFiles(veVariant) starts
// from this set and adds the estimator itself.
const NameSet& sharedModelFiles() {
    static const NameSet set = names({textEncoderFile, durationPredictorFile, vocoderFile});
    return set;
}
const NameSet& companionFiles() {
    static const NameSet set = names({configFile, unicodeIndexerFile});
    return set;
}
const NameSet& requiredFiles() {
    static const NameSet set = [] {
        NameSet all = requiredModels();
        all.insert(companionFiles().begin(), companionFiles().end());
        return all;
    }();
    return set;
}
// The bucket goes before the precision: bucket 128 with suffix "int8" appends "_L128_int8" to the
// base name. Either part is left out when absent.
std::string vectorEstimatorName(const std::optional<std::string>& precisionSuffix, std::optional<int> bucket) {
    std::string name(vectorEstimator);
    if (bucket) name += "_L" + std::to_string(*bucket);
    if (precisionSuffix) name += "_" + *precisionSuffix;
    return name;
}
std::string vectorEstimatorFile(const std::optional<std::string>& precisionSuffix, std::optional<int> bucket) {
    std::string file = vectorEstimatorName(precisionSuffix, bucket) + ".mlmodelc";
    // The plain estimator sits at the repository root; giving a suffix or a bucket moves the path
    // into the variants folder.
    if (precisionSuffix || bucket) return std::string(variantsSubdir) + "/" + file;
    return file;
}
// The prefix of the variant selects the estimator files and the rest is the precision suffix.
// "dyn-int8" adds one file without a bucket, while "ane-int8" adds one file for each entry of
// aneBuckets. substr(4) relies on both prefixes being four characters long.
NameSet requiredFiles(const std::optional<std::string>& veVariant) {
    NameSet set = sharedModelFiles();
    set.insert(companionFiles().begin(), companionFiles().end());
    if (veVariant && startsWith(*veVariant, "dyn-")) {
        set.insert(vectorEstimatorFile(veVariant->substr(4), std::nullopt));
    } else if (veVariant && startsWith(*veVariant, "ane-")) {
        const std::string suffix = veVariant->substr(4);
        for (int bucket : aneBuckets) set.insert(vectorEstimatorFile(suffix, bucket));
    } else {
        // A missing variant and one with neither prefix both end here, so an unknown name yields
        // the plain estimator and not an error.
        set.insert(vectorEstimatorFile());
    }
    return set;
}
}  // namespace Supertonic3

namespace LuxTts {
// The environment is read on each call, so a later change to the variable takes effect. The value
// is trimmed and lowercased before comparison; an unset variable or an unrecognised value gives
// gpuVariant.
std::string defaultVariant() {
    if (const char* raw = std::getenv("OSTRELLINE_LUXTTS_VARIANT")) {
        const std::string value = platform::text::lowercased(platform::text::trimmingWhitespaceAndNewlines(raw));
        if (value == gpuVariant || value == aneVariant) return value;
    }
    return std::string(gpuVariant);
}
std::string textEncoderFile(std::string_view variant) { return std::string(variant) + "/TextEncoder.mlmodelc"; }
std::string fmDecoderFile(std::string_view variant) { return std::string(variant) + "/FmDecoder.mlmodelc"; }
// An explicit variant takes precedence over the environment and is used unchecked as a folder
// name. It affects only the text encoder and decoder paths; the two vocoders, the tokens and the
// configuration are common to the variants.
NameSet requiredFiles(const std::optional<std::string>& variant) {
    const std::string chosen = variant ? *variant : defaultVariant();
    return NameSet{textEncoderFile(chosen),          fmDecoderFile(chosen),     std::string(vocoder282File),
                   std::string(vocoder555File),      std::string(tokensFile),   std::string(configFile)};
}
}  // namespace LuxTts

namespace NeuTts {
const NameSet& requiredModels() {
    static const NameSet set = names({prefillFile, decodeFile, codecFile});
    return set;
}
}  // namespace NeuTts

namespace Vantrel {
// The frame count is part of the file name: 200 gives "synthesizer_f200.mlmodelc".
std::string synthesizerFile(int frames) { return "synthesizer_f" + std::to_string(frames) + ".mlmodelc"; }
const NameSet& requiredModels() {
    static const NameSet set = [] {
        // One encoder is shared by the frame buckets, so the set holds it once plus a synthesizer
        // for each entry of frameBuckets.
        NameSet all{std::string(encoderFile)};
        for (int frames : frameBuckets) all.insert(synthesizerFile(frames));
        return all;
    }();
    return set;
}
}  // namespace Vantrel

// MARK: Required files by repository

NameSet getRequiredModelNames(Repo repo, const std::optional<std::string>& variant) {
    // The switch has no default, which lets compilers warn when a new Repo value is not handled.
    // Variant comparisons are exact, and an absent variant compares unequal to every string, so it
    // takes the fallback of its case.
    switch (repo) {
        case Repo::vad: return VAD::requiredModels();
        case Repo::parakeetV3:
            return ASR::requiredModelsV3(variant == "int4" ? ParakeetEncoderPrecision::int4
                                                           : ParakeetEncoderPrecision::int8);
        case Repo::parakeetV2: return ASR::requiredModels();
        case Repo::parakeetCtc110m:
        case Repo::parakeetCtc06b: return CTC::requiredModels();
        case Repo::senseVoiceSmall: return SenseVoice::requiredModels(variant);
        case Repo::campPlus: return CampPlus::requiredModels();
        case Repo::fsmnVad: return FsmnVad::requiredModels();
        case Repo::paraformerLargeZh: return ParaformerZh::requiredModels();
        case Repo::parakeetJa: return TDTJa::requiredModels();
        case Repo::parakeetEou160:
        case Repo::parakeetEou320:
        case Repo::parakeetEou1280: return ParakeetEOU::requiredModels();
        case Repo::nemotronStreaming2240:
        case Repo::nemotronStreaming1120:
        case Repo::nemotronStreaming560: return NemotronStreaming::requiredModels();
        case Repo::parakeetUnified: return ParakeetUnified::requiredModels(variant);
        case Repo::nemotronMultilingual:
            return names({"preprocessor.mlmodelc", "encoder.mlmodelc", "decoder.mlmodelc", "joint.mlmodelc",
                          "decoder_joint.mlmodelc", "decoder_joint_noencproj.mlmodelc",
                          "joint_noencproj_batched.mlmodelc"});
        case Repo::diarizer:
            return variant == "offline" ? OfflineDiarizer::requiredModels() : Diarizer::requiredModels();
        case Repo::kokoro: return G2P::requiredModels();
        case Repo::kokoroAne: return KokoroAne::requiredModels();
        case Repo::kokoroAneZh: return KokoroAne::requiredModelsZh();
        case Repo::kokoroAneJa: return KokoroAne::requiredModelsJa();
        case Repo::sortformer:
            // The variant is taken as a complete path with folder and extension, in the form
            // fileName returns, and replaces the default set of seven.
            if (variant) return NameSet{*variant};
            return Sortformer::requiredModels();
        case Repo::lseendAmi:
        case Repo::lseendCallHome:
        case Repo::lseendDihard2:
        case Repo::lseendDihard3:
            // Unlike the Sortformer case, the extension is added here, so the variant must come
            // without it: "100ms/ls_eend_ami_100ms" becomes "100ms/ls_eend_ami_100ms.mlmodelc".
            // Passing the result of LSEEND::fileName would double the extension.
            if (variant) return NameSet{*variant + ".mlmodelc"};
            return LSEEND::requiredModels();
        case Repo::pocketTts: return PocketTTS::requiredModels();
        case Repo::multilingualG2p: return MultilingualG2P::requiredModels();
        case Repo::parakeetTdtCtc110m: return ASR::requiredModelsFused();
        case Repo::cohereTranscribeCoreml: return CohereTranscribe::requiredModels();
        case Repo::canary1bV2:
            // A missing variant and one that does not parse both resolve to int4, so a misspelt
            // precision selects the int4 files without an error.
            return Canary::requiredModels(
                variant ? parseCanaryPrecision(*variant).value_or(CanaryPrecision::int4) : CanaryPrecision::int4);
        case Repo::styletts2:
            // "all" gives the base and bucket models together, but "t64", "t128" and "t256" give
            // only that bucket's two files. Other values, and none, give the base set.
            if (variant == "all") return StyleTTS2::allModels();
            if (variant == "t64") return StyleTTS2::bucketModels(64);
            if (variant == "t128") return StyleTTS2::bucketModels(128);
            if (variant == "t256") return StyleTTS2::bucketModels(256);
            return StyleTTS2::requiredModels();
        case Repo::supertonic3: return Supertonic3::requiredFiles(variant);
        case Repo::neuTts: return NeuTts::requiredModels();
        case Repo::luxtts: return LuxTts::requiredFiles(variant);
        case Repo::vantrelMicro:
        case Repo::vantrelNano: return Vantrel::requiredModels();
    }
    // A value that matches no case gives an empty set, which a caller would read as nothing being
    // required.
    return {};
}

}  // namespace ModelNames
}  // namespace ostrelline
