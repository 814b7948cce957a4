/*
 * Runs the hub's download, cache and recovery paths against a local hub instead of the public
 * service. A test puts files or faults on `hub`, calls a static ModelHub function that writes
 * below `root()`, then judges the outcome by the files on disk, the requests the hub counted, the
 * log lines and the recorded progress reports. The loading tests use a derived fixture whose hub
 * already holds good models, so they mostly just decide what is wrong with the cached copy.
 * Offline mode and some environment variables are state outside the call arguments and must be set
 * before the call they affect.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "HubFixture.hpp"
#include "Ostrelline/ModelHub/DownloadTypes.hpp"
#include "Ostrelline/ModelHub/ModelHub.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "platform/foundation/Cancellation.hpp"
#include "tests/support/MilModelWriter.hpp"

using namespace ostrelline;
using namespace std::chrono_literals;
using hubtest::LocalHub;
namespace fs = std::filesystem;
using hubtest::readFile;
using hubtest::writeFile;

namespace {



/// A one-op model directory: relu (which runs) or an op the runtime lacks.
fs::path writeModel(const fs::path& directory, const std::string& op = "relu") {
    // The op name is written as given, so a directory with an unknown op is still produced and the
    // failure appears only when the model is loaded. Input and output share the shape {1, 4},
    // which fits an element-wise op such as relu.
    testsupport::ModelBuilder model;
    auto& f = model.function();
    auto x = f.input("x", "fp32", {1, 4});
    f.output(f.op(op, {{"x", x}}, "fp32", {1, 4}, "y"));
    return model.write(directory);
}

/// Puts every file of a local folder on the hub under `prefix`.
void publish(LocalHub& hub, const std::string& repo, const std::string& prefix, const fs::path& folder) {
    hubtest::publishFolder(hub, repo, folder, prefix);
}

// Records progress reports for later comparison. The handler captures `this`, so the object must
// outlive the call it is passed to. The mutex keeps appends apart should reports arrive from
// several threads; the tests read `reports` without it, and therefore only after the call has
// returned.
struct Progress {
    std::mutex mutex;
    std::vector<DownloadProgress> reports;
    DownloadProgressHandler handler() {
        return [this](const DownloadProgress& p) {
            std::lock_guard lock(mutex);
            reports.push_back(p);
        };
    }
};

}  // namespace

// The rule answers two questions with one predicate: whether to descend into a folder and whether
// to keep a file. Refusing a folder too early would lose wanted files below it, so folders are
// judged more loosely than files.
TEST(ModelHubIncludeRule, WhichEntriesAreVisitedAndKept) {
    struct Case {
        // No value means the repository root; otherwise only paths at or below this folder are of
        // interest.
        std::optional<std::string> subPath;
        std::vector<std::string> patterns;
        std::string path;
        bool isDirectory;
        bool accepted;
    };
    // Patterns end in a slash even when they name a file, yet "160ms/vocab.json/" has to match the
    // path "160ms/vocab.json", which has none.
    const std::vector<std::string> eou{"160ms/encoder.mlmodelc/", "160ms/vocab.json/"};
    const std::vector<std::string> root{"Encoder.mlmodelc/"};
    // Model folders are the strict part: an .mlmodelc that no pattern names is refused, and so is
    // everything in it, while a plain folder such as "160ms/extras" is still visited. Loose files
    // are kept by kind as well as by pattern: "160ms/weights.bin" passes unnamed, but
    // "160ms/readme.txt" does not. Without a sub-path "notes.txt" passes and "README.md" is
    // refused. Matching is case-sensitive, as "encoder.mlmodelc" against "Encoder.mlmodelc/"
    // shows, and an empty pattern list lets every model folder through.
    const Case cases[] = {
        {"160ms", eou, "160ms", true, true},
        {"160ms", eou, "160ms/encoder.mlmodelc", true, true},
        {"160ms", eou, "160ms/decoder.mlmodelc", true, false},
        {"160ms", eou, "160ms/extras", true, true},
        {"160ms", eou, "320ms", true, false},
        {"160ms", eou, "160ms/encoder.mlmodelc/coremldata.bin", false, true},
        {"160ms", eou, "160ms/decoder.mlmodelc/coremldata.bin", false, false},
        {"160ms", eou, "160ms/vocab.json", false, true},
        {"160ms", eou, "160ms/readme.txt", false, false},
        {"160ms", eou, "160ms/tokenizer.model", false, true},
        {"160ms", eou, "160ms/weights.bin", false, true},
        {"160ms", eou, "320ms/vocab.json", false, false},
        {"160ms", {}, "160ms/decoder.mlmodelc", true, true},
        {std::nullopt, root, "Encoder.mlmodelc", true, true},
        {std::nullopt, root, "Encoder.mlmodelc/weights", true, true},
        {std::nullopt, root, "Decoder.mlmodelc", true, false},
        {std::nullopt, root, "Encoder.mlmodelc/weights/weight.bin", false, true},
        {std::nullopt, root, "config.json", false, true},
        {std::nullopt, root, "notes.txt", false, true},
        {std::nullopt, root, "README.md", false, false},
        {std::nullopt, root, "encoder.mlmodelc", true, false},
        {std::nullopt, {}, "anything/at/all", true, true},
    };
    for (const Case& c : cases) {
        // The table shares this one expectation, so the message carries the sub-path, the path and
        // the folder flag to identify the failing row.
        EXPECT_EQ(ModelHub::repoIncludeRule(c.subPath, c.patterns)(c.path, c.isDirectory), c.accepted)
            << c.subPath.value_or("(none)") << " " << c.path << (c.isDirectory ? " (folder)" : "");
    }
}

class ModelHubTest : public hubtest::HubTest {
protected:
    // Nothing creates this folder up front, which lets a test tell whether a call made it.
    fs::path root() const { return temp.path() / "Models"; }
};

// A repository that maps to a sub-path stores its files under that sub-path locally too. A
// required file missing from the sub-path is fetched from the repository root and placed beside
// the models, where the loader expects it.
TEST_F(ModelHubTest, RepositoryDownloadBelowASubPathWithTheRootFallback) {
    const std::string remote = "Harrowmere/parakeet-realtime-eou-120m-coreml";
    for (const char* model : {"streaming_encoder", "decoder", "joint_decision"}) {
        // The marker file is empty on purpose: it has to be created and counted although it has no
        // bytes to transfer.
        hub.addFile(remote, std::string("160ms/") + model + ".mlmodelc/coremldata.bin", "");
        hub.addFile(remote, std::string("160ms/") + model + ".mlmodelc/weights/weight.bin", "0123456789");
    }
    hub.addFile(remote, "160ms/other.mlmodelc/weights/weight.bin", "unwanted");
    hub.addFile(remote, "160ms/readme.txt", "unwanted");
    // A decoy: taking the vocabulary from a sibling folder would give "{}" instead of the root
    // file's content.
    hub.addFile(remote, "320ms/vocab.json", "{}");
    hub.addFile(remote, "vocab.json", R"({"0":"a"})");  // only at the repository root
    Progress progress;
    ModelHub::download(Repo::parakeetEou160, root(), std::nullopt, {}, DownloadConfig::defaults(), progress.handler());

    const fs::path folder = root() / "parakeet-eou-streaming" / "160ms";
    EXPECT_EQ(readFile(folder / "decoder.mlmodelc" / "weights" / "weight.bin"), "0123456789");
    EXPECT_EQ(readFile(folder / "vocab.json"), R"({"0":"a"})");
    EXPECT_FALSE(fs::exists(folder / "other.mlmodelc"));
    EXPECT_FALSE(fs::exists(folder / "readme.txt"));
    EXPECT_EQ(hub.requestCount(LocalHub::treeTarget(remote, "320ms")), 0u);
    ASSERT_FALSE(progress.reports.empty());
    EXPECT_EQ(progress.reports.front(), DownloadProgress(0, DownloadPhase::listing()));
    // Seven files are three models with two files each plus the vocabulary; the two unwanted ones
    // are not counted. A repository download ends at 0.5, since the upper half of the range
    // belongs to compiling in loadModels.
    EXPECT_EQ(progress.reports.back(), DownloadProgress(0.5, DownloadPhase::downloading(7, 7)));
    for (const auto& report : progress.reports) EXPECT_LE(report.fractionCompleted, 0.5);
    EXPECT_TRUE(logs.contains("Downloaded all required models for parakeet-eou-streaming/160ms"));
}

TEST_F(ModelHubTest, RepositoryDownloadProgressAndPresence) {
    const std::string remote = Repo(Repo::campPlus).remotePath();
    hub.addFile(remote, "CamPlusPreprocessor.mlmodelc/a.bin", std::string(100, 'a'));
    hub.addFile(remote, "CamPlusPlus.mlmodelc/b.bin", std::string(300, 'b'));
    hub.addFile(remote, "CamPlusPlus.mlmodelc/coremldata.bin", "");
    // Same size as the hub's copy, so the file counts as present and is not requested again.
    writeFile(root() / "campplus" / "CamPlusPreprocessor.mlmodelc" / "a.bin", std::string(100, 'a'));
    Progress progress;
    ModelHub::download(Repo::campPlus, root(), std::nullopt, {}, DownloadConfig::defaults(), progress.handler());
    EXPECT_EQ(progress.reports.front(), DownloadProgress(0, DownloadPhase::listing()));
    // The total is 100 + 300 + 0 = 400 bytes, of which 300 are transferred, so the last fraction
    // is 0.5 * 300 / 400 = 0.375. Bytes that were already on disk stay in the total but do not
    // advance the progress, which is why it stops short of 0.5.
    EXPECT_EQ(progress.reports.back(), DownloadProgress(0.375, DownloadPhase::downloading(1, 3)));
    EXPECT_EQ(hub.requestCount(LocalHub::resolveTarget(remote, "CamPlusPlus.mlmodelc/coremldata.bin")), 0u)
        << "an empty file is created without a request";
    EXPECT_EQ(hub.requestCount(LocalHub::resolveTarget(remote, "CamPlusPreprocessor.mlmodelc/a.bin")), 0u);
    EXPECT_EQ(logs.count("files to download"), 1u);
    // The shorter text also matches the "files to download" line, so a count of one leaves no room
    // for a second message about files.
    EXPECT_EQ(logs.count(" files"), 1u) << "no \"Downloaded i/n files\" line: the last file was present";

    // Everything present: no transfer and no report after the listing.
    progress.reports.clear();
    // Only the request record is dropped; the published files stay for the next download.
    hub.clearRequests();
    ModelHub::download(Repo::campPlus, root(), std::nullopt, {}, DownloadConfig::defaults(), progress.handler());
    EXPECT_EQ(progress.reports, std::vector<DownloadProgress>{DownloadProgress(0, DownloadPhase::listing())});

    // A required file that no listing yields.
    hub.removeFile(remote, "CamPlusPlus.mlmodelc/b.bin");
    // Both files have to go from the hub, and the local folder as well, since a remaining piece of
    // either could make the model look present. The download itself then succeeds and the error
    // comes from checking the required names afterwards.
    hub.removeFile(remote, "CamPlusPlus.mlmodelc/coremldata.bin");
    fs::remove_all(root() / "campplus" / "CamPlusPlus.mlmodelc");
    auto error = hubtest::thrown<DownloadError>([&] { ModelHub::download(Repo::campPlus, root()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "Model file not found: CamPlusPlus.mlmodelc");
    EXPECT_TRUE(logs.contains("Required models not found after downloading campplus: [\"CamPlusPlus.mlmodelc\"]"));
}

// The offline check precedes folder creation and network access in each of these entry points. The
// error names the refused operation together with its target, so the caller can see which download
// was blocked.
TEST_F(ModelHubTest, OfflineDownloadsRefuseWithoutCreatingFolders) {
    ModelHub::setOfflineMode(true);
    EXPECT_EQ(hubtest::thrown<DownloadError>([&] { ModelHub::download(Repo::vad, root()); })->operation(),
              "download(silero-vad)");
    EXPECT_EQ(hubtest::thrown<DownloadError>([&] {
                  ModelHub::downloadSubdirectory(Repo::lseendAmi, "optimized/ami/100ms", root());
              })->operation(),
              "download(ls-eend/ami/optimized/ami/100ms)");
    EXPECT_EQ(hubtest::thrown<DownloadError>([&] { ModelHub::fetchFile(hub.baseURL() + "/x", "vocab", 3, 1); })
                  ->operation(),
              "fetchFile(vocab)");
    EXPECT_EQ(hubtest::thrown<DownloadError>([&] { ModelHub::fetchWithAuth(hub.baseURL() + "/x"); })->operation(),
              "fetchWithAuth(" + hub.baseURL() + "/x)");
    // The parent folder is tested rather than a repository folder, so even an empty directory left
    // behind would fail.
    EXPECT_FALSE(fs::exists(root()));
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(ModelHubTest, SubdirectoryDownload) {
    const std::string remote = "Harrowmere/ls-eend-coreml";
    for (int i = 0; i < 6; ++i) {
        // Sizes differ, 1000 to 1005 bytes, so the size check on part5.bin also shows that the
        // right content reached the right name.
        hub.addFile(remote, "optimized/ami/100ms/part" + std::to_string(i) + ".bin", std::string(1000 + i, 'x'));
    }
    hub.addFile(remote, "optimized/ami/100ms/skip.me", "x");
    Progress progress;
    // The last argument sets how many files transfer at once; the run is sequential here, which
    // keeps the order of reports predictable.
    const DownloadConfig oneAtATime(30, 1, 120, 0);
    ModelHub::downloadSubdirectory(Repo::lseendAmi, "optimized/ami/100ms", root(), oneAtATime, progress.handler(),
                                   [](const std::string& path) { return path.ends_with(".me"); });
    // The local path repeats the remote one directly below `root()`, without a folder for the
    // repository.
    EXPECT_EQ(fs::file_size(root() / "optimized" / "ami" / "100ms" / "part5.bin"), 1005u);
    EXPECT_FALSE(fs::exists(root() / "optimized" / "ami" / "100ms" / "skip.me"));
    // No compile step follows this kind of download, so its progress runs to 1.0 and not to 0.5.
    // The skipped file is left out of the total: 6, not 7.
    EXPECT_EQ(progress.reports.back(), DownloadProgress(1.0, DownloadPhase::downloading(6, 6)));
    double previous = 0;
    for (std::size_t i = 1; i < progress.reports.size(); ++i) {
        EXPECT_GE(progress.reports[i].fractionCompleted, previous);
        EXPECT_LE(progress.reports[i].fractionCompleted, 1.0);
        previous = progress.reports[i].fractionCompleted;
    }
    EXPECT_TRUE(logs.contains("Downloaded 5/6 optimized/ami/100ms files"));
    EXPECT_TRUE(logs.contains("Downloaded 6/6 optimized/ami/100ms files"));

    // A filter that skips every file leaves a total of zero. The call still has to finish with a
    // 1.0 report rather than divide by zero or stay silent.
    progress.reports.clear();
    ModelHub::downloadSubdirectory(Repo::lseendAmi, "optimized/ami/100ms", root(), DownloadConfig::defaults(),
                                   progress.handler(), [](const std::string&) { return true; });
    EXPECT_EQ(progress.reports, (std::vector<DownloadProgress>{DownloadProgress(0, DownloadPhase::listing()),
                                                               DownloadProgress(1.0, DownloadPhase::downloading(0, 0))}));
}

// One failed file has to stop the whole batch: running transfers are cancelled, queued ones do not
// start, and the caller gets the original error instead of a cancellation.
TEST_F(ModelHubTest, AFailedFileEndsAParallelSubdirectoryDownload) {
    const std::string remote = "Harrowmere/ls-eend-coreml";
    const std::string folder = "optimized/ami/100ms/";
    for (int i = 0; i < 6; ++i) hub.addFile(remote, folder + "part" + std::to_string(i) + ".bin", std::string(1000, 'x'));
    // Three at once: part1 is missing while its two siblings trickle in over seconds.
    hub.pushFault(LocalHub::resolveTarget(remote, folder + "part1.bin"), LocalHub::Reply{404, "Entry not found", "text/plain", {}});
    for (const char* slow : {"part0.bin", "part2.bin"}) {
        // 1000 bytes in chunks of 50 make 20 chunks, and at 200 ms each a slow file needs about 4
        // s. Waiting for the siblings would therefore clearly overrun the 2 s limit checked below.
        hub.pushFault(LocalHub::resolveTarget(remote, folder + slow), LocalHub::Fault{.chunkSize = 50, .chunkDelay = 200ms});
    }
    const auto start = std::chrono::steady_clock::now();
    const auto error = hubtest::thrown<DownloadError>([&] {
        ModelHub::downloadSubdirectory(Repo::lseendAmi, "optimized/ami/100ms", root(), DownloadConfig(30, 1, 120, 3), {},
                                       {}, platform::http::SessionConfiguration{});
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), DownloadError::Kind::downloadFailed);
    EXPECT_EQ(error->underlyingPlatformError()->code(), 404);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms) << "the slow siblings were cancelled";
    // A cancelled transfer must not leave a file under its final name, because a later run would
    // take it for a complete one.
    for (const char* cancelled : {"part0.bin", "part2.bin"}) {
        EXPECT_FALSE(fs::exists(root() / folder / cancelled)) << cancelled;
    }
    // The first three files fill all the slots, so a request for one of these would mean that the
    // failure had freed a slot for new work.
    for (const char* notStarted : {"part3.bin", "part4.bin", "part5.bin"}) {
        EXPECT_EQ(hub.requestCount(LocalHub::resolveTarget(remote, folder + notStarted)), 0u) << notStarted;
    }
}

// Adds a hub with working models and helpers to prepare the cache. Tests then damage the cache,
// the hub copy or the connection and watch whether loadModels keeps the cache or purges it and
// tries again.
class ModelHubLoading : public ModelHubTest {
protected:
    void SetUp() override {
        // The base set-up has to come first, as publishing needs the hub it prepares.
        ModelHubTest::SetUp();
        // The hub holds good copies of both CAM++ models.
        writeModel(published.path() / "CamPlusPreprocessor.mlmodelc");
        writeModel(published.path() / "CamPlusPlus.mlmodelc");
        publish(hub, remote, "CamPlusPreprocessor.mlmodelc", published.path() / "CamPlusPreprocessor.mlmodelc");
        publish(hub, remote, "CamPlusPlus.mlmodelc", published.path() / "CamPlusPlus.mlmodelc");
    }
    // Writes straight into the folder the loader looks in, bypassing the download. Passing another
    // op gives an intact model that the runtime cannot run.
    void cacheModel(const std::string& name, const std::string& op = "relu") {
        writeModel(root() / "campplus" / name, op);
    }
    ModelHub::ModelMap load(const DownloadProgressHandler& handler = {}) {
        return ModelHub::loadModels(Repo::campPlus, names, root(), coreml::MLComputeUnits::cpuOnly, std::nullopt,
                                    DownloadConfig::defaults(), handler);
    }
    // Counts only listings of the repository root, since sub-folders have targets of their own.
    // That makes it a count of how often the repository was walked from the top.
    std::size_t listings() const { return hub.requestCount(LocalHub::treeTarget(remote)); }

    const std::string remote = Repo(Repo::campPlus).remotePath();
    const std::vector<std::string> names{"CamPlusPreprocessor.mlmodelc", "CamPlusPlus.mlmodelc"};
    hubtest::TemporaryDirectory published{"published"};
};

TEST_F(ModelHubLoading, ACompleteCacheLoadsWithoutTheNetwork) {
    cacheModel("CamPlusPreprocessor.mlmodelc");
    cacheModel("CamPlusPlus.mlmodelc");
    // Offline mode turns an unexpected download into an error, so the load succeeds only if the
    // cache alone is enough.
    ModelHub::setOfflineMode(true);
    Progress progress;
    auto models = load(progress.handler());
    EXPECT_EQ(models.size(), 2u);
    EXPECT_TRUE(models.at("CamPlusPlus.mlmodelc"));
    // With nothing to download, progress starts at 0.5. Compiling shares the upper half evenly
    // among the models: the second of two starts at 0.5 + 0.5 * 1 / 2 = 0.75. The closing report
    // carries an empty name because no model is being compiled any more.
    EXPECT_EQ(progress.reports, (std::vector<DownloadProgress>{
                                    DownloadProgress(0.5, DownloadPhase::downloading(0, 0)),
                                    DownloadProgress(0.5, DownloadPhase::compiling("CamPlusPreprocessor.mlmodelc")),
                                    DownloadProgress(0.75, DownloadPhase::compiling("CamPlusPlus.mlmodelc")),
                                    DownloadProgress(1.0, DownloadPhase::compiling("")),
                                }));
    EXPECT_EQ(logs.count("Compiled model "), 2u);
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(ModelHubLoading, MissingModelsAreDownloadedThenLoaded) {
    Progress progress;
    auto models = load(progress.handler());
    EXPECT_EQ(models.size(), 2u);
    EXPECT_TRUE(logs.contains("Models not found in cache at " + (root() / "campplus").string()));
    EXPECT_EQ(progress.reports.back(), DownloadProgress(1.0, DownloadPhase::compiling("")));
    for (const auto& report : progress.reports) EXPECT_LE(report.fractionCompleted, 1.0);
}

TEST_F(ModelHubLoading, ARemovedCoremldataIsPurgedAndDownloadedOnce) {
    cacheModel("CamPlusPreprocessor.mlmodelc");
    cacheModel("CamPlusPlus.mlmodelc");
    // The model folder itself remains, so the presence check passes and the damage is found only
    // by the load.
    fs::remove(root() / "campplus" / "CamPlusPlus.mlmodelc" / "coremldata.bin");
    // Belongs to no model; its disappearance shows that the whole repository folder is purged, not
    // just the damaged model.
    writeFile(root() / "campplus" / "stale.txt", "from an old download");
    auto models = load();
    EXPECT_EQ(models.size(), 2u);
    EXPECT_TRUE(logs.contains("First load failed: Missing coremldata.bin in model: CamPlusPlus.mlmodelc"));
    EXPECT_EQ(logs.count("Deleting cache and re-downloading\xE2\x80\xA6"), 1u);
    EXPECT_FALSE(fs::exists(root() / "campplus" / "stale.txt")) << "the repository folder was purged";
    EXPECT_EQ(listings(), 1u) << "exactly one more attempt";
}

TEST_F(ModelHubLoading, ASecondFailureIsDiagnosedOnceAndThrown) {
    // The hub's copy is as broken as the cached one (a model without a program).
    hub.removeFile(remote, "CamPlusPlus.mlmodelc/model.mil");
    cacheModel("CamPlusPreprocessor.mlmodelc");
    cacheModel("CamPlusPlus.mlmodelc");
    fs::remove(root() / "campplus" / "CamPlusPlus.mlmodelc" / "model.mil");
    auto error = hubtest::thrown<coreml::MLModelError>([&] { load(); });
    ASSERT_TRUE(error);
    // The first load uses the complete-looking cache and lists nothing, so neither of the two
    // listings belongs to it.
    EXPECT_EQ(listings(), 2u) << "the re-download and the diagnosis";
    EXPECT_EQ(logs.count("Load still failing but all "), 1u);
    EXPECT_TRUE(logs.contains(" required campplus files match their published HuggingFace sizes"));
}

// Four failures in a row on one cache, each of which must leave it alone. The log is not cleared
// in between, so each step looks for its own message, and the final count of zero covers all four
// steps.
TEST_F(ModelHubLoading, TheCacheIsKeptWhenTheFailureIsNotTheCaches) {
    // Transient: the hub is busy while a model is missing.
    cacheModel("CamPlusPreprocessor.mlmodelc");
    hub.pushFault(LocalHub::treeTarget(remote), LocalHub::Reply{503, "busy", "text/plain", {}});
    auto busy = hubtest::thrown<DownloadError>([&] { load(); });
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->kind(), DownloadError::Kind::rateLimited);
    EXPECT_TRUE(logs.contains("Load failed with transient network error; preserving model cache for resume."));
    EXPECT_TRUE(fs::exists(root() / "campplus" / "CamPlusPreprocessor.mlmodelc" / "coremldata.bin"));

    // Offline with a model missing.
    ModelHub::setOfflineMode(true);
    auto offline = hubtest::thrown<DownloadError>([&] { load(); });
    ASSERT_TRUE(offline);
    EXPECT_EQ(offline->kind(), DownloadError::Kind::modelMissing);
    EXPECT_TRUE(logs.contains("Offline mode: required models missing at " + (root() / "campplus").string() +
                              ": [\"CamPlusPlus.mlmodelc\"]"));
    EXPECT_TRUE(logs.contains("Offline mode: load failed and re-download blocked. " + offline->description()));
    EXPECT_TRUE(fs::exists(root() / "campplus" / "CamPlusPreprocessor.mlmodelc"));
    // Needed before the next step, which would otherwise end in the offline refusal and never test
    // cancellation.
    ModelHub::setOfflineMode(false);

    // Cancelled.
    {
        platform::CancellationToken token;
        // The token is cancelled before the load starts, so the outcome does not depend on timing.
        // The scope makes it the current token for this block only.
        token.cancel();
        platform::CancellationScope scope(token);
        EXPECT_THROW(load(), std::exception);
        EXPECT_TRUE(logs.contains("Load cancelled; preserving model cache."));
    }
    EXPECT_TRUE(fs::exists(root() / "campplus" / "CamPlusPreprocessor.mlmodelc"));

    // A model this runtime cannot run is not a corrupt download.
    hub.clearRequests();
    cacheModel("CamPlusPlus.mlmodelc", "frobnicate");
    auto unsupported = hubtest::thrown<coreml::MLModelError>([&] { load(); });
    ASSERT_TRUE(unsupported);
    EXPECT_EQ(unsupported->kind(), coreml::MLModelError::Kind::unsupportedOperation);
    // This file would exist after a re-download as well, so the empty request list and the absent
    // purge message are what prove that the cache was untouched.
    EXPECT_TRUE(fs::exists(root() / "campplus" / "CamPlusPlus.mlmodelc" / "model.mil"));
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_EQ(logs.count("Deleting cache and re-downloading"), 0u);
}

// The same recovery is offered to callers that bring their own loading function: it is called, and
// on failure called once more after the purge and a fresh download.
TEST_F(ModelHubLoading, LoadWithRecoveryForAFamilysOwnLoader) {
    cacheModel("CamPlusPreprocessor.mlmodelc");
    cacheModel("CamPlusPlus.mlmodelc");
    // A leftover .partial file marks the model as incomplete even though its folder and all its
    // regular files are there.
    writeFile(root() / "campplus" / "CamPlusPlus.mlmodelc" / "weights" / "weight.bin.partial", "half");
    const std::set<std::string> required{"CamPlusPreprocessor.mlmodelc", "CamPlusPlus.mlmodelc"};
    int calls = 0;
    const int result = ModelHub::loadWithRecovery<int>(Repo::campPlus, root(), required, std::nullopt,
                                                       DownloadConfig::defaults(), {}, [&]() -> int {
                                                           // Only the first call fails, so the result 42 can
                                                           // come only from the retry, and the counter rules
                                                           // out a third attempt.
                                                           if (++calls == 1) throw std::runtime_error("bad weights");
                                                           return 42;
                                                       });
    EXPECT_EQ(result, 42);
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(logs.contains("Models missing or incomplete in cache at " + (root() / "campplus").string() +
                              ": [\"CamPlusPlus.mlmodelc\"]"));
    EXPECT_TRUE(logs.contains("First load failed: bad weights"));
    EXPECT_FALSE(fs::exists(root() / "campplus" / "CamPlusPlus.mlmodelc" / "weights" / "weight.bin.partial"));
}

TEST_F(ModelHubTest, DirectServicesAndCacheClearing) {
    hub.addFile("Harrowmere/x", "vocab.json", "[1]");
    // The token is read from the environment and sent as a bearer header, which the request
    // recorded by the hub confirms.
    hubtest::ScopedEnv token("HF_TOKEN", "secret");
    auto [body, response] = ModelHub::fetchWithAuth(hub.baseURL() + LocalHub::resolveTarget("Harrowmere/x", "nope"));
    EXPECT_EQ(response.statusCode, 404) << "returned, not thrown";
    EXPECT_EQ(hub.requests().back().header("authorization"), "Bearer secret");
    EXPECT_EQ(ModelHub::fetchFile(hub.baseURL() + LocalHub::resolveTarget("Harrowmere/x", "vocab.json"), "vocab", 2, 1)
                  .size(),
              3u);

    // A missing folder is not an error, so callers need not check before clearing.
    ModelHub::clearCache(Repo::vad, root());  // never downloaded: quiet
    writeFile(root() / "silero-vad" / "x", "1");
    ModelHub::clearCache(Repo::vad, root());
    EXPECT_FALSE(fs::exists(root() / "silero-vad"));

    // Both variables have to point into the temporary folder before clearAllCaches runs. It
    // derives its targets from them and would otherwise delete the real model caches of whoever
    // runs the tests.
    hubtest::ScopedEnv home("HOME", (temp.path() / "home").string());
    hubtest::ScopedEnv data("XDG_DATA_HOME", (temp.path() / "data").string());
    // Neither cache folder exists yet; the call still completes and logs success.
    ModelHub::clearAllCaches();
    EXPECT_TRUE(logs.contains("All model caches cleared"));
    writeFile(temp.path() / "data" / "Ostrelline" / "Models" / "kokoro" / "a", "1");
    writeFile(temp.path() / "home" / ".cache" / "ostrelline" / "b", "1");
    // A sibling of the Models folder, there to show that clearing stops at Models and leaves other
    // application data alone.
    writeFile(temp.path() / "data" / "Ostrelline" / "keep", "1");
    ModelHub::clearAllCaches();
    EXPECT_FALSE(fs::exists(temp.path() / "data" / "Ostrelline" / "Models"));
    EXPECT_FALSE(fs::exists(temp.path() / "home" / ".cache" / "ostrelline"));
    EXPECT_TRUE(fs::exists(temp.path() / "data" / "Ostrelline" / "keep"));
}
