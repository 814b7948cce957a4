#pragma once
// One fuzz target per parser of outside input. A target is written once,
//
//   VELMORA_FUZZ_TARGET(BridgeRequest) { ... parse `input` ... }
//
// and registered by name. It is built two ways: with libFuzzer (scripts/fuzz,
// clang) each target is its own program whose LLVMFuzzerTestOneInput runs
// the body of the target it is named for (FuzzEntry.cpp); in the ordinary
// build the replay program (FuzzReplay.cpp) holds every target and runs one
// over its corpus, generating nothing.
//
// A body answers bad input the way the parser is specified to: an error of
// the system (platform::Error) is caught by the body itself through
// `acceptErrors`; anything else escaping (another exception type, a crash,
// a sanitizer report) is a finding.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "platform/foundation/Error.hpp"

namespace velmora::fuzz {

using Input = std::span<const std::uint8_t>;
using TargetBody = void (*)(Input);

/// Registers a target under its name.
bool registerTarget(const char* name, TargetBody body);

inline std::string_view text(Input input) {
    return {reinterpret_cast<const char*>(input.data()), input.size()};
}

/// Prints a rejected input's error when VELMORA_FUZZ_SHOW_ERRORS is set
/// (to see why a seed does not parse).
void showError(const platform::Error& error);

/// Runs `parse`, treating the system's own errors as the parser's answer.
template <class Parse>
void acceptErrors(Parse&& parse) {
    try {
        parse();
    } catch (const platform::Error& error) {
        showError(error);
    }
}

/// A property a target checks of a parser's answer: when it does not hold,
/// prints `what` and aborts (a finding).
void expect(bool holds, const char* what);

/// A directory of this process for the files a target writes (removed at exit).
const std::filesystem::path& scratchDirectory();
/// Writes `bytes` to `path` (creating its folders); returns the path.
const std::filesystem::path& writeFile(const std::filesystem::path& path, std::string_view bytes);

}  // namespace velmora::fuzz

#define VELMORA_FUZZ_TARGET(name)                                                              \
    static void velmoraFuzzBody_##name(::velmora::fuzz::Input input);                          \
    [[maybe_unused]] static const bool velmoraFuzzRegistered_##name =                          \
        ::velmora::fuzz::registerTarget(#name, &velmoraFuzzBody_##name);                       \
    static void velmoraFuzzBody_##name(::velmora::fuzz::Input input)
