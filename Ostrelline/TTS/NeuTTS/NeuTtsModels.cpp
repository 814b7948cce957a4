// The NeuTTS model set: the cache check, the repository download, the speaker reference fetches and the loads.
#include "Ostrelline/TTS/NeuTTS/NeuTtsModels.hpp"

#include <algorithm>
#include <system_error>

#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/ModelHub/AssetDownloader.hpp"
#include "Ostrelline/ModelHub/HFClient.hpp"
#include "Ostrelline/ModelHub/HFTreeLister.hpp"
#include "Ostrelline/ModelHub/ModelHub.hpp"
#include "Ostrelline/ModelHub/ModelNames.hpp"
#include "Ostrelline/ModelHub/ModelRegistry.hpp"
#include "Ostrelline/ModelHub/Repo.hpp"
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

// With the error_code overload a path that cannot be examined reads as absent instead of throwing,
// which makes load() download.
bool itemExists(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

}  // namespace

std::vector<std::string> NeuTtsModels::requiredFiles() {
    return {std::string(ModelNames::NeuTts::prefillFile), std::string(ModelNames::NeuTts::decodeFile),
            std::string(ModelNames::NeuTts::codecFile), std::string(ModelNames::NeuTts::tokenizerFile)};
}

// A missing "samples" folder sets the error when the iterator is built, so the loop never runs and
// the result is empty.
std::vector<std::string> NeuTtsModels::speakersIn(const fs::path& repoDir) {
    std::vector<std::string> speakers;
    std::error_code error;
    for (fs::directory_iterator it(repoDir / "samples", error), end; !error && it != end; it.increment(error)) {
        const fs::path& path = it->path();
        // "dave.json" gives "dave". To std::filesystem a file named just ".json" has no extension,
        // so it is left out.
        if (path.extension() == ".json" && !path.stem().empty() && it->is_regular_file(error)) {
            speakers.push_back(path.stem().string());
        }
    }
    // Directory iteration has no specified order; sorting keeps the default speaker, the first
    // entry, the same from run to run.
    std::sort(speakers.begin(), speakers.end());
    return speakers;
}

std::optional<std::string> NeuTtsModels::defaultSpeaker() const {
    if (speakers.empty()) return std::nullopt;
    return speakers.front();
}

fs::path NeuTtsModels::defaultCacheRoot() { return TtsCacheDirectory::ensureModels(); }

// Lists the hub's references, fetches the ones not on disk into a staging folder, and moves them
// into "samples" only after the last fetch. The empty "samples" folder made first does not pass
// for a complete cache, since load() asks for at least one reference.
void NeuTtsModels::ensureSpeakerReferences(const fs::path& repoDir) {
    fs::create_directories(repoDir / "samples");
    const std::string repository = Repo(Repo::neuTts).remotePath();
    // The speakers are whatever references the repository publishes.
    std::vector<std::string> listed;
    const auto files = HFTreeLister::listTree(
        repository, "samples",
        [](const std::string& path, bool isDirectory) {
            // 8 is the length of "samples/" and 13 adds the five characters of ".json". The search
            // from 8 refuses files in deeper folders, and the size test refuses "samples/.json",
            // which would give an empty name.
            return !isDirectory && path.starts_with("samples/") && path.ends_with(".json") &&
                   path.find('/', 8) == std::string::npos && path.size() > 13;
        },
        HFTreeLister::fetch(HFClient::session()));
    // Cuts the speaker name out: "samples/dave.json" has 17 characters, so 17 - 13 = 4 are taken
    // from position 8, giving "dave".
    for (const auto& file : files) listed.push_back(file.path.substr(8, file.path.size() - 13));
    std::sort(listed.begin(), listed.end());
    // Fetched references wait beside "samples" until the whole list is in: a walk that fails part-way keeps
    // them for the next load, but leaves no folder that the cache check would take for a complete one.
    const fs::path staging = repoDir / "samples.partial";
    std::vector<std::string> fetched;
    for (const auto& speaker : listed) {
        const std::string relative = "samples/" + speaker + ".json";
        // References already in place are neither fetched nor moved again.
        if (itemExists(repoDir / relative)) continue;
        // Recorded before the staging check, so that a file left in staging by an earlier failed
        // walk is still moved with the others.
        fetched.push_back(speaker + ".json");
        if (itemExists(staging / fetched.back())) continue;
        const std::string url = ModelRegistry::resolveModel(repository, relative);
        const auto data = AssetDownloader::fetchData(url, "neutts " + relative, *HFClient::session(), logger());
        fs::create_directories(staging);
        platform::files::writeContentsAtomically(
            staging / fetched.back(), std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    }
    // Reached only when no fetch has thrown. Every recorded name is in staging by now, either from
    // this walk or from an earlier one.
    for (const auto& name : fetched) fs::rename(staging / name, repoDir / "samples" / name);
    std::error_code ignored;
    // A failed clean-up is ignored: speakersIn() reads only "samples", so a leftover staging
    // folder does not affect the cache check.
    fs::remove_all(staging, ignored);
}

NeuTtsModels NeuTtsModels::load(const std::optional<fs::path>& directory,
                                const DownloadProgressHandler& progressHandler) {
    const fs::path root = directory ? *directory : defaultCacheRoot();
    const fs::path repoDir = root / Repo(Repo::neuTts).folderName();
    // One reference file is enough to count as complete, so a cached folder is used without asking
    // the hub for further speakers.
    bool complete = !speakersIn(repoDir).empty();
    for (const auto& name : requiredFiles()) complete = complete && itemExists(repoDir / name);
    if (complete) {
        logger().info("NeuTTS-2E assets found in cache at " + repoDir.string());
    } else {
        logger().info("Downloading NeuTTS-2E CoreML assets from HuggingFace\u2026");
        ModelHub::download(Repo::neuTts, root, std::nullopt, {}, DownloadConfig::defaults(), progressHandler);
        ensureSpeakerReferences(repoDir);
    }
    // Filled step by step; if any load throws, the models loaded so far are released with this
    // local value and the caller gets nothing.
    NeuTtsModels models;
    models.prefill = loadModel(repoDir / ModelNames::NeuTts::prefillFile, coreml::MLComputeUnits::all);
    models.decode = loadModel(repoDir / ModelNames::NeuTts::decodeFile, coreml::MLComputeUnits::cpuAndGPU);
    models.codec = loadModel(repoDir / ModelNames::NeuTts::codecFile, coreml::MLComputeUnits::cpuAndNeuralEngine);
    models.tokenizer = std::make_shared<const NeuTtsBpeTokenizer>(repoDir / ModelNames::NeuTts::tokenizerFile);
    models.repoDir = repoDir;
    // Listed again, because the download may have added references since the check at the top.
    models.speakers = speakersIn(repoDir);
    return models;
}

}  // namespace ostrelline
