#pragma once

#include <cstdint>

#include "Ostrelline/Foundation/AudioMelSpectrogram.hpp"

namespace ostrelline::diarizationtest {

/// The Sortformer front end's mel band whose filter weighs the FFT bin most
/// (bin k of the 512-point transform is k × 31.25 Hz).
inline std::int64_t sortformerBandOf(std::int64_t bin) {
    const AudioMelSpectrogram mel(16000, 128, 512, 160, 400, 0.97f, 1, 5.9604645e-08f,
                                  AudioMelSpectrogram::LogFloorMode::additive, false);
    const auto bank = mel.getFilterbank();
    std::int64_t best = 0;
    for (std::size_t b = 0; b < bank.size(); ++b)
        if (bank[b][static_cast<std::size_t>(bin)] > bank[static_cast<std::size_t>(best)][static_cast<std::size_t>(bin)])
            best = static_cast<std::int64_t>(b);
    return best;
}

}  // namespace ostrelline::diarizationtest
