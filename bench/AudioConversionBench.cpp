// Conversion of a 10-minute 48 kHz stereo file to 16 kHz mono.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "Ostrelline/Foundation/AudioConverter.hpp"
#include "platform/audio/AudioFile.hpp"

namespace {

// Times the conversion of a generated WAV file, and decoding alone as a baseline for it. Both
// benchmarks read one fixture, which the first to run writes to the temporary directory and which
// is deleted at exit. The rate and duration here determine the file's header, its samples and the
// real-time factors reported.
constexpr int rate = 48000;
constexpr int seconds = 600;

// Writes the value in the host's byte order; WAV fields are little-endian, so the fixture is valid
// only on a little-endian host.
void put16(std::ofstream& out, std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); }
void put32(std::ofstream& out, std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); }

// A 16-bit stereo WAV file of two tones with some noise.
std::filesystem::path writeFixture() {
    // The process id keeps benchmark processes running at the same time from overwriting each
    // other's file.
    const auto path = std::filesystem::temp_directory_path() /
                      ("velmora-bench-conversion-" + std::to_string(::getpid()) + ".wav");
    const std::uint32_t frames = rate * seconds;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write("RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 36 further header bytes plus 4 bytes per
    // frame. For 28,800,000 frames the data is 115,200,000 bytes, well within 32 bits.
    put32(out, 36 + frames * 4);
    out.write("WAVEfmt ", 8);
    put32(out, 16);
    put16(out, 1);
    put16(out, 2);
    put32(out, rate);
    put32(out, rate * 4);
    put16(out, 4);
    put16(out, 16);
    out.write("data", 4);
    put32(out, frames * 4);
    std::vector<std::int16_t> block(2 * rate);
    std::uint32_t noise = 12345;
    // Writes one second per pass, so memory holds a single block; frames is an exact multiple of
    // rate, so no partial block remains.
    for (std::uint32_t start = 0; start < frames; start += rate) {
        for (int i = 0; i < rate; ++i) {
            const double t = static_cast<double>(start + static_cast<std::uint32_t>(i)) / rate;
            // Unsigned wraparound and the fixed seed give the same noise on every run.
            noise = noise * 1664525u + 1013904223u;
            // The upper 24 bits scale to [0, 1), then to within 0.01 of zero. The louder channel
            // therefore peaks near 12000 * 1.01 = 12120, inside the 16-bit range.
            const double n = (static_cast<double>(noise >> 8) / 16777216.0 - 0.5) * 0.02;
            block[2 * i] = static_cast<std::int16_t>(12000 * (std::sin(2 * std::numbers::pi * 440 * t) + n));
            block[2 * i + 1] = static_cast<std::int16_t>(9000 * (std::sin(2 * std::numbers::pi * 1250 * t) + n));
        }
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 2));
    }
    return path;
}

// Written once per run and removed at exit.
const std::filesystem::path& fixture() {
    static const struct File {
        std::filesystem::path path = writeFixture();
        ~File() {
            std::error_code ignored;
            // The error_code overload reports failure without throwing, which matters in a
            // destructor.
            std::filesystem::remove(path, ignored);
        }
    } file;
    return file.path;
}

void BM_ResampleAudioFile_10min_48kHzStereo(benchmark::State& state) {
    const ostrelline::AudioConverter converter;
    // Fetched before the timed loop so that writing the file is not measured.
    const auto& path = fixture();
    std::size_t samples = 0;
    for (auto _ : state) {
        auto result = converter.resampleAudioFile(path);
        samples = result.size();
        benchmark::DoNotOptimize(result.data());
    }
    // Seconds of audio handled per second of wall time: 600 s converted in 0.5 s gives 1200.
    state.counters["realTimeFactor"] =
        benchmark::Counter(static_cast<double>(seconds) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["samples"] = static_cast<double>(samples);
}
BENCHMARK(BM_ResampleAudioFile_10min_48kHzStereo)->Unit(benchmark::kMillisecond)->UseRealTime();

// Decoding alone, for comparison.
void BM_DecodeFile_10min_48kHzStereo(benchmark::State& state) {
    const auto& path = fixture();
    for (auto _ : state) {
        platform::audio::AudioFile file(path);
        auto buffer = *platform::audio::AudioPCMBuffer::make(file.processingFormat(), rate);
        std::int64_t frames = 0;
        // The buffer is reused for each read, and the loop ends after the first read that leaves
        // it with no frames.
        do {
            file.read(buffer);
            frames += buffer.frameLength();
        } while (buffer.frameLength() > 0);
        benchmark::DoNotOptimize(frames);
    }
    state.counters["realTimeFactor"] =
        benchmark::Counter(static_cast<double>(seconds) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeFile_10min_48kHzStereo)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
