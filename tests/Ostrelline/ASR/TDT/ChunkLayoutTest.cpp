#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "Ostrelline/ASR/TDT/ChunkProcessor.hpp"
#include "Ostrelline/Foundation/AudioSampleSource.hpp"

namespace ostrelline {
namespace {

constexpr int64_t F = 1280;
using Start = ChunkProcessor::ChunkStartDecision;

ChunkProcessor chunkLayoutProcessorOver(std::vector<float> samples, int warmupFrames = 0) {
    ChunkProcessor processor;
    processor.totalSamples = static_cast<int64_t>(samples.size());
    processor.sampleSource = std::make_shared<ArrayAudioSampleSource>(std::move(samples));
    processor.noMelWarmupPrefixFrames = warmupFrames;
    return processor;
}

/// A steady tone of amplitude `level` (RMS level / sqrt 2).
std::vector<float> tone(int64_t count, float level) {
    std::vector<float> samples(static_cast<std::size_t>(count));
    for (int64_t i = 0; i < count; ++i) samples[static_cast<std::size_t>(i)] = level * std::sin(0.05f * static_cast<float>(i));
    return samples;
}

void silence(std::vector<float>& samples, int64_t from, int64_t to) {
    for (int64_t i = from; i < to; ++i) samples[static_cast<std::size_t>(i)] = 0.0f;
}

TEST(ChunkLayout, LayoutsForBothContextModes) {
    struct Case {
        bool melContext;
        std::optional<AsrModelVersion> version;
        int warmupFrames;
        ChunkProcessor::ChunkLayout expected;
    };
    const Case cases[] = {
        {true, AsrModelVersion::v3, 0, {186 * F, 161 * F, 1280, 0}},
        {true, AsrModelVersion::v3, 7, {186 * F, 161 * F, 1280, 0}},
        {false, AsrModelVersion::v2, 7, {239360, 162 * F, 0, 0}},
        {false, AsrModelVersion::v3, 0, {239360, 162 * F, 0, 0}},
        {false, AsrModelVersion::v3, 7, {239360, 162 * F, 0, 7 * F}},
        {false, std::nullopt, 7, {239360, 162 * F, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.melContext << " " << c.warmupFrames);
        const ChunkProcessor processor = chunkLayoutProcessorOver({}, c.warmupFrames);
        EXPECT_EQ(processor.chunkLayout(c.melContext, c.version), c.expected);
    }
    const ChunkProcessor processor = chunkLayoutProcessorOver({});
    EXPECT_EQ(processor.overlapSamples(239360), 32000);
    EXPECT_EQ(processor.overlapSamples(40000), 19200);  // half the chunk, floored to frames
}

TEST(ChunkLayout, RegularStarts) {
    EXPECT_EQ(chunkLayoutProcessorOver(std::vector<float>(480000)).regularChunkStarts(161 * F),
              (std::vector<Start>{{0, false}, {161 * F, false}, {322 * F, false}}));
    EXPECT_EQ(chunkLayoutProcessorOver(std::vector<float>(322 * F)).regularChunkStarts(161 * F),
              (std::vector<Start>{{0, false}, {161 * F, false}}));
    EXPECT_EQ(chunkLayoutProcessorOver({}).regularChunkStarts(161 * F), (std::vector<Start>{{0, false}}));
}

TEST(ChunkLayout, SpeechEnd) {
    std::vector<float> tail = tone(3000, 0.1f);
    silence(tail, 1500, 3000);
    EXPECT_EQ(chunkLayoutProcessorOver(tail).speechEndSamples(), 1720);  // a block boundary counted from the end

    EXPECT_EQ(chunkLayoutProcessorOver(std::vector<float>(5000)).speechEndSamples(), 5000);  // no speech: the whole length
    EXPECT_EQ(chunkLayoutProcessorOver({}).speechEndSamples(), 0);
    EXPECT_EQ(chunkLayoutProcessorOver(tone(5000, 0.1f)).speechEndSamples(), 5000);

    // Only the first block is loud: its end is the speech end.
    std::vector<float> early(4 * F, 0.0f);
    for (int64_t i = 0; i < F; ++i) early[static_cast<std::size_t>(i)] = 0.001f;
    EXPECT_EQ(chunkLayoutProcessorOver(early).speechEndSamples(), F);
}

constexpr int64_t C = 239360;
constexpr int64_t S = 162 * F;

TEST(SilenceAlignedStarts, DigitalSilenceTakesTheLowestEligibleFrame) {
    // Frames 112..181 are eligible for the first cut; every energy is 0.
    EXPECT_EQ(chunkLayoutProcessorOver(std::vector<float>(400000)).silenceAlignedChunkStarts(C, S, false),
              (std::vector<Start>{{0, false}, {112 * F, false}}));
    // A cut within 200 ms of the end of quiet audio: the end counts as signal.
    EXPECT_EQ(chunkLayoutProcessorOver(std::vector<float>(3 * F + 100)).silenceAlignedChunkStarts(C, 2 * F, true),
              (std::vector<Start>{{0, false}, {F, true}}));
}

TEST(SilenceAlignedStarts, QuietSpotsAndTies) {
    struct Case {
        const char* name;
        std::vector<std::pair<int64_t, int64_t>> quiet;  // silenced sample ranges
        int64_t expected;
    };
    const Case cases[] = {
        {"a silent stretch around frame 150", {{149 * F, 151 * F}}, 150 * F},
        {"two equally quiet spots: the lower frame", {{139 * F, 141 * F}, {169 * F, 171 * F}}, 140 * F},
        {"quiet only past the latest start", {{199 * F, 201 * F}}, 162 * F},
        {"no quiet spot: the grid position", {}, 162 * F},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> samples = tone(300000, 0.2f);
        for (const auto& [from, to] : c.quiet) silence(samples, from, to);
        EXPECT_EQ(chunkLayoutProcessorOver(samples).silenceAlignedChunkStarts(C, S, false),
                  (std::vector<Start>{{0, false}, {c.expected, false}}));
    }
}

TEST(SilenceAlignedStarts, AcceptanceBoundsAreInclusive) {
    // Samples of 1.0 everywhere (every candidate energy 1, the median 1),
    // except around one frame boundary, where all but `ones` samples of its
    // 2560-sample window are 0: its energy is ones / 2560.
    struct Case {
        int64_t frame;
        int ones;
        int64_t expected;
    };
    const Case cases[] = {
        {150, 128, 150 * F},  // exactly 0.05 × median: the wide search accepts
        {150, 129, 162 * F},  // above it, and outside the narrow search: the grid position
        {160, 896, 160 * F},  // exactly 0.35 × median: the narrow search accepts
        {160, 897, 162 * F},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.frame << " " << c.ones);
        std::vector<float> samples(300000, 1.0f);
        const int64_t p = c.frame * F;
        silence(samples, p - F, p + F);
        for (int64_t i = p - c.ones / 2; i < p - c.ones / 2 + c.ones; ++i) samples[static_cast<std::size_t>(i)] = 1.0f;
        EXPECT_EQ(chunkLayoutProcessorOver(samples).silenceAlignedChunkStarts(C, S, false),
                  (std::vector<Start>{{0, false}, {c.expected, false}}));
    }
}

TEST(SilenceAlignedStarts, WarmupPrefixWhenSignalFollowsTheCut) {
    // Silence from frame 140 to 150, speech right after: the cut at the
    // quietest spot wants a warm-up prefix when allowed.
    std::vector<float> samples = tone(300000, 0.2f);
    silence(samples, 140 * F, 150 * F);
    const ChunkProcessor processor = chunkLayoutProcessorOver(samples);
    const auto withWarmup = processor.silenceAlignedChunkStarts(C, S, true);
    const auto without = processor.silenceAlignedChunkStarts(C, S, false);
    ASSERT_EQ(withWarmup.size(), 2u);
    EXPECT_EQ(withWarmup[1].start, without[1].start);
    EXPECT_FALSE(without[1].useWarmupPrefix);
    // The first quiet candidate is frame 141 (its window is all silence); speech
    // starts 9 frames later, beyond the 200 ms scan: no warm-up there.
    EXPECT_EQ(withWarmup[1], (Start{141 * F, false}));

    // Speech 80 ms after the cut: a warm-up prefix.
    std::vector<float> shortGap = tone(300000, 0.2f);
    silence(shortGap, 149 * F, 151 * F);
    EXPECT_EQ(chunkLayoutProcessorOver(shortGap).silenceAlignedChunkStarts(C, S, true)[1], (Start{150 * F, true}));

    // The same cut in a longer recording whose grid position and moved
    // chunk end are both loud: the grid position, without warm-up.
    std::vector<float> longer = tone(450000, 0.2f);
    silence(longer, 149 * F, 151 * F);
    EXPECT_EQ(chunkLayoutProcessorOver(longer).silenceAlignedChunkStarts(C, S, true)[1], (Start{162 * F, false}));
}

TEST(SilenceAlignedStarts, ShortRecordingsHaveOneStart) {
    EXPECT_EQ(chunkLayoutProcessorOver(tone(S, 0.2f)).silenceAlignedChunkStarts(C, S, true), (std::vector<Start>{{0, false}}));
}

}  // namespace
}  // namespace ostrelline
