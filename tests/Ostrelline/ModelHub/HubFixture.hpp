/*
 * Shared ground for tests that talk to a model hub. HubTest starts a local hub and points the
 * environment at it, then SetUp resets the process-wide client state and TearDown resets it again,
 * so tests do not see each other's settings. The free functions move files between disk, strings
 * and the hub, and thrown() turns an expected exception into a value to inspect.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Ostrelline/ModelHub/HFClient.hpp"
#include "Ostrelline/ModelHub/ModelRegistry.hpp"
#include "Ostrelline/ModelHub/RetryPolicy.hpp"
#include "tests/support/LocalHub.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ScopedEnv.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace hubtest {

using velmora::testsupport::LocalHub;
using velmora::testsupport::LogCapture;
using velmora::testsupport::ScopedEnv;
using velmora::testsupport::TemporaryDirectory;

/// A local hub that every hub address points at, no token in the environment,
/// offline mode off, back-off waits recorded instead of slept, logs captured.
class HubTest : public ::testing::Test {
protected:
    // The proxy variables are removed along with the tokens, since a proxy from the surrounding
    // environment could come between the client and the local hub.
    HubTest()
        : registryURL("REGISTRY_URL", hub.baseURL()),
          modelRegistryURL("MODEL_REGISTRY_URL", std::nullopt),
          token1("HF_TOKEN", std::nullopt),
          token2("HUGGING_FACE_HUB_TOKEN", std::nullopt),
          token3("HUGGINGFACEHUB_API_TOKEN", std::nullopt),
          httpsProxy("https_proxy", std::nullopt),
          httpProxy("http_proxy", std::nullopt) {}

    // Runs after the constructor, so the variables are in place before the registry and session
    // are reset. A derived fixture that overrides this must call it first.
    void SetUp() override {
        ostrelline::ModelRegistry::resetForTesting();
        ostrelline::HFClient::resetSessionForTesting();
        ostrelline::HFClient::setOfflineMode(false);
        // The callback holds a pointer to this fixture, so TearDown has to take it out before the
        // object is destroyed. Waits are stored in seconds: 1500 ms becomes 1.5.
        ostrelline::RetryPolicy::setSleeperForTesting([this](std::chrono::nanoseconds duration) {
            std::lock_guard lock(sleepMutex);
            sleeps.push_back(std::chrono::duration<double>(duration).count());
        });
    }

    void TearDown() override {
        ostrelline::RetryPolicy::setSleeperForTesting({});
        ostrelline::HFClient::setOfflineMode(false);
        ostrelline::HFClient::resetSessionForTesting();
        ostrelline::ModelRegistry::resetForTesting();
    }

    // Returns a copy made under the lock, so the caller can read it while further waits are being
    // recorded.
    std::vector<double> recordedSleeps() {
        std::lock_guard lock(sleepMutex);
        return sleeps;
    }

    // Has to stay ahead of registryURL: members are built in order of declaration, and that one is
    // initialised with the address of this hub.
    LocalHub hub;
    ScopedEnv registryURL;
    ScopedEnv modelRegistryURL;
    ScopedEnv token1;
    ScopedEnv token2;
    ScopedEnv token3;
    ScopedEnv httpsProxy;
    ScopedEnv httpProxy;
    LogCapture logs;
    TemporaryDirectory temp{"hub-test"};
    std::mutex sleepMutex;
    std::vector<double> sleeps;
};

// Reads in binary mode so that the bytes come back unchanged. A file that cannot be opened gives
// an empty string, not an error.
inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

/// Writes `text` to `path`, making its parent folders.
inline void writeFile(const std::filesystem::path& path, const std::string& text) {
    // An output stream does not create folders, so the parents come first. An existing file is
    // replaced.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

/// Puts every file of a local folder on the hub, under `prefix` when one is given.
inline void publishFolder(LocalHub& hub, const std::string& repo, const std::filesystem::path& folder,
                          const std::string& prefix = {}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        // Hub paths use forward slashes on every platform. With prefix "160ms", the file "a/b.bin"
        // below the folder is published as "160ms/a/b.bin".
        const std::string relative = std::filesystem::relative(entry.path(), folder).generic_string();
        hub.addFile(repo, prefix.empty() ? relative : prefix + "/" + relative, readFile(entry.path()));
    }
}

/// Runs `body` and returns the error it throws as `E` (failing when it throws nothing or something else).
template <typename E, typename Body>
std::optional<E> thrown(Body body) {
    // Classes derived from E are caught too, but come back as a plain E. A recorded failure does
    // not stop the test, so the caller goes on with an empty result.
    try {
        body();
    } catch (const E& error) {
        return error;
    } catch (const std::exception& other) {
        ADD_FAILURE() << "unexpected error: " << other.what();
        return std::nullopt;
    }
    ADD_FAILURE() << "nothing thrown";
    return std::nullopt;
}

}  // namespace hubtest
