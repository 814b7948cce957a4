// Runs the built bridge executable as the dictation application does.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/foundation/Json.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/Subprocess.hpp"

namespace fs = std::filesystem;
using platform::json::Json;
using velmora::testing::ProcessOptions;
using velmora::testing::ProcessResult;
using velmora::testing::runProcess;

namespace {

// Expected in two places: on standard error when no argument is given, and as the message inside
// the JSON reply to an unknown command.
constexpr const char* usage = "Unsupported command. Use `status`, `prewarm`, `transcribe <path>`, or `serve`.";
// Both the error message of a prewarm without assets and the detail of a status reply, so the two
// must stay worded alike.
constexpr const char* missingDetail =
    "Parakeet assets are missing. Prepare the local runtime assets or reinstall the app.";

// Gives each test its own home, data and working directories and runs the real executable in them.
// The bridge searches several places for models, so a test that used the developer's real folders
// could find assets it did not create.
class BridgeProcess : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep tests that run at the same time in separate trees.
        // Clearing the path first removes what an interrupted earlier run may have left under the
        // same name.
        root_ = fs::temp_directory_path() /
                ("bridge-test-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "home");
        fs::create_directories(root_ / "data");
        fs::create_directories(root_ / "work");
    }
    void TearDown() override { fs::remove_all(root_); }

    // Fills in the isolated surroundings and starts the bridge. The options are taken by value, so
    // a test can reuse and alter its own copy between runs without these additions piling up in
    // it.
    ProcessResult run(const std::vector<std::string>& arguments, ProcessOptions options = {}) {
        options.environment.emplace("HOME", (root_ / "home").string());
        options.environment.emplace("XDG_DATA_HOME", (root_ / "data").string());
        // emplace does not replace an existing entry, so a value set by the test wins over these.
        // The empty optional is distinct from an empty string, which one of the tests below passes
        // on purpose.
        for (const char* name : {"VELMORA_PARAKEET_VARIANT", "VELMORA_PARAKEET_MODEL_DIR", "VELMORA_DEBUG_TRANSCRIPT"}) {
            options.environment.emplace(name, std::nullopt);
        }
        // The bridge looks for .runtime below its working directory, so it must not start in the
        // directory the test runner happens to use.
        if (!options.workingDirectory) options.workingDirectory = root_ / "work";
        return runProcess(VELMORA_BRIDGE_EXECUTABLE, arguments, options);
    }

    // Parses the single reply line of a one-shot command.
    static Json reply(const ProcessResult& result) {
        // The checks here are EXPECT rather than ASSERT because a fatal assertion can only be used
        // in a function returning void.
        EXPECT_EQ(result.exitStatus, 0) << result.standardError;
        EXPECT_EQ(result.standardError, "");
        EXPECT_FALSE(result.standardOutput.empty());
        EXPECT_EQ(result.standardOutput.back(), '\n');
        // If the first newline is also the last byte, the output is exactly one line.
        EXPECT_EQ(result.standardOutput.find('\n'), result.standardOutput.size() - 1) << result.standardOutput;
        return platform::json::parse(result.standardOutput);
    }

    // Splits the output of a serve session, one JSON value per line, so that positions can be
    // compared with the order of the requests.
    static std::vector<Json> replies(const ProcessResult& result) {
        std::vector<Json> out;
        std::size_t start = 0;
        while (start < result.standardOutput.size()) {
            auto end = result.standardOutput.find('\n', start);
            out.push_back(platform::json::parse(result.standardOutput.substr(start, end - start)));
            start = end + 1;
        }
        return out;
    }

    // Creates just the names the bridge looks for: folders for compiled models and a stub file for
    // the rest. That is enough for status to report ready, but the stubs cannot be loaded, which
    // the failed-load test relies on.
    static void makeCompleteDirectory(const fs::path& directory, const std::vector<std::string>& assets) {
        fs::create_directories(directory);
        for (const auto& asset : assets) {
            if (asset.ends_with(".mlmodelc")) {
                fs::create_directories(directory / asset);
            } else {
                std::ofstream(directory / asset) << "{}";
            }
        }
    }

    fs::path root_;
};

// The variants use different file names, so a folder filled for one does not count as complete for
// another.
const std::vector<std::string> unifiedAssets{"parakeet_unified_encoder.mlmodelc", "parakeet_unified_decoder.mlmodelc",
                                             "parakeet_unified_joint_decision_single_step.mlmodelc", "vocab.json"};
