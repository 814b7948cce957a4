// The model fetcher against a local hub serving written model directories,
// and the bridge on what it fetched.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "platform/foundation/Json.hpp"
#include "platform/foundation/Sha256.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/LocalHub.hpp"
#include "tests/support/Subprocess.hpp"
#include "tests/support/TemporaryDirectory.hpp"
#include "tests/support/UnifiedTestModels.hpp"

namespace fs = std::filesystem;
using platform::json::Json;
using velmora::testing::ProcessOptions;
using velmora::testing::ProcessResult;
using velmora::testsupport::LocalHub;

namespace {

// Runs the model fetcher and the bridge as child processes against a hub served by the test
// itself, and judges them by exit status, output, requests received and files left on disk. A
// model directory written once for the suite fills the hub. Each test starts with its own empty
// home and data folders; a fetch writes below the data folder, and the bridge is then started with
// the same folders, so its answers show what it makes of the result. Tests that loop over several
// cases stay within one fixture and clear the storage and recorded requests themselves.
constexpr const char* kUnifiedRepo = "Harrowmere/parakeet-unified-en-0.6b-coreml";
// Three directories and one plain file, so code that walks these entries has to handle both kinds.
// The served repository holds more than this, which lets the tests see that the fetcher picks.
const std::vector<std::string> kUnifiedEntries{"parakeet_unified_encoder.mlmodelc",
                                               "parakeet_unified_decoder.mlmodelc",
                                               "parakeet_unified_joint_decision_single_step.mlmodelc", "vocab.json"};
// A large file inside the encoder, as a compiled directory may hold, for a
// transfer long enough to be cut.
constexpr const char* kLargeFile = "parakeet_unified_encoder.mlmodelc/analytics/coremldata.bin";

// Binary mode keeps null bytes and line ends, so model weights can be compared as strings. A file
// that cannot be opened gives an empty string, not an error.
std::string fileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A final line feed adds no empty element: "a\nb\n" gives two lines and empty text none, so the
// size can be used as the number of lines printed.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

/// A port on 127.0.0.1 that nothing listens on.
int closedPort() {
    // The port in the address stays zero, so bind lets the kernel choose a free one and
    // getsockname reads the choice back. The socket is never put into the listening state, so a
    // connection to that port finds nobody.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    // The socket address holds the port in network byte order, while the URL built from it needs
    // the host's number.
    return ntohs(address.sin_port);
}

// Shares one source directory across the suite, which the tests only read, while the folders and
// the hub belong to one test: GoogleTest builds a new fixture object for each, so faults or files
// added to a hub do not reach the next test.
class FetchModels : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        source_ = new velmora::testsupport::TemporaryDirectory("fetch-source");
        const fs::path models = source_->path() / "repo";
        ostrelline::testing::writeUnifiedModelDirectory(models);
        std::string large(300 * 1024, '\0');
        // Each byte follows from its position: index 1 gives 7919 >> 5 = 247. The pattern repeats
        // only after 8192 bytes, so, unlike a block of zeros, it can show a piece joined at a
        // wrong offset when a resumed file is compared.
        for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 7919) >> 5);
        // Lies inside the encoder directory, so it belongs to an entry the bridge needs and
        // expectedFiles() finds it by walking. The write comes after the model directory has been
        // made.
        source_->write(fs::path("repo") / kLargeFile, large);
        // What the hub's set holds besides the bridge's entries.
        source_->write("repo/metadata.json", R"({"model":"parakeet-unified"})");
        source_->write("repo/README.md", "# Parakeet Unified\n");
    }
    static void TearDownTestSuite() { delete source_; }

    void SetUp() override {
        for (const char* folder : {"home", "data", "work"}) fs::create_directories(root_.path() / folder);
        hub_.addDirectory(kUnifiedRepo, source_->path() / "repo");
        // Written into the folder that options() makes the working directory, which is why the
        // tests can hand the bridge the bare name speech.wav.
        velmora::testsupport::writeAudioFile(root_.path() / "work" / "speech.wav",
                                             {ostrelline::testing::beepAudio(40000, {{5, 1}, {15, 2}})}, 16000,
                                             velmora::testsupport::AudioCodec::pcmFloat32);
    }

    // Puts the home and data folders below root_, so a run does not depend on the models of the
    // user who starts the tests. Both programs get their environment from here, and that makes
    // them agree on the storage folder.
    ProcessOptions options(const std::string& registry) const {
        ProcessOptions options;
        options.environment["HOME"] = (root_.path() / "home").string();
        options.environment["XDG_DATA_HOME"] = (root_.path() / "data").string();
        options.environment["REGISTRY_URL"] = registry;
        // Settings that could change a run if they came in from the developer's shell: another
        // variant or model folder, a real access token, or a proxy between the fetcher and the
        // local hub. They are entered without a value.
        for (const char* name : {"VELMORA_PARAKEET_VARIANT", "VELMORA_PARAKEET_MODEL_DIR", "VELMORA_DEBUG_TRANSCRIPT",
                                 "MODEL_REGISTRY_URL", "HF_TOKEN", "HUGGING_FACE_HUB_TOKEN",
                                 "HUGGINGFACEHUB_API_TOKEN", "https_proxy", "http_proxy"}) {
            options.environment[name] = std::nullopt;
        }
        options.workingDirectory = root_.path() / "work";
        return options;
    }

    // Without a registry the run goes to the fixture's own hub. The extra variables are entered
    // after options() has filled the map, so they win: HF_TOKEN, left without a value there, can
    // be given one here.
    ProcessResult fetch(const std::vector<std::string>& arguments = {}, std::optional<std::string> registry = {},
                        const std::map<std::string, std::string>& extra = {}) const {
        ProcessOptions o = options(registry.value_or(hub_.baseURL()));
        for (const auto& [name, value] : extra) o.environment[name] = value;
        return velmora::testing::runProcess(VELMORA_FETCH_EXECUTABLE, arguments, o);
    }

    // A refused request still ends with status 0 and carries an error object in its JSON, so
    // callers look into the answer for success or failure. A different status is recorded as a
    // failure, but the output is parsed all the same.
    Json bridge(const std::vector<std::string>& arguments) const {
        const ProcessResult result = velmora::testing::runProcess(VELMORA_BRIDGE_EXECUTABLE, arguments, options(""));
        EXPECT_EQ(result.exitStatus, 0) << result.standardError;
        return platform::json::parse(result.standardOutput);
    }

    // Follows from the XDG_DATA_HOME set in options(). An unfinished fetch keeps its files in
    // .downloading below this folder, so the folder's existence alone does not mean that the
    // models are complete.
    fs::path storage() const { return root_.path() / "data" / "Velmora" / "Models" / "Parakeet" / "unified"; }

    /// Every file below the bridge's entries in the source, by relative path.
    static std::map<std::string, std::string> expectedFiles() {
        std::map<std::string, std::string> files;
        const fs::path repo = source_->path() / "repo";
        for (const auto& entry : kUnifiedEntries) {
            // vocab.json is a file, and a recursive iterator can only be opened on a directory, so
            // plain files are read directly.
            if (fs::is_regular_file(repo / entry)) {
                files[entry] = fileText(repo / entry);
                continue;
            }
            for (const auto& item : fs::recursive_directory_iterator(repo / entry)) {
                if (item.is_regular_file()) {
                    // The key is relative to the repository, not to the entry, and uses forward
                    // slashes, as in kLargeFile. The keys from filesBelow(storage()) have the same
                    // form, so the two maps can be compared directly.
                    files[item.path().lexically_relative(repo).generic_string()] = fileText(item.path());
                }
            }
        }
        return files;
    }

    static std::map<std::string, std::string> filesBelow(const fs::path& directory) {
        std::map<std::string, std::string> files;
        // The iterator's constructor would throw for a missing directory; here it counts as
        // holding no files.
        if (!fs::exists(directory)) return files;
        // Folders starting with a dot are walked too, so a file left in .downloading makes a
        // comparison with expectedFiles() fail. Empty folders leave no trace in the map.
        for (const auto& item : fs::recursive_directory_iterator(directory)) {
            if (item.is_regular_file()) {
                files[item.path().lexically_relative(directory).generic_string()] = fileText(item.path());
            }
        }
        return files;
    }

    /// A failed run: status 1, its last line standard error's only line of the tool.
    static void expectOneFailureLine(const ProcessResult& result, const std::string& expected) {
        EXPECT_EQ(result.exitStatus, 1) << result.standardError;
        const auto errorLines = lines(result.standardError);
        // Guards back() below, which must not be called on an empty vector. The assertion leaves
        // only this helper; the calling test goes on.
        ASSERT_FALSE(errorLines.empty());
        // rfind with position 0 can match only at the start, so this asks whether the line begins
        // with the tool's name.
        EXPECT_EQ(errorLines.back().rfind("fetch-models: ", 0), 0u) << result.standardError;
        EXPECT_NE(errorLines.back().find(expected), std::string::npos) << result.standardError;
        std::size_t toolLines = 0;
        // The comparison adds 0 or 1. Progress lines without the prefix may come before the
        // failure, but a second prefixed line would make the count 2.
        for (const auto& line : errorLines) toolLines += line.rfind("fetch-models: ", 0) == 0;
        EXPECT_EQ(toolLines, 1u) << result.standardError;
    }

    /// None of the variant's entries stands where the bridge looks.
    void expectNothingWhereTheBridgeLooks() const {
        // Looks only at the final places. Files that were fetched before the failure may remain in
        // .downloading.
        for (const auto& entry : kUnifiedEntries) EXPECT_FALSE(fs::exists(storage() / entry)) << entry;
        // Rules out only "ready", because the state depends on what the failed run left: after a
        // checksum mismatch, for instance, it is "preparing".
        EXPECT_NE(bridge({"status"})["payload"]["state"], "ready");
    }

    static velmora::testsupport::TemporaryDirectory* source_;
    velmora::testsupport::TemporaryDirectory root_{"fetch-models"};
    LocalHub hub_;
};

