#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "platform/coreml/MLMultiArray.hpp"

namespace ostrelline {

class AudioMelSpectrogram;

/// The log-mel front end of the Nemotron encoders: 16 kHz, FFT 512, hop
/// 160, symmetric Hann window of 400, pre-emphasis 0.97, additive log floor
/// 2^-24, 0–8000 Hz, centred framing. Every chunk is featurised on its own
/// (the pre-emphasis starts from 0). Copies share the spectrogram object,
/// whose scratch buffers allow one caller at a time.
struct NemotronMelExtractor {
    std::shared_ptr<AudioMelSpectrogram> mel;
    std::int64_t nMels = 0;
    std::int64_t hopLength = 160;

    /// An extractor of `nMels` bins (at least 1) with its own spectrogram object.
    static NemotronMelExtractor make(std::int64_t nMels);

    /// float32 [1, nMels, T] (bins on axis 1, contiguous), T = (N + 112) / 160
    /// + 1 for N samples, the centred framing's count (N / 160 + 1 for the
    /// whole hops of a chunk). Throws when the array cannot be made.
    std::shared_ptr<coreml::MLMultiArray> melSpectrogram(std::span<const float> samples) const;
};

}  // namespace ostrelline
