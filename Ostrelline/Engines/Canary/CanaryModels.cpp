// The Canary model set: names per precision, presence, download and load.
#include "Ostrelline/Engines/Canary/CanaryModels.hpp"

#include <utility>

#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/ModelHub/ModelFolder.hpp"
#include "Ostrelline/ModelHub/ModelHub.hpp"
#include "Ostrelline/ModelHub/ModelNames.hpp"
#include "Ostrelline/ModelHub/Repo.hpp"

namespace ostrelline {

namespace fs = std::filesystem;

namespace {

// Maps a precision to bundle names and compute units, and uses them to check, fetch and load the
// model set. The check, the fetch and the hub load all take the same required-model list for the
// precision, so they agree on what a complete folder is. download only brings the files, load only
// reads a folder, and downloadAndLoad passes load to the hub as a callback. Nothing is cached here
// apart from the logger: each load builds a new set.
const AppLogger& logger() {
    static const AppLogger instance("CanaryModels");
    return instance;
}

using ModelFolder::configurationFor;

std::shared_ptr<coreml::MLModel> loadModel(const std::string& name, const fs::path& folder,
                                           std::shared_ptr<const coreml::MLModelConfiguration> configuration) {
    return ModelFolder::loadRequired("Canary", folder, name, std::move(configuration));
}

/// The encoder's and the decoder's bundle names of a precision.
std::pair<std::string_view, std::string_view> encoderAndDecoder(CanaryPrecision precision) {
    switch (precision) {
        case CanaryPrecision::fp16: return {ModelNames::Canary::encoder, ModelNames::Canary::decoder};
        case CanaryPrecision::int8: return {ModelNames::Canary::encoderInt8, ModelNames::Canary::decoderInt8};
        // Leaves the switch for the return below, so the function has a result on all paths.
        // Without a default label, a compiler that warns about unhandled enumerators can point out
        // a new precision.
        case CanaryPrecision::int4: break;
    }
    return {ModelNames::Canary::encoderInt4, ModelNames::Canary::decoderInt4};
}

}  // namespace

std::string CanaryModels::encoderName(CanaryPrecision precision) {
    return std::string(encoderAndDecoder(precision).first);
}

std::string CanaryModels::decoderName(CanaryPrecision precision) {
    return std::string(encoderAndDecoder(precision).second);
}

coreml::MLComputeUnits CanaryModels::computeUnits(CanaryPrecision precision) {
    return precision == CanaryPrecision::int8 ? coreml::MLComputeUnits::cpuOnly
                                              : coreml::MLComputeUnits::cpuAndNeuralEngine;
}

fs::path CanaryModels::defaultDirectory() {
    return ModelFolder::modelsRootDirectory() / Repo(Repo::canary1bV2).folderName();
}

bool CanaryModels::modelsExist(const fs::path& directory, CanaryPrecision precision) {
    // Completeness is per precision: a folder that is complete for int4 still lacks the encoder
    // and decoder bundles of int8.
    return ModelFolder::isComplete(directory, ModelNames::Canary::requiredModels(precision));
}

fs::path CanaryModels::download(CanaryPrecision precision, bool force, const DownloadProgressHandler& progressHandler) {
    const std::string variant(rawValue(precision));
    return ModelFolder::fetchUnlessComplete(Repo::canary1bV2, ModelFolder::modelsRootDirectory(), variant, force,
                                            ModelNames::Canary::requiredModels(precision), logger(), "Canary",
                                            progressHandler, variant);
}

CanaryModels CanaryModels::load(const fs::path& directory, CanaryPrecision precision) {
    const auto cpuOnly = configurationFor(coreml::MLComputeUnits::cpuOnly);
    // One configuration serves both encoder and decoder, so they run on the same compute units.
    // Inside this method the local name hides the helper function encoderAndDecoder; encoderName
    // and decoderName still reach the helper.
    const auto encoderAndDecoder = configurationFor(computeUnits(precision));
    const auto projection = configurationFor(coreml::MLComputeUnits::cpuAndNeuralEngine);
    // Filled step by step; an exception on the way releases what was loaded so far, so a caller
    // never receives a partial set.
    CanaryModels models;
    models.preprocessor = loadModel(std::string(ModelNames::Canary::preprocessor), directory, cpuOnly);
    models.encoder = loadModel(encoderName(precision), directory, encoderAndDecoder);
    models.decoder = loadModel(decoderName(precision), directory, encoderAndDecoder);
    models.projection = loadModel(std::string(ModelNames::Canary::projection), directory, projection);
    models.tokenizer = std::make_shared<const Tokenizer>(directory / ModelNames::Canary::vocabularyFile);
    logger().info("Loaded Canary (encoder/decoder: " + std::string(rawValue(precision)) + ")");
    return models;
}

CanaryModels CanaryModels::downloadAndLoad(CanaryPrecision precision, const DownloadProgressHandler& progressHandler) {
    // Must be the folder the hub fills for this repo under the same models root, since the
    // callback loads from here.
    const fs::path folder = defaultDirectory();
    // The callback may run a second time after a purge and a new fetch, so load must not depend on
    // anything an earlier attempt left behind. It captures locals by reference and is valid only
    // during this call.
    return ModelHub::loadWithRecovery<CanaryModels>(Repo::canary1bV2, ModelFolder::modelsRootDirectory(),
                                                    ModelNames::Canary::requiredModels(precision),
                                                    std::string(rawValue(precision)), DownloadConfig::defaults(),
                                                    progressHandler, [&] { return load(folder, precision); });
}

}  // namespace ostrelline
