#pragma once

#include <functional>

namespace ostrelline {

/// The operating-system version the Kokoro engine's placement rules and
/// warnings look at. The rules were made for the original platform's
/// versions; on Linux the version is 0.0, so none of them applies. Tests
/// replace the provider.
struct KokoroAneOperatingSystem {
    struct Version {
        int majorVersion = 0;
        int minorVersion = 0;
        int patchVersion = 0;
    };
    using Provider = std::function<Version()>;

    static Version version();
    /// An empty provider restores the default one.
    static void setVersionProviderForTesting(Provider provider);
};

}  // namespace ostrelline