const std::vector<std::string> v2Assets{"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc",
                                        "JointDecision.mlmodelc", "parakeet_vocab.json"};

}  // namespace

// Having no command at all is reported in plain text with status 1, whereas an unknown command
// gets a JSON reply and status 0.
TEST_F(BridgeProcess, NoArgumentIsAUsageFailureOnStandardError) {
    auto result = run({});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_EQ(result.standardError, std::string(usage) + "\n");
}

TEST_F(BridgeProcess, OneShotFailuresAreRepliesWithStatusZero) {
    struct Case {
        std::vector<std::string> arguments;
        std::map<std::string, std::optional<std::string>> environment;
        std::string category;
        std::string message;  // empty: not checked
    };
    const std::string unknownV4 = "Unknown Parakeet variant 'v4'; use unified, v2, or v3.";
    // The rows also fix the order of checks. With the unknown variant, prewarm fails on the
    // variant, but transcribing a missing file still reports unsupportedAudio, so the file is
    // looked at first. "Serve" with a capital shows that commands are case-sensitive, and the row
    // with "ignored" that an extra argument does no harm.
    const Case cases[] = {
        {{"Serve"}, {}, "unsupportedCommand", usage},
        {{"bogus", "x"}, {}, "unsupportedCommand", usage},
        {{"transcribe"}, {}, "missingAudio", "Missing audio file path or PCM input."},
        {{"prewarm"}, {}, "modelMissing", missingDetail},
        {{"transcribe", "/no/such/file.wav", "ignored"}, {}, "unsupportedAudio", ""},
        {{"prewarm"}, {{"VELMORA_PARAKEET_VARIANT", "v4"}}, "modelLoadFailure", unknownV4},
        {{"transcribe", "/no/such.wav"}, {{"VELMORA_PARAKEET_VARIANT", "v4"}}, "unsupportedAudio", ""},
    };
    for (const auto& c : cases) {
        ProcessOptions options;
        for (const auto& [k, v] : c.environment) options.environment[k] = v;
        const Json r = reply(run(c.arguments, options));
        SCOPED_TRACE(c.arguments[0]);
        EXPECT_EQ(r["ok"], false);
        EXPECT_FALSE(r.contains("payload"));
        EXPECT_EQ(r["error"]["category"], c.category);
        if (!c.message.empty()) {
            EXPECT_EQ(r["error"]["message"], c.message);
        }
    }
}

TEST_F(BridgeProcess, StatusReportsTheLocatorsView) {
    // Where assets are expected when none exist anywhere. It lies below XDG_DATA_HOME, which run
    // points into the test's own tree.
    const fs::path preferred = root_ / "data" / "Velmora" / "Models" / "Parakeet" / "unified";
    {
        const Json r = reply(run({"status"}));
        // A missing model is a state to report, not a failure of the command, so ok stays true.
        EXPECT_EQ(r["ok"], true);
        EXPECT_FALSE(r.contains("error"));
        EXPECT_EQ(r["payload"]["state"], "notInstalled");
        EXPECT_EQ(r["payload"]["modelID"], "nvidia/parakeet-unified-en-0.6b");
        EXPECT_EQ(r["payload"]["storageLocation"], preferred.string());
        EXPECT_EQ(r["payload"]["detail"], missingDetail);
    }
    {  // an unknown name (any letter case differs) fails, and status still succeeds
        ProcessOptions options;
        options.environment["VELMORA_PARAKEET_VARIANT"] = "V3";
        const Json r = reply(run({"status"}, options));
        EXPECT_EQ(r["ok"], true);
        EXPECT_EQ(r["payload"]["state"], "failed");
        EXPECT_EQ(r["payload"]["detail"], "Unknown Parakeet variant 'V3'; use unified, v2, or v3.");
        // With no valid variant to go by, the reply still names the unified model.
        EXPECT_EQ(r["payload"]["modelID"], "nvidia/parakeet-unified-en-0.6b");
    }
    {  // an incomplete working-directory candidate is shown before the preferred one
        // The bare folder is enough to change the reported location, even though it holds no
        // assets.
        fs::create_directories(root_ / "work" / ".runtime" / "parakeet" / "unified");
        const Json r = reply(run({"status"}));
        EXPECT_EQ(r["payload"]["state"], "notInstalled");
        EXPECT_EQ(r["payload"]["storageLocation"], (root_ / "work" / ".runtime" / "parakeet" / "unified").string());
        // The marker file alone turns an incomplete folder from notInstalled into preparing.
        std::ofstream(root_ / "work" / ".runtime" / "parakeet" / "unified" / ".downloading");
        EXPECT_EQ(reply(run({"status"}))["payload"]["state"], "preparing");
    }
}

