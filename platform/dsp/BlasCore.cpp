#include "platform/dsp/BlasCore.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>

extern "C" {
char* openblas_get_corename(void);
// The core selection of an OpenBLAS built for every processor (DYNAMIC_ARCH):
// quit forgets the chosen core, init chooses again, reading OPENBLAS_CORETYPE.
// Weak: a build of the library without them simply keeps its core.
void gotoblas_dynamic_init(void) __attribute__((weak));
void gotoblas_dynamic_quit(void) __attribute__((weak));
}

namespace platform::dsp {

namespace {

std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string coreName() {
    const char* name = openblas_get_corename();
    return name ? name : "";
}

BlasCore choose() {
    BlasCore core;
    core.detected = core.active = coreName();
    const char* named = std::getenv("OPENBLAS_CORETYPE");
    const bool environment = named && *named;
    if (environment) core.choice = BlasCore::Choice::environment;
    const auto target = blasCoreSwitch(instructionSet(), core.detected, environment);
    if (!target) return core;
    core.active = switchBlasCore(*target);
    if (lowered(core.active) == lowered(*target))
        core.choice = blasCoreInstructionSet(core.active) > blasCoreInstructionSet(core.detected) ? BlasCore::Choice::upgraded
                                                                                                  : BlasCore::Choice::capped;
    return core;
}

// The choice is made while the program starts, before any thread can be
// inside the library (between quit and init no core is set).
[[maybe_unused]] const BlasCore& startupChoice = ensureBlasCore();

}  // namespace

InstructionSet blasCoreInstructionSet(std::string_view core) {
    static constexpr std::array<std::string_view, 3> avx512Cores{"skylakex", "cooperlake", "sapphirerapids"};
    static constexpr std::array<std::string_view, 7> avxCores{"sandybridge", "haswell",    "zen",      "bulldozer",
                                                              "piledriver",  "steamroller", "excavator"};
    const std::string name = lowered(core);
    const auto among = [&](const auto& names) { return std::find(names.begin(), names.end(), name) != names.end(); };
    if (among(avx512Cores)) return InstructionSet::avx512;
    return among(avxCores) ? InstructionSet::avx2 : InstructionSet::generic;
}

std::optional<std::string> blasCoreSwitch(InstructionSet level, std::string_view detectedCore, bool environmentNamesCore) {
    if (environmentNamesCore) return std::nullopt;
    const InstructionSet detected = blasCoreInstructionSet(detectedCore);
    if (level == InstructionSet::avx512 && detected != InstructionSet::avx512) return "SkylakeX";
    if (detected <= level) return std::nullopt;
    return level == InstructionSet::avx2 ? "Haswell" : "Nehalem";
}

std::string switchBlasCore(const std::string& core) {
    if (!gotoblas_dynamic_init || !gotoblas_dynamic_quit) return coreName();
    // The library reads the variable only while it chooses; the previous
    // value is put back so that child processes choose as before.
    const char* previous = std::getenv("OPENBLAS_CORETYPE");
    const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    ::setenv("OPENBLAS_CORETYPE", core.c_str(), 1);
    gotoblas_dynamic_quit();
    gotoblas_dynamic_init();
    if (saved) ::setenv("OPENBLAS_CORETYPE", saved->c_str(), 1);
    else ::unsetenv("OPENBLAS_CORETYPE");
    return coreName();
}

const BlasCore& ensureBlasCore() {
    static const BlasCore core = choose();
    return core;
}

}  // namespace platform::dsp
