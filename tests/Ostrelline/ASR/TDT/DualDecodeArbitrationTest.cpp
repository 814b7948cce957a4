/*
 * Pins down how arbitrateDualDecode picks between three token lists, A, B and C, by comparing
 * token counts, mean confidences and agreement with A's tokens. Hand-built chunks go straight into
 * the processor, so neither audio nor a model is needed. A is the fallback: C has to bring enough
 * extra tokens, a mean close to A's and matching tokens, while B has to be somewhat shorter than A
 * and more confident. The cases sit on these limits and just past them, and the last test fixes
 * the text of the log line.
 */
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "Ostrelline/ASR/TDT/ChunkProcessor.hpp"

namespace ostrelline {
namespace {

using Choice = ChunkProcessor::DualDecodeChoice;
using Chunks = std::vector<std::vector<FrameToken>>;

/// One probed chunk of `count` tokens (ids 1, 2, …) at frames 10, 20, …,
/// each with `confidence`, shifted by `shift` frames.
Chunks chunk(int count, float confidence, int shift = 0, int firstId = 1) {
    std::vector<FrameToken> tokens;
    for (int i = 0; i < count; ++i) tokens.push_back({firstId + i, 10 * (i + 1) + shift, confidence, 1});
    // One chunk comes back even for a count of 0, and it is then empty; this differs from the {}
    // in ProbeLine, which holds no chunk at all.
    return {tokens};
}

TEST(DualDecodeArbitration, DecisionTable) {
    struct Case {
        const char* name;
        Chunks a, b, c;
        Choice expected;
    };
    // Ratios are token counts over A's 20: for C, 23/20 = 1.15 passes and 22/20 = 1.1 fails; for
    // B, 12/20 and 18/20 pass while 11/20 and 19/20 fail.
    const Case cases[] = {
        {"all three the same", chunk(20, 0.8f), chunk(20, 0.8f), chunk(20, 0.8f), Choice::A},
        {"A finds nothing", chunk(0, 0.8f), chunk(14, 0.95f), chunk(30, 0.8f), Choice::A},
        {"C/A exactly 1.15 within the band", chunk(20, 0.5f), chunk(20, 0.5f), chunk(23, 0.5f), Choice::C},
        {"C/A below 1.15", chunk(20, 0.5f), chunk(20, 0.5f), chunk(22, 0.5f), Choice::A},
        {"C agrees with too few of A's tokens", chunk(20, 0.5f), chunk(20, 0.5f), chunk(23, 0.5f, 0, 100),
         Choice::A},
        {"C confidence outside the band", chunk(20, 0.5f), chunk(20, 0.5f), chunk(23, 0.54f), Choice::A},
        {"C 12 frames off still agrees", chunk(20, 0.5f), chunk(20, 0.5f), chunk(23, 0.5f, 12), Choice::C},
        {"C 13 frames off does not", chunk(20, 0.5f), chunk(20, 0.5f), chunk(23, 0.5f, 13), Choice::A},
        {"B/A exactly 0.6 and more confident", chunk(20, 0.5f), chunk(12, 0.6f), chunk(20, 0.5f), Choice::B},
        {"B/A exactly 0.9", chunk(20, 0.5f), chunk(18, 0.6f), chunk(20, 0.5f), Choice::B},
        {"B/A above 0.9", chunk(20, 0.5f), chunk(19, 0.6f), chunk(20, 0.5f), Choice::A},
        {"B/A below 0.6", chunk(20, 0.5f), chunk(11, 0.6f), chunk(20, 0.5f), Choice::A},
        {"B not more confident", chunk(20, 0.5f), chunk(15, 0.5f), chunk(20, 0.5f), Choice::A},
        {"B finds nothing", chunk(20, 0.5f), chunk(0, 0.5f), chunk(20, 0.5f), Choice::A},
        {"C wins over B", chunk(20, 0.5f), chunk(15, 0.9f), chunk(24, 0.5f), Choice::C},
    };
    ChunkProcessor processor;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(processor.arbitrateDualDecode(c.a, c.b, c.c).decision, c.expected);
    }
}

TEST(DualDecodeArbitration, ConfidenceBandAndMarginEdges) {
    ChunkProcessor processor;
    // Means computed the way the probe does: sum in order, divided in float.
    const float confA = 0.5f;
    const float upper = confA + 0.03f;
    // Two equal floats add and halve without rounding, so C's mean is exactly `upper`. Its 2
    // tokens against 1 clear the ratio, which leaves the band to decide.
    EXPECT_EQ(processor.arbitrateDualDecode(chunk(1, confA), chunk(1, confA), chunk(2, upper)).decision, Choice::C);
    EXPECT_EQ(processor.arbitrateDualDecode(chunk(1, confA), chunk(1, confA), chunk(2, std::nextafter(upper, 1.0f)))
                  .decision,
              Choice::A);
    // Here B/A is 2/3, between 0.6 and 0.9, and C/A is 1, so the margin alone decides.
    const float margin = confA + 0.001f;
    // A mean exactly at confA + 0.001 does not allow B; one float step above does.
    const auto atMargin = processor.arbitrateDualDecode(chunk(3, confA), chunk(2, margin), chunk(3, confA));
    ASSERT_EQ(atMargin.confidenceB, margin);
    EXPECT_EQ(atMargin.decision, Choice::A);
    const float above = std::nextafter(margin, 1.0f);
    EXPECT_EQ(processor.arbitrateDualDecode(chunk(3, confA), chunk(2, above), chunk(3, confA)).decision, Choice::B);
}

TEST(DualDecodeArbitration, ProbeLine) {
    ChunkProcessor processor;
    const auto none = processor.arbitrateDualDecode({}, {}, {});
    EXPECT_EQ(none.logLine(),
              "[dual-decode probe] A=(n=0, conf=-inf) B=(n=0, conf=-inf) C=(n=0, conf=-inf) B/A=1.0 C/A=1.0 "
              "C-agree=1.0 -> A");
    // B would qualify too, with 3/4 of A's tokens and a higher mean, but C takes precedence.
    const auto some = processor.arbitrateDualDecode(chunk(4, 0.5f), chunk(3, 0.75f), chunk(5, 0.5f));
    EXPECT_EQ(some.logLine(),
              "[dual-decode probe] A=(n=4, conf=0.5) B=(n=3, conf=0.75) C=(n=5, conf=0.5) B/A=0.75 C/A=1.25 "
              "C-agree=1.0 -> C");
}

}  // namespace
}  // namespace ostrelline
