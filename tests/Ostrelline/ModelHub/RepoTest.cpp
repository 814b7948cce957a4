#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <unordered_set>

#include "Ostrelline/ModelHub/Repo.hpp"

using ostrelline::Repo;

namespace {

struct RepoCase {
    Repo repo;
    const char* identifier;
    const char* remotePath;
    std::optional<std::string> subPath;
    const char* folderName;
};

const RepoCase repoCases[] = {
    {Repo::vad, "Harrowmere/silero-vad-coreml", "Harrowmere/silero-vad-coreml", std::nullopt, "silero-vad"},
    {Repo::parakeetV3, "Harrowmere/parakeet-tdt-0.6b-v3-coreml", "Harrowmere/parakeet-tdt-0.6b-v3-coreml",
     std::nullopt, "parakeet-tdt-0.6b-v3"},
    {Repo::parakeetV2, "Harrowmere/parakeet-tdt-0.6b-v2-coreml", "Harrowmere/parakeet-tdt-0.6b-v2-coreml",
     std::nullopt, "parakeet-tdt-0.6b-v2"},
    {Repo::parakeetCtc110m, "Harrowmere/parakeet-ctc-110m-coreml", "Harrowmere/parakeet-ctc-110m-coreml",
     std::nullopt, "parakeet-ctc-110m-coreml"},
    {Repo::parakeetCtc06b, "Harrowmere/parakeet-ctc-0.6b-coreml", "Harrowmere/parakeet-ctc-0.6b-coreml",
     std::nullopt, "parakeet-ctc-0.6b-coreml"},
    {Repo::senseVoiceSmall, "Harrowmere/sensevoice-small-coreml", "Harrowmere/sensevoice-small-coreml",
     std::nullopt, "sensevoice-small"},
    {Repo::campPlus, "Harrowmere/campplus-coreml", "Harrowmere/campplus-coreml", std::nullopt, "campplus"},
    {Repo::fsmnVad, "Harrowmere/fsmn-vad-coreml", "Harrowmere/fsmn-vad-coreml", std::nullopt, "fsmn-vad"},
    {Repo::paraformerLargeZh, "Harrowmere/paraformer-large-zh-coreml", "Harrowmere/paraformer-large-zh-coreml",
     std::nullopt, "paraformer-large-zh"},
    {Repo::parakeetJa, "Harrowmere/parakeet-0.6b-ja-coreml", "Harrowmere/parakeet-0.6b-ja-coreml", std::nullopt,
     "parakeet-ja"},
    {Repo::parakeetEou160, "Harrowmere/parakeet-realtime-eou-120m-coreml/160ms",
     "Harrowmere/parakeet-realtime-eou-120m-coreml", "160ms", "parakeet-eou-streaming/160ms"},
    {Repo::parakeetEou320, "Harrowmere/parakeet-realtime-eou-120m-coreml/320ms",
     "Harrowmere/parakeet-realtime-eou-120m-coreml", "320ms", "parakeet-eou-streaming/320ms"},
    {Repo::parakeetEou1280, "Harrowmere/parakeet-realtime-eou-120m-coreml/1280ms",
     "Harrowmere/parakeet-realtime-eou-120m-coreml", "1280ms", "parakeet-eou-streaming/1280ms"},
    {Repo::nemotronStreaming2240, "Harrowmere/nemotron-speech-streaming-en-0.6b-coreml/2240ms",
     "Harrowmere/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_2240ms", "nemotron-streaming/2240ms"},
    {Repo::nemotronStreaming1120, "Harrowmere/nemotron-speech-streaming-en-0.6b-coreml/1120ms",
     "Harrowmere/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_1120ms", "nemotron-streaming/1120ms"},
    {Repo::nemotronStreaming560, "Harrowmere/nemotron-speech-streaming-en-0.6b-coreml/560ms",
     "Harrowmere/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_560ms", "nemotron-streaming/560ms"},
    {Repo::parakeetUnified, "Harrowmere/parakeet-unified-en-0.6b-coreml", "Harrowmere/parakeet-unified-en-0.6b-coreml",
     std::nullopt, "parakeet-unified-en-0.6b"},
    {Repo::nemotronMultilingual, "Harrowmere/Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML",
     "Harrowmere/Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML", std::nullopt, "nemotron-multilingual"},
    {Repo::diarizer, "Harrowmere/speaker-diarization-coreml", "Harrowmere/speaker-diarization-coreml", std::nullopt,
     "speaker-diarization"},
    {Repo::kokoro, "Harrowmere/kokoro-82m-coreml", "Harrowmere/kokoro-82m-coreml", std::nullopt, "kokoro"},
    {Repo::kokoroAne, "Harrowmere/kokoro-82m-coreml/ANE", "Harrowmere/kokoro-82m-coreml", "ANE",
     "kokoro-82m-coreml/ANE"},
    {Repo::kokoroAneZh, "Harrowmere/kokoro-82m-coreml/ANE-zh", "Harrowmere/kokoro-82m-coreml", "ANE-zh",
     "kokoro-82m-coreml/ANE-zh"},
    {Repo::kokoroAneJa, "Harrowmere/kokoro-82m-coreml/ANE-ja", "Harrowmere/kokoro-82m-coreml", "ANE-ja",
     "kokoro-82m-coreml/ANE-ja"},
    {Repo::sortformer, "Harrowmere/diar-streaming-sortformer-coreml", "Harrowmere/diar-streaming-sortformer-coreml",
     std::nullopt, "sortformer"},
    {Repo::lseendAmi, "Harrowmere/ls-eend-coreml/optimized/ami", "Harrowmere/ls-eend-coreml", "optimized/ami",
     "ls-eend/ami"},
    {Repo::lseendCallHome, "Harrowmere/ls-eend-coreml/optimized/ch", "Harrowmere/ls-eend-coreml", "optimized/ch",
     "ls-eend/ch"},
    {Repo::lseendDihard2, "Harrowmere/ls-eend-coreml/optimized/dih2", "Harrowmere/ls-eend-coreml", "optimized/dih2",
     "ls-eend/dih2"},
    {Repo::lseendDihard3, "Harrowmere/ls-eend-coreml/optimized/dih3", "Harrowmere/ls-eend-coreml", "optimized/dih3",
     "ls-eend/dih3"},
    {Repo::pocketTts, "Harrowmere/pocket-tts-coreml", "Harrowmere/pocket-tts-coreml", std::nullopt, "pocket-tts"},
    {Repo::multilingualG2p, "Harrowmere/charsiu-g2p-byt5-coreml", "Harrowmere/charsiu-g2p-byt5-coreml", std::nullopt,
     "charsiu-g2p-byt5"},
    {Repo::parakeetTdtCtc110m, "Harrowmere/parakeet-tdt-ctc-110m-coreml", "Harrowmere/parakeet-tdt-ctc-110m-coreml",
     std::nullopt, "parakeet-tdt-ctc-110m"},
    {Repo::cohereTranscribeCoreml, "Harrowmere/cohere-transcribe-03-2026-coreml/q8",
     "Harrowmere/cohere-transcribe-03-2026-coreml", "q8", "cohere-transcribe/q8"},
    {Repo::canary1bV2, "Harrowmere/canary-1b-v2-coreml", "Harrowmere/canary-1b-v2-coreml", std::nullopt,
     "canary-1b-v2"},
    {Repo::styletts2, "Harrowmere/StyleTTS-2-coreml/iteration_3/compiled", "Harrowmere/StyleTTS-2-coreml",
     "iteration_3/compiled", "styletts2"},
    {Repo::supertonic3, "Harrowmere/supertonic-3-coreml", "Harrowmere/supertonic-3-coreml", std::nullopt,
     "supertonic-3"},
    {Repo::neuTts, "Harrowmere/neutts-2e-coreml", "Harrowmere/neutts-2e-coreml", std::nullopt, "neutts-2e"},
    {Repo::luxtts, "Harrowmere/luxtts-coreml", "Harrowmere/luxtts-coreml", std::nullopt, "luxtts"},
    {Repo::vantrelMicro, "Harrowmere/vantrel-v2-coreml/micro", "Harrowmere/vantrel-v2-coreml", "micro",
     "vantrel-v2-coreml/micro"},
    {Repo::vantrelNano, "Harrowmere/vantrel-v2-coreml/nano", "Harrowmere/vantrel-v2-coreml", "nano",
     "vantrel-v2-coreml/nano"},
};

}  // namespace

