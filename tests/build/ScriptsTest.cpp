// What the scripts do before they build anything.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/Subprocess.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace fs = std::filesystem;

TEST(FuzzScript, ListsTheTargetsWithoutInstallingOrBuilding) {
    velmora::testsupport::TemporaryDirectory stubs("script-stubs");
    const fs::path called = stubs.path() / "called";
    // Every tool that installs or builds records that it ran, and fails.
    for (const char* tool : {"cmake", "ninja", "apt-get", "sudo", "dpkg-query", "clang"}) {
        const fs::path stub = stubs.write(tool, "#!/bin/sh\necho \"$0\" >> '" + called.string() + "'\nexit 1\n");
        fs::permissions(stub, fs::perms::owner_all);
    }
    velmora::testing::ProcessOptions options;
    options.environment["PATH"] = stubs.path().string() + ":/usr/bin:/bin";
    const auto listed = velmora::testing::runProcess(VELMORA_SOURCE_DIR "/scripts/fuzz", {"--list"}, options);
    EXPECT_EQ(listed.exitStatus, 0) << listed.standardError;
    EXPECT_FALSE(fs::exists(called));
    // The same targets as the replay program holds.
    const auto replay = velmora::testing::runProcess(VELMORA_FUZZ_REPLAY, {"--list"});
    ASSERT_EQ(replay.exitStatus, 0);
    EXPECT_EQ(listed.standardOutput, replay.standardOutput);
}
