// The bridge end to end on written TDT and Unified model directories: the main job, an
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
#include "tests/support/UnifiedTestModels.hpp"

namespace fs = std::filesystem;
using platform::json::Json;
using namespace ostrelline::testing::tdt;

namespace {

// A serve-mode PCM request for `samples`.
velmora::bridge::BridgeRequest pcmRequest(const std::vector<float>& samples) {
    // Each float takes four bytes, and memcpy keeps their native layout, the raw form that pcmData
    // carries.
    std::vector<std::uint8_t> bytes(samples.size() * 4);
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    velmora::bridge::BridgeRequest pcm;
    pcm.command = "transcribe";
    pcm.pcmData = bytes;
    pcm.sampleRate = 16000;
    return pcm;
}

// The JSON replies of a serve session, one per line.
std::vector<Json> replyLines(const std::string& output) {
    std::vector<Json> replies;
    // Each newline closes one reply and the next starts just past it, so a final newline adds no
    // empty entry.
    for (std::size_t start = 0; start < output.size();) {
        const auto end = output.find('\n', start);
        replies.push_back(platform::json::parse(output.substr(start, end - start)));
        start = end + 1;
    }
    return replies;
}

// Runs the real bridge executable against one temporary tree shared by the whole suite. Both model
// variants and the audio file are written once, and the tests only read them, so their order does
// not matter. A test that changed the tree would affect the others.
class BridgeTranscription : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root_ = new velmora::testsupport::TemporaryDirectory();
        for (const char* variant : {"v2", "v3"}) {
            // Wrapping the literal in std::string compares the characters; comparing two const
            // char pointers would compare addresses.
            writeTdtModelFolder(root_->path() / "work" / ".runtime" / "parakeet" / variant, variant == std::string("v3"));
        }
        fs::create_directories(root_->path() / "data");
        velmora::testsupport::writeAudioFile(root_->path() / "work" / "speech.wav", {audio()}, 16000,
                                             velmora::testsupport::AudioCodec::pcmFloat32);
    }
    // Deleting the directory object here ends its life with the suite instead of leaving it to
    // program exit.
    static void TearDownTestSuite() { delete root_; }

    static std::vector<float> audio() { return helloWorldAudio(); }

    // Starts a new process per call, so no loaded model carries over from one call to the next.
    // State can be observed across requests only within one serve session, whose lines arrive
    // through input.
    static velmora::testing::ProcessResult run(const std::string& variant, const std::vector<std::string>& arguments,
                                               const std::string& input = {}) {
        velmora::testing::ProcessOptions options;
        // Both home locations point into the temporary tree, which keeps models installed on the
        // machine from being picked up in place of the written ones.
        options.environment["HOME"] = root_->path().string();
        options.environment["XDG_DATA_HOME"] = (root_->path() / "data").string();
        options.environment["VELMORA_PARAKEET_VARIANT"] = variant;
        options.environment["VELMORA_PARAKEET_MODEL_DIR"] = std::nullopt;
        options.environment["VELMORA_DEBUG_TRANSCRIPT"] = std::nullopt;
        // The models under .runtime and the relative path speech.wav are both found from this
        // directory.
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
        // The recording is 12800 samples at 16000 per second, so 0.8 seconds. The processed length
        // is half a second more than the input, so the two fields cannot be swapped unnoticed.
        EXPECT_DOUBLE_EQ(reply["payload"]["inputDurationSeconds"].get<double>(), 0.8);
        EXPECT_DOUBLE_EQ(reply["payload"]["processedDurationSeconds"].get<double>(), 1.3);
    }
}

TEST_F(BridgeTranscription, OneLoadedEngineServesASession) {
    const velmora::bridge::BridgeRequest pcm = pcmRequest(audio());
    // The session holds six requests: prewarm, three with PCM data, one with a file path, and
    // status. They are written to the process together, and the replies are matched to them by
    // position.
    std::string session = "{\"command\":\"prewarm\"}\n";
    for (int i = 0; i < 3; ++i) session += pcm.encode() + "\n";
    // The file request ends in a carriage return and newline, while the others end in a newline
    // alone; both endings must be accepted.
    session += "{\"command\":\"transcribe\",\"audioPath\":\"speech.wav\"}\r\n{\"command\":\"status\"}\n";

    const auto result = run("v3", {"serve"}, session);
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    const std::vector<Json> replies = replyLines(result.standardOutput);
    // Stops the test on a wrong count, since the checks below index the replies directly.
    ASSERT_EQ(replies.size(), 6u) << result.standardOutput;
    EXPECT_EQ(replies[0]["payload"]["state"], "ready");
    // Replies 1 to 3 answer the PCM requests and reply 4 the file request, so both ways of sending
    // the same audio must give the same text.
    for (std::size_t i = 1; i <= 4; ++i) EXPECT_EQ(replies[i]["payload"]["text"], "hello world.") << i;
    EXPECT_EQ(replies[5]["payload"]["state"], "ready");
}

