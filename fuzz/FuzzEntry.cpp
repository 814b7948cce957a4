// libFuzzer's entry point: the body of the target this program is built for
// (VELMORA_FUZZ_TARGET_NAME).
#include <cstdio>
#include <cstdlib>

#include "fuzz/FuzzRegistry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const velmora::fuzz::TargetBody body = [] {
        const auto& targets = velmora::fuzz::targets();
        const auto found = targets.find(VELMORA_FUZZ_TARGET_NAME);
        if (found == targets.end()) {
            std::fprintf(stderr, "no fuzz target %s\n", VELMORA_FUZZ_TARGET_NAME);
            std::abort();
        }
        return found->second;
    }();
    body(velmora::fuzz::Input(data, size));
    return 0;
}
