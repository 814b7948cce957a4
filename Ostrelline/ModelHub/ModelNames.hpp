/*
 * Maps each supported speech model family to the exact file names it uses on the hub, in the local
 * cache and at load time. A caller starts from a repository and an optional variant, gets the set
 * of relative paths that a complete copy must hold, and then loads single files through the
 * constants of that family's namespace. Families are kept in separate namespaces because texts
 * such as "Encoder.mlmodelc" and "vocab.json" recur in several of them. Set functions without
 * parameters return a shared const reference; those that depend on a precision, variant or bucket
 * build a set and return it by value.
 */
#pragma once

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Ostrelline/ModelHub/CanaryPrecision.hpp"
#include "Ostrelline/ModelHub/PocketTtsModelPlacement.hpp"
#include "Ostrelline/ModelHub/PocketTtsPrecision.hpp"
#include "Ostrelline/ModelHub/Repo.hpp"
#include "Ostrelline/ModelHub/UnifiedEncoderPrecision.hpp"

namespace ostrelline {

/// The encoder weight precision of the Parakeet TDT v3 model set.
enum class ParakeetEncoderPrecision { int8, int4 };

// The result is a view, not an owned string: copy it into a std::string before appending to it or
// handing it to an interface that needs a terminated string.
std::string_view rawValue(ParakeetEncoderPrecision precision);
/// Exact match of "int8" or "int4".
std::optional<ParakeetEncoderPrecision> parseParakeetEncoderPrecision(std::string_view raw);
// Returned by const reference, so bind it with `const auto&`; plain `auto` copies the vector.
const std::vector<ParakeetEncoderPrecision>& allParakeetEncoderPrecisions();
/// "Encoder.mlmodelc" for int8, "EncoderInt4.mlmodelc" for int4.
std::string_view encoderFileName(ParakeetEncoderPrecision precision);

/// File names of every model family: the contract between the hub repositories,
/// the local cache and the engines. Required sets are relative to the model
/// set's folder (the repository's sub-path on the hub, its folder name locally).
namespace ModelNames {

using NameSet = std::set<std::string>;

/// The files a complete local copy of a repository's model set must contain.
NameSet getRequiredModelNames(Repo repo, const std::optional<std::string>& variant);

// MARK: Recognition

namespace ASR {
// Here a bare name and its "File" partner are two independent literals. Neither is computed from
// the other, so a rename has to change both, or code using the bare name and code using the file
// name will look for different models.
inline constexpr std::string_view preprocessor = "Preprocessor";
inline constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr std::string_view encoder = "Encoder";
// NameSet holds std::string with the default ordering, so a lookup with this constant needs an
// explicit conversion, as in `set.count(std::string(encoderFile))`; a string_view does not convert
// implicitly.
inline constexpr std::string_view encoderFile = "Encoder.mlmodelc";
// The same text that encoderFileName gives for int4. The two have to stay equal, since one may be
// used to check the folder and the other to open the model.
inline constexpr std::string_view encoderInt4File = "EncoderInt4.mlmodelc";
inline constexpr std::string_view decoder = "Decoder";
inline constexpr std::string_view decoderFile = "Decoder.mlmodelc";
inline constexpr std::string_view joint = "JointDecision";
inline constexpr std::string_view jointFile = "JointDecision.mlmodelc";
// The "v3" is lower case and joined without an underscore, and there is no bare-name partner.
// Paths on a case-sensitive file system must match this spelling exactly.
inline constexpr std::string_view jointV3File = "JointDecisionv3.mlmodelc";
inline constexpr std::string_view ctcHead = "CtcHead";
inline constexpr std::string_view ctcHeadFile = "CtcHead.mlmodelc";
inline constexpr std::string_view vocabularyFile = "parakeet_vocab.json";
/// The v2 set.
const NameSet& requiredModels();
/// The set without a separate encoder (the TDT-CTC 110M set).
const NameSet& requiredModelsFused();
// Takes the precision because the v3 encoder file differs by it: "Encoder.mlmodelc" for int8 and
// "EncoderInt4.mlmodelc" for int4. A folder downloaded for one precision therefore must not be
// judged against the set of the other.
NameSet requiredModelsV3(ParakeetEncoderPrecision precision);
// The name depends on the repository, so ask here instead of assuming that `vocabularyFile` fits
// whichever repository is in use.
std::string vocabulary(Repo repo);
}  // namespace ASR

namespace TDTJa {
inline constexpr std::string_view preprocessor = "Preprocessor";
inline constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr std::string_view encoder = "Encoder";
inline constexpr std::string_view encoderFile = "Encoder.mlmodelc";
// The version is part of the bare name here, and the joint is called "Jointerv2", not
// "JointDecision". The constants of ASR and TDTJa share identifiers but not values, so code moved
// between the two namespaces compiles and then looks for the wrong files.
inline constexpr std::string_view decoder = "Decoderv2";
inline constexpr std::string_view decoderFile = "Decoderv2.mlmodelc";
inline constexpr std::string_view joint = "Jointerv2";
inline constexpr std::string_view jointFile = "Jointerv2.mlmodelc";
inline constexpr std::string_view vocabularyFile = "vocab.json";
// To extend a set returned by reference, copy it into a NameSet first. Inserting a name it already
// holds changes nothing, so merging overlapping sets leaves no duplicates.
const NameSet& requiredModels();
}  // namespace TDTJa

namespace CTC {
inline constexpr std::string_view melSpectrogram = "MelSpectrogram";
// "Path" plays the part that "File" plays in the neighbouring namespaces: the name with its
// extension, relative to the model set's folder.
inline constexpr std::string_view melSpectrogramPath = "MelSpectrogram.mlmodelc";
inline constexpr std::string_view audioEncoder = "AudioEncoder";
inline constexpr std::string_view audioEncoderPath = "AudioEncoder.mlmodelc";
inline constexpr std::string_view vocabularyPath = "vocab.json";
const NameSet& requiredModels();
}  // namespace CTC

namespace ParakeetEOU {
// Lower-case, underscored names, unlike the capitalised ones of ASR and CTC; "decoder.mlmodelc"
// and "Decoder.mlmodelc" are different entries on a case-sensitive file system.
inline constexpr std::string_view encoder = "streaming_encoder";
inline constexpr std::string_view encoderFile = "streaming_encoder.mlmodelc";
inline constexpr std::string_view decoder = "decoder";
inline constexpr std::string_view decoderFile = "decoder.mlmodelc";
inline constexpr std::string_view joint = "joint_decision";
inline constexpr std::string_view jointFile = "joint_decision.mlmodelc";
inline constexpr std::string_view vocab = "vocab.json";
const NameSet& requiredModels();
}  // namespace ParakeetEOU

namespace NemotronStreaming {
inline constexpr std::string_view preprocessor = "preprocessor";
inline constexpr std::string_view preprocessorFile = "preprocessor.mlmodelc";
inline constexpr std::string_view encoder = "encoder";
inline constexpr std::string_view encoderFile = "encoder.mlmodelc";
// A path with a folder in it, so compare and join it whole. Taking only the last component gives
// "encoder_int8.mlmodelc", which matches no entry written in this form. The folder "encoder" is
// also distinct from the compiled model "encoder.mlmodelc", which is itself a directory on disk,
// so a test for either does not answer for the other.
inline constexpr std::string_view encoderInt8File = "encoder/encoder_int8.mlmodelc";
inline constexpr std::string_view decoder = "decoder";
inline constexpr std::string_view decoderFile = "decoder.mlmodelc";
inline constexpr std::string_view joint = "joint";
inline constexpr std::string_view jointFile = "joint.mlmodelc";
inline constexpr std::string_view decoderJointFile = "decoder_joint.mlmodelc";
inline constexpr std::string_view tokenizer = "tokenizer.json";
inline constexpr std::string_view metadata = "metadata.json";
/// The int8 encoder in the "encoder" folder, not `encoderFile`.
const NameSet& requiredModels();
}  // namespace NemotronStreaming

namespace NemotronMultilingualStreaming {
// These stems combine with the two extensions below: "joint" + ".mlmodelc" equals `jointFile`, and
// "joint" + ".mlpackage" equals `jointPackage`. The compiled form can be loaded directly, while
// Core ML has to compile an .mlpackage first.
inline constexpr std::string_view preprocessor = "preprocessor";
inline constexpr std::string_view encoder = "encoder";
inline constexpr std::string_view decoder = "decoder";
inline constexpr std::string_view joint = "joint";
inline constexpr std::string_view preprocessorFile = "preprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "encoder.mlmodelc";
inline constexpr std::string_view decoderFile = "decoder.mlmodelc";
inline constexpr std::string_view jointFile = "joint.mlmodelc";
inline constexpr std::string_view preprocessorPackage = "preprocessor.mlpackage";
inline constexpr std::string_view encoderPackage = "encoder.mlpackage";
inline constexpr std::string_view decoderPackage = "decoder.mlpackage";
inline constexpr std::string_view jointPackage = "joint.mlpackage";
/// Fused decoder and joint (B1), with arg-max (B2), fed the projected frame (B3).
inline constexpr std::string_view decoderJoint = "decoder_joint";
// The three fused stems all begin with "decoder_joint", so a prefix test cannot tell them apart;
// compare the full stem. They have no ready-made file constants, and their file names come from
// adding an extension.
inline constexpr std::string_view decoderJointArgmax = "decoder_joint_argmax";
inline constexpr std::string_view decoderJointNoEncProj = "decoder_joint_noencproj";
/// The joint over a window of projected frames.
inline constexpr std::string_view jointNoEncProjBatched = "joint_noencproj_batched";
// The dot is included, so append this to a stem as it is. Build the result in a std::string, for
// example `std::string(joint) + std::string(compiledExtension)`, which gives "joint.mlmodelc".
inline constexpr std::string_view compiledExtension = ".mlmodelc";
inline constexpr std::string_view packageExtension = ".mlpackage";
inline constexpr std::string_view tokenizer = "tokenizer.json";
inline constexpr std::string_view metadata = "metadata.json";
}  // namespace NemotronMultilingualStreaming

namespace ParakeetUnified {
inline constexpr std::string_view decoderFile = "parakeet_unified_decoder.mlmodelc";
inline constexpr std::string_view jointDecisionFile = "parakeet_unified_joint_decision_single_step.mlmodelc";
inline constexpr std::string_view offlineEncoderFp16File = "parakeet_unified_encoder.mlmodelc";
inline constexpr std::string_view offlineEncoderInt8File = "parakeet_unified_encoder_int8.mlmodelc";
// The int8 and fp16 names show the order of the parts: base name, context layout, then "_int8" for
// int8 and nothing for fp16. Here the layout "70_13_13" is fixed in the literal, so an engine
// running with another layout needs streamingEncoderFile instead of these constants.
inline constexpr std::string_view streamingEncoderFp16File = "parakeet_unified_encoder_streaming_70_13_13.mlmodelc";
inline constexpr std::string_view streamingEncoderInt8File =
    "parakeet_unified_encoder_streaming_70_13_13_int8.mlmodelc";
inline constexpr std::string_view vocab = "vocab.json";
inline constexpr std::string_view metadata = "metadata.json";
// Selects between the two offline names above, which differ only in the "_int8" ending; the fp16
// name carries no precision marker at all.
std::string offlineEncoderFile(UnifiedEncoderPrecision precision);
/// The suffix is the engine's context layout, inserted verbatim ("70_13_13").
std::string streamingEncoderFile(UnifiedEncoderPrecision precision, std::string_view contextSuffix);
/// Four shared files; a variant beginning with "offline" adds the offline encoder
/// (fp16 when it ends with "fp16", else int8).
NameSet requiredModels(const std::optional<std::string>& variant);
}  // namespace ParakeetUnified

namespace Canary {
inline constexpr std::string_view preprocessor = "Preprocessor";
inline constexpr std::string_view projection = "Projection";
inline constexpr std::string_view encoder = "Encoder";
// The encoder and decoder have bare names only, because their file depends on the precision. Add
// ".mlmodelc" before using one as a path: "EncoderInt4" becomes "EncoderInt4.mlmodelc". The
// precision is written in capitals without an underscore, unlike the "_int8" endings of other
// families.
inline constexpr std::string_view encoderInt4 = "EncoderInt4";
inline constexpr std::string_view encoderInt8 = "EncoderInt8";
inline constexpr std::string_view decoder = "Decoder";
inline constexpr std::string_view decoderInt4 = "DecoderInt4";
inline constexpr std::string_view decoderInt8 = "DecoderInt8";
inline constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr std::string_view projectionFile = "Projection.mlmodelc";
inline constexpr std::string_view vocabularyFile = "vocab.json";
// The set changes with the precision, so pass the same value here that is later used to choose the
// encoder and decoder; otherwise the check can succeed for files the engine does not open.
NameSet requiredModels(CanaryPrecision precision);
}  // namespace Canary

namespace CohereTranscribe {
inline constexpr std::string_view encoder = "cohere_encoder";
inline constexpr std::string_view encoderCompiledFile = "cohere_encoder.mlmodelc";
inline constexpr std::string_view decoderCacheExternal = "cohere_decoder_cache_external";
inline constexpr std::string_view decoderCacheExternalCompiledFile = "cohere_decoder_cache_external.mlmodelc";
// This name is the older decoder name plus "_v2", so a prefix search for the older one finds both.
// Match complete file names when deciding which decoder a folder holds.
inline constexpr std::string_view decoderCacheExternalV2 = "cohere_decoder_cache_external_v2";
inline constexpr std::string_view decoderCacheExternalV2CompiledFile = "cohere_decoder_cache_external_v2.mlmodelc";
inline constexpr std::string_view vocab = "vocab.json";
const NameSet& requiredModels();
// Kept apart from requiredModels so that a folder can be tested against either layout. Test each
// set on its own: merging them would demand the files of both layouts at once.
const NameSet& requiredModelsLegacy();
}  // namespace CohereTranscribe

namespace SenseVoice {
inline constexpr std::string_view preprocessor = "SenseVoicePreprocessor";
inline constexpr std::string_view preprocessorFile = "SenseVoicePreprocessor.mlmodelc";
inline constexpr std::string_view encoder = "SenseVoiceSmall";
inline constexpr std::string_view encoderFile = "SenseVoiceSmall.mlmodelc";
inline constexpr std::string_view encoderInt8 = "SenseVoiceSmall_int8";
inline constexpr std::string_view encoderInt8File = "SenseVoiceSmall_int8.mlmodelc";
inline constexpr std::string_view encoderFp32 = "SenseVoiceSmall_fp32";
inline constexpr std::string_view encoderFp32File = "SenseVoiceSmall_fp32.mlmodelc";
inline constexpr std::string_view vocabularyFile = "vocab.json";
// The overload without an argument is not the same call as passing std::nullopt, which goes to the
// one taking an optional. That one treats unrecognised text as the default encoder instead of
// failing, so "fp16" gives `encoderFile`, and a misspelt precision goes unnoticed.
const NameSet& requiredModels();
/// The preprocessor and one encoder: int8 for "int8", fp32 for "fp32", else the default.
NameSet requiredModels(const std::optional<std::string>& precision);
}  // namespace SenseVoice

namespace ParaformerZh {
inline constexpr std::string_view preprocessor = "ParaformerPreprocessor";
inline constexpr std::string_view preprocessorFile = "ParaformerPreprocessor.mlmodelc";
inline constexpr std::string_view encoder = "ParaformerEncoder";
inline constexpr std::string_view encoderFile = "ParaformerEncoder.mlmodelc";
inline constexpr std::string_view encoderInt8 = "ParaformerEncoder_int8";
inline constexpr std::string_view encoderInt8File = "ParaformerEncoder_int8.mlmodelc";
// Exists in one form, like the preprocessor, whereas the encoder and decoder also have int8 names.
// Code that adds "_int8" to all four stems would ask for two files that have no constant here.
inline constexpr std::string_view cifAlphas = "ParaformerCifAlphas";
inline constexpr std::string_view cifAlphasFile = "ParaformerCifAlphas.mlmodelc";
inline constexpr std::string_view decoder = "ParaformerDecoder";
inline constexpr std::string_view decoderFile = "ParaformerDecoder.mlmodelc";
inline constexpr std::string_view decoderInt8 = "ParaformerDecoder_int8";
inline constexpr std::string_view decoderInt8File = "ParaformerDecoder_int8.mlmodelc";
inline constexpr std::string_view vocabularyFile = "vocab.json";
// Takes no precision, so this one set cannot by itself tell whether the files of a particular
// precision are present when a caller chooses between int8 and the default.
const NameSet& requiredModels();
}  // namespace ParaformerZh

// MARK: Voice activity and diarization

namespace VAD {
// The version puts dots in the bare name, so append the extension and do not use std::filesystem's
// replace_extension: that treats ".1" as the extension and turns "...v6.2.1" into
// "...v6.2.mlmodelc".
inline constexpr std::string_view sileroVad = "silero-vad-unified-256ms-v6.2.1";
inline constexpr std::string_view sileroVadFile = "silero-vad-unified-256ms-v6.2.1.mlmodelc";
const NameSet& requiredModels();
}  // namespace VAD

namespace FsmnVad {
inline constexpr std::string_view preprocessor = "FsmnVadPreprocessor";
inline constexpr std::string_view preprocessorFile = "FsmnVadPreprocessor.mlmodelc";
// Also the beginning of "FsmnVadPreprocessor", so a prefix search for the scorer finds the
// preprocessor as well.
inline constexpr std::string_view scorer = "FsmnVad";
inline constexpr std::string_view scorerFile = "FsmnVad.mlmodelc";
const NameSet& requiredModels();
}  // namespace FsmnVad

namespace Diarizer {
inline constexpr std::string_view segmentation = "pyannote_segmentation";
inline constexpr std::string_view segmentationFile = "pyannote_segmentation.mlmodelc";
inline constexpr std::string_view embedding = "wespeaker_v2";
inline constexpr std::string_view embeddingFile = "wespeaker_v2.mlmodelc";
const NameSet& requiredModels();
}  // namespace Diarizer

namespace OfflineDiarizer {
inline constexpr std::string_view segmentation = "Segmentation";
inline constexpr std::string_view segmentationFile = "Segmentation.mlmodelc";
// Initialised from the constant above it, so the two cannot drift apart; changing the "File"
// literal changes the path too. The bare name is a separate literal and does not follow.
inline constexpr std::string_view segmentationPath = segmentationFile;
inline constexpr std::string_view fbank = "FBank";
inline constexpr std::string_view fbankFile = "FBank.mlmodelc";
inline constexpr std::string_view fbankPath = fbankFile;
inline constexpr std::string_view embedding = "Embedding";
inline constexpr std::string_view embeddingFile = "Embedding.mlmodelc";
inline constexpr std::string_view embeddingPath = embeddingFile;
inline constexpr std::string_view pldaRho = "PldaRho";
inline constexpr std::string_view pldaRhoFile = "PldaRho.mlmodelc";
inline constexpr std::string_view pldaRhoPath = pldaRhoFile;
// A JSON file, not a compiled model: it has to be read and parsed, and a loop that loads each
// diarizer name through Core ML must leave it out.
inline constexpr std::string_view pldaParameters = "plda-parameters.json";
const NameSet& requiredModels();
}  // namespace OfflineDiarizer

namespace CampPlus {
// The file names are spelled "CamPlus", without the "p" that ends "Camp" in the namespace name.
// Take names from these constants instead of typing them after the namespace.
inline constexpr std::string_view preprocessor = "CamPlusPreprocessor";
inline constexpr std::string_view preprocessorFile = "CamPlusPreprocessor.mlmodelc";
inline constexpr std::string_view model = "CamPlusPlus";
inline constexpr std::string_view modelFile = "CamPlusPlus.mlmodelc";
const NameSet& requiredModels();
}  // namespace CampPlus

namespace Sortformer {
enum class ModelPrecision { fp16, palettized };
// Do not use this as a folder. The path needs subdirectory, whose result includes the "v3/" level.
std::string_view rawValue(ModelPrecision precision);
// Returns an optional because arbitrary text may name no precision; test it before dereferencing.
std::optional<ModelPrecision> parseModelPrecision(std::string_view raw);
const std::vector<ModelPrecision>& allPrecisions();
/// "v3/fp16" or "v3/palettized".
std::string_view subdirectory(ModelPrecision precision);

// Seven values, not four pairs: the efficient model has only a V2_1 form. Code that switches
// between V2 and V2_1 has to handle that exception.
enum class Variant { fastV2, fastV2_1, balancedV2, balancedV2_1, highContextV2, highContextV2_1, efficientV2_1 };
const std::vector<Variant>& allVariants();
std::string_view name(Variant variant);
/// Precision subdirectory + "/" + variant name + ".mlmodelc".
std::string fileName(Variant variant, ModelPrecision precision);
/// The fp16 file.
std::string fileName(Variant variant);

// Repeats what subdirectory gives for fp16. It is a separate literal, so a new version folder has
// to be entered in both places.
inline constexpr std::string_view modelsSubdirectory = "v3/fp16";
inline constexpr Variant defaultVariant = Variant::fastV2_1;
inline constexpr std::string_view offlineModelName = "SortformerOffline_v2.1";
// Written out instead of computed: "v3/fp16" + "/" + "Sortformer_v2.1" + ".mlmodelc". Changing
// `defaultVariant` or `modelsSubdirectory` does not change this text, so all three must be edited
// together. As the variant name contains a dot, the extension must be appended, not replaced.
inline constexpr std::string_view defaultBundle = "v3/fp16/Sortformer_v2.1.mlmodelc";

// Overload resolution follows the static type of the argument. A plain Variant gives a
// std::string, while an optional<Variant> or std::nullopt gives an optional<std::string>, even
// when the optional holds a value, so such callers must still unwrap the result.
std::string bundle(Variant variant);
std::string bundle(Variant variant, ModelPrecision precision);
/// No value without a variant.
std::optional<std::string> bundle(const std::optional<Variant>& variant, ModelPrecision precision);
// Takes no Variant because the offline model is not part of that enum. A loop over allVariants
// never reaches it, and requiredModels, which covers the fp16 variants, does not ask for it or for
// palettized files.
std::string offlineBundle(ModelPrecision precision);
/// The fp16 file of every variant.
const NameSet& requiredModels();
}  // namespace Sortformer

namespace LSEEND {
enum class Variant { ami, callhome, dihard2, dihard3 };
// Numbering starts at 1, so the underlying value times 100 is the step in milliseconds: step300ms
// is 3, and 3 * 100 = 300. Keep the order and the start when adding steps. A value-initialised
// `StepSize{}` is 0 and names no step.
enum class StepSize { step100ms = 1, step200ms, step300ms, step400ms, step500ms };

const std::vector<Variant>& allVariants();
// Gives only the family part, such as "ls_eend_ami". The overload with a step adds "_100ms" and
// the like, and it returns an owned string because the text is assembled.
std::string_view name(Variant variant);
std::string_view description(Variant variant);
Repo repo(Variant variant);
/// Variant name + "_" + step description ("ls_eend_ami_100ms").
std::string name(Variant variant, StepSize step);
/// Step description + "/" + name(variant, step) + ".mlmodelc".
std::string fileName(Variant variant, StepSize step);

const std::vector<StepSize>& allStepSizes();
int rawValue(StepSize step);
// Prefer this to a static_cast from an integer: the cast accepts a number outside the enumerators
// and yields a StepSize that no switch case matches, whereas the optional lets the caller reject
// it.
std::optional<StepSize> parseStepSize(int raw);
/// "100ms" ... "500ms".
std::string_view description(StepSize step);

inline constexpr Variant defaultVariant = Variant::dihard3;
inline constexpr StepSize defaultStep = StepSize::step100ms;
// A list of strings, unlike the single string that Sortformer's bundle functions return, so a
// caller must not treat it as one path.
const std::vector<std::string>& defaultBundle();
// For one path use fileName: the ami variant at step100ms gives
// "100ms/ls_eend_ami_100ms.mlmodelc", where the step appears both as the folder and in the name.
// The required set crosses 4 variants with 5 steps, hence 20 files, and a fifth variant would add
// 5 more.
std::vector<std::string> bundle(Variant variant, StepSize step);
/// Every variant at every step, 20 files.
const NameSet& requiredModels();
}  // namespace LSEEND

// MARK: Speech synthesis

namespace G2P {
inline constexpr std::string_view encoder = "G2PEncoder";
inline constexpr std::string_view encoderFile = "G2PEncoder.mlmodelc";
inline constexpr std::string_view decoder = "G2PDecoder";
inline constexpr std::string_view decoderFile = "G2PDecoder.mlmodelc";
// This stem takes ".json", not ".mlmodelc", so a loop that adds the model extension to every bare
// name here would build a wrong vocabulary path.
inline constexpr std::string_view vocabulary = "g2p_vocab";
inline constexpr std::string_view vocabularyFile = "g2p_vocab.json";
const NameSet& requiredModels();
}  // namespace G2P

namespace MultilingualG2P {
// Contains "G2PEncoder" as a substring, so searching a listing for the G2P names also finds the
// multilingual ones.
inline constexpr std::string_view encoder = "MultilingualG2PEncoder";
inline constexpr std::string_view encoderFile = "MultilingualG2PEncoder.mlmodelc";
inline constexpr std::string_view decoder = "MultilingualG2PDecoder";
inline constexpr std::string_view decoderFile = "MultilingualG2PDecoder.mlmodelc";
const NameSet& requiredModels();
}  // namespace MultilingualG2P

namespace KokoroAne {
// Although they lack the "File" ending, the constants in this namespace already include their
// extension; adding ".mlmodelc" again would break the path.
inline constexpr std::string_view albert = "KokoroAlbert.mlmodelc";
inline constexpr std::string_view postAlbert = "KokoroPostAlbert.mlmodelc";
inline constexpr std::string_view alignment = "KokoroAlignment.mlmodelc";
inline constexpr std::string_view prosody = "KokoroProsody.mlmodelc";
inline constexpr std::string_view noise = "KokoroNoise_v2.mlmodelc";
inline constexpr std::string_view vocoder = "KokoroVocoder.mlmodelc";
inline constexpr std::string_view tail = "KokoroTail.mlmodelc";
// Not one of the seven stage models, nor are the voices, so a folder that satisfies
// requiredCoreMLModels can still lack the vocabulary or a voice.
inline constexpr std::string_view vocab = "vocab.json";
inline constexpr std::string_view defaultVoiceFile = "af_heart.bin";
// The Chinese and Japanese defaults lie in a "voices" folder, while `defaultVoiceFile` sits
// directly in the model set's folder. Join these relative paths unchanged instead of adding
// "voices/" to all three.
inline constexpr std::string_view defaultVoiceFileZh = "voices/zf_001.bin";
inline constexpr std::string_view defaultVoiceFileJa = "voices/jf_alpha.bin";
inline constexpr std::string_view g2pwModelZh = "g2pw/g2pw.mlmodelc";
/// The seven stage models.
const NameSet& requiredCoreMLModels();
const NameSet& requiredModels();
const NameSet& requiredModelsZh();
const NameSet& requiredModelsJa();
}  // namespace KokoroAne

namespace PocketTTS {
inline constexpr std::string_view condStep = "cond_step";
inline constexpr std::string_view condStepFile = "cond_step.mlmodelc";
inline constexpr std::string_view condPrefill = "cond_prefill";
inline constexpr std::string_view condPrefillFile = "cond_prefill.mlmodelc";
// The "_ane" models have names of their own and can lie beside the others in one folder, so the
// presence of "cond_prefill.mlmodelc" says nothing about this one.
inline constexpr std::string_view condPrefillAne = "cond_prefill_ane";
inline constexpr std::string_view condPrefillAneFile = "cond_prefill_ane.mlmodelc";
inline constexpr std::string_view flowlmStep = "flowlm_step";
inline constexpr std::string_view flowlmStepFile = "flowlm_step.mlmodelc";
// This is the int8 step model, yet its name contains no "int8". Precision therefore cannot be read
// from the file name; go through flowlmStepFilePrecision. Note also the missing underscore before
// "v2".
inline constexpr std::string_view flowlmStepV2 = "flowlm_stepv2";
inline constexpr std::string_view flowlmStepV2File = "flowlm_stepv2.mlmodelc";
inline constexpr std::string_view flowlmStepAne = "flowlm_step_ane";
inline constexpr std::string_view flowlmStepAneFile = "flowlm_step_ane.mlmodelc";
inline constexpr std::string_view flowDecoder = "flow_decoder";
inline constexpr std::string_view flowDecoderFile = "flow_decoder.mlmodelc";
inline constexpr std::string_view flowDecoderFused = "flow_decoder_fused";
inline constexpr std::string_view flowDecoderFusedFile = "flow_decoder_fused.mlmodelc";
inline constexpr std::string_view pocketState = "pocket_state";
inline constexpr std::string_view pocketStateFile = "pocket_state.mlmodelc";
inline constexpr std::string_view mimiDecoder = "mimi_decoder";
inline constexpr std::string_view mimiDecoderFile = "mimi_decoder.mlmodelc";
// The file text ends in "v2" though the identifier does not, so it cannot be guessed by analogy
// with "mimi_decoder".
inline constexpr std::string_view mimiEncoder = "mimi_encoderv2";
inline constexpr std::string_view mimiEncoderFile = "mimi_encoderv2.mlmodelc";
// A folder name without an extension, to be joined with a file name and not opened as a model.
inline constexpr std::string_view constantsBinDir = "constants_bin";
inline constexpr std::string_view speakerProjWeightFile = "speaker_proj_weight.bin";
inline constexpr std::string_view encoderRecoverPinvFile = "encoder_recover_pinv.bin";
namespace StateFunction {
// Plain identifiers with no extension or folder; they do not belong in a set of required files.
inline constexpr std::string_view prefill = "prefill";
inline constexpr std::string_view generate = "generate";
inline constexpr std::string_view writeState = "write_state";
}  // namespace StateFunction
/// "flowlm_step.mlmodelc" for fp16, "flowlm_stepv2.mlmodelc" for int8
/// (the constant `flowlmStepFile` holds the fp16 name).
std::string flowlmStepFilePrecision(PocketTtsPrecision precision);
const NameSet& requiredModels();
// The placement matters as much as the precision. The shorter overload assumes gpu, so a caller
// with another placement must use this one, or the check describes files for the wrong placement.
NameSet requiredModels(PocketTtsPrecision precision, PocketTtsModelPlacement placement);
/// The same with the gpu placement.
NameSet requiredModels(PocketTtsPrecision precision);
}  // namespace PocketTTS

namespace StyleTTS2 {
inline constexpr std::string_view textEncoder = "text_encoder_fp16";
inline constexpr std::string_view textEncoderFile = "text_encoder_fp16.mlmodelc";
inline constexpr std::string_view bert = "bert_fp16";
inline constexpr std::string_view bertFile = "bert_fp16.mlmodelc";
// Only the text model and the diffusion sampler have bucket forms: 2 models times 3 buckets gives
// 6 files, and with the 8 base models allModels has 14. The bucket follows the precision, as in
// "bert_fp16_t64".
inline constexpr std::string_view bertT64File = "bert_fp16_t64.mlmodelc";
inline constexpr std::string_view bertT128File = "bert_fp16_t128.mlmodelc";
inline constexpr std::string_view bertT256File = "bert_fp16_t256.mlmodelc";
inline constexpr std::string_view refEncoder = "ref_encoder_fp16";
inline constexpr std::string_view refEncoderFile = "ref_encoder_fp16.mlmodelc";
inline constexpr std::string_view fusedDiffusionSampler = "fused_diffusion_sampler_fp16";
inline constexpr std::string_view fusedDiffusionSamplerFile = "fused_diffusion_sampler_fp16.mlmodelc";
// bucketModels accepts exact bucket sizes, so round a token count up first: 100 tokens need bucket
// 128. Passing 100 gives an empty set, and a test that every file in an empty set exists succeeds
// without checking anything.
inline constexpr std::string_view fusedDiffusionSamplerT64File = "fused_diffusion_sampler_fp16_t64.mlmodelc";
inline constexpr std::string_view fusedDiffusionSamplerT128File = "fused_diffusion_sampler_fp16_t128.mlmodelc";
inline constexpr std::string_view fusedDiffusionSamplerT256File = "fused_diffusion_sampler_fp16_t256.mlmodelc";
inline constexpr std::string_view durationPredictor = "duration_predictor_fp16";
inline constexpr std::string_view durationPredictorFile = "duration_predictor_fp16.mlmodelc";
// Has no "_fp16" ending, unlike the other base stems here, so do not build these names by adding
// that suffix.
inline constexpr std::string_view fusedF0nHarSource = "fused_f0n_har_source";
inline constexpr std::string_view fusedF0nHarSourceFile = "fused_f0n_har_source.mlmodelc";
inline constexpr std::string_view decoderPre = "decoder_pre_fp16";
inline constexpr std::string_view decoderPreFile = "decoder_pre_fp16.mlmodelc";
inline constexpr std::string_view decoderUpsample = "decoder_upsample_fp16";
inline constexpr std::string_view decoderUpsampleFile = "decoder_upsample_fp16.mlmodelc";
/// The eight base models.
const NameSet& requiredModels();
/// The base models and the six token-bucket models.
const NameSet& allModels();
/// The two bucket models of token bucket 64, 128 or 256; empty otherwise.
NameSet bucketModels(int t);
}  // namespace StyleTTS2

namespace Supertonic3 {
inline constexpr std::string_view textEncoder = "TextEncoder";
inline constexpr std::string_view textEncoderFile = "TextEncoder.mlmodelc";
inline constexpr std::string_view durationPredictor = "DurationPredictor";
inline constexpr std::string_view durationPredictorFile = "DurationPredictor.mlmodelc";
inline constexpr std::string_view vectorEstimator = "VectorEstimator";
inline constexpr std::string_view vocoder = "Vocoder";
inline constexpr std::string_view vocoderFile = "Vocoder.mlmodelc";
inline constexpr std::string_view configFile = "tts.json";
inline constexpr std::string_view unicodeIndexerFile = "unicode_indexer.json";
// Used only when a suffix or bucket is given. Suffix "int8" with bucket 256 gives
// "VectorEstimatorVariants/VectorEstimator_L256_int8.mlmodelc"; the suffix alone gives
// "VectorEstimatorVariants/VectorEstimator_int8.mlmodelc".
inline constexpr std::string_view variantsSubdir = "VectorEstimatorVariants";
// An "ane-S" variant needs one estimator per entry, so three files. Change the array size with the
// list: removing a value but keeping the 3 leaves a trailing 0, which would ask for an "_L0"
// model.
inline constexpr std::array<int, 3> aneBuckets{128, 256, 512};
const NameSet& requiredModels();
// Separate from requiredModels so that the variant overload of requiredFiles can combine these
// with the estimators it chooses, without also demanding the default estimator.
const NameSet& sharedModelFiles();
const NameSet& companionFiles();
/// `requiredModels` and `companionFiles`.
const NameSet& requiredFiles();
/// "VectorEstimator", then "_L" + bucket, then "_" + suffix.
std::string vectorEstimatorName(const std::optional<std::string>& precisionSuffix, std::optional<int> bucket);
/// The name + ".mlmodelc", in the variants folder when a suffix or bucket is given;
/// with neither, "VectorEstimator.mlmodelc".
std::string vectorEstimatorFile(const std::optional<std::string>& precisionSuffix = std::nullopt,
                                std::optional<int> bucket = std::nullopt);
/// Shared and companion files and the vector estimator(s) the variant chooses
/// ("dyn-S": one dynamic estimator; "ane-S": one per Neural Engine bucket).
NameSet requiredFiles(const std::optional<std::string>& veVariant);
}  // namespace Supertonic3

namespace LuxTts {
inline constexpr std::string_view gpuVariant = "gpu";
inline constexpr std::string_view aneVariant = "ane";
inline constexpr std::string_view tokensFile = "tokens.txt";
inline constexpr std::string_view configFile = "config.json";
// Both vocoders belong to either variant. With the tokens, the configuration, the text encoder and
// the decoder chosen by variant, they make up the six required files.
inline constexpr std::string_view vocoder282File = "vocoder/Vocoder282.mlmodelc";
inline constexpr std::string_view vocoder555File = "vocoder/Vocoder555.mlmodelc";
/// OSTRELLINE_LUXTTS_VARIANT (trimmed, lower-cased) when "gpu" or "ane", else "gpu";
/// read on every call.
std::string defaultVariant();
// Pass "gpu" or "ane" in exactly that form. Only the environment value is trimmed and lower-cased;
// an explicit " ANE " stays as it is. Since defaultVariant reads the environment on every call,
// resolve it once and reuse the result, so that the check and the later loads agree.
std::string textEncoderFile(std::string_view variant);
std::string fmDecoderFile(std::string_view variant);
/// Six files for the given variant (unchanged) or `defaultVariant()`.
NameSet requiredFiles(const std::optional<std::string>& variant);
}  // namespace LuxTts

namespace NeuTts {
// The names here use hyphens and exist only with their extension. Prefill and decode both carry
// "M2048", but only decode ends in "-stateful", so neither name can be formed by swapping one word
// in the other.
inline constexpr std::string_view prefillFile = "LM-Prefill-T768-M2048-fp16.mlmodelc";
inline constexpr std::string_view decodeFile = "LM-Decode-M2048-fp16-stateful.mlmodelc";
inline constexpr std::string_view codecFile = "NeuCodec-Decoder-fp16.mlmodelc";
inline constexpr std::string_view tokenizerFile = "tokenizer.json";
const NameSet& requiredModels();
}  // namespace NeuTts

namespace Vantrel {
/// Frame lengths of the synthesizer models, ascending.
inline constexpr std::array<int, 8> frameBuckets{256, 384, 512, 640, 768, 896, 1024, 2048};
// The same text as in other families, so only the model set's folder keeps the files apart. The
// required set is this file plus 8 synthesizers, 9 in all. Choose a bucket before calling
// synthesizerFile: 300 frames fit 384, 1100 need 2048, and more than 2048 fit none. As the buckets
// ascend, the first one not below the length is the smallest that fits.
inline constexpr std::string_view encoderFile = "encoder.mlmodelc";
/// "synthesizer_f" + frames + ".mlmodelc".
std::string synthesizerFile(int frames);
/// The encoder and one synthesizer per frame bucket.
const NameSet& requiredModels();
}  // namespace Vantrel

}  // namespace ModelNames
}  // namespace ostrelline
