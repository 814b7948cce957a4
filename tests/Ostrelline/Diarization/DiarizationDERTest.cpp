// The diarization error rate: matching, missed speech, false alarms, confusion, the collar and refused inputs.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "Ostrelline/Diarization/DiarizationDER.hpp"

namespace ostrelline {
namespace {

using Segments = std::vector<DERSpeakerSegment>;
using Mapping = std::map<std::string, std::string>;

TEST(DiarizationDERTest, ScoresTheCasesOfATable) {
    struct Case {
        const char* name;
        Segments ref;
        Segments hyp;
        double frameStep, collar;
        double miss, falseAlarm, confusion, total, der;
        Mapping mapping;
    };
    const Case cases[] = {
        {"perfect", {{"A", 0, 2}}, {{"X", 0, 2}}, 0.01, 0, 0, 0, 0, 2.0, 0, {{"X", "A"}}},
        {"renamed", {{"A", 0, 1}, {"B", 1, 2}}, {{"Y", 1, 2}, {"X", 0, 1}}, 0.01, 0, 0, 0, 0, 2.0, 0,
         {{"X", "A"}, {"Y", "B"}}},
        // Z shares no frame with A or B: unmapped although the assignment pairs it with B.
        {"unmapped", {{"A", 0, 1}, {"B", 2, 3}}, {{"X", 0, 1}, {"Z", 1, 2}}, 0.01, 0, 1.0, 1.0, 0, 2.0, 1.0,
         {{"X", "A"}}},
        // Y talks alone with A over [1, 1.5): confusion there; [1.5, 2) is missed.
        {"X and Y on A", {{"A", 0, 2}}, {{"X", 0, 1}, {"Y", 1, 1.5}}, 0.01, 0, 0.5, 0, 0.5, 2.0, 0.5, {{"X", "A"}}},
        {"empty hypothesis", {{"A", 0, 2}}, {}, 0.01, 0, 2.0, 0, 0, 2.0, 1.0, {}},
        {"empty reference", {}, {{"X", 0, 1}}, 0.01, 0, 0, 1.0, 0, 0, 0, {}},
        {"two reference speakers", {{"A", 0, 1}, {"B", 0, 1}}, {{"X", 0, 1}}, 0.01, 0, 1.0, 0, 0, 2.0, 0.5,
         {{"X", "A"}}},
        // 0.25 s left out around 0 (only after it), 1 and 2: [0.25, 0.75) and [1.25, 1.75) scored.
        {"collar", {{"A", 0, 1}, {"B", 1, 2}}, {{"X", 0, 2}}, 0.0625, 0.5, 0, 0, 0.5, 1.0, 0.5, {{"X", "A"}}},
        // B registers a label but marks nothing and sets no collar: Y's [1.25, 1.75) is scored.
        {"degenerate", {{"A", 0, 1}, {"B", 1.5, 1.5}}, {{"X", 0, 1}, {"Y", 1.25, 1.75}}, 0.0625, 0.5, 0, 0.5, 0,
         0.5, 1.0, {{"X", "A"}}},
        {"nothing", {}, {}, 0.01, 0, 0, 0, 0, 0, 0, {}},
        // Ends on frame centres: frames 3 … 12 whatever way 0.035 / 0.01 and 0.135 / 0.01 round.
        {"ends on frame centres", {{"A", 0.035, 0.135}}, {}, 0.01, 0, 0.1, 0, 0, 0.1, 1.0, {}},
        {"ends on other frame centres", {{"A", 0.145, 0.295}}, {{"X", 0.145, 0.195}}, 0.01, 0, 0.1, 0, 0, 0.15,
         2.0 / 3, {{"X", "A"}}},
        // Collar edges on frame edges: 0.25 ± 0.05 leaves out frames 20 … 29 exactly.
        {"collar on frame edges", {{"A", 0.25, 0.6}}, {{"X", 0.25, 0.6}}, 0.01, 0.1, 0, 0, 0, 0.25, 0,
         {{"X", "A"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DERResult result = DiarizationDER::compute(c.ref, c.hyp, c.frameStep, c.collar);
        EXPECT_NEAR(result.miss, c.miss, 1e-9);
        EXPECT_NEAR(result.falseAlarm, c.falseAlarm, 1e-9);
        EXPECT_NEAR(result.confusion, c.confusion, 1e-9);
        EXPECT_NEAR(result.totalRefSpeech, c.total, 1e-9);
        EXPECT_NEAR(result.der, c.der, 1e-9);
        EXPECT_EQ(result.mapping, c.mapping);
    }
}

TEST(DiarizationDERTest, RefusesInputsOutsideItsDomain) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        Segments ref;
        double frameStep, collar;
    };
    const Case cases[] = {
        {"zero step", {{"A", 0, 1}}, 0, 0},
        {"negative step", {{"A", 0, 1}}, -0.01, 0},
        {"NaN step", {{"A", 0, 1}}, nan, 0},
        {"negative collar", {{"A", 0, 1}}, 0.01, -0.5},
        {"infinite collar", {{"A", 0, 1}}, 0.01, infinity},
        {"NaN time", {{"A", nan, 1}}, 0.01, 0},
        {"infinite end", {{"A", 0, infinity}}, 0.01, 0},
        {"grid too large", {{"A", 0, 1e7}}, 0.01, 0},
    };
    for (const Case& c : cases) {
        EXPECT_THROW(DiarizationDER::compute(c.ref, {}, c.frameStep, c.collar), std::invalid_argument) << c.name;
    }
    EXPECT_EQ(DERSpeakerSegment("A", 0, 1), DERSpeakerSegment("A", 0, 1));
    EXPECT_EQ(std::hash<DERSpeakerSegment>{}({"A", 0, 1}), std::hash<DERSpeakerSegment>{}({"A", 0, 1}));
}

}  // namespace
}  // namespace ostrelline
