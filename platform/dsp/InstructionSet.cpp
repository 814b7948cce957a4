/*
 * Picks one instruction-set level for the whole process and keeps it. instructionSet() detects the
 * processor's level, passes it with the environment variable's text through
 * resolveInstructionSet(), and logs the outcome; a refused request is also reported on standard
 * error. Detection and choice each live in a function-local static, so they run once even when
 * threads race for the first call, and a later change to the variable has no effect.
 */
#include "platform/dsp/InstructionSet.hpp"

#include "platform/dsp/Float16.hpp"
#include "platform/foundation/Dates.hpp"
#include "platform/os/Log.hpp"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace platform::dsp {

namespace {

constexpr const char* kVariable = "OSTRELLINE_MAX_ISA";

constexpr const char* kCategory = "InstructionSet";

void log(platform::os::LogLevel level, const std::string& message) {
    const auto sink = platform::os::logSink();
    if (sink && sink->isEnabled(level)) sink->write({level, "com.velmora.ostrelline", kCategory, message});
}

/// As the runtime's logger reports a warning: filed as an error, and one
/// line on standard error, "[HH:mm:ss.SSS] [WARN] [Ostrelline.InstructionSet] …".
void warn(const std::string& message) {
    log(platform::os::LogLevel::error, message);
    const std::string line = "[" + platform::dates::localTimeOfDayMillis(std::chrono::system_clock::now()) +
                             "] [WARN] [Ostrelline." + kCategory + "] " + message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

std::string_view instructionSetName(InstructionSet level) {
    switch (level) {
        case InstructionSet::avx512: return "avx512";
        case InstructionSet::avx2: return "avx2";
        case InstructionSet::generic: break;
    }
    return "generic";
}

// Compares against instructionSetName(), so the spelling of a level is kept in one place. The
// whole text must match: "AVX2" parses, the same with a trailing space does not.
std::optional<InstructionSet> parseInstructionSet(std::string_view text) {
    std::string lowered(text);
    // tolower is undefined for negative values other than EOF, hence the unsigned char parameter.
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto level : {InstructionSet::generic, InstructionSet::avx2, InstructionSet::avx512})
        if (lowered == instructionSetName(level)) return level;
    return std::nullopt;
}

InstructionSet processorInstructionSet() {
    static const InstructionSet value = [] {
        __builtin_cpu_init();
        // All three features are needed for avx2, and avx512 is considered only when they are
        // present, so a higher level implies the lower ones.
        const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && processorHasF16c();
        if (avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
            __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl"))
            return InstructionSet::avx512;
        return avx2 ? InstructionSet::avx2 : InstructionSet::generic;
    }();
    return value;
}

InstructionSet resolveInstructionSet(InstructionSet processor, const char* requested, std::string* warning) {
    if (!requested || !*requested) return processor;
    const auto level = parseInstructionSet(requested);
    // On an avx2 processor "generic" returns generic, while "avx512" compares above it and falls
    // through to the warning, leaving avx2 in use.
    if (level && *level <= processor) return *level;
    if (warning) {
        *warning = std::string(kVariable) + "=" + requested +
                   (level ? " is above what this processor runs" : " names no instruction set (avx512, avx2, generic)") +
                   "; running " + std::string(instructionSetName(processor));
    }
    return processor;
}

InstructionSet instructionSet() {
    static const InstructionSet value = [] {
        std::string warning;
        const InstructionSet level = resolveInstructionSet(processorInstructionSet(), std::getenv(kVariable), &warning);
        // The text stays empty unless the request was refused.
        if (!warning.empty()) warn(warning);
        log(platform::os::LogLevel::info, "instruction-set level in use: " + std::string(instructionSetName(level)));
        return level;
    }();
    return value;
}

}  // namespace platform::dsp
