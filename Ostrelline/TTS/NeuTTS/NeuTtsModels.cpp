// The NeuTTS model set: the cache check, the repository download, the speaker reference fetches and the loads.
#include "Ostrelline/TTS/NeuTTS/NeuTtsModels.hpp"

#include <system_error>

#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/ModelHub/AssetDownloader.hpp"
#include "Ostrelline/ModelHub/HFClient.hpp"
#include "Ostrelline/ModelHub/ModelHub.hpp"
#include "Ostrelline/ModelHub/ModelNames.hpp"
#include "Ostrelline/ModelHub/ModelRegistry.hpp"
#include "Ostrelline/ModelHub/Repo.hpp"
#include "Ostrelline/TTS/NeuTTS/NeuTtsConstants.hpp"
#include "Ostrelline/TextFrontEnd/TtsCacheDirectory.hpp"
#include "platform/foundation/FileContents.hpp"

namespace fs = std::filesystem;

namespace ostrelline {

namespace {

const AppLogger& logger() {
    static const AppLogger instance("NeuTtsModels");
    return instance;
}

std::shared_ptr<coreml::MLModel> loadModel(const fs::path& path, coreml::MLComputeUnits units) {
    auto configuration = std::make_shared<coreml::MLModelConfiguration>();
    configuration->computeUnits = units;
    return coreml::MLModel::load(path, configuration);
}

bool itemExists(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

}  // namespace

std::vector<std::string> NeuTtsModels::requiredFiles() {
    std::vector<std::string> files{std::string(ModelNames::NeuTts::prefillFile),
                                   std::string(ModelNames::NeuTts::decodeFile),
                                   std::string(ModelNames::NeuTts::codecFile),
                                   std::string(ModelNames::NeuTts::tokenizerFile)};
    for (const auto& speaker : NeuTtsConstants::speakers()) files.push_back("samples/" + speaker + ".json");
    return files;
}

fs::path NeuTtsModels::defaultCacheRoot() { return TtsCacheDirectory::ensureModels(); }

void NeuTtsModels::ensureSpeakerReferences(const fs::path& repoDir) {
    fs::create_directories(repoDir / "samples");
    const std::string repository = Repo(Repo::neuTts).remotePath();
    for (const auto& speaker : NeuTtsConstants::speakers()) {
        const std::string relative = "samples/" + speaker + ".json";
        const fs::path destination = repoDir / relative;
        if (itemExists(destination)) continue;
        const std::string url = ModelRegistry::resolveModel(repository, relative);
        const auto data = AssetDownloader::fetchData(url, "neutts " + relative, *HFClient::session(), logger());
        platform::files::writeContentsAtomically(
            destination, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    }
}

NeuTtsModels NeuTtsModels::load(const std::optional<fs::path>& directory,
                                const DownloadProgressHandler& progressHandler) {
    const fs::path root = directory ? *directory : defaultCacheRoot();
    const fs::path repoDir = root / Repo(Repo::neuTts).folderName();
    bool complete = true;
    for (const auto& name : requiredFiles()) complete = complete && itemExists(repoDir / name);
    if (complete) {
        logger().info("NeuTTS-2E assets found in cache at " + repoDir.string());
    } else {
        logger().info("Downloading NeuTTS-2E CoreML assets from HuggingFace\u2026");
        ModelHub::download(Repo::neuTts, root, std::nullopt, {}, DownloadConfig::defaults(), progressHandler);
        ensureSpeakerReferences(repoDir);
    }
    NeuTtsModels models;
    models.prefill = loadModel(repoDir / ModelNames::NeuTts::prefillFile, coreml::MLComputeUnits::all);
    models.decode = loadModel(repoDir / ModelNames::NeuTts::decodeFile, coreml::MLComputeUnits::cpuAndGPU);
    models.codec = loadModel(repoDir / ModelNames::NeuTts::codecFile, coreml::MLComputeUnits::cpuAndNeuralEngine);
    models.tokenizer = std::make_shared<const NeuTtsBpeTokenizer>(repoDir / ModelNames::NeuTts::tokenizerFile);
    models.repoDir = repoDir;
    return models;
}

}  // namespace ostrelline
