#pragma once

// What the processor offers the vector kernels, detected once at run time.

namespace coreml::mil::ops {

/// AVX-512 foundation and byte/word instructions.
inline bool hasAvx512() {
    static const bool value = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    }();
    return value;
}

/// AVX-512 with the 8-bit dot-product instructions (vpdpbusd).
inline bool hasAvx512Vnni() {
    static const bool value = hasAvx512() && __builtin_cpu_supports("avx512vnni");
    return value;
}

}  // namespace coreml::mil::ops