TEST_F(BridgeProcess, CompleteDirectoriesAreFoundInEachPlace) {
    {  // the working directory's runtime folder
        const fs::path dir = root_ / "work" / ".runtime" / "parakeet" / "v2";
        makeCompleteDirectory(dir, v2Assets);
        ProcessOptions options;
        options.environment["VELMORA_PARAKEET_VARIANT"] = "v2";
        const Json r = reply(run({"status"}, options));
        EXPECT_EQ(r["payload"]["state"], "ready");
        EXPECT_EQ(r["payload"]["detail"], "Parakeet TDT v2 English, offline Core ML.");
        EXPECT_EQ(r["payload"]["storageLocation"], dir.string());
        // v3 needs its own joint model
        options.environment["VELMORA_PARAKEET_VARIANT"] = "v3";
        fs::create_directories(root_ / "work" / ".runtime" / "parakeet" / "v3");
        // The v3 folder receives the full v2 set and still counts as incomplete, so completeness
        // is judged by the variant's own list and not by how much is there.
        fs::copy(dir, root_ / "work" / ".runtime" / "parakeet" / "v3", fs::copy_options::recursive);
        EXPECT_EQ(reply(run({"status"}, options))["payload"]["state"], "notInstalled");
    }
    {  // the explicit directory is the only one searched, whatever the variant
        const fs::path dir = root_ / "explicit";
        makeCompleteDirectory(dir, unifiedAssets);
        ProcessOptions options;
        options.environment["VELMORA_PARAKEET_MODEL_DIR"] = dir.string();
        const Json r = reply(run({"status"}, options));
        EXPECT_EQ(r["payload"]["state"], "ready");
        EXPECT_EQ(r["payload"]["storageLocation"], dir.string());
        // All assets are still in place, yet the marker outranks them: a folder in the middle of a
        // download must not be reported as ready.
        std::ofstream(dir / ".downloading");
        EXPECT_EQ(reply(run({"status"}, options))["payload"]["state"], "preparing");
    }
    {  // inside an application bundle: variant.txt and the bundle's resources
        const fs::path contents = root_ / "Velmora.app" / "Contents";
        fs::create_directories(contents / "MacOS");
        fs::create_directories(contents / "Resources" / "Parakeet");
        // The trailing newline must be stripped, or the name would not match v2.
        std::ofstream(contents / "Resources" / "Parakeet" / "variant.txt") << "v2\n";
        makeCompleteDirectory(contents / "Resources" / "Parakeet" / "v2", v2Assets);
        ProcessOptions options;
        // The executable still runs from its build location; argv0 alone places it inside the
        // bundle. The detour through ".." shows that the path is normalized, since the expected
        // storage location below has none.
        options.argv0 = (contents / "MacOS" / ".." / "MacOS" / "VelmoraParakeetBridge").string();
        const Json r = reply(run({"status"}, options));
        EXPECT_EQ(r["payload"]["modelID"], "nvidia/parakeet-tdt-0.6b-v2");
        EXPECT_EQ(r["payload"]["state"], "ready");
        EXPECT_EQ(r["payload"]["storageLocation"], (contents / "Resources" / "Parakeet" / "v2").string());
        // the environment wins over the bundle's file, even when empty
        options.environment["VELMORA_PARAKEET_VARIANT"] = "";
        EXPECT_EQ(reply(run({"status"}, options))["payload"]["state"], "failed");
    }
}