// A static member declared without inline needs this one definition. It stays null until
// SetUpTestSuite() fills it, before the first test's SetUp() reads it.
velmora::testsupport::TemporaryDirectory* FetchModels::source_ = nullptr;

}  // namespace

TEST_F(FetchModels, FetchesExactlyTheBridgesEntriesAfterWhichItIsReadyAndTranscribes) {
    // The token goes in through the extra variables, since options() leaves HF_TOKEN without a
    // value.
    const ProcessResult result = fetch({}, std::nullopt, {{"HF_TOKEN", "hub-secret"}});
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    const auto expected = expectedFiles();
    // The plan first: from where, into where, how much.
    EXPECT_NE(result.standardOutput.find("from " + std::string(kUnifiedRepo) + " on " + hub_.baseURL()),
              std::string::npos)
        << result.standardOutput;
    // The plan counts the files inside the entries, not the four entries, so the number is taken
    // from the walked source.
    EXPECT_NE(result.standardOutput.find("into " + storage().string() + ": " + std::to_string(expected.size()) +
                                         " files"),
              std::string::npos)
        << result.standardOutput;
    // Not a terminal: one progress line a file.
    EXPECT_EQ(lines(result.standardError).size(), expected.size()) << result.standardError;

    EXPECT_EQ(filesBelow(storage()), expected);  // no metadata.json, no streaming encoder, no .downloading
    // The listing and the file downloads alike have to carry the token, so every recorded request
    // is checked.
    for (const auto& request : hub_.requests()) {
        EXPECT_EQ(request.header("authorization").value_or(""), "Bearer hub-secret") << request.target;
    }

    const Json status = bridge({"status"});
    EXPECT_EQ(status["payload"]["state"], "ready");
    // Fetcher and bridge each work out the folder from the environment; this shows that they
    // arrive at the same one.
    EXPECT_EQ(status["payload"]["storageLocation"], storage().string());
    const Json transcript = bridge({"transcribe", "speech.wav"});
    ASSERT_EQ(transcript["ok"], true) << transcript.dump();
    EXPECT_EQ(transcript["payload"]["text"], "hello world");
}

