// Both Unified recognizers loading through the model hub: a local hub holds
// a written model directory; the recognizers fill their cache folder from it,
// repair a corrupt cache once and keep their loaded models when the hub
// cannot help.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Ostrelline/ASR/Unified/StreamingUnifiedAsrManager.hpp"
#include "Ostrelline/ASR/Unified/UnifiedAsrManager.hpp"
#include "Ostrelline/ModelHub/ModelHub.hpp"
#include "Ostrelline/ModelHub/Repo.hpp"
#include "tests/support/UnifiedTestModels.hpp"
#include "tests/Ostrelline/ModelHub/HubFixture.hpp"
#include "tests/support/MilModelWriter.hpp"

namespace ostrelline {
namespace {

namespace fs = std::filesystem;

const UnifiedConfig kConfig = UnifiedConfig::englishOffline();
const std::vector<std::pair<int, int>> kBeeps{{2, 1}, {22, 2}, {42, 3}, {62, 4}, {82, 5}, {102, 6}, {122, 1}, {142, 2}};
constexpr const char* kText = "hello world this is a test hello world";

constexpr const char* kOfflineEncoder = "parakeet_unified_encoder.mlmodelc";
constexpr const char* kStreamingEncoder = "parakeet_unified_encoder_streaming_70_13_13.mlmodelc";

/// One recognizer as the tests drive it: through its hub road, and as the
/// streaming interface every recognizer answers.
struct Recognizer {
    std::unique_ptr<StreamingAsrManager> engine;
    std::function<void(const fs::path& directory, const DownloadProgressHandler&)> loadTo;
    std::function<void(const fs::path& directory)> loadFrom;
    std::string encoderFile;       // the file this recognizer needs
    std::string otherEncoderFile;  // the other recognizer's, never fetched

    std::string transcript(const std::vector<float>& audio) {
        engine->reset();
        engine->appendAudio(testing::monoBuffer(audio));
        return engine->finish();
    }
};

template <class Engine>
Recognizer makeRecognizer(std::string encoderFile, std::string otherEncoderFile) {
    auto engine = std::make_unique<Engine>(nullptr, kConfig, UnifiedEncoderPrecision::fp16);
    auto* raw = engine.get();
    return {std::move(engine),
            [raw](const fs::path& directory, const DownloadProgressHandler& progress) {
                raw->loadModelsTo(directory, nullptr, progress);
            },
            [raw](const fs::path& directory) { raw->loadModelsFrom(directory); }, std::move(encoderFile),
            std::move(otherEncoderFile)};
}

class UnifiedHubLoadingTest : public hubtest::HubTest {
protected:
    static void SetUpTestSuite() {
        published = new testsupport::TemporaryDirectory();
        testing::writeUnifiedModelDirectory(published->path());
        hubtest::writeFile(published->path() / "metadata.json", "{}");
    }
    static void TearDownTestSuite() { delete published; }

    void SetUp() override {
        HubTest::SetUp();
        hubtest::publishFolder(hub, remote, published->path());
    }

    fs::path root() const { return temp.path() / "Models"; }
    fs::path folder() const { return root() / "parakeet-unified-en-0.6b"; }

    static std::vector<Recognizer> recognizers() {
        std::vector<Recognizer> all;
        all.push_back(makeRecognizer<UnifiedAsrManager>(kOfflineEncoder, kStreamingEncoder));
        all.push_back(makeRecognizer<StreamingUnifiedAsrManager>(kStreamingEncoder, kOfflineEncoder));
        return all;
    }

    static inline testsupport::TemporaryDirectory* published = nullptr;
    const std::string remote = Repo(Repo::parakeetUnified).remotePath();
    const std::vector<float> audio = testing::beepAudio(200000, kBeeps);
};

TEST_F(UnifiedHubLoadingTest, AnEmptyCacheIsFilledFromTheHubThenLoaded) {
    for (auto& recognizer : recognizers()) {
        SCOPED_TRACE(recognizer.encoderFile);
        fs::remove_all(root());
        std::mutex mutex;
        std::vector<double> fractions;
        recognizer.loadTo(root(), [&](const DownloadProgress& progress) {
            std::lock_guard lock(mutex);
            fractions.push_back(progress.fractionCompleted);
        });
        EXPECT_EQ(recognizer.transcript(audio), kText);
        EXPECT_TRUE(fs::exists(folder() / recognizer.encoderFile / "coremldata.bin"));
        EXPECT_TRUE(fs::exists(folder() / "vocab.json"));
        EXPECT_FALSE(fs::exists(folder() / recognizer.otherEncoderFile));
        EXPECT_FALSE(fractions.empty());

        // A complete cache loads without the hub.
        hub.clearRequests();
        ModelHub::setOfflineMode(true);
        recognizer.loadTo(root(), {});
        ModelHub::setOfflineMode(false);
        EXPECT_TRUE(hub.requests().empty());
        EXPECT_EQ(recognizer.transcript(audio), kText);
    }
}

TEST_F(UnifiedHubLoadingTest, ACorruptCacheIsPurgedAndDownloadedOnce) {
    for (auto& recognizer : recognizers()) {
        SCOPED_TRACE(recognizer.encoderFile);
        fs::remove_all(root());
        fs::create_directories(folder());
        fs::copy(published->path(), folder(), fs::copy_options::recursive);
        hubtest::writeFile(folder() / "vocab.json", "[");
        hubtest::writeFile(folder() / "stale.txt", "from an old download");
        logs.clear();
        recognizer.loadTo(root(), {});
        EXPECT_EQ(recognizer.transcript(audio), kText);
        EXPECT_EQ(logs.count("First load failed: "), 1u);
        EXPECT_FALSE(fs::exists(folder() / "stale.txt")) << "the cache folder was purged";
    }
}

TEST_F(UnifiedHubLoadingTest, AFailedHubLoadKeepsTheLoadedModels) {
    for (auto& recognizer : recognizers()) {
        SCOPED_TRACE(recognizer.encoderFile);
        fs::remove_all(root());
        recognizer.loadFrom(published->path());
        ModelHub::setOfflineMode(true);
        const auto error = hubtest::thrown<DownloadError>([&] { recognizer.loadTo(root(), {}); });
        ModelHub::setOfflineMode(false);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), DownloadError::Kind::modelMissing);
        EXPECT_TRUE(hub.requests().empty());
        EXPECT_EQ(recognizer.transcript(audio), kText);
    }
}

TEST_F(UnifiedHubLoadingTest, TheInt8VariantFetchesItsOwnEncoderOnly) {
    constexpr const char* int8Encoder = "parakeet_unified_encoder_int8.mlmodelc";
    testsupport::TemporaryDirectory int8;
    testing::writeUnifiedBeepEncoder(int8.path() / int8Encoder, 1501);
    hubtest::publishFolder(hub, remote, int8.path() / int8Encoder, int8Encoder);

    UnifiedAsrManager manager(nullptr, kConfig, UnifiedEncoderPrecision::int8);
    manager.loadModelsTo(root(), nullptr, {});
    EXPECT_TRUE(fs::exists(folder() / int8Encoder / "coremldata.bin"));
    EXPECT_TRUE(fs::exists(folder() / "vocab.json"));
    EXPECT_FALSE(fs::exists(folder() / kOfflineEncoder));
    EXPECT_FALSE(fs::exists(folder() / kStreamingEncoder));
    manager.appendAudio(testing::monoBuffer(audio));
    EXPECT_EQ(manager.finish(), kText);
}

}  // namespace
}  // namespace ostrelline
