// A model hub on 127.0.0.1 serving small written Parakeet model directories
// under the catalogue's repositories, for trying the model fetcher by hand:
//
//   build/tests/velmora_local_hub [--port PORT] [--large MB]
//
// It prints its address and the audio files the written models transcribe,
// and serves until interrupted (Ctrl-C). `--large MB` adds a file of that
// size to each set (inside the encoder, where the bridge does not read it),
// served at some 2.5 MB/s, to watch a long transfer and cut it.
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <utility>

#include "Ostrelline/ModelHub/Repo.hpp"
#include "platform/foundation/Sha256.hpp"
#include "tests/Ostrelline/ASR/TDT/TdtTestModels.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/LocalHub.hpp"
#include "tests/support/TemporaryDirectory.hpp"
#include "tests/support/UnifiedTestModels.hpp"

int main(int argc, char** argv) {
    int port = 0;
    long largeMegabytes = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--port" && i + 1 < argc) {
            port = std::atoi(argv[++i]);
        } else if (argument == "--large" && i + 1 < argc) {
            largeMegabytes = std::atol(argv[++i]);
        } else {
            std::cerr << "usage: velmora_local_hub [--port PORT] [--large MB]\n";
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
        if (largeMegabytes > 0) {
            std::string large(static_cast<std::size_t>(largeMegabytes) * 1'000'000, '\0');
            std::uint64_t state = 0x9E3779B97F4A7C15ull;
            for (char& byte : large) {
                state = state * 6364136223846793005ull + 1442695040888963407ull;
                byte = static_cast<char>(state >> 56);
            }
            platform::Sha256 hash;
            hash.update(large);
            velmora::testsupport::LocalHub::FileOptions listed;
            listed.lfsSha256 = hash.hexDigest();
            for (const auto& [repo, encoder] :
                 {std::pair{ostrelline::Repo::parakeetUnified, "parakeet_unified_encoder.mlmodelc"},
                  std::pair{ostrelline::Repo::parakeetV2, "Encoder.mlmodelc"},
                  std::pair{ostrelline::Repo::parakeetV3, "Encoder.mlmodelc"}}) {
                const std::string remote = ostrelline::Repo(repo).remotePath();
                const std::string path = std::string(encoder) + "/weights/large.bin";
                hub.addFile(remote, path, large, listed);
                // 64 kB every 25 ms, for every request a long session makes.
                velmora::testsupport::LocalHub::Fault paced;
                paced.chunkSize = 64 * 1024;
                paced.chunkDelay = std::chrono::milliseconds(25);
                for (int request = 0; request < 1000; ++request) {
                    hub.pushFault(velmora::testsupport::LocalHub::resolveTarget(remote, path), paced);
                }
            }
        }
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