// Cuts a slowed download once with SIGINT, which the tool handles and explains, and once with
// SIGKILL, which no process can catch. In both cases the partial file on disk must be enough for
// the next run to go on from.
TEST_F(FetchModels, AStoppedFetchIsToldAsInterruptedAndAnotherRunResumesWhereItStopped) {
    // A running fetch and an abandoned one both give the state "preparing". Only the detail text
    // tells them apart, so both texts are compared in full.
    const std::string atWork = "Parakeet model assets are currently being prepared.";
    const std::string interrupted =
        "Parakeet model assets are an interrupted download; run scripts/fetch-models to finish it.";
    struct Case {
        const char* name;
        int signal;
        int exitStatus;  // -1: killed, no word
        // Only the end and the beginning of the last line are compared, as the amount between them
        // depends on when the signal arrives. Unused for the killed case.
        std::string lastLineEnd;
    };
    const Case cases[] = {
        {"Ctrl-C", SIGINT, 130,
         " fetched so far stay in " + (storage() / ".downloading").string() + ": run the same command again to resume"},
        {"killed", SIGKILL, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first case ends with a complete set, which a second fetch would leave alone without
        // downloading anything, so each case starts from nothing.
        fs::remove_all(storage());
        LocalHub::Fault slow;
        // 300 KiB in chunks of 4096 bytes are 75 chunks, at 50 ms each about 3.75 s. The 16 KiB
        // awaited below are there after four chunks, which leaves most of the transfer for asking
        // the bridge and sending the signal.
        slow.chunkSize = 4096;
        slow.chunkDelay = std::chrono::milliseconds(50);
        hub_.pushFault(LocalHub::resolveTarget(kUnifiedRepo, kLargeFile), slow);

        // startProcess() hands back a process id while the fetch goes on, so there is no
        // ProcessResult to read; standard error goes to a file instead.
        ProcessOptions started = options(hub_.baseURL());
        started.standardErrorFile = root_.path() / "fetch-errors.txt";
        const pid_t pid = velmora::testing::startProcess(VELMORA_FETCH_EXECUTABLE, {}, started);
        const fs::path partial = storage() / ".downloading" / (std::string(kLargeFile) + ".partial");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The partial file does not exist until its transfer begins. The overload with an error
        // code turns that into size 0 instead of an exception, so the loop below can simply keep
        // asking.
        const auto partialSize = [&] {
            std::error_code error;
            const auto size = fs::file_size(partial, error);
            return error ? std::uintmax_t{0} : size;
        };
        // Waits for a state on disk rather than for a fixed time. If 60 seconds pass without it,
        // the loop ends, the child is still signalled and reaped, and the size assertion after
        // that reports the failure.
        while (partialSize() < 16 * 1024 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // While the fetch runs, the bridge says so.
        const Json during = bridge({"status"});
        ::kill(pid, c.signal);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Measured after waitpid, when the fetch can no longer write. The bounds show that there
        // is something to resume and that the transfer was really cut before its end.
        const std::uintmax_t cutAt = partialSize();
        ASSERT_GE(cutAt, 16u * 1024);
        ASSERT_LT(cutAt, 300u * 1024);
        EXPECT_EQ(during["payload"]["state"], "preparing");
        EXPECT_EQ(during["payload"]["detail"], atWork);

        const std::string errors = fileText(*started.standardErrorFile);
        // A killed process has no exit status, so only the way it ended can be checked, and its
        // error output is not looked at.
        if (c.exitStatus < 0) {
            EXPECT_TRUE(WIFSIGNALED(status));
        } else {
            // The tool handles SIGINT and then exits by itself, so this counts as a normal exit.
            // The 130 follows the shell's convention of 128 plus the signal number, which is 2.
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), c.exitStatus) << errors;
            ASSERT_FALSE(lines(errors).empty());
            const std::string last = lines(errors).back();
            EXPECT_TRUE(last.starts_with("fetch-models: stopped; the ") && last.ends_with(c.lastLineEnd)) << errors;
        }
        // Left behind: the same state, other words, in the status and in a transcription's failure.
        const Json after = bridge({"status"});
        EXPECT_EQ(after["payload"]["state"], "preparing");
        EXPECT_EQ(after["payload"]["detail"], interrupted);
        const Json refused = bridge({"transcribe", "speech.wav"});
        // The status calls this "preparing", but a transcription cannot wait for it and fails as a
        // missing model, with the same words as the status detail.
        EXPECT_EQ(refused["error"]["category"], "modelMissing") << refused.dump();
        EXPECT_EQ(refused["error"]["message"], interrupted);

        // Requests of the cut run are dropped, so the range check below sees only those of the
        // resumed one.
        hub_.clearRequests();
        const ProcessResult resumed = fetch();
        ASSERT_EQ(resumed.exitStatus, 0) << resumed.standardError;
        EXPECT_NE(resumed.standardError.find("resumed at"), std::string::npos) << resumed.standardError;
        bool sawRange = false;
        for (const auto& request : hub_.requests()) {
            // Only the large file was surely cut part way; the other files may be asked for
            // without a range.
            if (request.path != LocalHub::resolveTarget(kUnifiedRepo, kLargeFile)) continue;
            const std::string range = request.header("range").value_or("");
            EXPECT_EQ(range.rfind("bytes=", 0), 0u) << range;
            // Skips the six characters of "bytes=", and stoull stops at the dash: "bytes=20480-"
            // gives 20480. The start has to be at least the 16 KiB known to be on disk.
            sawRange = std::stoull(range.substr(6)) >= 16 * 1024;
        }
        // Also fails if the large file was not requested at all, since the flag is set only inside
        // the loop.
        EXPECT_TRUE(sawRange);
        // Compares contents, so the old and the new part of the large file must join without a gap
        // or an overlap.
        EXPECT_EQ(filesBelow(storage()), expectedFiles());
        EXPECT_EQ(bridge({"status"})["payload"]["state"], "ready");
    }
}

