// The installed tree as another program sees it: `cmake --install` into a new
// prefix, then two programs built against it alone, one through the CMake
// package and one through pkg-config with the C compiler, and run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/platform/coreml/SamplePrograms.hpp"
#include "tests/support/MilModelWriter.hpp"
#include "tests/support/Subprocess.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace {

namespace fs = std::filesystem;
using velmora::testing::ProcessOptions;
using velmora::testing::ProcessResult;
using velmora::testing::runProcess;
using velmora::testsupport::TemporaryDirectory;

void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

std::string shown(const ProcessResult& result) { return result.standardOutput + result.standardError; }

/// The words of `text`, split at blanks and line ends.
std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::string word;
    for (const char c : text + " ") {
        if (c == ' ' || c == '\n' || c == '\t') {
            if (!word.empty()) out.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    return out;
}

ProcessOptions withVariable(const std::string& name, const std::string& value) {
    ProcessOptions options;
    options.environment[name] = value;
    return options;
}

/// A CMake project that finds the package and uses the runtime, the core and the C interface.
constexpr const char* kCMakeConsumer = R"text(cmake_minimum_required(VERSION 3.25)
project(InstalledConsumer LANGUAGES CXX)
find_package(Ostrelline 1 CONFIG REQUIRED)
add_executable(consumer main.cpp)
target_link_libraries(consumer PRIVATE Ostrelline::Ostrelline Velmora::Core Ostrelline::fst_text_normalizer)
)text";

constexpr const char* kCMakeConsumerMain = R"text(#include <cstdio>
#include <cstdlib>

#include "VelmoraCore/Corrections/FillerWordStripper.hpp"
#include "fst_text_normalizer/fst_text_normalizer.h"
#include "platform/coreml/CoreML.hpp"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    auto model = coreml::MLModel::load(argv[1]);
    auto input = coreml::MLMultiArray::fromValues({1, 4}, coreml::MLMultiArrayDataType::float32, {1, 2, 3, 4});
    auto output = model->prediction(coreml::MLDictionaryFeatureProvider{{"features", input}});
    auto probs = output->multiArrayValue("probs");
    std::printf("probs %.4f %.4f %.4f\n", probs->value(0), probs->value(1), probs->value(2));
    std::printf("stripped %s\n", velmora::FillerWordStripper().strip("So um it works.").text.c_str());
    char* spoken = nemo_tn_fst("I have 3 cats.", "en");
    std::printf("normalized %s\n", spoken ? spoken : "(none)");
    nemo_free_string(spoken);
    return 0;
}
)text";

constexpr const char* kCConsumer = R"text(#include <stdio.h>

#include "fst_text_normalizer/fst_text_normalizer.h"

int main(void) {
    char* spoken = nemo_tn_fst("It costs $5.", "en");
    if (!spoken) return 1;
    printf("%s\n", spoken);
    nemo_free_string(spoken);
    return 0;
}
)text";

class InstallTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root_ = new TemporaryDirectory("install");
        const auto result = runProcess(VELMORA_CMAKE_COMMAND,
                                       {"--install", VELMORA_BINARY_DIR, "--prefix", prefix().string()});
        installed_ = result.exitStatus == 0;
        installOutput_ = shown(result);
    }
    static void TearDownTestSuite() {
        delete root_;
        root_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(installed_) << installOutput_; }

    static fs::path prefix() { return root_->path() / "prefix"; }
    static fs::path work() { return root_->path(); }

    static inline TemporaryDirectory* root_ = nullptr;
    static inline bool installed_ = false;
    static inline std::string installOutput_;
};

TEST_F(InstallTest, TreeHoldsTheBridgeLibrariesHeadersPackageAndData) {
    const char* files[] = {
        "bin/VelmoraParakeetBridge",
        "lib/libplatform.a",
        "lib/libOstrelline_ASR.a",
        "lib/libOstrelline_TTS_LuxTTS.a",
        "lib/libVelmoraCore.a",
        "lib/libfst_text_normalizer.a",
        "lib/libfastcluster.a",
        "include/platform/coreml/CoreML.hpp",
        "include/Ostrelline/ASR/TDT/AsrManager.hpp",
        "include/VelmoraCore/Corrections/FillerWordStripper.hpp",
        "include/fst_text_normalizer/fst_text_normalizer.h",
        "include/fastcluster/fastcluster.h",
        "lib/cmake/Ostrelline/OstrellineConfig.cmake",
        "lib/cmake/Ostrelline/OstrellineConfigVersion.cmake",
        "lib/cmake/Ostrelline/OstrellineTargets.cmake",
        "lib/pkgconfig/ostrelline.pc",
        "lib/pkgconfig/velmora-core.pc",
        "lib/pkgconfig/fst_text_normalizer.pc",
        "share/ostrelline/resources/luxtts_en_us_lexicon.tsv.zz",
    };
    for (const char* file : files) EXPECT_TRUE(fs::is_regular_file(prefix() / file)) << file;
    // Only the C interface of the normaliser is public; the bridge's own code is not a library.
    EXPECT_FALSE(fs::exists(prefix() / "include/fst_text_normalizer/Engine.hpp"));
    EXPECT_FALSE(fs::exists(prefix() / "include/bridge"));
    EXPECT_FALSE(fs::exists(prefix() / "lib/libVelmoraBridge.a"));

    // The installed bridge runs from there.
    const auto status = runProcess(prefix() / "bin/VelmoraParakeetBridge", {"status"},
                                   withVariable("VELMORA_PARAKEET_MODEL_DIR", (work() / "none").string()));
    EXPECT_EQ(status.exitStatus, 0) << shown(status);
    EXPECT_NE(status.standardOutput.find("\"state\":\"notInstalled\""), std::string::npos) << status.standardOutput;
}

