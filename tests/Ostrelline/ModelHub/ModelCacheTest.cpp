/*
 * Checks how ModelCache judges and repairs a model folder on disk. Every test works in its own
 * temporary folder, builds files there, calls a static ModelCache function and compares the result
 * with the disk and the captured log. No hub is involved; the hub fixture header is included for
 * its file helpers.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "HubFixture.hpp"
#include "Ostrelline/ModelHub/ModelCache.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/TemporaryDirectory.hpp"

using namespace ostrelline;
namespace fs = std::filesystem;
using hubtest::readFile;
using hubtest::writeFile;

class ModelCacheTest : public ::testing::Test {
protected:
    velmora::testsupport::TemporaryDirectory temp{"model-cache"};
    velmora::testsupport::LogCapture logs;
    // Only names the folder. It does not exist until a test writes into it, which the purge test
    // relies on.
    fs::path repo() const { return temp.path() / "repo"; }
};

TEST_F(ModelCacheTest, CompiledModelLayout) {
    const fs::path bundle = repo() / "Encoder.mlmodelc";
    // Checks the bundle as it is on disk at the moment of the call, so the test can change it and
    // ask again. An empty result means the layout was accepted.
    auto error = [&]() -> std::optional<platform::PlatformError> {
        try {
            ModelCache::validateCompiledModelLayout(bundle, "Encoder.mlmodelc");
        } catch (const platform::PlatformError& e) {
            return e;
        }
        return std::nullopt;
    };
    auto missing = error();
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->code(), 4);
    EXPECT_EQ(missing->description(), "Model file not found: Encoder.mlmodelc");
    EXPECT_EQ(missing->filePath(), bundle.string());

    writeFile(bundle, "not a folder");
    auto plain = error();
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->code(), 259);
    EXPECT_EQ(plain->description(), "Model path is not a directory: Encoder.mlmodelc");

    // The plain file has to go first, because a folder cannot be created where a file of that name
    // exists.
    fs::remove(bundle);
    fs::create_directories(bundle);
    auto noMarker = error();
    ASSERT_TRUE(noMarker);
    EXPECT_EQ(noMarker->code(), 259);
    EXPECT_EQ(noMarker->description(), "Missing coremldata.bin in model: Encoder.mlmodelc");
    // The path in the error is that of the absent marker, not of the bundle.
    EXPECT_EQ(noMarker->filePath(), (bundle / "coremldata.bin").string());
    EXPECT_EQ(logs.count("Missing coremldata.bin in Encoder.mlmodelc"), 1u);

    // An empty marker is enough: its presence counts, not its content.
    writeFile(bundle / "coremldata.bin", "");
    EXPECT_FALSE(error());
}

TEST_F(ModelCacheTest, MissingAndIncompleteEntries) {
    writeFile(repo() / "Good.mlmodelc" / "coremldata.bin", "");
    writeFile(repo() / "Partial.mlmodelc" / "coremldata.bin", "");
    writeFile(repo() / "Partial.mlmodelc" / "weights" / "weight.bin.partial", "half");
    writeFile(repo() / "NoMarker.mlmodelc" / "model.mil", "x");
    writeFile(repo() / "Plain.mlmodelc", "file");
    fs::create_directories(repo() / "vocab.json");  // a folder counts as present
    const std::set<std::string> names{"Good.mlmodelc", "Partial.mlmodelc", "NoMarker.mlmodelc", "Plain.mlmodelc",
                                      "vocab.json", "Absent.mlmodelc", "tokens.txt"};
    // Being missing means that nothing at all has that name, so a plain file or a bundle without
    // its marker is not listed here. The stricter check below also wants a model to be a folder
    // with its marker and without a ".partial" file, even one in a subfolder.
    EXPECT_EQ(ModelCache::missingModels(repo(), names), (std::vector<std::string>{"Absent.mlmodelc", "tokens.txt"}));
    EXPECT_EQ(ModelCache::incompleteFiles(repo(), names),
              (std::vector<std::string>{"Absent.mlmodelc", "NoMarker.mlmodelc", "Partial.mlmodelc", "Plain.mlmodelc",
                                        "tokens.txt"}));
}

TEST_F(ModelCacheTest, RobustDirectoryCreation) {
    // A file sits where the folder "a" is needed. It is removed and the path built through it; the
    // second call finds the folders in place and logs nothing.
    writeFile(repo() / "a", "blocking");
    ModelCache::createDirectoryRobustly(repo() / "a" / "b" / "c");
    EXPECT_TRUE(fs::is_directory(repo() / "a" / "b" / "c"));
    EXPECT_EQ(logs.count("Removing file blocking directory creation: " + (repo() / "a").string()), 1u);

    logs.clear();
    ModelCache::createDirectoryRobustly(repo() / "a" / "b");
    EXPECT_TRUE(logs.records().empty());

    // Above the given folder nothing is replaced.
    writeFile(temp.path() / "keep", "mine");
    // Here the blocking file is the given folder itself, so it is kept as well and the call fails.
    EXPECT_THROW(ModelCache::createDirectoryRobustly(temp.path() / "keep" / "x", temp.path() / "keep"),
                 platform::PlatformError);
    EXPECT_TRUE(fs::is_regular_file(temp.path() / "keep"));
}

TEST_F(ModelCacheTest, PurgeAndUndersizedFiles) {
    ModelCache::purgeCorruptedCache(repo());
    EXPECT_TRUE(logs.records().empty()) << "nothing there, nothing said";
    writeFile(repo() / "x.bin", std::string(600, 'x'));
    writeFile(repo() / "big.bin", std::string(20, 'x'));
    // The prefix is stripped before looking on disk, so "160ms/x.bin" is compared with the
    // 600-byte file. "other/x.bin" lacks the prefix, keeps its full path and is found absent, with
    // size 0. A larger file passes, and so does one of unknown size even when it is absent. The
    // report is sorted by name, not in listing order.
    const std::vector<RemoteFile> listed{{"160ms/x.bin", 1000}, {"160ms/gone.bin", 50}, {"160ms/big.bin", 10},
                                         {"160ms/unknown.bin", -1}, {"other/x.bin", 700}};
    EXPECT_EQ(ModelCache::undersizedFiles(listed, repo(), std::string("160ms")),
              (std::vector<std::string>{"gone.bin (0/50 bytes)", "other/x.bin (0/700 bytes)", "x.bin (600/1000 bytes)"}));
    ModelCache::purgeCorruptedCache(repo());
    EXPECT_FALSE(fs::exists(repo()));
    EXPECT_TRUE(logs.contains("Successfully deleted corrupted cache at " + repo().string()));
}
