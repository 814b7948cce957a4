// The Paraformer model set: names per precision, presence, download and load.
#include "Ostrelline/Engines/Paraformer/ParaformerModels.hpp"

#include "Ostrelline/Engines/PieceVocabulary.hpp"
#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/ModelHub/ModelFolder.hpp"
#include "Ostrelline/ModelHub/ModelHub.hpp"
#include "Ostrelline/ModelHub/ModelNames.hpp"
#include "Ostrelline/ModelHub/Repo.hpp"

namespace ostrelline {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
namespace Names = ModelNames::ParaformerZh;

namespace {

// Ties a precision to its file names and turns a model folder into a loaded set. The bare encoder
// and decoder names are the root of it: with an extension they form the required set that every
// presence check and download is judged by, and without one they go to the loader. Only those two
// models differ between precisions; the other three entries are shared. The combined download and
// load hands the hub both the required set and a callback to the plain load, so the two must agree
// on the folder.
const AppLogger& logger() {
    static const AppLogger instance("ParaformerModels");
    return instance;
}

}  // namespace

std::string ParaformerModels::encoderName(ParaformerPrecision precision) {
    return std::string(precision == ParaformerPrecision::int8 ? Names::encoderInt8 : Names::encoder);
}

std::string ParaformerModels::decoderName(ParaformerPrecision precision) {
    return std::string(precision == ParaformerPrecision::int8 ? Names::decoderInt8 : Names::decoder);
}

std::set<std::string> ParaformerModels::requiredFiles(ParaformerPrecision precision) {
    // The set holds names as they stand on disk, so the bare encoder and decoder names gain their
    // extension here: int8 asks for "ParaformerEncoder_int8.mlmodelc". `load` passes the bare
    // names instead.
    return {std::string(Names::preprocessorFile), encoderName(precision) + ".mlmodelc",
            std::string(Names::cifAlphasFile), decoderName(precision) + ".mlmodelc",
            std::string(Names::vocabularyFile)};
}

fs::path ParaformerModels::defaultDirectory() {
    return ModelFolder::modelsRootDirectory() / Repo(Repo::paraformerLargeZh).folderName();
}

bool ParaformerModels::modelsExist(const fs::path& directory, ParaformerPrecision precision) {
    return ModelFolder::isComplete(directory, requiredFiles(precision));
}

fs::path ParaformerModels::download(ParaformerPrecision precision, bool force,
                                    const DownloadProgressHandler& progressHandler) {
    return ModelFolder::fetchUnlessComplete(Repo::paraformerLargeZh, ModelFolder::modelsRootDirectory(), std::nullopt,
                                            force, requiredFiles(precision), logger(), "Paraformer", progressHandler);
}

ParaformerModels ParaformerModels::load(const fs::path& directory, ParaformerPrecision precision) {
    const auto cpuOnly = ModelFolder::configurationFor(MLComputeUnits::cpuOnly);
    const auto neural = ModelFolder::configurationFor(MLComputeUnits::cpuAndNeuralEngine);
    ParaformerModels models;
    // A model that cannot be found throws out of this function, so a caller never receives a set
    // with some of its models left null.
    models.preprocessor =
        ModelFolder::loadRequired("Paraformer", directory, std::string(Names::preprocessor), cpuOnly);
    models.encoder = ModelFolder::loadRequired("Paraformer", directory, encoderName(precision), neural);
    models.cifAlphas = ModelFolder::loadRequired("Paraformer", directory, std::string(Names::cifAlphas), neural);
    models.decoder = ModelFolder::loadRequired("Paraformer", directory, decoderName(precision), neural);
    models.vocabulary = loadPieceVocabulary(directory / Names::vocabularyFile);
    logger().info("Loaded Paraformer (encoder/decoder: " + std::string(rawValue(precision)) +
                  ", vocab: " + std::to_string(models.vocabulary.size()) + ")");
    return models;
}

ParaformerModels ParaformerModels::downloadAndLoad(ParaformerPrecision precision,
                                                   const DownloadProgressHandler& progressHandler) {
    const fs::path folder = defaultDirectory();
    // The callback may run twice, once more after a purge and a new fetch, so it has to start from
    // the folder each time and keep nothing from a failed attempt. Its captures by reference hold
    // because the result is returned by value from this same call.
    return ModelHub::loadWithRecovery<ParaformerModels>(
        Repo::paraformerLargeZh, ModelFolder::modelsRootDirectory(), requiredFiles(precision), std::nullopt,
        DownloadConfig::defaults(), progressHandler, [&] { return load(folder, precision); });
}

}  // namespace ostrelline
