#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Ostrelline/ModelHub/DownloadTypes.hpp"
#include "Ostrelline/TTS/NeuTTS/NeuTtsBpeTokenizer.hpp"
#include "platform/coreml/MLModel.hpp"

namespace ostrelline {

/// The NeuTTS model set: the prefill, stateful decode and codec models, the
/// tokenizer and the repository folder holding the speaker references. A
/// plain value, shared read-only by every synthesis once loaded.
struct NeuTtsModels {
    std::shared_ptr<coreml::MLModel> prefill;
    std::shared_ptr<coreml::MLModel> decode;
    std::shared_ptr<coreml::MLModel> codec;
    std::shared_ptr<const NeuTtsBpeTokenizer> tokenizer;
    std::filesystem::path repoDir;
    /// The preset speakers: the base names of the "samples/<speaker>.json"
    /// reference files in `repoDir`, sorted; the first is the default.
    std::vector<std::string> speakers;

    /// Finds the repository folder below `directory` (default: the speech
    /// synthesis cache's "Models"), downloads the repository when a model,
    /// the tokenizer or every speaker reference is missing, then fetches the
    /// references the hub lists in its "samples" folder that are still
    /// missing, one by one, and loads everything. Failures of the hub, the
    /// file system, the model loader and the tokenizer are passed on.
    static NeuTtsModels load(const std::optional<std::filesystem::path>& directory = std::nullopt,
                             const DownloadProgressHandler& progressHandler = {});

    /// The files a complete repository folder holds besides its speaker
    /// references, relative to it: the three model bundles and "tokenizer.json".
    static std::vector<std::string> requiredFiles();
    /// The speakers whose reference files `repoDir` holds, sorted.
    static std::vector<std::string> speakersIn(const std::filesystem::path& repoDir);
    /// The default speaker: the first one, or none without references.
    std::optional<std::string> defaultSpeaker() const;

private:
    static std::filesystem::path defaultCacheRoot();
    static void ensureSpeakerReferences(const std::filesystem::path& repoDir);
};

}  // namespace ostrelline
