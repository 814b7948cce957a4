// Audio files as the bridge reads them: FFmpeg's reader, then conversion to
// 16 kHz mono; and the WAV encoder, whose files the reader must read back.
#include <cmath>
#include <cstring>
#include <vector>

#include "Ostrelline/Foundation/AudioConverter.hpp"
#include "Ostrelline/Foundation/AudioWAV.hpp"
#include "fuzz/FuzzTarget.hpp"
#include "platform/audio/AudioFile.hpp"

namespace {

using namespace velmora;

// What the reader gives back for one written sample: the 16-bit value of the
// file over 32768.
void checkSample(float written, float read) {
    const float value = read * 32768.0f;
    if (std::isnan(written) || written >= 1.0f) {
        fuzz::expect(value == 32767.0f, "a sample at or beyond full scale reads back as 32767");
    } else if (written <= -1.0f) {
        fuzz::expect(value == -32767.0f, "a sample at or below -1 reads back as -32767");
    } else {
        fuzz::expect(std::fabs(value / 32767.0f - written) <= 1.0001f / 32767.0f,
                     "a sample reads back within one step of what was written");
    }
}

}  // namespace

VELMORA_FUZZ_TARGET(AudioFile) {
    const auto file = fuzz::writeFile(fuzz::scratchDirectory() / "input.audio", fuzz::text(input));
    fuzz::acceptErrors([&] { ostrelline::AudioConverter().resampleAudioFile(file); });
}

// The first byte: normalise (bit 0), a rate of the eight bytes after it
// (bit 1) or of the table (the next byte). The rest: float32 samples.
VELMORA_FUZZ_TARGET(WavEncoder) {
    static constexpr double rates[] = {8000, 11025, 16000, 22050, 24000, 44100, 48000, 96000};
    if (input.size() < 2) return;
    const bool normalize = (input[0] & 1) != 0;
    const bool rawRate = (input[0] & 2) != 0;
    double sampleRate = rates[input[1] % std::size(rates)];
    std::size_t at = 2;
    if (rawRate) {
        if (input.size() < 9) return;
        std::memcpy(&sampleRate, input.data() + 1, sizeof sampleRate);
        at = 9;
    }
    std::vector<float> samples((input.size() - at) / sizeof(float));
    if (!samples.empty()) std::memcpy(samples.data(), input.data() + at, samples.size() * sizeof(float));

    std::vector<std::uint8_t> wav;
    try {
        wav = ostrelline::AudioWAV::data(samples, sampleRate, normalize);
    } catch (const ostrelline::AudioWAV::EncodingError&) {
        fuzz::expect(!(sampleRate >= 0 && sampleRate * 2 < 4294967296.0),
                     "only a rate the header cannot hold is refused");
        return;
    }
    fuzz::expect(wav.size() == 44 + 2 * samples.size(), "a 44-byte header and two bytes a sample");
    if (rawRate || samples.empty()) return;  // FFmpeg reads only the usual rates, and no empty data

    float scale = 1.0f;
    if (normalize) {
        float peak = std::fabs(samples[0]);
        for (const float s : samples) peak = std::fabs(s) > peak ? std::fabs(s) : peak;
        scale = peak > 0 ? peak : 1.0f;
    }
    const auto file = fuzz::writeFile(fuzz::scratchDirectory() / "encoded.wav",
                                      {reinterpret_cast<const char*>(wav.data()), wav.size()});
    platform::audio::AudioFile reader(file);
    fuzz::expect(reader.processingFormat().sampleRate() == sampleRate, "the rate reads back");
    fuzz::expect(reader.processingFormat().channelCount() == 1, "one channel");
    auto buffer = platform::audio::AudioPCMBuffer::make(reader.processingFormat(), 4096);
    std::size_t position = 0;
    for (;;) {
        reader.read(*buffer);
        if (buffer->frameLength() == 0) break;
        for (std::uint32_t i = 0; i < buffer->frameLength(); ++i, ++position) {
            fuzz::expect(position < samples.size(), "no more samples than were written");
            checkSample(samples[position] / scale, buffer->floatChannelData()[0][i]);
        }
    }
    fuzz::expect(position == samples.size(), "every sample reads back");
}