TEST_F(FetchModels, AFileWhoseChecksumDiffersFromTheListingIsRefused) {
    const std::string path = "parakeet_unified_decoder.mlmodelc/weights/weight.bin";
    LocalHub::FileOptions wrong;
    // 64 hexadecimal digits have the form of a SHA-256 digest, so the file is refused for the
    // value and not for a malformed listing.
    wrong.lfsSha256 = std::string(64, 'a');
    // Same path and same bytes as SetUp() served, so the listed checksum is the only thing that
    // differs.
    hub_.addFile(kUnifiedRepo, path, fileText(source_->path() / "repo" / path), wrong);

    const ProcessResult result = fetch();
    expectOneFailureLine(result, "checksum mismatch for " + path);
    // The rejected file must not stay under its finished name among the files kept for the next
    // run.
    EXPECT_FALSE(fs::exists(storage() / ".downloading" / path));
    expectNothingWhereTheBridgeLooks();
    // The files that passed stay for the next run, which nothing runs now.
    const Json status = bridge({"status"});
    EXPECT_EQ(status["payload"]["state"], "preparing");
    EXPECT_EQ(status["payload"]["detail"],
              "Parakeet model assets are an interrupted download; run scripts/fetch-models to finish it.");
}

TEST_F(FetchModels, EachFailureIsOneLineAndLeavesNothingWhereTheBridgeLooks) {
    struct Case {
        const char* name;
        // Changes the hub just before the run, after it has been refilled. Cases that need no
        // change pass an empty function.
        std::function<void(LocalHub&)> arrange;
        std::vector<std::string> arguments;
        // A function because most cases use the running hub's address and one needs an address
        // where nothing answers.
        std::function<std::string(const LocalHub&)> registry;
        std::string expected;
    };
    const auto here = [](const LocalHub& hub) { return hub.baseURL(); };
    // Chosen once before the table, since the registry and the expected message must name the same
    // port.
    const std::string closed = "http://127.0.0.1:" + std::to_string(closedPort());
    const Case cases[] = {
        {"missing entry", [](LocalHub& hub) { hub.removeFile(kUnifiedRepo, "vocab.json"); }, {}, here,
         std::string(kUnifiedRepo) + " on " + hub_.baseURL() + " has no vocab.json"},
        {"missing repository", [](LocalHub&) {}, {"--repo", "nobody/nothing"}, here,
         "no repository nobody/nothing on http://127.0.0.1:"},
        {"unauthorised",
         [](LocalHub& hub) {
             // The fault sits on the listing request, so the run fails before a file is asked for.
             // options() supplies no token, and the message has to name the variable that would.
             hub.pushFault(LocalHub::treeTarget(kUnifiedRepo), LocalHub::Reply{401, R"({"error":"Unauthorized"})"});
         },
         {}, here, "set HF_TOKEN"},
        {"listed file not there",
         [](LocalHub& hub) {
             // Here the listing still names vocab.json and only its download fails, whereas the
             // first case removes the file from the hub and fails on the listing.
             hub.pushFault(LocalHub::resolveTarget(kUnifiedRepo, "vocab.json"), LocalHub::Reply{404, "Entry not found"});
         },
         {}, here, "has no file vocab.json (HTTP 404)"},
        {"closed port", [](LocalHub&) {}, {}, [closed](const LocalHub&) { return closed; },
         "cannot reach " + closed + ": the connection was refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(storage());
        // Puts back what an earlier case took away: the first one removes vocab.json from this
        // same hub.
        hub_.addDirectory(kUnifiedRepo, source_->path() / "repo");
        c.arrange(hub_);
        const ProcessResult result = fetch(c.arguments, c.registry(hub_));
        expectOneFailureLine(result, c.expected);
        expectNothingWhereTheBridgeLooks();
    }
    // A wrong command line: status 2, before anything is asked of the hub.
    hub_.clearRequests();
    // An unknown variant, a repository name with too many parts, and an option without its value.
    // The empty request list checked afterwards shows that arguments are judged before any network
    // use.
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{"v9"}, {"--repo", "a/b/c"}, {"--to"}}) {
        const ProcessResult usage = fetch(arguments);
        EXPECT_EQ(usage.exitStatus, 2) << arguments[0];
        EXPECT_EQ(lines(usage.standardError).size(), 1u) << usage.standardError;
    }
    EXPECT_TRUE(hub_.requests().empty());
}