TEST_F(BridgeProcess, AFailedLoadIsRecordedAndReportedByStatus) {
    // The stubs pass the completeness check, so prewarm gets as far as loading and fails there
    // with modelLoadFailure instead of modelMissing.
    makeCompleteDirectory(root_ / "work" / ".runtime" / "parakeet" / "unified", unifiedAssets);
    ProcessOptions options;
    // Both commands go to one process, so the status reply can report the failure that the prewarm
    // before it has just met.
    options.standardInput = "{\"command\":\"prewarm\"}\n{\"command\":\"status\"}\n";
    const auto result = run({"serve"}, options);
    ASSERT_EQ(result.exitStatus, 0);
    const auto r = replies(result);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0]["error"]["category"], "modelLoadFailure");
    EXPECT_EQ(r[1]["payload"]["state"], "failed");
    EXPECT_EQ(r[1]["payload"]["detail"], r[0]["error"]["message"]);
}

TEST_F(BridgeProcess, DebugTranscriptModeAnswersWithoutModels) {
    ProcessOptions options;
    // The spaces around the text are deliberate: the replies below must carry them back untrimmed.
    options.environment["VELMORA_DEBUG_TRANSCRIPT"] = "  debug text ";
    {
        const Json r = reply(run({"transcribe", "/does/not/exist.wav"}, options));
        // Comparing the whole payload also rules out additional fields.
        EXPECT_EQ(r["payload"], Json::parse(R"({"text":"  debug text ","modelID":"nvidia/parakeet-unified-en-0.6b"})"));
    }
    // No assets exist in this test, so ready comes from the debug mode alone.
    for (const char* command : {"status", "prewarm"}) {
        const Json r = reply(run({command}, options));
        EXPECT_EQ(r["payload"]["state"], "ready") << command;
        EXPECT_EQ(r["payload"]["detail"], "Debug transcript mode is active through VELMORA_DEBUG_TRANSCRIPT.");
    }
    // the PCM format check comes first, even in debug mode
    options.standardInput = R"({"command":"transcribe","pcmData":"AAAAAAAA","sampleRate":44100})"
                            "\n"
                            R"({"command":"transcribe","pcmData":"AAAAAA==","sampleRate":16000})"
                            "\n";
    const auto r = replies(run({"serve"}, options));
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0]["error"]["message"], "Expected mono Float32 little-endian PCM at 16 kHz.");
    EXPECT_EQ(r[1]["payload"]["text"], "  debug text ");
}

TEST_F(BridgeProcess, ServeAnswersEveryLineInOrderAndGoesOn) {
    // A NaN as a 32-bit float. The request that carries it also names an audio path, and the reply
    // is still about the samples, so PCM data takes precedence over a path.
    const std::string nanSample = "AADAfw==";  // 0x7FC00000, little-endian
    // Thirteen lines go in and twelve replies come out, since the empty line gets none. Input that
    // cannot be decoded is invalidRequest, whether it is broken base64 or a sample rate given as a
    // string, even for status, which has no use for a rate. Eight base64 characters without
    // padding carry six bytes, which is not a whole number of four-byte samples.
    const std::string session = std::string("\n") +           // empty: no reply
                                "   \n" +                      // blanks: invalidRequest
                                "not json\r\n" +               // CRLF, not JSON
                                "{}\n" +                       // no command
                                "{\"command\":\"status\"}\r\n" +  // CRLF decodes
                                "{\"command\":\"serve\"}\n" +
                                "{\"command\":\"transcribe\",\"pcmData\":\"AAAAAA==\"}\n" +
                                "{\"command\":\"transcribe\",\"pcmData\":\"AAAAAAAA\",\"sampleRate\":16000}\n" +
                                "{\"command\":\"transcribe\",\"pcmData\":\"\",\"sampleRate\":16000}\n" +
                                "{\"command\":\"transcribe\",\"pcmData\":\"" + nanSample +
                                "\",\"sampleRate\":16000,\"audioPath\":\"/x.wav\"}\n" +
                                "{\"command\":\"transcribe\",\"pcmData\":\"!!!!\",\"sampleRate\":16000}\n" +
                                "{\"command\":\"status\",\"sampleRate\":\"16000\"}\n" +
                                "{\"command\":\"transcribe\"}";  // last line without terminator
    ProcessOptions options;
    options.standardInput = session;
    const auto result = run({"serve", "ignored"}, options);
    // Failed requests do not affect the exit status; the session ended normally at the end of its
    // input.
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.standardError, "");
    const auto r = replies(result);
    const std::vector<std::string> expected{
        "invalidRequest",   "invalidRequest",     "invalidRequest",    "status",
        "unsupportedCommand", "unsupportedAudio", "unsupportedAudio", "recordingTooShort",
        "unsupportedAudio", "invalidRequest",     "invalidRequest",    "missingAudio"};
    // Must be fatal, because the loop and the checks after it index into the replies.
    ASSERT_EQ(r.size(), expected.size()) << result.standardOutput;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (expected[i] == "status") {
            EXPECT_EQ(r[i]["ok"], true);
            EXPECT_EQ(r[i]["payload"]["state"], "notInstalled");
        } else {
            EXPECT_EQ(r[i]["ok"], false) << i;
            EXPECT_EQ(r[i]["error"]["category"], expected[i]) << i << ": " << r[i].dump();
        }
    }
    // Replies 5, 6 and 8 share the category unsupportedAudio, so only the message shows that each
    // was refused for its own reason.
    EXPECT_EQ(r[5]["error"]["message"], "PCM input requires a sample rate.");
    EXPECT_EQ(r[6]["error"]["message"], "Expected mono Float32 little-endian PCM at 16 kHz.");
    EXPECT_EQ(r[7]["error"]["message"], "The audio did not contain any samples.");
    EXPECT_EQ(r[8]["error"]["message"], "PCM input contains non-finite samples.");
}

