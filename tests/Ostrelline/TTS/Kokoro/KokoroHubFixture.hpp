#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Ostrelline/ModelHub/ModelNames.hpp"
#include "Ostrelline/TTS/Kokoro/KokoroAneModelCacheMigrationCoordinator.hpp"
#include "Ostrelline/TTS/Kokoro/KokoroAneVariant.hpp"
#include "tests/Ostrelline/ModelHub/HubFixture.hpp"

namespace kokorotest {

inline const std::string hubRepo = "Harrowmere/kokoro-82m-coreml";

/// The model.mil of a test stage bundle, with or without the flexible-shape metadata.
inline std::string milText(bool withMarker, const std::string& tag = "") {
    std::string text = "program(1.3)\n{\n    func main<ios18>(tensor<fp32, [1, ?]> x)";
    if (withMarker) text += " [FlexibleShapeInformation = tuple<>()]";
    return text + " {\n    } -> (x);\n}\n// " + tag + "\n";
}

/// A voice-pack file of `count` values (the right size unless given) whose value i is i + offset.
inline std::string voicePackBytes(float offset = 0, std::size_t count = 130560) {
    std::vector<float> values(count);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i) + offset;
    return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
}

/// The files of one Kokoro model set (relative path -> content), as the hub
/// and the cache hold them.
inline std::vector<std::pair<std::string, std::string>> modelSetFiles(ostrelline::KokoroAneVariant variant,
                                                                      bool withMarker = true,
                                                                      const std::string& tag = "") {
    using namespace ostrelline;
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& name : ModelNames::KokoroAne::requiredCoreMLModels()) {
        files.emplace_back(name + "/model.mil", milText(withMarker, tag + name));
        files.emplace_back(name + "/coremldata.bin", "");
    }
    files.emplace_back("vocab.json", R"({"a": 1, " ": 2})");
    switch (variant) {
        case KokoroAneVariant::english: files.emplace_back("af_heart.bin", voicePackBytes()); break;
        case KokoroAneVariant::mandarin:
            files.emplace_back("voices/zf_001.bin", voicePackBytes());
            files.emplace_back("g2pw/g2pw.mlmodelc/model.mil", milText(true));
            break;
        case KokoroAneVariant::japanese: files.emplace_back("voices/jf_alpha.bin", voicePackBytes()); break;
    }
    return files;
}

/// A local hub for every hub address, HOME in a temporary folder, logs captured.
class KokoroHubTest : public hubtest::HubTest {
protected:
    void SetUp() override {
        HubTest::SetUp();
        ostrelline::KokoroAneModelCacheMigrationCoordinator::shared().setFileManagerForTesting(
            ostrelline::KokoroAneFileManager::defaults());
    }
    void TearDown() override {
        ostrelline::KokoroAneModelCacheMigrationCoordinator::shared().setFileManagerForTesting(
            ostrelline::KokoroAneFileManager::defaults());
        HubTest::TearDown();
    }

    std::filesystem::path repoDirectory(ostrelline::KokoroAneVariant variant) const {
        return models / ostrelline::KokoroAneVariants::repo(variant).folderName();
    }
    /// Puts the model set on the hub under the variant's folder.
    void publish(ostrelline::KokoroAneVariant variant, bool withMarker = true, const std::string& tag = "hub ") {
        const std::string folder = *ostrelline::KokoroAneVariants::repo(variant).subPath();
        for (const auto& [path, content] : modelSetFiles(variant, withMarker, tag)) {
            hub.addFile(hubRepo, folder + "/" + path, content);
        }
    }
    /// Writes the model set into the cache.
    void cache(ostrelline::KokoroAneVariant variant, bool withMarker = true, const std::string& tag = "cache ") {
        for (const auto& [path, content] : modelSetFiles(variant, withMarker, tag)) {
            hubtest::writeFile(repoDirectory(variant) / path, content);
        }
    }

    hubtest::TemporaryDirectory home{"kokoro-home"};
    hubtest::ScopedEnv homeEnv{"HOME", home.path().string()};
    std::filesystem::path models = temp.path() / "models";
};

}  // namespace kokorotest
