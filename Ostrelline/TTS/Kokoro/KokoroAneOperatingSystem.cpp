// The operating-system version seen by the Kokoro engine, replaceable in tests.
#include "Ostrelline/TTS/Kokoro/KokoroAneOperatingSystem.hpp"

#include <mutex>

namespace ostrelline {

namespace {

std::mutex providerMutex;
KokoroAneOperatingSystem::Provider provider;

}  // namespace

KokoroAneOperatingSystem::Version KokoroAneOperatingSystem::version() {
    Provider current;
    {
        std::lock_guard lock(providerMutex);
        current = provider;
    }
    return current ? current() : Version{};
}

void KokoroAneOperatingSystem::setVersionProviderForTesting(Provider replacement) {
    std::lock_guard lock(providerMutex);
    provider = std::move(replacement);
}

}  // namespace ostrelline
