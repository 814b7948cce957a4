/*
 * Checks how the health analyzer turns machine metrics, process samples and settings into a
 * snapshot with a state, causes, a summary and recommendations. The state comes from a point
 * score, with critical readings overriding it; causes have severities of their own and do not feed
 * the state. Recommendations are scored separately, and settings can silence them without changing
 * the rest. Tests start from resting metrics, which score nothing, and change the few fields they
 * study, so a result can be put down to those fields.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "VelmoraCore/Health/AmbientHealthAnalyzer.hpp"
#include "VelmoraCore/Health/AmbientSuppressionCatalog.hpp"
#include "platform/foundation/Dates.hpp"
#include "tests/VelmoraCore/Health/HealthFixtures.hpp"

using namespace velmora;
using velmora::testing::restingMetrics;
using velmora::testing::rule;
using velmora::testing::SampleSpec;
using velmora::testing::widget;
using Category = AmbientProcessCategory;
using State = AmbientHealthState;
using Samples = std::vector<AmbientProcessSample>;

namespace {

// A fixed capture time, so results do not depend on the clock.
const Date kNow = platform::dates::fromTimeIntervalSinceReferenceDate(780000000);

// Runs a fresh analyzer with default settings and no processes unless a test passes its own.
AmbientHealthSnapshot analyze(const AmbientHealthMetrics& metrics, const Samples& processes = {},
                              const AmbientHealthSettings& settings = AmbientHealthSettings::defaults()) {
    return AmbientHealthAnalyzer().analyze(kNow, metrics, processes, settings);
}

/// Metrics whose pressure, thermal and low-power terms alone score `base`
/// (1, 2, 4 or 5 points).
AmbientHealthMetrics withBase(AmbientHealthMetrics metrics, int base) {
    // Low power adds 1, a serious thermal state 2 and a memory warning 2, so 5 is all three and 4
    // the last two. Passing 3 would give the same metrics as 2.
    metrics.lowPowerModeEnabled = base == 1 || base == 5;
    metrics.thermalState = base >= 2 ? AmbientThermalState::serious : AmbientThermalState::nominal;
    metrics.memoryPressure = base >= 4 ? AmbientMemoryPressureLevel::warning : AmbientMemoryPressureLevel::normal;
    return metrics;
}

/// The points that a change of swap, compression, free memory or processes
/// adds to the score, read off the state boundaries (4 means 4 or more).
int pointsOf(const std::function<void(AmbientHealthMetrics&, Samples&)>& change) {
    AmbientHealthMetrics metrics = restingMetrics();
    Samples processes;
    change(metrics, processes);
    // withBase takes its metrics by value, so each probe starts from the changed metrics and not
    // from an earlier probe.
    auto stateAt = [&](int base) { return analyze(withBase(metrics, base), processes).state; };
    // The states begin at 2 (busy), 4 (stressed) and 8 (wilted) points. The probes must run in
    // this order, as each relies on the ones before having ruled out fewer points: with 2 points,
    // 1 + 2 is not healthy, 2 + 2 is already stressed, and 5 + 2 = 7 is not yet wilted, so the
    // answer is 2.
    if (stateAt(1) == State::healthy) return 0;
    if (stateAt(2) == State::busy) return 1;
    if (stateAt(5) != State::wilted) return 2;
    // With 3 points 5 + 3 = 8 is wilted but 4 + 3 = 7 is not; from 4 points on both are.
    if (stateAt(4) != State::wilted) return 3;
    return 4;
}

// Names and bundle identifiers carry the pid, so samples stay apart in titles, target ids and
// tie-breaks, though they share one path.
AmbientProcessSample application(std::int32_t pid, double rssMB, double cpuPercent, bool hidden = false,
                                 bool frontmost = false, bool systemOwned = false) {
    SampleSpec spec;
    spec.pid = pid;
    spec.localizedName = "App" + std::to_string(pid);
    spec.bundleIdentifier = "org.sample.App" + std::to_string(pid);
    spec.executablePath = "/Applications/App.app/Contents/MacOS/App";
    spec.rssMB = rssMB;
    spec.cpuPercent = cpuPercent;
    spec.hidden = hidden;
    spec.frontmost = frontmost;
    spec.category = Category::application;
    spec.systemOwned = systemOwned;
    return spec.build();
}

std::vector<std::string> causeIDs(const AmbientHealthSnapshot& snapshot) {
    std::vector<std::string> ids;
    // Severity joins the id, so one string comparison checks both: swap usage of severity 3 reads
    // swap-usage/3.
    for (const auto& cause : snapshot.topCauses) ids.push_back(cause.id + "/" + std::to_string(cause.severity));
    return ids;
}

std::vector<std::string> recommendationIDs(const AmbientHealthSnapshot& snapshot) {
    std::vector<std::string> ids;
    for (const auto& recommendation : snapshot.recommendations) ids.push_back(recommendation.id);
    return ids;
}

}  // namespace

TEST(HealthAnalyzer, RestingMachine) {
    const auto snapshot = analyze(restingMetrics());
    EXPECT_EQ(snapshot.state, State::healthy);
    EXPECT_TRUE(snapshot.topCauses.empty());
    EXPECT_TRUE(snapshot.recommendations.empty());
    EXPECT_EQ(snapshot.summary, "Healthy. The machine looks light and responsive.");
    EXPECT_EQ(snapshot.capturedAt, kNow);
    EXPECT_TRUE(snapshot.metrics == restingMetrics());

    auto warm = restingMetrics();
    // The loaded flag selects the other healthy sentence.
    warm.helperLoaded = true;
    EXPECT_EQ(analyze(warm).summary, "Healthy. The speech engine is warm and the machine still has headroom.");
}

TEST(HealthAnalyzer, StateAtScoreBoundaries) {
    using Pressure = AmbientMemoryPressureLevel;
    using Thermal = AmbientThermalState;
    struct Case {
        const char* name;
        Pressure pressure;
        Thermal thermal;
        bool lowPower;
        double swapMB;
        State state;
    };
    // The names give the score. Swap of 4096 MB adds 3, so warning 2 + serious 2 + swap 3 = 7 is
    // the last stressed score, and low power makes it 8, wilted. The last two rows show the
    // override: scores of 4 and 3 would be stressed and busy, but a critical reading goes straight
    // to wilted.
    const Case cases[] = {
        {"0", Pressure::normal, Thermal::nominal, false, 0, State::healthy},
        {"1: low power", Pressure::normal, Thermal::nominal, true, 0, State::healthy},
        {"1: fair", Pressure::normal, Thermal::fair, false, 0, State::healthy},
        {"2: fair + low power", Pressure::normal, Thermal::fair, true, 0, State::busy},
        {"2: serious", Pressure::normal, Thermal::serious, false, 0, State::busy},
        {"2: warning", Pressure::warning, Thermal::nominal, false, 0, State::busy},
        {"3", Pressure::normal, Thermal::serious, true, 0, State::busy},
        {"4", Pressure::warning, Thermal::serious, false, 0, State::stressed},
        {"7", Pressure::warning, Thermal::serious, false, 4096, State::stressed},
        {"8", Pressure::warning, Thermal::serious, true, 4096, State::wilted},
        {"4: critical pressure alone", Pressure::critical, Thermal::nominal, false, 0, State::wilted},
        {"3: critical thermal alone", Pressure::normal, Thermal::critical, false, 0, State::wilted},
    };
    for (const auto& c : cases) {
        auto metrics = restingMetrics();
        metrics.memoryPressure = c.pressure;
        metrics.thermalState = c.thermal;
        metrics.lowPowerModeEnabled = c.lowPower;
        metrics.swapUsedMB = c.swapMB;
        EXPECT_EQ(analyze(metrics).state, c.state) << c.name;
    }
}

TEST(HealthAnalyzer, ScoreTerms) {
    struct Case {
        const char* name;
        std::function<void(AmbientHealthMetrics&, Samples&)> change;
        int points;
    };
    // Limits are inclusive: swap counts from 256, 1024 and 4096 MB, compressed memory from 2048
    // and 8192 MB, and free memory from 20 and 10 percent downwards. NaN adds no points. An app
    // counts as idle from 500 MB when it is hidden or uses less than 2% of the processor, unless
    // it is frontmost or system-owned.
    const Case cases[] = {
        {"swap 255", [](auto& m, auto&) { m.swapUsedMB = 255; }, 0},
        {"swap 256", [](auto& m, auto&) { m.swapUsedMB = 256; }, 1},
        {"swap 1024", [](auto& m, auto&) { m.swapUsedMB = 1024; }, 2},
        {"swap 4096", [](auto& m, auto&) { m.swapUsedMB = 4096; }, 3},
        {"swap NaN", [](auto& m, auto&) { m.swapUsedMB = std::nan(""); }, 0},
        {"compressed 2047", [](auto& m, auto&) { m.compressedMemoryMB = 2047; }, 0},
        {"compressed 2048", [](auto& m, auto&) { m.compressedMemoryMB = 2048; }, 1},
        {"compressed 8192", [](auto& m, auto&) { m.compressedMemoryMB = 8192; }, 2},
        {"free 20.5%", [](auto& m, auto&) { m.freeMemoryPercent = 20.5; }, 0},
        {"free 20%", [](auto& m, auto&) { m.freeMemoryPercent = 20; }, 1},
        {"free 10%", [](auto& m, auto&) { m.freeMemoryPercent = 10; }, 2},
        {"free NaN", [](auto& m, auto&) { m.freeMemoryPercent = std::nan(""); }, 0},
        {"widgets 200", [](auto&, auto& p) { p = {widget(1, "AWidget.appex", 200)}; }, 0},
        {"widgets 256",
         [](auto&, auto& p) {
             // Widget memory is added up before it is compared: 128 + 128 reaches 256, although
             // neither widget does so alone.
             p = {widget(1, "AWidget.appex", 128), widget(2, "B.appex", 128)};
         },
         1},
        {"widgets 600", [](auto&, auto& p) { p = {widget(1, "AWidget.appex", 600)}; }, 1},
        {"widgets 800", [](auto&, auto& p) { p = {widget(1, "AWidget.appex", 800)}; }, 2},
        {"idle app at 1.5% cpu", [](auto&, auto& p) { p = {application(1, 500, 1.5)}; }, 1},
        {"app at exactly 2% cpu", [](auto&, auto& p) { p = {application(1, 500, 2)}; }, 0},
        {"hidden app at 2% cpu", [](auto&, auto& p) { p = {application(1, 500, 2, true)}; }, 1},
        {"app of 499 MB", [](auto&, auto& p) { p = {application(1, 499, 0)}; }, 0},
        {"frontmost app", [](auto&, auto& p) { p = {application(1, 900, 0, true, true)}; }, 0},
        {"system-owned app", [](auto&, auto& p) { p = {application(1, 900, 0, true, false, true)}; }, 0},
        {"two idle apps",
         [](auto&, auto& p) {
             p = {application(1, 500, 0), application(2, 600, 0)};
         },
         2},
        {"three idle apps",
         [](auto&, auto& p) {
             // A third idle app adds nothing: this term stops at 2 points.
             p = {application(1, 500, 0), application(2, 600, 0), application(3, 700, 0)};
         },
         2},
    };
    for (const auto& c : cases) EXPECT_EQ(pointsOf(c.change), c.points) << c.name;
}

TEST(HealthAnalyzer, Causes) {
    struct Case {
        const char* name;
        std::function<void(AmbientHealthMetrics&, Samples&)> change;
        std::vector<std::string> causes;  // id/severity, in order
    };
    // The defaults describe an ordinary background agent, so the rows vary memory and processor
    // use and override the rest where name, ownership or category matters.
    auto agent = [](std::int32_t pid, double rssMB, double cpu, std::string name = "Agent", bool system = false,
                    Category category = Category::backgroundAgent) {
        SampleSpec spec;
        spec.pid = pid;
        spec.localizedName = std::move(name);
        spec.rssMB = rssMB;
        spec.cpuPercent = cpu;
        spec.systemOwned = system;
        spec.category = category;
        return spec.build();
    };
    // Cause limits are not those of the score: widgets of 200 MB give a cause but no points. A
    // heavy process needs 200 MB and has severity 3 at 1024 MB; the worker needs both the loaded
    // flag and 512 MB. A negative pid keeps its sign in the id, hence the double hyphen.
    const Case cases[] = {
        {"critical pressure",
         [](auto& m, auto&) { m.memoryPressure = AmbientMemoryPressureLevel::critical; },
         {"memory-pressure-critical/4"}},
        {"warning pressure",
         [](auto& m, auto&) { m.memoryPressure = AmbientMemoryPressureLevel::warning; },
         {"memory-pressure-warning/3"}},
        {"swap 255", [](auto& m, auto&) { m.swapUsedMB = 255; }, {}},
        {"swap 256", [](auto& m, auto&) { m.swapUsedMB = 256; }, {"swap-usage/2"}},
        {"swap 1024", [](auto& m, auto&) { m.swapUsedMB = 1024; }, {"swap-usage/3"}},
        {"thermal fair", [](auto& m, auto&) { m.thermalState = AmbientThermalState::fair; }, {"thermal-fair/2"}},
        {"thermal critical",
         [](auto& m, auto&) { m.thermalState = AmbientThermalState::critical; },
         {"thermal-critical/4"}},
        {"worker 511", [](auto& m, auto&) { m.helperLoaded = true, m.helperMemoryMB = 511; }, {}},
        {"worker 512", [](auto& m, auto&) { m.helperLoaded = true, m.helperMemoryMB = 512; }, {"dictation-helper/2"}},
        {"worker not loaded", [](auto& m, auto&) { m.helperMemoryMB = 900; }, {}},
        {"widgets 127", [](auto&, auto& p) { p = {widget(1, "AWidget.appex", 127)}; }, {}},
        {"widgets 200",
         [](auto&, auto& p) {
             // 150 + 50 = 200 MB of widgets in total, while each stays under the 200 MB that would
             // also name it as a heavy process.
             p = {widget(1, "AWidget.appex", 150), widget(2, "B.appex", 50)};
         },
         {"widget-clutter/2"}},
        {"widgets 600",
         [](auto&, auto& p) {
             // Six widgets of 100 MB make 600 MB and severity 3, with no single one large enough
             // for a cause of its own.
             for (int pid = 1; pid <= 6; ++pid) p.push_back(widget(pid, "W" + std::to_string(pid) + ".appex", 100));
         },
         {"widget-clutter/3"}},
        {"heavy process of exactly 200 MB", [&](auto&, auto& p) { p = {agent(7, 200, 0)}; }, {"top-process-7/2"}},
        {"heavy process of 1024 MB", [&](auto&, auto& p) { p = {agent(-7, 1024, 0)}; }, {"top-process--7/3"}},
        {"199 MB is not heavy", [&](auto&, auto& p) { p = {agent(7, 199, 0)}; }, {}},
        {"skips system-owned and the dictation helper",
         [&](auto&, auto& p) {
             // The two largest processes are passed over, one as system-owned and one as the
             // dictation helper, so the cause names the third.
             p = {agent(1, 4000, 0, "System", true), agent(2, 3000, 0, "Worker", false, Category::dictationHelper),
                  agent(3, 300, 0)};
         },
         {"top-process-3/2"}},
        {"equal memory: more processor use",
         [&](auto&, auto& p) {
             // Memory ties, so 5% beats 1%.
             p = {agent(1, 300, 1), agent(2, 300, 5)};
         },
         {"top-process-2/2"}},
        {"equal memory and processor: name order",
         [&](auto&, auto& p) {
             // Memory and processor use tie, so the name decides. Zeta wins over alpha because
             // capitals come before small letters in byte order.
             p = {agent(1, 300, 1, "beta"), agent(2, 300, 1, "Zeta"), agent(3, 300, 1, "alpha")};
         },
         {"top-process-2/2"}},
        {"equal severity by title",
         [](auto& m, auto&) { m.thermalState = AmbientThermalState::serious, m.swapUsedMB = 2000; },
         {"swap-usage/3", "thermal-serious/3"}},
        {"at most four, most severe first",
         [&](auto& m, auto& p) {
             // Five causes compete here and four are kept. Those of severity 2 are ordered by
             // title, and the thermal one comes last and is cut.
             m.memoryPressure = AmbientMemoryPressureLevel::critical;
             m.thermalState = AmbientThermalState::fair;
             m.swapUsedMB = 300;
             m.helperLoaded = true;
             m.helperMemoryMB = 700;
             p = {agent(9, 2000, 0)};
         },
         {"memory-pressure-critical/4", "top-process-9/3", "swap-usage/2", "dictation-helper/2"}},
    };
    for (const auto& c : cases) {
        AmbientHealthMetrics metrics = restingMetrics();
        Samples processes;
        c.change(metrics, processes);
        EXPECT_EQ(causeIDs(analyze(metrics, processes)), c.causes) << c.name;
    }
}

TEST(HealthAnalyzer, CauseTextsAndSummary) {
    auto metrics = restingMetrics();
    metrics.memoryPressure = AmbientMemoryPressureLevel::critical;
    auto snapshot = analyze(metrics);
    EXPECT_EQ(snapshot.state, State::wilted);
    // Outside the healthy state the summary is the title of the first cause.
    EXPECT_EQ(snapshot.summary, "Memory pressure is critical");

    metrics = restingMetrics();
    metrics.swapUsedMB = 256.4;
    metrics.helperLoaded = true;
    // 612.5 is shown as 612 below and 1500.6 as 1501: the nearest whole number, with this half
    // going to the even one.
    metrics.helperMemoryMB = 612.5;
    SampleSpec heavy;
    heavy.localizedName = "Big_Tool";
    heavy.rssMB = 1500.6;
    snapshot = analyze(metrics, {heavy.build(), widget(2, "AWidget.appex", 130)});
    // The heavy process comes first with severity 3; the other three have severity 2 and follow in
    // title order.
    ASSERT_EQ(snapshot.topCauses.size(), 4u);
    EXPECT_EQ(snapshot.topCauses[0].title, "Big_Tool is heavy");  // the raw name
    EXPECT_EQ(snapshot.topCauses[0].detail, "Currently using about 1501 MB.");
    EXPECT_EQ(snapshot.topCauses[1].title, "Swap is in use");
    EXPECT_EQ(snapshot.topCauses[1].detail, "256 MB of swap is currently allocated.");
    EXPECT_EQ(snapshot.topCauses[2].title, "The speech engine is loaded");
    EXPECT_EQ(snapshot.topCauses[2].detail, "Velmora's dictation worker is holding about 612 MB.");
    EXPECT_EQ(snapshot.topCauses[3].title, "Widget clutter is resident");
    EXPECT_EQ(snapshot.topCauses[3].detail, "130 MB is tied up in widget extensions.");
    EXPECT_EQ(snapshot.state, State::healthy);  // 1 point of swap: the causes do not decide the state
    EXPECT_EQ(snapshot.summary, "Healthy. The speech engine is warm and the machine still has headroom.");

    // Not healthy and no cause: the state's own sentence.
    auto busy = restingMetrics();
    // 9000 MB of compressed memory gives 2 points but has no cause, so the summary falls back on
    // the state.
    busy.compressedMemoryMB = 9000;
    EXPECT_EQ(analyze(busy).state, State::busy);
    EXPECT_EQ(analyze(busy).summary, "Busy. Some background load is building.");
    auto stressed = busy;
    // 5% free adds 2 more points, 4 in all, which is where stressed begins.
    stressed.freeMemoryPercent = 5;
    EXPECT_EQ(analyze(stressed).state, State::stressed);
    EXPECT_EQ(analyze(stressed).summary, "Stressed. Memory or background load needs trimming.");
}

TEST(HealthAnalyzer, UnloadTheDictationWorker) {
    auto loaded = restingMetrics();
    loaded.helperLoaded = true;
    loaded.helperMemoryMB = 600;
    auto busy = loaded;
    // A serious thermal state gives the 2 points that make the machine busy; the unload advice is
    // not given while it is healthy.
    busy.thermalState = AmbientThermalState::serious;

    const auto snapshot = analyze(busy);
    ASSERT_EQ(snapshot.recommendations.size(), 1u);
    const auto& unload = snapshot.recommendations[0];
    EXPECT_EQ(unload.id, "unload-whisper");
    EXPECT_EQ(unload.title, "Unload the dictation worker");
    EXPECT_EQ(unload.detail, "Velmora can free about 600 MB until the next dictation.");
    EXPECT_EQ(unload.kind, AmbientHealthRecommendationKind::unloadDictationWorker);
    EXPECT_EQ(unload.targetID, "helper:whisper");
    EXPECT_FALSE(unload.targetProcessID || unload.bundleIdentifier || unload.executablePath);
    EXPECT_EQ(unload.estimatedSavingsMB, 600);
    // 10000 plus the 600 MB to be freed, which ranks it above a widget of the same size, whose
    // score starts from 7500.
    EXPECT_EQ(unload.score, 10600);

    auto noAuto = AmbientHealthSettings::defaults();
    noAuto.autoUnloadDictationWorker = false;
    auto ignored = AmbientHealthSettings::defaults();
    // Ignored targets are compared with the targetID, which for the worker is this fixed string.
    ignored.ignoredTargets = {"helper:whisper"};
    auto small = busy;
    // One megabyte under the limit that also applies to the worker's cause.
    small.helperMemoryMB = 511;
    EXPECT_TRUE(analyze(loaded).recommendations.empty());  // healthy
    EXPECT_TRUE(analyze(busy, {}, noAuto).recommendations.empty());
    EXPECT_TRUE(analyze(busy, {}, ignored).recommendations.empty());
    EXPECT_TRUE(analyze(small).recommendations.empty());
}

TEST(HealthAnalyzer, ProcessRecommendations) {
    // The samples share this pid and path and have no bundle identifier, so the target falls back
    // to the path.
    auto make = [](std::function<void(SampleSpec&)> change) {
        SampleSpec spec;
        spec.pid = 31;
        spec.localizedName = "SampleHelper";
        spec.executablePath = "/opt/sample/SampleHelper";
        change(spec);
        return spec.build();
    };
    auto app = [&](double rss, double cpu, bool hidden, bool frontmost = false) {
        return make([=](SampleSpec& s) {
            s.category = Category::application;
            s.rssMB = rss, s.cpuPercent = cpu, s.hidden = hidden, s.frontmost = frontmost;
        });
    };
    auto of = [&](Category category, double rss, bool system = false) {
        return make([=](SampleSpec& s) { s.category = category, s.rssMB = rss, s.systemOwned = system; });
    };
    const std::string path = "path:/opt/sample/SampleHelper";
    struct Case {
        const char* name;
        AmbientProcessSample sample;
        std::optional<std::string> id;  // none: no recommendation
        double score;
    };
    // The app scores fit memory, plus 10 minus the processor percentage but not below 0, plus 150
    // when hidden: 300 + 10 + 150 = 460, and 400 + 6 = 406. At 12% or NaN just the memory counts.
    // Widgets start from 7500, extension services and browser helpers from 2500. System ownership
    // rules out apps and browser helpers, but not widgets or extension services.
    const Case cases[] = {
        {"hidden idle app", app(300, 0, true), "quit-31", 460},
        {"busy app", app(300, 12, false), "quit-31", 300},
        {"app using 4% cpu", app(400, 4, false), "quit-31", 406},
        {"app with NaN cpu", app(400, std::nan(""), false), "quit-31", 400},
        {"app of 299 MB", app(299, 0, true), std::nullopt, 0},
        {"frontmost app", app(900, 0, true, true), std::nullopt, 0},
        {"system-owned app",
         make([](SampleSpec& s) { s.category = Category::application, s.rssMB = 900, s.systemOwned = true; }),
         std::nullopt, 0},
        {"widget of 25 MB", of(Category::widgetExtension, 25), "suppress-" + path, 7525},
        {"widget of 24 MB", of(Category::widgetExtension, 24), std::nullopt, 0},
        {"system-owned widget", of(Category::widgetExtension, 40, true), "suppress-" + path, 7540},
        {"extension service", of(Category::extensionService, 150), "quit-31", 2650},
        {"system-owned extension service", of(Category::extensionService, 200, true), "quit-31", 2700},
        {"browser helper", of(Category::browserHelper, 151), "quit-31", 2651},
        {"system-owned browser helper", of(Category::browserHelper, 900, true), std::nullopt, 0},
        {"background agent of 149 MB", of(Category::backgroundAgent, 149), std::nullopt, 0},
        {"system utility", of(Category::systemUtility, 900), std::nullopt, 0},
        {"dictation helper", of(Category::dictationHelper, 900), std::nullopt, 0},
        {"unknown", of(Category::unknown, 900), std::nullopt, 0},
        {"cannot terminate",
         make([](SampleSpec& s) { s.category = Category::widgetExtension, s.rssMB = 90, s.canTerminate = false; }),
         std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto snapshot = analyze(restingMetrics(), {c.sample});  // healthy: still advised
        // Must stop here on a mismatch, since the code below takes element 0.
        ASSERT_EQ(snapshot.recommendations.size(), c.id ? 1u : 0u);
        if (!c.id) continue;
        const auto& recommendation = snapshot.recommendations[0];
        EXPECT_EQ(recommendation.id, *c.id);
        EXPECT_EQ(recommendation.score, c.score);
        EXPECT_EQ(recommendation.targetProcessID, 31);
        EXPECT_EQ(recommendation.targetID, path);
        EXPECT_EQ(recommendation.executablePath, "/opt/sample/SampleHelper");
        EXPECT_FALSE(recommendation.bundleIdentifier);
        EXPECT_EQ(recommendation.estimatedSavingsMB, c.sample.rssMB);
    }
}

TEST(HealthAnalyzer, RecommendationTextsComeFromTheGuide) {
    const auto stocks = widget(4, "StocksWidget.appex", 80);
    auto app = application(5, 350.4, 1, false);
    // The widget scores 7500 + 80 and the app about 359, which fixes the order of the two.
    const auto snapshot = analyze(restingMetrics(), {stocks, app});
    ASSERT_EQ(snapshot.recommendations.size(), 2u);
    // The expected text is taken from the catalog, so rewording a guide does not break this test.
    const auto guide = AmbientSuppressionCatalog().guide(stocks);
    const auto& suppress = snapshot.recommendations[0];
    EXPECT_EQ(suppress.kind, AmbientHealthRecommendationKind::suppressProcess);
    EXPECT_EQ(suppress.title, "Stocks Widget");
    EXPECT_EQ(suppress.detail, guide.summary + " " + guide.whySuppress + " " + guide.whyKeep);
    const auto& quit = snapshot.recommendations[1];
    EXPECT_EQ(quit.title, "App5");
    EXPECT_EQ(quit.detail, "This app looks idle and is using about 350 MB.");
    EXPECT_EQ(quit.bundleIdentifier, "org.sample.App5");
    // With a bundle identifier the target is named by it, not by the path.
    EXPECT_EQ(quit.targetID, "bundle:org.sample.App5");
}

TEST(HealthAnalyzer, RulesAndIgnoredTargetsSilenceRecommendations) {
    const auto stocks = widget(4, "StocksWidget.appex", 80);
    auto settingsWith = [](std::vector<AmbientSuppressionRule> rules, std::vector<std::string> ignored) {
        auto settings = AmbientHealthSettings::defaults();
        settings.suppressionRules = std::move(rules);
        settings.ignoredTargets = std::move(ignored);
        return settings;
    };
    using Kind = AmbientSuppressionMatchKind;
    // A part of the executable path is enough, without regard to case.
    EXPECT_TRUE(analyze(restingMetrics(), {stocks}, settingsWith({rule(Kind::executableContains, "stockswidget")}, {}))
                    .recommendations.empty());
    // The same rule switched off silences nothing.
    EXPECT_EQ(
        analyze(restingMetrics(), {stocks}, settingsWith({rule(Kind::executableContains, "stockswidget", false)}, {}))
            .recommendations.size(),
        1u);
    // Ignored targets may hold the sample's stable id or, as in the next check, the preference key
    // of a rule for it.
    EXPECT_TRUE(
        analyze(restingMetrics(), {stocks}, settingsWith({}, {stocks.stableTargetID()})).recommendations.empty());
    EXPECT_TRUE(analyze(restingMetrics(), {stocks}, settingsWith({}, {"rule:executableContains:stockswidget.appex"}))
                    .recommendations.empty());
    // The score, state and causes still see every sample.
    auto heavy = stocks;
    // 900 MB gives 2 widget points, hence busy, and two causes: widget clutter, and the same
    // process again as a heavy one.
    heavy.rssMB = 900;
    const auto silenced =
        analyze(restingMetrics(), {heavy}, settingsWith({rule(Kind::executableContains, "stockswidget")}, {}));
    EXPECT_EQ(silenced.state, State::busy);
    EXPECT_EQ(causeIDs(silenced), (std::vector<std::string>{"widget-clutter/3", "top-process-4/2"}));
}

TEST(HealthAnalyzer, RecommendationOrderAndCut) {
    // At 10% the idle bonus is gone, so the apps score exactly their memory: 330, 320, 310, 305
    // and 300. The widget's 7530 leads, five recommendations are kept and app 4 is cut.
    const Samples processes = {
        application(1, 310, 10), application(2, 330, 10),        application(3, 320, 10),
        application(4, 300, 10), widget(5, "AWidget.appex", 30), application(6, 305, 10),
    };
    const auto snapshot = analyze(restingMetrics(), processes);
    EXPECT_EQ(recommendationIDs(snapshot),
              (std::vector<std::string>{"suppress-path:/System/Library/ExtensionKit/Extensions/AWidget.appex/Contents/"
                                        "MacOS/AWidget",
                                        "quit-2", "quit-3", "quit-1", "quit-6"}));

    // Equal scores: title order.
    const auto tied = analyze(restingMetrics(), {application(9, 400, 10), application(8, 400, 10)});
    // App8 comes first although it was given second.
    EXPECT_EQ(recommendationIDs(tied), (std::vector<std::string>{"quit-8", "quit-9"}));
}

// Compared directly, NaN is neither less nor greater than a number, which breaks the strict weak
// ordering that sorting needs, so the comparison has to place it explicitly.
TEST(HealthAnalyzer, AProcessorUseThatIsNaNSortsLast) {
    // Equal memory: the busiest process is the heavy one, a NaN reading comes after every number.
    const auto snapshot =
        analyze(restingMetrics(), {application(1, 400, std::nan("")), application(3, 400, 50), application(2, 400, 20)});
    const auto causes = causeIDs(snapshot);
    // Looks for one entry, so other causes would not disturb the test.
    EXPECT_NE(std::find(causes.begin(), causes.end(), "top-process-3/2"), causes.end()) << ::testing::PrintToString(causes);
}