namespace {

// The default variant on a written Unified model directory: two beeps the
// encoder reads as "hello" and "world".
class BridgeUnifiedTranscription : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // This copy serves as the master for the suite. Tests never run the bridge on it; they
        // install copies under their own root_, which they may then damage or delete.
        models_ = new velmora::testsupport::TemporaryDirectory();
        ostrelline::testing::writeUnifiedModelDirectory(models_->path());
    }
    static void TearDownTestSuite() { delete models_; }

    // GoogleTest builds a new fixture object for each test, so root_ is a fresh directory and
    // these folders and the audio must be made each time. No models are installed here: each test
    // chooses where they go.
    void SetUp() override {
        for (const char* folder : {"home", "data", "work"}) fs::create_directories(root_.path() / folder);
        velmora::testsupport::writeAudioFile(root_.path() / "work" / "speech.wav", {audio()}, 16000,
                                             velmora::testsupport::AudioCodec::pcmFloat32);
    }

    // 40000 samples at 16000 per second make 2.5 seconds, the input duration expected further
    // down.
    static std::vector<float> audio() { return ostrelline::testing::beepAudio(40000, {{5, 1}, {15, 2}}); }

    // Creating the directory first supplies any missing parents, and the recursive copy then puts
    // the master's contents straight into it. Without an overwrite option fs::copy reports an
    // error for a file that already exists, so the target must not already hold a model.
    void installModels(const fs::path& directory) const {
        fs::create_directories(directory);
        fs::copy(models_->path(), directory, fs::copy_options::recursive);
    }

    velmora::testing::ProcessResult run(const std::vector<std::string>& arguments,
                                        velmora::testing::ProcessOptions options = {}) const {
        // emplace leaves an existing entry alone, so a variable set by the caller wins over these
        // defaults. Assigning with brackets would erase the explicit model directory that one test
        // passes in.
        options.environment.emplace("HOME", (root_.path() / "home").string());
        options.environment.emplace("XDG_DATA_HOME", (root_.path() / "data").string());
        for (const char* name : {"VELMORA_PARAKEET_VARIANT", "VELMORA_PARAKEET_MODEL_DIR", "VELMORA_DEBUG_TRANSCRIPT"}) {
            options.environment.emplace(name, std::nullopt);
        }
        // Unlike the environment, the working directory is set unconditionally, so a caller's
        // value for it would be replaced.
        options.workingDirectory = root_.path() / "work";
        return velmora::testing::runProcess(VELMORA_BRIDGE_EXECUTABLE, arguments, options);
    }

    // A request that fails still exits with status 0 and puts the error in its JSON reply, so this
    // helper also serves the tests that expect errors.
    static Json reply(const velmora::testing::ProcessResult& result) {
        EXPECT_EQ(result.exitStatus, 0) << result.standardError;
        return platform::json::parse(result.standardOutput);
    }

    static velmora::testsupport::TemporaryDirectory* models_;
    velmora::testsupport::TemporaryDirectory root_;
};

velmora::testsupport::TemporaryDirectory* BridgeUnifiedTranscription::models_ = nullptr;

}  // namespace

TEST_F(BridgeUnifiedTranscription, TranscribesAFileFromEachPlaceTheModelsCanBe) {
    const fs::path contents = root_.path() / "Velmora.app" / "Contents";
    // The first three places must be found by the bridge's own search, and the last is named
    // through an environment variable. Its folder name contains a space, so the path must survive
    // unsplit.
    struct Place {
        const char* name;
        fs::path directory;
        bool explicitDirectory;
    };
    for (const Place& place : {
             Place{"bundle", contents / "Resources" / "Parakeet" / "unified", false},
             Place{"working directory", root_.path() / "work" / ".runtime" / "parakeet" / "unified", false},
             Place{"application support", root_.path() / "data" / "Velmora" / "Models" / "Parakeet" / "unified", false},
             Place{"explicit", root_.path() / "explicit models", true},
         }) {
        SCOPED_TRACE(place.name);
        installModels(place.directory);
        velmora::testing::ProcessOptions options;
        fs::create_directories(contents / "MacOS");
        // The executable that runs is the built one; only its reported name lies in
        // Contents/MacOS. The bundle's models are in the sibling folder Resources, so that name is
        // what ties the process to them.
        options.argv0 = (contents / "MacOS" / "VelmoraParakeetBridge").string();
        if (place.explicitDirectory) options.environment["VELMORA_PARAKEET_MODEL_DIR"] = place.directory.string();

        const Json status = reply(run({"status"}, options));
        EXPECT_EQ(status["payload"]["state"], "ready");
        // Checking the location as well as the state shows which directory was chosen, not merely
        // that some model was found.
        EXPECT_EQ(status["payload"]["storageLocation"], place.directory.string());

        const Json r = reply(run({"transcribe", "speech.wav"}, options));
        ASSERT_EQ(r["ok"], true) << r.dump();
        EXPECT_EQ(r["payload"]["text"], "hello world");
        EXPECT_EQ(r["payload"]["modelID"], "nvidia/parakeet-unified-en-0.6b");
        EXPECT_DOUBLE_EQ(r["payload"]["inputDurationSeconds"].get<double>(), 2.5);
        EXPECT_DOUBLE_EQ(r["payload"]["processedDurationSeconds"].get<double>(), 3.0);
        fs::remove_all(place.directory);  // the next place is found on its own
    }
}

