// The installed tree as another program sees it: `cmake --install` into a new
// prefix, then two programs built against it alone, one through the CMake
// package and one through pkg-config with the C compiler, and run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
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

// Installs the build once into a temporary prefix and tests the result from outside: the files
// present, programs compiled against it, and the Debian packages. If the installation fails, SetUp
// stops each test and shows the installer's output. The consumer tests write their sources beside
// the prefix, compile with the build's own compilers and sanitizer flags, and compare the printed
// text exactly; the CMake and pkg-config routes share one C++ program and one expected output. The
// package test packs the build directory itself and reads the packages with dpkg-deb.
void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// Joins both streams for failure messages, since compilers and CMake may report on either.
std::string shown(const ProcessResult& result) { return result.standardOutput + result.standardError; }

/// The words of `text`, split at blanks and line ends.
std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::string word;
    // The added blank ends the last word, so no extra step is needed after the loop. Runs of
    // blanks give no empty words: "a  b" gives two. Quotes have no meaning here, so a flag or path
    // holding a blank would come apart.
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

/// A CMake project that finds the package and uses the runtime, the core and the C interface;
/// it sets no C++ standard, which the package's targets ask for.
constexpr const char* kCMakeConsumer = R"text(cmake_minimum_required(VERSION 3.25)
project(InstalledConsumer LANGUAGES CXX)
find_package(Ostrelline 1 CONFIG REQUIRED)
add_executable(consumer main.cpp)
target_link_libraries(consumer PRIVATE Ostrelline::Ostrelline Velmora::Core Ostrelline::fst_text_normalizer)
)text";

/// The C++ program of both the CMake project and the pkg-config build.
constexpr const char* kCppConsumerMain = R"text(#include <cstdio>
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

// Compiled as C, so it also shows that the header can be read without C++. The returned text
// belongs to the caller until nemo_free_string takes it back.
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

// Keeps the installation in static members, because it is made once and then read by all the
// tests. Files that the tests add go beside the prefix, not into it.
class InstallTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root_ = new TemporaryDirectory("install");
        const auto result = runProcess(VELMORA_CMAKE_COMMAND,
                                       {"--install", VELMORA_BINARY_DIR, "--prefix", prefix().string()});
        // Only records the outcome. The assertion in SetUp() turns it into a failure of each test,
        // with the saved output as the explanation.
        installed_ = result.exitStatus == 0;
        installOutput_ = shown(result);
    }
    static void TearDownTestSuite() {
        delete root_;
        root_ = nullptr;
    }
    // A fatal failure in SetUp() keeps the test's body from running, so no test works on a
    // half-installed tree.
    void SetUp() override { ASSERT_TRUE(installed_) << installOutput_; }

    // Reads root_, so it can be used only between SetUpTestSuite() and TearDownTestSuite(). A
    // folder of its own keeps the installed tree apart from consumer sources and packages.
    static fs::path prefix() { return root_->path() / "prefix"; }
    static fs::path work() { return root_->path(); }

    /// The model the C++ program runs: logits 1, 2 and 8 through a softmax.
    static fs::path classifier() {
        const fs::path model = work() / "Classifier.mlmodelc";
        // Built by whichever test asks first and then reused, so the consumer tests can run alone
        // or in either order.
        if (!fs::exists(model)) {
            testsupport::ModelBuilder builder;
            testsupport::samples::linearSoftmaxClassifier(builder);
            builder.write(model);
        }
        return model;
    }
    // The softmax of 1, 2 and 8: the exponentials are about 2.718, 7.389 and 2980.958, together
    // 2991.065, which gives 0.0009, 0.0025 and 0.9966 to four places. The other lines are the
    // filler word "um" taken out and the number 3 spelled out.
    static constexpr const char* kCppConsumerOutput =
        "probs 0.0009 0.0025 0.9966\n"
        "stripped So it works.\n"
        "normalized I have three cats.\n";

    /// Compiles `source` with `compiler`, the build's sanitizer flags and what
    /// pkg-config gives for `modules`, and runs the program with `arguments`.
    static ProcessResult buildWithPkgConfig(const char* compiler, const std::string& sanitizerFlags,
                                            const fs::path& source, const std::vector<std::string>& modules,
                                            const std::vector<std::string>& arguments) {
        // pkg-config searches this folder before its default ones, so the modules are found in the
        // new prefix.
        const ProcessOptions environment = withVariable("PKG_CONFIG_PATH", (prefix() / "lib/pkgconfig").string());
        std::vector<std::string> query{"--cflags", "--libs"};
        query.insert(query.end(), modules.begin(), modules.end());
        const auto flags = runProcess(VELMORA_PKG_CONFIG, query, environment);
        // Hands back the result of the step that failed, here and after compiling, so the caller's
        // one check of the exit status also shows the right output.
        if (flags.exitStatus != 0) return flags;
        // For consumer.c this gives consumer-program in the same folder.
        const fs::path program = source.parent_path() / (source.stem().string() + "-program");
        std::vector<std::string> command = words(sanitizerFlags);
        for (const auto& word : {source.string(), std::string("-o"), program.string()}) command.push_back(word);
        // The flags go after the source file because linkers take from a static library only what
        // earlier inputs still need; with the libraries first, symbols could stay unresolved.
        for (const auto& flag : words(flags.standardOutput)) command.push_back(flag);
        const auto compiled = runProcess(compiler, command);
        if (compiled.exitStatus != 0) return compiled;
        return runProcess(program, arguments);
    }

    // Filled by SetUpTestSuite() before the first SetUp() reads them. Being inline, they need no
    // definition outside the class.
    static inline TemporaryDirectory* root_ = nullptr;
    static inline bool installed_ = false;
    static inline std::string installOutput_;
};