TEST_F(FetchModels, ACompleteDirectoryIsLeftAloneUnlessForced) {
    fs::create_directories(storage());
    // Copies the whole repository, so metadata.json comes along as a file that is not one of the
    // fetcher's entries.
    fs::copy(source_->path() / "repo", storage(), fs::copy_options::recursive);
    const std::string vocabulary = storage() / "vocab.json";
    // The changed vocabulary serves as a marker: it has to survive the plain run and be replaced
    // by the forced one. The temporary stream closes at the end of the statement, so the file is
    // complete before the fetch starts.
    std::ofstream(vocabulary, std::ios::trunc) << R"({"101":"\u2581hello","102":"\u2581world"})";

    const ProcessResult untouched = fetch();
    ASSERT_EQ(untouched.exitStatus, 0) << untouched.standardError;
    EXPECT_NE(untouched.standardOutput.find("already holds"), std::string::npos) << untouched.standardOutput;
    // A directory is found complete without asking the hub, so changed contents such as this
    // vocabulary do not cause a download.
    EXPECT_TRUE(hub_.requests().empty());
    EXPECT_EQ(fileText(vocabulary), R"({"101":"\u2581hello","102":"\u2581world"})");

    // Forced, from a mirror: the same files of another repository.
    hub_.addDirectory("mirror/parakeet-unified", source_->path() / "repo");
    const ProcessResult forced = fetch({"--force", "--repo", "mirror/parakeet-unified"});
    ASSERT_EQ(forced.exitStatus, 0) << forced.standardError;
    EXPECT_EQ(fileText(vocabulary), fileText(source_->path() / "repo" / "vocab.json"));
    // With another repository named, neither the listing nor any file may still come from the
    // default one.
    for (const auto& request : hub_.requests()) {
        EXPECT_NE(request.path.find("mirror/parakeet-unified"), std::string::npos) << request.path;
    }
    EXPECT_TRUE(fs::exists(storage() / "metadata.json"));  // what is not the fetcher's stays
    EXPECT_FALSE(fs::exists(storage() / ".downloading"));
    EXPECT_EQ(bridge({"status"})["payload"]["state"], "ready");
}