// Here a key such as "a" is passed over, and only the lack of any usable ID fails the load. A
// value that is not a string is still refused when its key is a valid ID, as in {"101":5}.
TEST_F(BridgeUnifiedTranscription, AVocabularyWithoutTokenIdsFailsTheLoadNamingTheFile) {
    const fs::path directory = root_.path() / "work" / ".runtime" / "parakeet" / "unified";
    installModels(directory);
    const fs::path vocabulary = directory / "vocab.json";
    const std::string empty = "Parakeet vocabulary " + vocabulary.string() + " is empty: it holds no decimal token IDs.";
    const std::string unusable = "Parakeet vocabulary " + vocabulary.string() + " cannot be used: ";
    struct Case {
        const char* text;
        std::string message;  // the whole message, or how it begins
    };
    // Names that are not token IDs carry no token: without one left, the vocabulary is empty.
    for (const Case& c : {Case{"{}", empty}, Case{R"({"a":"\u2581hello","":"b"})", empty}, Case{"not json", unusable},
                          Case{R"(["\u2581hello"])", unusable}, Case{R"({"101":5})", unusable}}) {
        SCOPED_TRACE(c.text);
        // The stream is a temporary that closes with the statement, so the new process reads the
        // complete text. The other model files stay intact, which leaves the vocabulary as the
        // sole cause of failure.
        std::ofstream(vocabulary, std::ios::trunc) << c.text;
        const Json r = reply(run({"transcribe", "speech.wav"}));
        EXPECT_EQ(r["error"]["category"], "modelLoadFailure");
        // A match at position 0 means the message starts with the expected text; for the unusable
        // cases the rest of it is left open.
        EXPECT_EQ(r["error"]["message"].get<std::string>().rfind(c.message, 0), 0u) << r.dump();
    }
}

TEST_F(BridgeUnifiedTranscription, OneLoadedEngineServesASession) {
    installModels(root_.path() / "work" / ".runtime" / "parakeet" / "unified");
    const velmora::bridge::BridgeRequest pcm = pcmRequest(audio());
    std::string session = "{\"command\":\"prewarm\"}\n";
    for (int i = 0; i < 3; ++i) session += pcm.encode() + "\n";
    // silence decodes to nothing, which is too short a recording
    velmora::bridge::BridgeRequest quiet = pcm;
    // 16000 samples of four zero bytes each are one second of 0.0 values, placed between the good
    // PCM requests and the file request.
    quiet.pcmData = std::vector<std::uint8_t>(16000 * 4, 0);
    session += quiet.encode() + "\n";
    session += "{\"command\":\"transcribe\",\"audioPath\":\"speech.wav\"}\r\n{\"command\":\"status\"}\n";

    velmora::testing::ProcessOptions options;
    options.standardInput = session;
    const auto result = run({"serve"}, options);
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    const std::vector<Json> replies = replyLines(result.standardOutput);
    // Seven requests were sent: prewarm, three PCM, the silent one, the file and status.
    ASSERT_EQ(replies.size(), 7u) << result.standardOutput;
    EXPECT_EQ(replies[0]["payload"]["state"], "ready");
    // Index 4 is left out because it answers the silent request. Index 5 comes after it, so a
    // correct text there shows that a failed request does not end or spoil the session.
    for (std::size_t i : {1u, 2u, 3u, 5u}) EXPECT_EQ(replies[i]["payload"]["text"], "hello world") << i;
    EXPECT_EQ(replies[4]["error"]["category"], "recordingTooShort");
    EXPECT_EQ(replies[4]["error"]["message"], "The audio did not produce a transcript.");
    // The failed transcription must not turn the model's state into a failure: the engine is still
    // loaded and reports ready.
    EXPECT_EQ(replies[6]["payload"]["state"], "ready");
}
