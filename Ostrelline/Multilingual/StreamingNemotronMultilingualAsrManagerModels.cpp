// Model bundles, compute-unit overrides and prediction options of the
// multilingual engine, its shared preload and installing a preload.
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string_view>
#include <system_error>

#include "Ostrelline/Foundation/ASRError.hpp"
#include "Ostrelline/ModelHub/MLModelConfigurationUtils.hpp"
#include "Ostrelline/ModelHub/ModelNames.hpp"
#include "Ostrelline/Multilingual/StreamingNemotronMultilingualAsrManager.hpp"
#include "Ostrelline/Streaming/NemotronMetadataValues.hpp"
#include "Ostrelline/Streaming/StreamingAsrUtils.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/foundation/Error.hpp"
#include "platform/foundation/Text.hpp"

namespace ostrelline {

namespace fs = std::filesystem;
namespace names = ModelNames::NemotronMultilingualStreaming;
using coreml::MLModel;
using coreml::MLModelConfiguration;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

namespace {

// Width of the projected vectors: the last axis of the "encoder_proj" arrays and the middle axis
// of the "decoder" input given to the joints.
constexpr std::int64_t kProjectionWidth = 640;

std::string compiledName(std::string_view base) { return std::string(base) + std::string(names::compiledExtension); }
std::string packageName(std::string_view base) { return std::string(base) + std::string(names::packageExtension); }

// Names the outputs that carry recurrent state or caches, which go back in as inputs of a later
// call, as h_out does through h_in. makePredictionOptions gives them no fixed output array, since
// such a call could then read and write the same memory.
bool isLoopbackOutput(const std::string& name) {
    static const std::set<std::string> loopback{"h_out",          "c_out",         "cache_channel_out",
                                                "cache_time_out", "cache_len_out", "mel_cache_out"};
    return loopback.count(name) > 0;
}

/// One shape only: no dimension at or below 0 and no range or list of others.
bool isFixedShape(const coreml::MLMultiArrayConstraint& constraint) {
    for (const std::int64_t dimension : constraint.shape) {
        if (dimension <= 0) return false;
    }
    const auto& flexible = constraint.shapeConstraint;
    // A list with a single shape leaves no choice and still counts as fixed; two or more shapes do
    // not.
    if (flexible.type == coreml::MLMultiArrayShapeConstraintType::enumerated) return flexible.enumeratedShapes.size() <= 1;
    if (flexible.type == coreml::MLMultiArrayShapeConstraintType::range) {
        for (const auto& range : flexible.sizeRangeForDimension) {
            // A range is fixed when both bounds agree: 1 to 1 passes, 1 to 4 does not.
            if (range.lowerBound != range.upperBound) return false;
        }
    }
    return true;
}

/// Axis 1 of the batched joint's "encoder_proj" input when it is at least 1.
std::optional<std::int64_t> batchedWindowLength(const MLModel& batched) {
    // For an input of shape {1, 4, 640} the result is 4. A missing input, a missing constraint,
    // fewer than two axes or a flexible axis given as 0 or less yields no value, and
    // speculativeWindowLength then supplies the default.
    const auto* input = batched.modelDescription().input("encoder_proj");
    if (!input || !input->multiArrayConstraint) return std::nullopt;
    const auto& shape = input->multiArrayConstraint->shape;
    if (shape.size() < 2 || shape[1] < 1) return std::nullopt;
    return shape[1];
}

// Turns a failed allocation into null, for buffers that are an optimisation and must not make a
// load fail.
std::shared_ptr<MLMultiArray> makeArrayOrNull(std::vector<std::int64_t> shape, MLMultiArrayDataType type) {
    try {
        return MLMultiArray::make(std::move(shape), type);
    } catch (const std::exception&) {
        return nullptr;
    }
}

}  // namespace

// MARK: - Services of the loaders

std::shared_ptr<const MLModelConfiguration> StreamingNemotronMultilingualAsrManager::computeUnitOverride(
    const std::string& name, std::shared_ptr<const MLModelConfiguration> base, const AppLogger& logger) {
    // The variable is read on each call, so a change applies to models loaded afterwards. When it
    // is unset, the caller gets its own base pointer back.
    const char* raw = std::getenv(name.c_str());
    if (!raw) return base;
    // Case does not matter: "cpu_only" and "CPU_ONLY" choose the same units.
    const std::string value = platform::text::uppercased(raw);
    std::optional<coreml::MLComputeUnits> units;
    if (value == "CPU" || value == "CPU_ONLY") units = coreml::MLComputeUnits::cpuOnly;
    else if (value == "CPU_AND_GPU") units = coreml::MLComputeUnits::cpuAndGPU;
    else if (value == "ALL") units = coreml::MLComputeUnits::all;
    else if (value == "CPU_AND_NE") units = coreml::MLComputeUnits::cpuAndNeuralEngine;
    // An unknown value, the empty string included, is logged and otherwise treated like an unset
    // variable; a typing error does not stop the load.
    if (!units) {
        logger.warning("Unknown value for " + name + ": " + value + "; ignoring");
        return base;
    }
    // A new object is made because base is const and may be in use by other models. It starts from
    // the defaults and receives the compute units alone, so no other setting of base is carried
    // over.
    auto configuration = std::make_shared<MLModelConfiguration>();
    configuration->computeUnits = *units;
    logger.info(name + "=" + value + " \xE2\x86\x92 MLComputeUnits." + std::to_string(coreml::rawValue(*units)));
    return configuration;
}

// Allocates one array per eligible output, so that predictions can write into the same memory
// instead of allocating each time. A result is therefore overwritten by the next prediction made
// with the same options, and a caller that needs it longer has to copy it. Null means that there
// is no model or that no output qualified.
StreamingNemotronMultilingualAsrManager::PredictionOptions StreamingNemotronMultilingualAsrManager::makePredictionOptions(
    const std::shared_ptr<MLModel>& model) {
    if (!model) return nullptr;
    auto options = std::make_shared<coreml::MLPredictionOptions>();
    for (const auto& output : model->modelDescription().outputs) {
        if (isLoopbackOutput(output.name) || !output.multiArrayConstraint) continue;
        // A backing array has to match the output exactly, which is possible only when the shape
        // is known before the prediction runs.
        if (output.type != coreml::MLFeatureType::multiArray || !isFixedShape(*output.multiArrayConstraint)) continue;
        auto backing = makeArrayOrNull(output.multiArrayConstraint->shape, output.multiArrayConstraint->dataType);
        // If the allocation fails, just this output goes without a backing; the others keep
        // theirs.
        if (backing) options->outputBackings[output.name] = std::move(backing);
    }
    // Null instead of empty options lets callers test the pointer and fall back to defaults, as
    // the warm-up does.
    if (options->outputBackings.empty()) return nullptr;
    return options;
}

// Looks for the compiled bundle first, then for a package, which is compiled once and stored in
// the same directory for later loads. Throws when neither exists. The caller holds mutex_, as
// loadModels does.
fs::path StreamingNemotronMultilingualAsrManager::locateModelBundleUnlocked(const fs::path& directory,
                                                                           const std::string& compiled,
                                                                           const std::string& uncompiled) {
    const fs::path compiledPath = directory / compiled;
    std::error_code ignored;
    if (fs::exists(compiledPath, ignored)) return compiledPath;
    const fs::path package = directory / uncompiled;
    if (!fs::exists(package, ignored))
        throw ASRError::processingFailed("Could not find " + compiled + " or " + uncompiled + " in " +
                                         directory.string());
    // Built from the stem plus the compiled extension: "decoder.mlmodelc" has the stem "decoder"
    // and so leads back to the compiled name itself. Later loads then find the stored result at
    // the first check above.
    const fs::path cachePath = directory / (fs::path(compiled).stem().string() + std::string(names::compiledExtension));
    if (fs::exists(cachePath, ignored)) return cachePath;

    logger_.info("Compiling " + uncompiled + " to .mlmodelc (first run only)...");
    // Stands outside the try block: a package that does not compile fails the load, whereas a
    // problem with storing the result below does not.
    const fs::path temporary = MLModel::compileModel(package);
    try {
        // A directory cannot be renamed onto one that has content, so whatever has appeared at the
        // target in the meantime is removed first.
        if (fs::exists(cachePath)) fs::remove_all(cachePath);
        std::error_code moveError;
        fs::rename(temporary, cachePath, moveError);
        // A rename cannot cross file systems. That one error is handled by copying; any other is
        // thrown and caught below, where the temporary bundle is used instead.
        if (moveError == std::errc::cross_device_link) {
            // The compiler's temporary folder is on another file system: copy, then drop the original.
            fs::copy(temporary, cachePath, fs::copy_options::recursive);
            fs::remove_all(temporary, ignored);
        } else if (moveError) {
            throw fs::filesystem_error("cannot move the compiled model", temporary, cachePath, moveError);
        }
        return cachePath;
    } catch (const std::exception& error) {
        // Removes a half-copied bundle. If it stayed, the next load would find it by name and take
        // it for a finished one. The temporary bundle is still whole here, because it is deleted
        // only after a copy has succeeded.
        fs::remove_all(cachePath, ignored);
        logger_.warning("Could not cache compiled model next to .mlpackage (" + platform::describe(error) +
                        "); using temp path.");
        return temporary;
    }
}

// MARK: - Shared preload

namespace {

// Unlike locateModelBundleUnlocked, this does not store a compiled package in the directory
// itself; it hands the package to compileAndLoad. For the encoder a missing bundle is an error,
// not a null result.
std::shared_ptr<MLModel> loadSharedModel(const fs::path& directory, const std::string& compiled,
                                         const std::string& package,
                                         const std::shared_ptr<const MLModelConfiguration>& configuration) {
    std::error_code ignored;
    if (fs::exists(directory / compiled, ignored)) return MLModel::load(directory / compiled, configuration);
    if (fs::exists(directory / package, ignored))
        return MLModelConfigurationUtils::compileAndLoad(directory / package, configuration);
    throw ASRError::processingFailed("Neither " + compiled + " nor " + package + " found in " + directory.string());
}

/// An optional model of the preload: its compiled bundle, else its package
/// compiled for this load only, else none.
std::shared_ptr<MLModel> loadOptionalShared(const fs::path& directory, std::string_view base,
                                            const std::shared_ptr<const MLModelConfiguration>& configuration,
                                            const AppLogger& logger) {
    std::error_code ignored;
    const std::string compiled = compiledName(base);
    const std::string package = packageName(base);
    if (fs::exists(directory / compiled, ignored)) {
        // Only absence gives null. A bundle that is there but cannot be loaded throws, and the
        // preload fails with it.
        auto model = MLModel::load(directory / compiled, configuration);
        logger.info("Loaded shared " + compiled);
        return model;
    }
    if (fs::exists(directory / package, ignored)) {
        auto model = MLModelConfigurationUtils::compileAndLoad(directory / package, configuration);
        logger.info("Compiled + loaded shared " + package);
        return model;
    }
    return nullptr;
}

// Fills in the CPU and Neural Engine default when the caller gives no configuration, so the set's
// mlConfiguration is there for loadFromShared, which refuses a null one.
std::shared_ptr<const MLModelConfiguration> baseConfiguration(std::shared_ptr<const MLModelConfiguration> given) {
    if (given) return given;
    return MLModelConfigurationUtils::defaultConfiguration(coreml::MLComputeUnits::cpuAndNeuralEngine);
}

}  // namespace

// Reads a complete set from the directory without touching an engine's members or taking its lock.
// The result goes to loadFromShared on each engine that is to use these models. Any failure
// throws, so a partly filled set is not handed out.
SharedNemotronMultilingualModels StreamingNemotronMultilingualAsrManager::preloadShared(
    const fs::path& directory, std::shared_ptr<const MLModelConfiguration> configuration) {
    const AppLogger logger("NemotronMultilingualStreaming");
    SharedNemotronMultilingualModels shared;
    shared.mlConfiguration = baseConfiguration(std::move(configuration));
    logger.info("Preloading shared Nemotron multilingual models from " + directory.string() + "...");

    const fs::path metadata = directory / std::string(names::metadata);
    std::error_code ignored;
    if (!fs::exists(metadata, ignored))
        throw ASRError::processingFailed("metadata.json not found at " + metadata.string() + ".");
    // The metadata comes before the models: a missing or malformed file fails early, and the
    // tokenizer below needs its language tag ids.
    shared.config = NemotronMultilingualStreamingConfig::fromFile(metadata);
    logger.info("Loaded multilingual config: " + std::to_string(shared.config.chunkMs) +
                "ms chunks, vocab=" + std::to_string(shared.config.vocabSize) + ", " +
                std::to_string(shared.config.numPrompts) + " prompts");

    shared.encoder = loadSharedModel(directory, std::string(names::encoderFile), std::string(names::encoderPackage),
                                     shared.mlConfiguration);
    if (!shared.encoder->modelDescription().states.empty()) {
        // Just the fact is recorded here. No state is made, because a state belongs to one engine
        // and this set may serve several.
        shared.encoderIsStateful = true;
        logger.info("Encoder has MLState \xE2\x80\x94 per-stream state will be allocated on consumer init");
    }

    // The bare pair is looked for even if a fused model exists, since the batched joint depends on
    // it below.
    shared.decoder = loadOptionalShared(directory, names::decoder, shared.mlConfiguration, logger);
    shared.joint = loadOptionalShared(directory, names::joint, shared.mlConfiguration, logger);
    // At most one fused model: B2, else B3, else B1.
    shared.decoderJointArgmax = loadOptionalShared(directory, names::decoderJointArgmax, shared.mlConfiguration, logger);
    if (!shared.decoderJointArgmax)
        shared.decoderJointNoEncProj =
            loadOptionalShared(directory, names::decoderJointNoEncProj, shared.mlConfiguration, logger);
    if (!shared.decoderJointArgmax && !shared.decoderJointNoEncProj)
        shared.decoderJoint = loadOptionalShared(directory, names::decoderJoint, shared.mlConfiguration, logger);
    // In the preload this is the one model whose compute units can be overridden; the others use
    // the set's common configuration.
    const auto batchedConfiguration =
        computeUnitOverride("OSTRELLINE_JOINT_BATCHED_CU", shared.mlConfiguration, logger);
    shared.jointNoEncProjBatched =
        loadOptionalShared(directory, names::jointNoEncProjBatched, batchedConfiguration, logger);

    // Either route is enough: one fused model, or decoder and joint together. A decoder without
    // its joint and without a fused model is rejected.
    const bool fused = shared.decoderJoint || shared.decoderJointArgmax || shared.decoderJointNoEncProj;
    const bool bare = shared.decoder && shared.joint;
    if (!fused && !bare)
        throw ASRError::processingFailed("No decode path in " + directory.string() +
                                         ": provide a fused decoder_joint (B1/B3) or both bare decoder.mlmodelc + "
                                         "joint.mlmodelc.");
    // A fused model does not make up for the missing pair here: a directory with the batched
    // joint, a fused model and only one of the bare models still throws.
    if (shared.jointNoEncProjBatched && !bare)
        throw ASRError::processingFailed(
            "Smart-spec asset joint_noencproj_batched present but bare decoder/joint missing \xE2\x80\x94 K=4 needs "
            "both. Either add them or remove the smart-spec asset.");
    if (fused && !shared.decoder && !shared.joint)
        logger.info("Lean B1 ship: bare decoder/joint omitted; using fused decode path only.");

    shared.tokenizer = std::make_shared<const NemotronMultilingualTokenizer>(directory / std::string(names::tokenizer),
                                                                            shared.config.langTagTokenIds);
    logger.info("Shared models preload complete \xE2\x80\x94 ready for N consumers");
    return shared;
}

// Installs a set from preloadShared, or one built by hand, into this engine. The models and
// tokenizer are shared by pointer, while buffers and stream states are made anew for the engine.
// Unlike loadModels, this runs no warm-up, so the first predictions bear that cost.
void StreamingNemotronMultilingualAsrManager::loadFromShared(const SharedNemotronMultilingualModels& shared) {
    // Checked before the lock and before anything is replaced, so a refused set leaves the engine
    // as it was.
    if (!shared.encoder || !shared.tokenizer || !shared.mlConfiguration)
        throw ASRError::processingFailed("A shared multilingual model set needs its encoder, tokenizer and configuration");
    std::lock_guard lock(mutex_);
    installUnlocked(shared);
    logger_.info("Nemotron multilingual manager initialized from shared models (" + std::to_string(config_.chunkMs) +
                 "ms chunks).");
}

// Replaces the engine's models, configuration and buffers with those of the set. Both loading
// routes end here, with mutex_ held by the caller. The checks and the extractors, which can throw,
// come before the first assignment, so a set refused there changes nothing.
void StreamingNemotronMultilingualAsrManager::installUnlocked(const SharedNemotronMultilingualModels& set) {
    // The blank and every prompt become 32-bit model inputs; a hand-built set is checked like a file.
    bool idsFit = NemotronMetadataValues::fitsInt32(set.config.blankIdx) &&
                  NemotronMetadataValues::fitsInt32(set.config.defaultPromptId);
    // A single id out of range refuses the whole set: 2147483647 fits, 2147483648 does not. The
    // casts to std::int32_t below rely on this check.
    for (const auto& [code, id] : set.config.promptDictionary) idsFit = idsFit && NemotronMetadataValues::fitsInt32(id);
    if (!idsFit) throw ASRError::processingFailed("Invalid multilingual metadata.json format");
    // Two separate extractors are built, one for each member, and both exist before any member
    // changes.
    auto melExtractor = NemotronMelExtractor::make(set.config.melFeatures);
    auto prefetchMelExtractor = NemotronMelExtractor::make(set.config.melFeatures);

    mlConfiguration_ = set.mlConfiguration;
    config_ = set.config;
    // The blank stands in for the previous token until a stream has produced one.
    lastToken_ = static_cast<std::int32_t>(config_.blankIdx);
    // The prompt goes back to the new set's default; an id chosen under the previous metadata may
    // mean something else in this one.
    currentPromptId_ = static_cast<std::int32_t>(config_.defaultPromptId);
    melExtractor_ = std::move(melExtractor);
    prefetchMelExtractor_ = std::move(prefetchMelExtractor);
    encoder_ = set.encoder;
    decoder_ = set.decoder;
    joint_ = set.joint;
    decoderJoint_ = set.decoderJoint;
    decoderJointArgmax_ = set.decoderJointArgmax;
    decoderJointNoEncProj_ = set.decoderJointNoEncProj;
    jointNoEncProjBatched_ = set.jointNoEncProjBatched;
    tokenizer_ = set.tokenizer;
    // An earlier set's window length does not carry over.
    jointNoEncProjBatchedK_ = speculativeWindowLength(jointNoEncProjBatched_);
    // A state is never shared between engines; resetStates() makes this engine's own.
    encoderState_.reset();
    // These arrays were sized for the previous set and may not fit the new models.
    encProjReusable_.reset();
    encProjBatchReusable_.reset();
    // Has to follow the assignments of config_ and encoder_, because the fresh states must fit the
    // new set.
    resetStatesUnlocked();
    makeReusableArraysUnlocked();
}

// Gives the number of encoder frames the batched joint takes in one call. An "encoder_proj" shape
// of {1, 4, 640} gives 4; without a model, or with a shape that states no usable length, the
// default applies.
std::int64_t StreamingNemotronMultilingualAsrManager::speculativeWindowLength(
    const std::shared_ptr<coreml::MLModel>& batched) {
    if (!batched) return kDefaultSpeculativeWindow;
    return batchedWindowLength(*batched).value_or(kDefaultSpeculativeWindow);
}

void StreamingNemotronMultilingualAsrManager::makeReusableArraysUnlocked() {
    // Each engine's own options: their output arrays are never shared.
    encoderPredictionOptions_ = makePredictionOptions(encoder_);
    // A model that is not in the set yields null options, which also clears the options left from
    // an earlier set.
    decoderPredictionOptions_ = makePredictionOptions(decoder_);
    jointPredictionOptions_ = makePredictionOptions(joint_);
    decoderJointPredictionOptions_ = makePredictionOptions(decoderJoint_);
    decoderJointArgmaxPredictionOptions_ = makePredictionOptions(decoderJointArgmax_);
    decoderJointNoEncProjPredictionOptions_ = makePredictionOptions(decoderJointNoEncProj_);
    jointNoEncProjBatchedPredictionOptions_ = makePredictionOptions(jointNoEncProjBatched_);
    // Sized from the metadata's encoder width, so it has to be rebuilt for each set. If the
    // allocation fails, the member becomes null and does not keep an array of the old width.
    encoderStepBuf_ = makeArrayOrNull({1, config_.encoderDim, 1}, MLMultiArrayDataType::float32);
    encoderProjStepBuf_ = makeArrayOrNull({1, 1, kProjectionWidth}, MLMultiArrayDataType::float32);
    // The token and length arrays have the same shape for every set. An older one therefore still
    // fits, and it is kept when a new allocation fails.
    if (auto token = makeArrayOrNull({1, 1}, MLMultiArrayDataType::int32)) tokenInputBuf_ = std::move(token);
    if (auto length = makeArrayOrNull({1}, MLMultiArrayDataType::int32)) {
        // The length is 1 because the token array beside it has room for a single token.
        length->data<std::int32_t>()[0] = 1;
        tokenLenBuf_ = std::move(length);
    }
}

// MARK: - Loading one engine

void StreamingNemotronMultilingualAsrManager::loadModels(const fs::path& directory) {
    // The lock is held for the whole load, first-run compilation and warm-up included, so other
    // calls that need mutex_ wait until it ends.
    std::lock_guard lock(mutex_);
    loadModelsUnlocked(directory);
}

// Gathers the models into a local set, installs it, then warms the models up. The caller must
// already hold mutex_. In contrast to preloadShared, packages compiled here are stored in the
// directory, and several models have their own compute-unit variable.
void StreamingNemotronMultilingualAsrManager::loadModelsUnlocked(const fs::path& directory) {
    // The whole set is read before anything is replaced: a failed load leaves the engine as it was,
    // a successful one holds exactly this directory's set.
    logger_.info("Loading Nemotron multilingual CoreML models from " + directory.string() + "...");
    const fs::path metadata = directory / std::string(names::metadata);
    std::error_code ignored;
    if (!fs::exists(metadata, ignored))
        throw ASRError::processingFailed("metadata.json not found at " + metadata.string() +
                                         ". The multilingual variant requires it for prompt_dictionary and "
                                         "lang_tag_token_ids.");
    SharedNemotronMultilingualModels set;
    // The engine's present configuration is the base for each model and goes back unchanged
    // through installUnlocked; overrides apply to single models and do not alter it.
    set.mlConfiguration = mlConfiguration_;
    set.config = NemotronMultilingualStreamingConfig::fromFile(metadata);
    logger_.info("Loaded multilingual config: " + std::to_string(set.config.chunkMs) + "ms chunks, vocab=" +
                 std::to_string(set.config.vocabSize) + ", " + std::to_string(set.config.numPrompts) +
                 " prompts, default=" + std::to_string(set.config.defaultPromptId));

    const fs::path encoderPath =
        locateModelBundleUnlocked(directory, std::string(names::encoderFile), std::string(names::encoderPackage));
    // The override affects the encoder alone. With OSTRELLINE_ENCODER_CU=cpu, for instance, the
    // encoder runs on the CPU while the decoder keeps its own setting.
    set.encoder = MLModel::load(encoderPath, computeUnitOverride("OSTRELLINE_ENCODER_CU", mlConfiguration_, logger_));
    if (!set.encoder->modelDescription().states.empty()) {
        set.encoderIsStateful = true;
        logger_.info("Loaded stateful encoder (MLState cache) \xE2\x80\x94 using ANE-resident cache path");
    }

    // Loads a model if the directory has it in either form, else returns null. A null
    // unitsVariable means that the model has no override and uses the engine's configuration.
    const auto loadOptional = [&](std::string_view base, const char* unitsVariable) -> std::shared_ptr<MLModel> {
        const std::string compiled = compiledName(base);
        const std::string package = packageName(base);
        // This test has to come first, because locateModelBundleUnlocked throws when both forms
        // are missing, and for these models that is no error.
        if (!fs::exists(directory / compiled, ignored) && !fs::exists(directory / package, ignored)) return nullptr;
        const fs::path path = locateModelBundleUnlocked(directory, compiled, package);
        const auto configuration =
            unitsVariable ? computeUnitOverride(unitsVariable, mlConfiguration_, logger_) : mlConfiguration_;
        return MLModel::load(path, configuration);
    };
    set.decoder = loadOptional(names::decoder, "OSTRELLINE_DECODER_CU");
    set.joint = loadOptional(names::joint, "OSTRELLINE_JOINT_CU");
    set.decoderJointArgmax = loadOptional(names::decoderJointArgmax, "OSTRELLINE_DECODERJOINT_CU");
    if (set.decoderJointArgmax)
        logger_.info("Loaded decoder_joint_argmax \xE2\x80\x94 using triple-fusion inner-loop path");
    // The fused models are tried in the same order as in preloadShared. Each later one is looked
    // for only if the earlier ones are absent, which saves loading a model that would not be used.
    if (!set.decoderJointArgmax) {
        set.decoderJointNoEncProj = loadOptional(names::decoderJointNoEncProj, nullptr);
        if (set.decoderJointNoEncProj)
            logger_.info("Loaded decoder_joint_noencproj \xE2\x80\x94 using B3+B1 inner-loop path");
    }
    if (!set.decoderJointArgmax && !set.decoderJointNoEncProj) {
        set.decoderJoint = loadOptional(names::decoderJoint, nullptr);
        if (set.decoderJoint) logger_.info("Loaded decoder_joint \xE2\x80\x94 using merged inner-loop path");
    }
    set.jointNoEncProjBatched = loadOptional(names::jointNoEncProjBatched, "OSTRELLINE_JOINT_BATCHED_CU");
    // Used for the log lines below. installUnlocked derives the member's value again from the same
    // model, so the two agree.
    const std::int64_t windowLength = speculativeWindowLength(set.jointNoEncProjBatched);
    if (set.jointNoEncProjBatched) {
        logger_.info("Loaded joint_noencproj_batched \xE2\x80\x94 smart speculative-blank path available");
        // Asked separately because windowLength may be the default; the log names the input shape
        // as the source only when the shape really gave the value.
        if (batchedWindowLength(*set.jointNoEncProjBatched))
            logger_.info("Smart-spec K = " + std::to_string(windowLength) +
                         " (from joint_noencproj_batched encoder_proj input shape)");
    }

    // What the chunk pipeline will do is decided per chunk; this only reports it.
    const char* smartSpec = std::getenv("OSTRELLINE_ENABLE_SMART_SPECULATIVE");
    // Lowercased so that "FALSE" and "No" also count as disabled. An unset variable gives an empty
    // string here, which is why the test below looks at the pointer as well.
    const std::string lowered = smartSpec ? platform::text::lowercased(smartSpec) : std::string();
    if (smartSpec && (lowered == "0" || lowered == "false" || lowered == "no")) {
        logger_.info(std::string("Smart-spec: explicitly disabled via OSTRELLINE_ENABLE_SMART_SPECULATIVE=") + smartSpec);
    } else if (!set.jointNoEncProjBatched) {
        const std::string line = "Smart-spec: assets missing (" + packageName(names::jointNoEncProjBatched) +
                                 "); falling back to legacy inner loop";
        // Missing assets deserve a warning when the variable was set to something other than a
        // disabling value, as the user then probably expects the feature. Otherwise it is plain
        // information.
        if (smartSpec)
            logger_.warning(line);
        else
            logger_.info(line);
    } else {
        logger_.info("Smart-spec: enabled (default-on; assets present; K=" + std::to_string(windowLength) + ")");
    }

    // The last read that can fail before the installation; a bad tokenizer file still leaves the
    // previous models in use.
    set.tokenizer = std::make_shared<const NemotronMultilingualTokenizer>(directory / std::string(names::tokenizer),
                                                                         set.config.langTagTokenIds);
    installUnlocked(set);
    // Comes after the installation because the warm-up works on the installed members and the
    // fresh states.
    warmupModelsUnlocked();
    logger_.info("Nemotron multilingual models loaded successfully (" + std::to_string(config_.chunkMs) +
                 "ms chunks).");
}

// Runs the loaded models once with placeholder inputs and drops the results, so the caches and the
// decoder state are not advanced by them. It returns at once if the encoder, a cache or a decoder
// state is missing. The caller holds mutex_.
void StreamingNemotronMultilingualAsrManager::warmupModelsUnlocked() {
    if (!encoder_ || !cacheChannel_ || !cacheTime_ || !cacheLen_ || !hState_ || !cState_) return;
    const coreml::MLPredictionOptions defaults;
    // Each prediction gets its own attempt, so a model that fails does not keep the following ones
    // from being warmed.
    const auto attempt = [](const auto& body) {
        try {
            body();
        } catch (...) {
            // Warm-up runs the models once for their first-call cost; its failures do not matter.
        }
    };
    attempt([&] {
        // The shape is what counts, not the values: the array has the full chunk length, and
        // mel_length declares the same number of frames.
        auto mel = MLMultiArray::make({1, config_.melFeatures, config_.totalMelFrames}, MLMultiArrayDataType::float32);
        const coreml::MLDictionaryFeatureProvider inputs{
            {"mel", mel},
            {"mel_length", StreamingAsrUtils::int32Array(static_cast<std::int32_t>(config_.totalMelFrames), {1})},
            {"cache_channel", cacheChannel_},
            {"cache_time", cacheTime_},
            {"cache_len", cacheLen_},
            {"prompt_id", StreamingAsrUtils::int32Array(currentPromptId_, {1})}};
        encoder_->prediction(inputs, defaults);
    });
    std::shared_ptr<MLMultiArray> token, length, step;
    // The decoder runs below share these three arrays. If they cannot be made, the rest of the
    // warm-up is skipped and the load still succeeds.
    try {
        token = StreamingAsrUtils::int32Array(static_cast<std::int32_t>(config_.blankIdx), {1, 1});
        length = StreamingAsrUtils::int32Array(1, {1});
        step = MLMultiArray::make({1, config_.encoderDim, 1}, MLMultiArrayDataType::float32);
    } catch (...) {
        return;
    }
    const auto zeros = [](std::vector<std::int64_t> shape) {
        return MLMultiArray::make(std::move(shape), MLMultiArrayDataType::float32);
    };
    // Both fused models take the same five inputs, so one call serves whichever is loaded; the
    // argmax model comes first, as it does when loading.
    if (decoderJointArgmax_ || decoderJoint_) {
        MLModel& fused = decoderJointArgmax_ ? *decoderJointArgmax_ : *decoderJoint_;
        attempt([&] {
            fused.prediction(coreml::MLDictionaryFeatureProvider{{"token", token},
                                                                 {"token_length", length},
                                                                 {"h_in", hState_},
                                                                 {"c_in", cState_},
                                                                 {"encoder", step}},
                             defaults);
        });
    } else if (decoder_ && joint_) {
        // The bare pair is warmed when neither of the two fused models above is loaded. The
        // decoder's output is not passed on: the joint gets an array of its own, so it can be
        // warmed even if the decoder run failed.
        attempt([&] {
            decoder_->prediction(coreml::MLDictionaryFeatureProvider{
                                     {"token", token}, {"token_length", length}, {"h_in", hState_}, {"c_in", cState_}},
                                 defaults);
        });
        attempt([&] {
            joint_->prediction(coreml::MLDictionaryFeatureProvider{{"encoder", step}, {"decoder", zeros({1, kProjectionWidth, 1})}},
                               defaults);
        });
    }
    // Independent of the branch above, as the batched joint is an addition to a decode path and
    // not a replacement. Its input uses the window length that installUnlocked took from the
    // model, since another length might not be accepted.
    if (jointNoEncProjBatched_) {
        attempt([&] {
            const coreml::MLDictionaryFeatureProvider inputs{
                {"encoder_proj", zeros({1, jointNoEncProjBatchedK_, kProjectionWidth})},
                {"decoder", zeros({1, kProjectionWidth, 1})}};
            // This run uses the engine's own output arrays when there are some, unlike the runs
            // above, which use default options.
            jointNoEncProjBatched_->prediction(
                inputs, jointNoEncProjBatchedPredictionOptions_ ? *jointNoEncProjBatchedPredictionOptions_ : defaults);
        });
    }
    logger_.info("Model warm-up complete");
}

}  // namespace ostrelline