TEST_F(BridgeProcess, AudioFilesAreReadBeforeAnyModelIsNeeded) {
    using velmora::testsupport::writeAudioFile;
    // Two channels at 48 kHz in a compressed format, unlike the 16 kHz mono that PCM requests must
    // have. Reaching modelMissing therefore shows that the file got through the whole audio stage.
    writeAudioFile(root_ / "work" / "tone.flac",
                   {velmora::testsupport::sineWave(440, 48000, 4800), velmora::testsupport::sineWave(440, 48000, 4800)},
                   48000, velmora::testsupport::AudioCodec::flac);
    // A well-formed file with one channel and no samples, which is reported as too short rather
    // than as unreadable.
    writeAudioFile(root_ / "work" / "empty.wav", {{}}, 16000);
    std::ofstream(root_ / "work" / "text.wav") << "not audio at all";
    struct Case {
        std::string path;
        std::string category;
    };
    // No models are installed here, so modelMissing is the good outcome and the other categories
    // show where reading stopped. The last row passes an argument that is present but empty, which
    // is unsupportedAudio; leaving the argument out gives missingAudio instead.
    const Case cases[] = {
        {"tone.flac", "modelMissing"},  // relative to the working directory, read and converted
        {"empty.wav", "recordingTooShort"},
        {"text.wav", "unsupportedAudio"},
        {(root_ / "work").string(), "unsupportedAudio"},  // a directory is not an audio file
        {"", "unsupportedAudio"},
    };
    for (const auto& c : cases) {
        const Json r = reply(run({"transcribe", c.path}));
        EXPECT_EQ(r["error"]["category"], c.category) << c.path << ": " << r.dump();
    }
}

TEST_F(BridgeProcess, AReplyThatCannotBeWrittenEndsWithStatusOneAndTheReason) {
    using Output = ProcessOptions::Output;
    struct Case {
        const char* name;
        Output output;
        const char* reason;
    };
    // The reasons are the system's texts for EBADF, ENOSPC and EPIPE. In the last case the bridge
    // has to outlive SIGPIPE, whose default action would kill it before it could print a reason or
    // choose its exit status.
    const Case cases[] = {
        {"closed", Output::closed, "Bad file descriptor"},
        {"full device", Output::fullDevice, "No space left on device"},
        {"gone reader", Output::goneReader, "Broken pipe"},
    };
    for (const auto& c : cases) {
        for (const bool serving : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (serving ? ", serve" : ", one-shot"));
            ProcessOptions options;
            options.standardOutput = c.output;
            // Serving stops at the first reply it cannot write.
            if (serving) options.standardInput = "{\"command\":\"status\"}\n{\"command\":\"bogus\"}\n";
            const auto result = run({serving ? "serve" : "status"}, options);
            EXPECT_EQ(result.exitStatus, 1);
            EXPECT_EQ(result.standardError,
                      std::string("Cannot write the reply to standard output: ") + c.reason + "\n");
        }
    }
}

// End of input without a request is a normal end of the session, in contrast to starting the
// bridge with no command.
TEST_F(BridgeProcess, EmptyInputInServeModeEndsQuietly) {
    const auto result = run({"serve"});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_EQ(result.standardError, "");
}
