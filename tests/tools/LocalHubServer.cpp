// A model hub on 127.0.0.1 serving small written Parakeet model directories
// under the catalogue's repositories, for trying the model fetcher by hand:
//
//   build/tests/velmora_local_hub [--port PORT]
//
// It prints its address and the audio files the written models transcribe,
// and serves until interrupted (Ctrl-C).
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "Ostrelline/ModelHub/Repo.hpp"
#include "tests/Ostrelline/ASR/TDT/TdtTestModels.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/LocalHub.hpp"
#include "tests/support/TemporaryDirectory.hpp"
#include "tests/support/UnifiedTestModels.hpp"

int main(int argc, char** argv) {
    int port = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--port" && i + 1 < argc) {
            port = std::atoi(argv[++i]);
        } else {
            std::cerr << "usage: velmora_local_hub [--port PORT]\n";
            return 2;
        }
    }
    // Interrupts are waited for below, not delivered.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    velmora::testsupport::TemporaryDirectory root("velmora-local-hub");
    ostrelline::testing::writeUnifiedModelDirectory(root.path() / "unified");
    ostrelline::testing::tdt::writeTdtModelFolder(root.path() / "v2", false);
    ostrelline::testing::tdt::writeTdtModelFolder(root.path() / "v3", true);
    const auto unifiedAudio = root.path() / "speech-unified.wav";
    const auto tdtAudio = root.path() / "speech-tdt.wav";
    using velmora::testsupport::AudioCodec;
    velmora::testsupport::writeAudioFile(unifiedAudio, {ostrelline::testing::beepAudio(40000, {{5, 1}, {15, 2}})},
                                         16000, AudioCodec::pcmFloat32);
    velmora::testsupport::writeAudioFile(tdtAudio, {ostrelline::testing::tdt::helloWorldAudio()}, 16000,
                                         AudioCodec::pcmFloat32);

    try {
        velmora::testsupport::LocalHub hub(port);
        hub.addDirectory(ostrelline::Repo(ostrelline::Repo::parakeetUnified).remotePath(), root.path() / "unified");
        hub.addDirectory(ostrelline::Repo(ostrelline::Repo::parakeetV2).remotePath(), root.path() / "v2");
        hub.addDirectory(ostrelline::Repo(ostrelline::Repo::parakeetV3).remotePath(), root.path() / "v3");
        std::cout << "Serving written Parakeet model directories (unified, v2, v3) on " << hub.baseURL() << "\n"
                  << "  REGISTRY_URL=" << hub.baseURL() << " scripts/fetch-models [unified|v2|v3]\n"
                  << "Audio they transcribe: " << unifiedAudio.string() << " (unified: \"hello world\"), "
                  << tdtAudio.string() << " (v2, v3: \"hello world.\")\n"
                  << "Ctrl-C stops it." << std::endl;
        int received = 0;
        sigwait(&stop, &received);
    } catch (const std::exception& error) {
        std::cerr << "velmora_local_hub: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