TEST(Repo, EveryCaseHasItsIdentifierHubPathSubPathAndFolder) {
    ASSERT_EQ(Repo::allCases().size(), std::size(repoCases));
    for (std::size_t i = 0; i < std::size(repoCases); ++i) {
        const RepoCase& c = repoCases[i];
        SCOPED_TRACE(c.identifier);
        EXPECT_EQ(Repo::allCases()[i], c.repo) << "declaration order";
        EXPECT_EQ(c.repo.rawValue(), c.identifier);
        EXPECT_EQ(c.repo.name(), std::string(c.identifier).substr(std::string("Harrowmere/").size()));
        EXPECT_EQ(c.repo.remotePath(), c.remotePath);
        EXPECT_EQ(c.repo.subPath(), c.subPath);
        EXPECT_EQ(c.repo.folderName(), c.folderName);
        EXPECT_EQ(Repo::parse(c.identifier), c.repo);
    }
}

TEST(Repo, ParseIsExactAndCaseSensitive) {
    EXPECT_EQ(Repo::parse("Harrowmere/parakeet-tdt-0.6b-v3-coreml"), Repo(Repo::parakeetV3));
    for (const char* raw : {"parakeet-tdt-0.6b-v3-coreml", "Harrowmere/Parakeet-tdt-0.6b-v3-coreml",
                            "harrowmere/parakeet-tdt-0.6b-v3-coreml", "Harrowmere/parakeet-tdt-0.6b-v3-coreml/",
                            " Harrowmere/parakeet-tdt-0.6b-v3-coreml", ""}) {
        EXPECT_FALSE(Repo::parse(raw).has_value()) << raw;
    }
}

TEST(Repo, EqualityAndHashingFollowTheIdentifier) {
    std::unordered_set<Repo> set(Repo::allCases().begin(), Repo::allCases().end());
    EXPECT_EQ(set.size(), 39u);
    EXPECT_EQ(std::hash<Repo>()(Repo::vad), std::hash<std::string>()("Harrowmere/silero-vad-coreml"));
    EXPECT_NE(Repo(Repo::vad), Repo(Repo::fsmnVad));
    EXPECT_EQ(Repo::allCases().front(), Repo::vad);
    EXPECT_EQ(Repo::allCases().back(), Repo::vantrelNano);
}
