// The SenseVoice model set: names per precision, presence, download and load.
#include "Ostrelline/Engines/SenseVoice/SenseVoiceModels.hpp"

#include "Ostrelline/Engines/PieceVocabulary.hpp"
#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/ModelHub/ModelFolder.hpp"
#include "Ostrelline/ModelHub/ModelHub.hpp"
#include "Ostrelline/ModelHub/ModelNames.hpp"
#include "Ostrelline/ModelHub/Repo.hpp"

namespace ostrelline {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;

namespace {

// Ties an encoder precision to its model name, compute units and file set, and builds the loaded
// value from a folder. The presence check, the download and the recovering load take their file
// list from requiredFiles, so they agree on what a complete folder is. load reads the directory it
// is given and fetches nothing itself, while downloadAndLoad hands it to the hub as the step to
// run once the files are there.
const AppLogger& logger() {
    static const AppLogger instance("SenseVoiceModels");
    return instance;
}

}  // namespace

std::string SenseVoiceModels::encoderName(SenseVoiceEncoderPrecision precision) {
    switch (precision) {
        case SenseVoiceEncoderPrecision::int8: return std::string(ModelNames::SenseVoice::encoderInt8);
        case SenseVoiceEncoderPrecision::fp32: return std::string(ModelNames::SenseVoice::encoderFp32);
        // Leaves the switch for the shared return below, which also gives a value outside the
        // three enumerators the plain encoder name.
        case SenseVoiceEncoderPrecision::fp16: break;
    }
    return std::string(ModelNames::SenseVoice::encoder);
}

MLComputeUnits SenseVoiceModels::encoderComputeUnits(SenseVoiceEncoderPrecision precision) {
    return precision == SenseVoiceEncoderPrecision::fp32 ? MLComputeUnits::all : MLComputeUnits::cpuAndNeuralEngine;
}

std::set<std::string> SenseVoiceModels::requiredFiles(SenseVoiceEncoderPrecision precision) {
    // The hub names know a precision by its raw string. The vocabulary is added here, so a folder
    // holding both models but no vocabulary counts as incomplete.
    std::set<std::string> files = ModelNames::SenseVoice::requiredModels(std::string(rawValue(precision)));
    files.insert(std::string(ModelNames::SenseVoice::vocabularyFile));
    return files;
}

fs::path SenseVoiceModels::defaultDirectory() {
    return ModelFolder::modelsRootDirectory() / Repo(Repo::senseVoiceSmall).folderName();
}

bool SenseVoiceModels::modelsExist(const fs::path& directory, SenseVoiceEncoderPrecision precision) {
    return ModelFolder::isComplete(directory, requiredFiles(precision));
}

fs::path SenseVoiceModels::download(SenseVoiceEncoderPrecision precision, bool force,
                                    const DownloadProgressHandler& progressHandler) {
    return ModelFolder::fetchUnlessComplete(Repo::senseVoiceSmall, ModelFolder::modelsRootDirectory(),
                                            std::string(rawValue(precision)), force, requiredFiles(precision), logger(),
                                            "SenseVoice", progressHandler);
}

SenseVoiceModels SenseVoiceModels::load(const fs::path& directory, SenseVoiceEncoderPrecision precision) {
    SenseVoiceModels models;
    // Each part goes into a local value, so an exception from a later step drops the parts already
    // loaded and the caller never gets a half-filled set.
    models.preprocessor =
        ModelFolder::loadRequired("SenseVoice", directory, std::string(ModelNames::SenseVoice::preprocessor),
                                        ModelFolder::configurationFor(MLComputeUnits::cpuOnly));
    models.encoder = ModelFolder::loadRequired(
        "SenseVoice", directory, encoderName(precision),
        ModelFolder::configurationFor(encoderComputeUnits(precision)));
    models.vocabulary = loadPieceVocabulary(directory / ModelNames::SenseVoice::vocabularyFile);
    logger().info("Loaded SenseVoice (encoder: " + std::string(rawValue(precision)) +
                  ", vocab: " + std::to_string(models.vocabulary.size()) + ")");
    return models;
}

SenseVoiceModels SenseVoiceModels::downloadAndLoad(SenseVoiceEncoderPrecision precision,
                                                   const DownloadProgressHandler& progressHandler) {
    const fs::path folder = defaultDirectory();
    // The hub gets the models root while the callback reads defaultDirectory(), so both must keep
    // leading to the same folder. The callback may run twice, and each run builds a new value, so
    // nothing of a failed first attempt is carried over. It captures by reference, which holds
    // because the result is returned before this frame ends.
    return ModelHub::loadWithRecovery<SenseVoiceModels>(
        Repo::senseVoiceSmall, ModelFolder::modelsRootDirectory(), requiredFiles(precision),
        std::string(rawValue(precision)), DownloadConfig::defaults(), progressHandler,
        [&] { return load(folder, precision); });
}

}  // namespace ostrelline
