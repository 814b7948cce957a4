// The bridge end to end on written TDT model directories: the main job, an
// audio file in and one JSON reply out.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "bridge/BridgeProtocol.hpp"
#include "platform/foundation/Json.hpp"
#include "tests/Ostrelline/ASR/TDT/TdtTestModels.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/Subprocess.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace fs = std::filesystem;
using platform::json::Json;
using namespace ostrelline::testing::tdt;

namespace {

class BridgeTranscription : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root_ = new velmora::testsupport::TemporaryDirectory();
        for (const char* variant : {"v2", "v3"}) {
            const fs::path folder = root_->path() / "work" / ".runtime" / "parakeet" / variant;
            fs::create_directories(folder);
            writePreprocessor(folder / "Preprocessor.mlmodelc");
            writeEncoder(folder / "Encoder.mlmodelc", 1024);
            writePredictor(folder / "Decoder.mlmodelc");
            writeJoint(folder / (std::string(variant) == "v3" ? "JointDecisionv3.mlmodelc" : "JointDecision.mlmodelc"),
                       1024, false);
            std::ofstream(folder / "parakeet_vocab.json")
                << R"({"10": "\u2581hel", "11": "lo", "12": "\u2581world", "7883": ".", "20": "\u2581again"})";
        }
        fs::create_directories(root_->path() / "data");
        velmora::testsupport::writeAudioFile(root_->path() / "work" / "speech.wav", {audio()}, 16000,
                                             velmora::testsupport::AudioCodec::pcmFloat32);
    }
    static void TearDownTestSuite() { delete root_; }

    // "hello world." with a pause.
    static std::vector<float> audio() {
        return eventAudio({silence, silence, tokenA, tokenB, silence, tokenC, silence, period, silence, silence});
    }

    static velmora::testing::ProcessResult run(const std::string& variant, const std::vector<std::string>& arguments,
                                               const std::string& input = {}) {
        velmora::testing::ProcessOptions options;
        options.environment["HOME"] = root_->path().string();
        options.environment["XDG_DATA_HOME"] = (root_->path() / "data").string();
        options.environment["VELMORA_PARAKEET_VARIANT"] = variant;
        options.environment["VELMORA_PARAKEET_MODEL_DIR"] = std::nullopt;
        options.environment["VELMORA_DEBUG_TRANSCRIPT"] = std::nullopt;
        options.workingDirectory = root_->path() / "work";
        options.standardInput = input;
        return velmora::testing::runProcess(VELMORA_BRIDGE_EXECUTABLE, arguments, options);
    }

    static velmora::testsupport::TemporaryDirectory* root_;
};

velmora::testsupport::TemporaryDirectory* BridgeTranscription::root_ = nullptr;

}  // namespace

TEST_F(BridgeTranscription, TranscribesAFileWithEachTdtVariant) {
    for (const char* variant : {"v2", "v3"}) {
        SCOPED_TRACE(variant);
        const auto result = run(variant, {"transcribe", "speech.wav"});
        ASSERT_EQ(result.exitStatus, 0) << result.standardError;
        const Json reply = platform::json::parse(result.standardOutput);
        ASSERT_EQ(reply["ok"], true) << result.standardOutput;
        EXPECT_EQ(reply["payload"]["text"], "hello world.");
        EXPECT_EQ(reply["payload"]["modelID"], std::string("nvidia/parakeet-tdt-0.6b-") + variant);
        EXPECT_DOUBLE_EQ(reply["payload"]["inputDurationSeconds"].get<double>(), 0.8);
        EXPECT_DOUBLE_EQ(reply["payload"]["processedDurationSeconds"].get<double>(), 1.3);
    }
}

TEST_F(BridgeTranscription, OneLoadedEngineServesASession) {
    const std::vector<float> samples = audio();
    std::vector<std::uint8_t> bytes(samples.size() * 4);
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    velmora::bridge::BridgeRequest pcm;
    pcm.command = "transcribe";
    pcm.pcmData = bytes;
    pcm.sampleRate = 16000;
    std::string session = "{\"command\":\"prewarm\"}\n";
    for (int i = 0; i < 3; ++i) session += pcm.encode() + "\n";
    session += "{\"command\":\"transcribe\",\"audioPath\":\"speech.wav\"}\r\n{\"command\":\"status\"}\n";

    const auto result = run("v3", {"serve"}, session);
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    std::vector<Json> replies;
    std::size_t start = 0;
    while (start < result.standardOutput.size()) {
        const auto end = result.standardOutput.find('\n', start);
        replies.push_back(platform::json::parse(result.standardOutput.substr(start, end - start)));
        start = end + 1;
    }
    ASSERT_EQ(replies.size(), 6u) << result.standardOutput;
    EXPECT_EQ(replies[0]["payload"]["state"], "ready");
    for (std::size_t i = 1; i <= 4; ++i) EXPECT_EQ(replies[i]["payload"]["text"], "hello world.") << i;
    EXPECT_EQ(replies[5]["payload"]["state"], "ready");
}