TEST_F(InstallTest, CMakeConsumerFindsThePackageAndRunsAWrittenModel) {
    const fs::path source = work() / "cmake-consumer";
    writeText(source / "CMakeLists.txt", kCMakeConsumer);
    writeText(source / "main.cpp", kCMakeConsumerMain);
    testsupport::ModelBuilder builder;
    testsupport::samples::linearSoftmaxClassifier(builder);
    const fs::path model = builder.write(work() / "Classifier.mlmodelc");

    const fs::path binary = work() / "cmake-consumer-build";
    const auto configured = runProcess(VELMORA_CMAKE_COMMAND,
                                       {"-S", source.string(), "-B", binary.string(), "-G", "Ninja",
                                        "-DCMAKE_MAKE_PROGRAM=" VELMORA_MAKE_PROGRAM,
                                        "-DCMAKE_CXX_COMPILER=" VELMORA_CXX_COMPILER,
                                        "-DCMAKE_CXX_FLAGS=" VELMORA_CXX_SANITIZER_FLAGS,
                                        "-DCMAKE_EXE_LINKER_FLAGS=" VELMORA_CXX_SANITIZER_FLAGS,
                                        "-DCMAKE_PREFIX_PATH=" + prefix().string()});
    ASSERT_EQ(configured.exitStatus, 0) << shown(configured);
    const auto built = runProcess(VELMORA_CMAKE_COMMAND, {"--build", binary.string()});
    ASSERT_EQ(built.exitStatus, 0) << shown(built);

    const auto ran = runProcess(binary / "consumer", {model.string()});
    ASSERT_EQ(ran.exitStatus, 0) << shown(ran);
    // Logits 1, 2 and 8 through a softmax.
    EXPECT_EQ(ran.standardOutput,
              "probs 0.0009 0.0025 0.9966\n"
              "stripped So it works.\n"
              "normalized I have three cats.\n");
}

TEST_F(InstallTest, PkgConfigConsumerLinksTheCInterfaceWithTheCCompiler) {
    const fs::path source = work() / "consumer.c";
    writeText(source, kCConsumer);
    const ProcessOptions environment = withVariable("PKG_CONFIG_PATH", (prefix() / "lib/pkgconfig").string());
    const auto flags = runProcess(VELMORA_PKG_CONFIG, {"--cflags", "--libs", "fst_text_normalizer"},
                                  environment);
    ASSERT_EQ(flags.exitStatus, 0) << shown(flags);
    std::vector<std::string> arguments = words(VELMORA_C_SANITIZER_FLAGS);
    for (const auto& word : {source.string(), std::string("-o"), (work() / "c-consumer").string()})
        arguments.push_back(word);
    for (const auto& flag : words(flags.standardOutput)) arguments.push_back(flag);
    const auto compiled = runProcess(VELMORA_C_COMPILER, arguments);
    ASSERT_EQ(compiled.exitStatus, 0) << shown(compiled);
    const auto ran = runProcess(work() / "c-consumer", {});
    ASSERT_EQ(ran.exitStatus, 0) << shown(ran);
    EXPECT_EQ(ran.standardOutput, "It costs five dollars.\n");

    // The other two files resolve too, with what their libraries link.
    for (const char* module : {"ostrelline", "velmora-core"}) {
        const auto resolved =
            runProcess(VELMORA_PKG_CONFIG, {"--cflags", "--libs", module}, environment);
        EXPECT_EQ(resolved.exitStatus, 0) << module << ": " << shown(resolved);
        EXPECT_NE(resolved.standardOutput.find("-lplatform"), std::string::npos) << resolved.standardOutput;
        EXPECT_NE(resolved.standardOutput.find("-lopenblas"), std::string::npos) << resolved.standardOutput;
    }
}

}  // namespace
