#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <vector>

#include "Ostrelline/ModelHub/DownloadTypes.hpp"
#include "Ostrelline/VAD/FsmnVadModels.hpp"

namespace ostrelline {

/// One speech segment in milliseconds from the start of the audio.
struct FsmnVadSegment {
    std::int64_t startMs = 0;
    std::int64_t endMs = 0;
    bool operator==(const FsmnVadSegment&) const = default;
};

/// Voice activity with the FSMN model pair over 10 ms frames: long audio
/// runs in chunks overlapping by two frames; a windowed vote with a hangover
/// and a 60 s limit turns the frames' silence probabilities into segments.
///
/// Thread-safe: each operation holds the engine's lock throughout.
class FsmnVadManager {
public:
    static constexpr int sampleRate = 16000;
    static constexpr int frameSamples = 160;
    static constexpr int featureSize = 400;
    /// At most 3052 frames, within the largest bucket of 3072.
    static constexpr std::int64_t chunkSamples = 488'320;
    static constexpr std::int64_t overlapFrames = 2;

    explicit FsmnVadManager(FsmnVadModels models) : models_(std::move(models)) {}
    FsmnVadManager(const FsmnVadManager&) = delete;
    FsmnVadManager& operator=(const FsmnVadManager&) = delete;

    /// Downloads the models when missing (`FsmnVadModels::download(false, …)`),
    /// loads them and makes an engine on them.
    static FsmnVadManager load(const DownloadProgressHandler& progressHandler = {});

    const FsmnVadModels& models() const { return models_; }

    /// The file read as 16 kHz mono, then `detect(audio)`. Converter errors
    /// are thrown unchanged.
    std::vector<FsmnVadSegment> detect(const std::filesystem::path& audioURL);
    /// 16 kHz mono samples to segments.
    std::vector<FsmnVadSegment> detect(std::span<const float> audio);
    /// The silence probability of every 10 ms frame of the audio. Output a
    /// chunk cannot be run with (features not [1, T, 400], over 3072 frames,
    /// scores under T frames or without a class, chunks that would not
    /// advance) is `ASRError` processingFailed.
    std::vector<float> silenceProbabilities(std::span<const float> audio);

    /// Segments from frame silence probabilities (speech at or below 0.2).
    static std::vector<FsmnVadSegment> decide(std::span<const float> silence);

private:
    std::vector<float> silenceProbabilitiesUnlocked(std::span<const float> audio);
    std::vector<float> chunkSilence(std::span<const float> chunk);

    FsmnVadModels models_;
    std::mutex mutex_;
};

}  // namespace ostrelline
