// The runtime's status after a failed load, as the model directory changes under it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "bridge/BridgeProtocol.hpp"
#include "bridge/ParakeetRuntime.hpp"
#include "tests/support/ScopedEnv.hpp"
#include "tests/support/TemporaryDirectory.hpp"
#include "tests/support/UnifiedTestModels.hpp"

namespace fs = std::filesystem;
using velmora::bridge::ModelState;

TEST(BridgeRuntimeStatus, AfterAFailedLoadReportsTheDirectoryAsItIsNow) {
    velmora::testsupport::TemporaryDirectory root;
    const fs::path models = root.path() / "unified";
    ostrelline::testing::writeUnifiedModelDirectory(models);
    // The valid text is kept in memory before the file is overwritten, so the last step can
    // restore it.
    const std::string goodVocabulary = [&] {
        std::ifstream in(models / "vocab.json", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    // An empty object is well-formed JSON without any token ID: the file is present, yet the load
    // fails.
    std::ofstream(models / "vocab.json", std::ios::trunc) << "{}";
    velmora::testsupport::ScopedEnv directory("VELMORA_PARAKEET_MODEL_DIR", models.string());
    velmora::testsupport::ScopedEnv variant("VELMORA_PARAKEET_VARIANT", std::nullopt);
    velmora::testsupport::ScopedEnv debug("VELMORA_DEBUG_TRANSCRIPT", std::nullopt);

    // Declared last, the runtime is destroyed before the environment settings and the directory it
    // depends on.
    velmora::bridge::ParakeetRuntime runtime;
    // Reduces a load attempt to a string, with "none" for success. An exception other than
    // BridgeFailure escapes and fails the test.
    auto category = [&] {
        try {
            runtime.prepare();
            return std::string("none");
        } catch (const velmora::bridge::BridgeFailure& failure) {
            return failure.category;
        }
    };
    ASSERT_EQ(category(), "modelLoadFailure");
    EXPECT_EQ(runtime.modelStatus().state, ModelState::failed);

    // Taken away: not installed, and a load answers that the models are missing.
    fs::rename(models / "vocab.json", root.path() / "vocab.json");
    // No load runs between the rename and this call, so the new state must come from looking at
    // the directory again.
    EXPECT_EQ(runtime.modelStatus().state, ModelState::notInstalled);
    EXPECT_EQ(category(), "modelMissing");
    // Being written again.
    std::ofstream(models / ".downloading");
    // The marker is created before the vocabulary returns, so the directory is never complete
    // without it during this step.
    fs::rename(root.path() / "vocab.json", models / "vocab.json");
    EXPECT_EQ(runtime.modelStatus().state, ModelState::preparing);
    // Complete again: the failure stands until a load succeeds.
    fs::remove(models / ".downloading");
    const auto failed = runtime.modelStatus();
    EXPECT_EQ(failed.state, ModelState::failed);
    EXPECT_NE(failed.detail.find("vocab.json"), std::string::npos) << failed.detail;
    std::ofstream(models / "vocab.json", std::ios::trunc) << goodVocabulary;
    // The same runtime object loads successfully here, so earlier failures must not block a later
    // attempt.
    EXPECT_EQ(category(), "none");
    EXPECT_EQ(runtime.modelStatus().state, ModelState::ready);
}