TEST_F(FetchModels, HelpSaysWhatItFetchesWhereToAndHowItEnds) {
    const ProcessResult help = fetch({"--help"});
    ASSERT_EQ(help.exitStatus, 0) << help.standardError;
    EXPECT_TRUE(help.standardError.empty()) << help.standardError;
    for (const std::string& expected :
         {std::string("usage: fetch-models [unified|v2|v3]"), std::string(kUnifiedRepo),
          std::string("Harrowmere/parakeet-tdt-0.6b-v2-coreml"), std::string("Harrowmere/parakeet-tdt-0.6b-v3-coreml"),
          std::string("--to DIR"), std::string("VELMORA_PARAKEET_MODEL_DIR"), std::string("VELMORA_PARAKEET_VARIANT"),
          "here that is\n  " + storage().string() + "\n", "REGISTRY_URL  the model hub, now " + hub_.baseURL(),
          std::string("HF_TOKEN"), std::string("Exit status: 0 fetched"), std::string("2 a wrong command line"),
          std::string("130 stopped (Ctrl-C)")}) {
        EXPECT_NE(help.standardOutput.find(expected), std::string::npos) << expected << "\n" << help.standardOutput;
    }
    // Lines holding the temporary folder or the hub's address vary in length from machine to
    // machine, so they are exempt from the 80 columns.
    for (const auto& line : lines(help.standardOutput)) {
        if (line.find(root_.path().string()) == std::string::npos && line.find(hub_.baseURL()) == std::string::npos) {
            EXPECT_LE(line.size(), 80u) << line;
        }
    }
    EXPECT_TRUE(hub_.requests().empty());
    // Asking for help must not create the folder it talks about.
    EXPECT_FALSE(fs::exists(storage()));
}

