// The catalogue of hub repositories: identifiers, folders and sub-paths.
#include "Ostrelline/ModelHub/Repo.hpp"

#include <array>

namespace ostrelline {

namespace {

constexpr std::string_view organisationPrefix = "Harrowmere/";

struct Entry {
    std::string_view identifier;
    // Empty when the case has no subfolder.
    std::string_view remotePath;
    std::string_view subPath;
    // Empty when the folder name follows the rule (name without "-coreml").
    std::string_view fixedFolderName;
};

// In declaration order of `Repo::Case`.
constexpr std::array<Entry, 39> entries{{
    {"Harrowmere/silero-vad-coreml", {}, {}, {}},
    {"Harrowmere/parakeet-tdt-0.6b-v3-coreml", {}, {}, {}},
    {"Harrowmere/parakeet-tdt-0.6b-v2-coreml", {}, {}, {}},
    {"Harrowmere/parakeet-ctc-110m-coreml", {}, {}, "parakeet-ctc-110m-coreml"},
    {"Harrowmere/parakeet-ctc-0.6b-coreml", {}, {}, "parakeet-ctc-0.6b-coreml"},
    {"Harrowmere/sensevoice-small-coreml", {}, {}, {}},
    {"Harrowmere/campplus-coreml", {}, {}, {}},
    {"Harrowmere/fsmn-vad-coreml", {}, {}, {}},
    {"Harrowmere/paraformer-large-zh-coreml", {}, {}, {}},
    {"Harrowmere/parakeet-0.6b-ja-coreml", {}, {}, "parakeet-ja"},
    {"Harrowmere/parakeet-realtime-eou-120m-coreml/160ms", "Harrowmere/parakeet-realtime-eou-120m-coreml", "160ms",
     "parakeet-eou-streaming/160ms"},
    {"Harrowmere/parakeet-realtime-eou-120m-coreml/320ms", "Harrowmere/parakeet-realtime-eou-120m-coreml", "320ms",
     "parakeet-eou-streaming/320ms"},
    {"Harrowmere/parakeet-realtime-eou-120m-coreml/1280ms", "Harrowmere/parakeet-realtime-eou-120m-coreml",
     "1280ms", "parakeet-eou-streaming/1280ms"},
    {"Harrowmere/nemotron-speech-streaming-en-0.6b-coreml/2240ms",
     "Harrowmere/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_2240ms", "nemotron-streaming/2240ms"},
    {"Harrowmere/nemotron-speech-streaming-en-0.6b-coreml/1120ms",
     "Harrowmere/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_1120ms", "nemotron-streaming/1120ms"},
    {"Harrowmere/nemotron-speech-streaming-en-0.6b-coreml/560ms",
     "Harrowmere/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_560ms", "nemotron-streaming/560ms"},
    {"Harrowmere/parakeet-unified-en-0.6b-coreml", {}, {}, {}},
    {"Harrowmere/Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML", {}, {}, "nemotron-multilingual"},
    {"Harrowmere/speaker-diarization-coreml", {}, {}, {}},
    {"Harrowmere/kokoro-82m-coreml", {}, {}, "kokoro"},
    {"Harrowmere/kokoro-82m-coreml/ANE", "Harrowmere/kokoro-82m-coreml", "ANE", "kokoro-82m-coreml/ANE"},
    {"Harrowmere/kokoro-82m-coreml/ANE-zh", "Harrowmere/kokoro-82m-coreml", "ANE-zh", "kokoro-82m-coreml/ANE-zh"},
    {"Harrowmere/kokoro-82m-coreml/ANE-ja", "Harrowmere/kokoro-82m-coreml", "ANE-ja", "kokoro-82m-coreml/ANE-ja"},
    {"Harrowmere/diar-streaming-sortformer-coreml", {}, {}, "sortformer"},
    {"Harrowmere/ls-eend-coreml/optimized/ami", "Harrowmere/ls-eend-coreml", "optimized/ami", "ls-eend/ami"},
    {"Harrowmere/ls-eend-coreml/optimized/ch", "Harrowmere/ls-eend-coreml", "optimized/ch", "ls-eend/ch"},
    {"Harrowmere/ls-eend-coreml/optimized/dih2", "Harrowmere/ls-eend-coreml", "optimized/dih2", "ls-eend/dih2"},
    {"Harrowmere/ls-eend-coreml/optimized/dih3", "Harrowmere/ls-eend-coreml", "optimized/dih3", "ls-eend/dih3"},
    {"Harrowmere/pocket-tts-coreml", {}, {}, {}},
    {"Harrowmere/charsiu-g2p-byt5-coreml", {}, {}, {}},
    {"Harrowmere/parakeet-tdt-ctc-110m-coreml", {}, {}, "parakeet-tdt-ctc-110m"},
    {"Harrowmere/cohere-transcribe-03-2026-coreml/q8", "Harrowmere/cohere-transcribe-03-2026-coreml", "q8",
     "cohere-transcribe/q8"},
    {"Harrowmere/canary-1b-v2-coreml", {}, {}, {}},
    {"Harrowmere/StyleTTS-2-coreml/iteration_3/compiled", "Harrowmere/StyleTTS-2-coreml", "iteration_3/compiled",
     "styletts2"},
    {"Harrowmere/supertonic-3-coreml", {}, {}, "supertonic-3"},
    {"Harrowmere/neutts-2e-coreml", {}, {}, {}},
    {"Harrowmere/luxtts-coreml", {}, {}, {}},
    {"Harrowmere/vantrel-v2-coreml/micro", "Harrowmere/vantrel-v2-coreml", "micro", "vantrel-v2-coreml/micro"},
    {"Harrowmere/vantrel-v2-coreml/nano", "Harrowmere/vantrel-v2-coreml", "nano", "vantrel-v2-coreml/nano"},
}};

const Entry& entry(Repo repo) { return entries[static_cast<std::size_t>(repo.value())]; }

}  // namespace

std::optional<Repo> Repo::parse(std::string_view rawValue) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].identifier == rawValue) return Repo(static_cast<Case>(i));
    }
    return std::nullopt;
}

const std::vector<Repo>& Repo::allCases() {
    static const std::vector<Repo> cases = [] {
        std::vector<Repo> all;
        for (std::size_t i = 0; i < entries.size(); ++i) all.emplace_back(static_cast<Case>(i));
        return all;
    }();
    return cases;
}

std::string Repo::rawValue() const { return std::string(entry(*this).identifier); }

std::string Repo::name() const { return std::string(entry(*this).identifier.substr(organisationPrefix.size())); }

std::string Repo::remotePath() const {
    const Entry& e = entry(*this);
    if (!e.remotePath.empty()) return std::string(e.remotePath);
    return std::string(organisationPrefix) + name();
}

std::optional<std::string> Repo::subPath() const {
    const Entry& e = entry(*this);
    if (e.subPath.empty()) return std::nullopt;
    return std::string(e.subPath);
}

std::string Repo::folderName() const {
    const Entry& e = entry(*this);
    if (!e.fixedFolderName.empty()) return std::string(e.fixedFolderName);
    std::string folder = name();
    static constexpr std::string_view suffix = "-coreml";
    for (auto at = folder.find(suffix); at != std::string::npos; at = folder.find(suffix, at)) {
        folder.erase(at, suffix.size());
    }
    return folder;
}

}  // namespace ostrelline