TEST_F(InstallTest, TreeHoldsTheBridgeLibrariesHeadersPackageAndData) {
    // Examples of each kind of installed file: programs, libraries, headers, CMake package files,
    // pkg-config files and a resource. It is not the full list, so other files do not fail the
    // test.
    const char* files[] = {
        "bin/VelmoraParakeetBridge",
        "bin/VelmoraFetchModels",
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
    // The bridge is installed as a program only, so neither its headers nor its library may
    // appear.
    EXPECT_FALSE(fs::exists(prefix() / "include/bridge"));
    EXPECT_FALSE(fs::exists(prefix() / "lib/libVelmoraBridge.a"));

    // The installed bridge runs from there.
    const auto status = runProcess(prefix() / "bin/VelmoraParakeetBridge", {"status"},
                                   withVariable("VELMORA_PARAKEET_MODEL_DIR", (work() / "none").string()));
    // The variable names a folder that is not created, so the answer does not depend on models of
    // the user running the test. Having no models is an ordinary answer, not a failed run.
    EXPECT_EQ(status.exitStatus, 0) << shown(status);
    // Searched as plain text, so this also depends on the JSON being printed without blanks around
    // the colon.
    EXPECT_NE(status.standardOutput.find("\"state\":\"notInstalled\""), std::string::npos) << status.standardOutput;
}

TEST_F(InstallTest, CMakeConsumerFindsThePackageAndRunsAWrittenModel) {
    const fs::path source = work() / "cmake-consumer";
    writeText(source / "CMakeLists.txt", kCMakeConsumer);
    writeText(source / "main.cpp", kCppConsumerMain);

    const fs::path binary = work() / "cmake-consumer-build";
    // CMAKE_PREFIX_PATH leads find_package to the installed package. Compiler and sanitizer flags
    // are those of the build, because libraries compiled with a sanitizer need its runtime when a
    // program is linked; that is why the flags go to the linker too.
    const auto configured = runProcess(VELMORA_CMAKE_COMMAND,
                                       {"-S", source.string(), "-B", binary.string(), "-G", "Ninja",
                                        "-DCMAKE_MAKE_PROGRAM=" VELMORA_MAKE_PROGRAM,
                                        "-DCMAKE_CXX_COMPILER=" VELMORA_CXX_COMPILER,
                                        "-DCMAKE_CXX_FLAGS=" VELMORA_CXX_SANITIZER_FLAGS,
                                        "-DCMAKE_EXE_LINKER_FLAGS=" VELMORA_CXX_SANITIZER_FLAGS,
                                        "-DCMAKE_PREFIX_PATH=" + prefix().string()});
    // Each step needs the result of the one before it, so a failure ends the test here with that
    // step's own output.
    ASSERT_EQ(configured.exitStatus, 0) << shown(configured);
    const auto built = runProcess(VELMORA_CMAKE_COMMAND, {"--build", binary.string()});
    ASSERT_EQ(built.exitStatus, 0) << shown(built);

    const auto ran = runProcess(binary / "consumer", {classifier().string()});
    ASSERT_EQ(ran.exitStatus, 0) << shown(ran);
    EXPECT_EQ(ran.standardOutput, kCppConsumerOutput);
}

TEST_F(InstallTest, PkgConfigConsumersBuildWithWhatTheFilesName) {
    // A C program of the normaliser's C interface, with the C compiler.
    const fs::path cSource = work() / "pkg-config-c" / "consumer.c";
    writeText(cSource, kCConsumer);
    // Linking with the C compiler is the stricter test: it does not add the C++ runtime by itself,
    // so whatever the library needs beyond C has to be named in the .pc file.
    const auto c = buildWithPkgConfig(VELMORA_C_COMPILER, VELMORA_C_SANITIZER_FLAGS, cSource,
                                      {"fst_text_normalizer"}, {});
    ASSERT_EQ(c.exitStatus, 0) << shown(c);
    EXPECT_EQ(c.standardOutput, "It costs five dollars.\n");

    // A C++ program of the runtime and the core, setting no C++ standard itself.
    const fs::path cppSource = work() / "pkg-config-cpp" / "consumer.cpp";
    writeText(cppSource, kCppConsumerMain);
    // The same source as in the CMake test, so a difference in the result points to the flags that
    // pkg-config gives.
    const auto cpp = buildWithPkgConfig(VELMORA_CXX_COMPILER, VELMORA_CXX_SANITIZER_FLAGS, cppSource,
                                        {"ostrelline", "velmora-core"}, {classifier().string()});
    ASSERT_EQ(cpp.exitStatus, 0) << shown(cpp);
    EXPECT_EQ(cpp.standardOutput, kCppConsumerOutput);
}

/// The system's directories a package may list besides its own: dpkg keeps
/// them while any package lists them. Below /usr/local nothing is the
/// packages': the local administrator's folders there belong to no package.
const std::set<std::string> kSharedDirectories{
    "./", "./usr/", "./usr/bin/", "./usr/include/", "./usr/share/", "./usr/lib/", "./usr/lib/x86_64-linux-gnu/",
    "./usr/lib/cmake/", "./usr/lib/pkgconfig/", "./usr/lib/x86_64-linux-gnu/cmake/",
    "./usr/lib/x86_64-linux-gnu/pkgconfig/"};
/// The directories only this system's files fill, and all below them.
const std::vector<std::string> kOwnDirectories{
    "./usr/include/platform/", "./usr/include/Ostrelline/", "./usr/include/VelmoraCore/",
    "./usr/include/fastcluster/", "./usr/include/fst_text_normalizer/", "./usr/share/ostrelline/",
    "./usr/lib/cmake/Ostrelline/", "./usr/lib/x86_64-linux-gnu/cmake/Ostrelline/"};

// Asked for a single field, dpkg-deb prints its value without the name, ending in a line feed. A
// long description comes as several lines. A failure is recorded, and whatever was printed is
// still returned.
std::string field(const fs::path& package, const std::string& name) {
    const auto result = runProcess(VELMORA_DPKG_DEB, {"--field", package.string(), name});
    EXPECT_EQ(result.exitStatus, 0) << shown(result);
    return result.standardOutput;
}

TEST_F(InstallTest, DebianPackagesInstallBelowUsrEachDescribedAndListingNoDirectoryOfOthers) {
    if (std::string(VELMORA_DPKG_DEB).empty()) GTEST_SKIP() << "dpkg-deb (Debian's dpkg) is not installed";
    const fs::path output = work() / "packages";
    // zstd only to pack faster than the packages' own compression.
    const auto packed = runProcess(VELMORA_CPACK_COMMAND, {"--config", VELMORA_BINARY_DIR "/CPackConfig.cmake",
                                                           "-G", "DEB", "-B", output.string(),
                                                           "-D", "CPACK_DEBIAN_COMPRESSION_TYPE=zstd"});
    ASSERT_EQ(packed.exitStatus, 0) << shown(packed);
    std::map<std::string, fs::path> packages;
    for (const auto& entry : fs::directory_iterator(output)) {
        // Passes over whatever else packing leaves in the output folder.
        if (entry.path().extension() != ".deb") continue;
        // The name comes from the package's own control data, not from its file name. words()
        // takes off the line feed, and exactly one word must remain.
        const auto name = words(field(entry.path(), "Package"));
        ASSERT_EQ(name.size(), 1u) << entry.path();
        packages[name[0]] = entry.path();
    }
    std::set<std::string> names;
    for (const auto& [name, file] : packages) names.insert(name);
    std::set<std::string> expected{"velmora-parakeet-bridge", "libostrelline-dev", "libostrelline-headers"};
    if (VELMORA_SHARED_LIBRARIES) expected.insert("libostrelline1");
    // Compares the whole sets, so an extra package fails as surely as a missing one. It also has
    // to hold before the lookup by name at the end.
    ASSERT_EQ(names, expected);

    // Equal synopses fall together in a set, so at the end its size matches the number of packages
    // only if no two are the same.
    std::set<std::string> synopses;
    for (const auto& [name, file] : packages) {
        SCOPED_TRACE(name);
        const std::string description = field(file, "Description");
        // The first line of the field is the synopsis. The long description follows on lines that
        // begin with a blank, which the next check looks for.
        synopses.insert(description.substr(0, description.find('\n')));
        EXPECT_NE(description.find("\n "), std::string::npos) << "a long description: " << description;
        const auto listed = runProcess(VELMORA_DPKG_DEB, {"--contents", file.string()});
        ASSERT_EQ(listed.exitStatus, 0) << shown(listed);
        std::istringstream lines(listed.standardOutput);
        for (std::string line; std::getline(lines, line);) {
            // mode, owner, size, date, time, path[, "->", target]
            const auto columns = words(line);
            // Owner and group are printed as one word, such as root/root, so the path is the sixth
            // column. A symbolic link adds two more, hence at least six.
            ASSERT_GE(columns.size(), 6u) << line;
            const std::string& path = columns[5];
            EXPECT_TRUE(path == "./" || path.starts_with("./usr/")) << path;
            EXPECT_FALSE(path.starts_with("./usr/local/")) << path;
            // Files and links need only lie below /usr. Directories are held to more, since a
            // package that lists one shares in owning it. dpkg-deb prints them with a closing
            // slash, as the set spells them.
            if (columns[0].front() != 'd' || kSharedDirectories.count(path)) continue;
            bool own = false;
            // The closing slash in each prefix accepts the directory itself and all below it, but
            // not a neighbour whose name merely begins the same way.
            for (const auto& directory : kOwnDirectories) own = own || path.starts_with(directory);
            EXPECT_TRUE(own) << "a directory the system's packages do not own: " << path;
        }
        // No maintainer scripts, so apt-get remove leaves nothing behind; a
        // package of shared objects has the linker cache updated by dpkg's trigger.
        const fs::path control = work() / "control" / name;
        // Only the parent is made here; dpkg-deb creates the last folder itself.
        fs::create_directories(control.parent_path());
        const auto extracted = runProcess(VELMORA_DPKG_DEB, {"--control", file.string(), control.string()});
        ASSERT_EQ(extracted.exitStatus, 0) << shown(extracted);
        for (const char* script : {"preinst", "postinst", "prerm", "postrm"}) {
            EXPECT_FALSE(fs::exists(control / script)) << script;
        }
        // Either sign is enough: a shlibs file in the control data, or a listed name with a
        // version after .so, as in libx.so.1.
        if (fs::exists(control / "shlibs") || listed.standardOutput.find(".so.") != std::string::npos) {
            std::ifstream triggers(control / "triggers");
            std::string line;
            std::getline(triggers, line);
            // Reads only the first line. If the triggers file is missing, the line stays empty and
            // the comparison fails.
            EXPECT_EQ(line, "activate-noawait ldconfig");
        }
    }
    EXPECT_EQ(synopses.size(), packages.size()) << "each package's synopsis is its own";
    // The shared objects are a package of their own, which the bridge needs.
    if (VELMORA_SHARED_LIBRARIES) {
        // Indexing cannot add an empty entry here, because the set of names was asserted above.
        // Without this dependency the bridge could be installed without the libraries it loads.
        EXPECT_NE(field(packages["velmora-parakeet-bridge"], "Depends").find("libostrelline1"), std::string::npos);
    }
}

}  // namespace
