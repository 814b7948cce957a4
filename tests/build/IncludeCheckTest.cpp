// The build step that stops a library from including headers of folders it does not link.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/Subprocess.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace {

using velmora::testing::runProcess;
using velmora::testsupport::TemporaryDirectory;

// Runs the CMake script that checks includes over small files written into a temporary folder, and
// judges it by exit status, error text and stamp file. check() writes the list the script reads,
// with the permitted folder prefixes and the tree's top folders. One test mixes permitted and
// forbidden lines in a single run, the other gives only permitted ones. The stamp marks a passed
// check, so it must be missing after a failure.
struct Checked {
    int exitStatus;
    std::string message;
    bool stamped;
};

/// Runs the check over files of a ModelHub-like folder that may include Foundation and platform.
Checked check(const TemporaryDirectory& root, const std::string& files) {
    const auto stamp = root.path() / "checked.stamp";
    // `files` becomes the bare arguments of set(), so callers quote each path: "a.hpp" "b.hpp"
    // makes a list of two.
    const auto list = root.write("list.cmake",
                                 "set(NAME \"Ostrelline/ModelHub\")\n"
                                 "set(ROOT \"" + root.path().string() + "\")\n"
                                 "set(STAMP \"" + stamp.string() + "\")\n"
                                 "set(ALLOWED \"Ostrelline/ModelHub/;platform/;Ostrelline/Foundation/\")\n"
                                 "set(TOPS \"Ostrelline;VelmoraCore;bridge;platform;tests;bench\")\n"
                                 "set(FILES " + files + ")\n");
    // CMake takes the -D definition only if it stands before -P.
    const auto result = runProcess(VELMORA_CMAKE_COMMAND,
                                   {"-DLIST=" + list.string(), "-P", VELMORA_SOURCE_DIR "/cmake/CheckIncludes.cmake"});
    return {result.exitStatus, result.standardError, std::filesystem::exists(stamp)};
}

TEST(IncludeCheckTest, OnlyIncludesOfUnlinkedFoldersFail) {
    struct Case {
        const char* line;
        bool permitted;
    };
    // ModelHubExtra begins like the permitted folder but fails at the slash that ends the prefix.
    // Paths with ".." fail even behind a permitted prefix, and a name without a folder passes.
    const Case cases[] = {
        {"#include \"Ostrelline/ModelHub/Repo.hpp\"", true},
        {"#include \"Ostrelline/Foundation/AppLogger.hpp\"", true},
        {"#include \"platform/foundation/Error.hpp\"", true},
        {"#include <vector>", true},
        {"#include <nlohmann/json.hpp>", true},
        {"#include \"Sibling.hpp\"", true},
        {"#include \"Ostrelline/ASR/TDT/AsrModels.hpp\"", false},
        {"  #  include \"Ostrelline/TTS/Vantrel/VantrelConstants.hpp\"  // spaced", false},
        {"#include <Ostrelline/Vocabulary/BKTree.hpp>", false},
        {"#include \"Ostrelline/ModelHubExtra/X.hpp\"", false},
        {"#include \"VelmoraCore/Health/X.hpp\"", false},
        {"#include \"tests/support/LocalHub.hpp\"", false},
        {"#include \"../ASR/Tokenizer.hpp\"", false},
        {"#include \"Ostrelline/ModelHub/../ASR/Tokenizer.hpp\"", false},
    };
    TemporaryDirectory root;
    std::string files;
    int index = 0;
    for (const auto& c : cases) {
        const auto file = root.write("Ostrelline/ModelHub/F" + std::to_string(index++) + ".hpp",
                                     std::string("#pragma once\n") + c.line + "\n");
        files += "\"" + file.string() + "\" ";
    }
    // All files go through one run, so the status says only that some line failed; the message
    // tells which.
    const auto result = check(root, files);
    EXPECT_NE(result.exitStatus, 0);
    EXPECT_FALSE(result.stamped);
    index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string shown = "Ostrelline/ModelHub/F" + std::to_string(index++) + ".hpp:";
        // A file must be named exactly when its line is forbidden. The ".hpp:" after the number
        // keeps F1 from matching F10.
        EXPECT_EQ(result.message.find(shown) == std::string::npos, c.permitted) << result.message;
    }
}

TEST(IncludeCheckTest, PermittedFilesPassAndStamp) {
    TemporaryDirectory root;
    // The third line mentions a forbidden header behind a comment sign and must not count as an
    // include.
    const auto file = root.write("Ostrelline/ModelHub/A.cpp",
                                 "#include \"Ostrelline/ModelHub/A.hpp\"\n#include \"platform/os/Log.hpp\"\n"
                                 "// #include is mentioned in a comment: \"Ostrelline/ASR/X.hpp\"\n");
    const auto result = check(root, "\"" + file.string() + "\"");
    EXPECT_EQ(result.exitStatus, 0) << result.message;
    EXPECT_TRUE(result.stamped);
}

}  // namespace