TEST_F(FetchModels, AnUnwritableTargetIsToldBeforeTheHubIsAsked) {
    std::vector<std::pair<fs::path, fs::path>> cases;  // --to, the folder named
    // The message names the existing folder that blocks the way, not the requested target, so for
    // this path it is /sys.
    if (fs::exists("/sys/kernel")) cases.emplace_back("/sys/velmora-models/unified", "/sys");  // even for root
    const fs::path locked = root_.path() / "locked";
    fs::create_directories(locked);
    // Without the write bit the folder can still be listed and entered, but nothing can be created
    // in it.
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    // Root is not held back by permission bits, so this case only works for other users.
    if (::geteuid() != 0) cases.emplace_back(locked / "models", locked);
    // As root on a system without /sys/kernel the table would be empty, and the test must not pass
    // without having checked anything.
    ASSERT_FALSE(cases.empty());
    for (const auto& [to, folder] : cases) {
        SCOPED_TRACE(to.string());
        const ProcessResult result = fetch({"--to", to.string()});
        // The expected text stops at the bracket, because the reason inside it is left open here.
        expectOneFailureLine(result, folder.string() + " cannot be written (");
        EXPECT_NE(result.standardError.find("--to DIR"), std::string::npos) << result.standardError;
        EXPECT_TRUE(hub_.requests().empty());
    }
    // Gives write permission back before the fixture removes its folder.
    fs::permissions(locked, fs::perms::owner_all);
}
