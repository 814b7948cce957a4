// One health sample into a verdict, causes and recommended actions.
#include "VelmoraCore/Health/AmbientHealthAnalyzer.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "VelmoraCore/Health/AmbientSuppressionCatalog.hpp"
#include "VelmoraCore/Health/HealthText.hpp"

namespace velmora {

namespace {

using health::wholeNumber;

// Both caps are applied in analyze after the lists are sorted, so the cut removes the least severe
// causes and the lowest-scoring actions. buildCauses can yield up to six entries (memory, swap,
// heat, helper, widgets and one process), of which four are kept.
constexpr std::size_t kMaxCauses = 4;
constexpr std::size_t kMaxRecommendations = 5;
// Serves both as the target id of the unload action and as the entry in ignoredTargets that turns
// that action off, so a changed spelling would stop existing entries from matching.
constexpr const char* kWorkerTargetID = "helper:whisper";

// Comparisons with a NaN are false throughout, so a NaN measurement earns no
// points and meets no threshold.

/// Heaviest first: memory, then processor use, both descending (NaN last), then name.
std::vector<const AmbientProcessSample*> heaviestFirst(const std::vector<AmbientProcessSample>& processes) {
    // Pointers into the caller's vector save copying the samples. They stay valid only while that
    // vector is alive and unchanged, so the result must not be kept past the call.
    std::vector<const AmbientProcessSample*> order;
    order.reserve(processes.size());
    for (const auto& sample : processes) order.push_back(&sample);
    std::stable_sort(order.begin(), order.end(), [](const AmbientProcessSample* lhs, const AmbientProcessSample* rhs) {
        // A nonzero result settles the order; zero falls through to the next key. Two samples of
        // 300 MB are split by processor use and only then by name, and the stable sort leaves full
        // ties in input order.
        if (int order = health::compareHeaviestFirst(lhs->rssMB, rhs->rssMB)) return order < 0;
        if (int order = health::compareHeaviestFirst(lhs->cpuPercent, rhs->cpuPercent)) return order < 0;
        return health::textLess(lhs->localizedName, rhs->localizedName);
    });
    return order;
}

// System-owned widgets count too. A single NaN size turns the whole total into NaN, which then
// meets neither the score tiers nor the cause threshold.
double widgetMemoryMB(const std::vector<AmbientProcessSample>& processes) {
    double total = 0;
    for (const auto& sample : processes) {
        if (sample.category == AmbientProcessCategory::widgetExtension) total += sample.rssMB;
    }
    return total;
}

// A hidden application counts whatever its processor use, while a visible one must be below 2
// percent. So 600 MB hidden at 30 percent qualifies, but 600 MB visible at 5 percent does not.
bool isIdleHeavyApplication(const AmbientProcessSample& sample) {
    return sample.category == AmbientProcessCategory::application && !sample.frontmost &&
           (sample.hidden || sample.cpuPercent < 2) && sample.rssMB >= 500 && !sample.systemOwned;
}

// Adds points per measurement, which state then maps to a verdict. A memory warning (2), 1500 MB
// of swap (2) and 15 percent free memory (1) give 5, which is stressed.
int healthScore(const AmbientHealthMetrics& metrics, const std::vector<AmbientProcessSample>& processes) {
    int score = 0;
    switch (metrics.memoryPressure) {
        case AmbientMemoryPressureLevel::normal: break;
        case AmbientMemoryPressureLevel::warning: score += 2; break;
        case AmbientMemoryPressureLevel::critical: score += 4; break;
    }
    switch (metrics.thermalState) {
        case AmbientThermalState::nominal: break;
        case AmbientThermalState::fair: score += 1; break;
        case AmbientThermalState::serious: score += 2; break;
        case AmbientThermalState::critical: score += 3; break;
    }
    // Tiers are tested from the highest down so that just one pays out: 5000 MB of swap scores 3,
    // not 3 + 2 + 1.
    if (metrics.swapUsedMB >= 4096) {
        score += 3;
    } else if (metrics.swapUsedMB >= 1024) {
        score += 2;
    } else if (metrics.swapUsedMB >= 256) {
        score += 1;
    }
    if (metrics.compressedMemoryMB >= 8192) {
        score += 2;
    } else if (metrics.compressedMemoryMB >= 2048) {
        score += 1;
    }
    // Here less is worse, so the strictest tier is the smallest number: 8 percent free scores 2
    // and 15 percent scores 1.
    if (metrics.freeMemoryPercent <= 10) {
        score += 2;
    } else if (metrics.freeMemoryPercent <= 20) {
        score += 1;
    }
    const double widgets = widgetMemoryMB(processes);
    if (widgets >= 768) {
        score += 2;
    } else if (widgets >= 256) {
        score += 1;
    }
    // Two idle heavy applications already earn the full 2 points; further ones add nothing.
    const auto idleHeavy = std::count_if(processes.begin(), processes.end(), isIdleHeavyApplication);
    score += idleHeavy >= 2 ? 2 : static_cast<int>(idleHeavy);
    if (metrics.lowPowerModeEnabled) score += 1;
    return score;
}

// The critical checks come before the score because points alone would not reach wilted: critical
// memory is worth 4 (stressed) and critical heat 3 (busy). Otherwise 0 to 1 is healthy, 2 to 3
// busy, 4 to 7 stressed, and 8 or more wilted.
AmbientHealthState state(int score, const AmbientHealthMetrics& metrics) {
    if (metrics.memoryPressure == AmbientMemoryPressureLevel::critical) return AmbientHealthState::wilted;
    if (metrics.thermalState == AmbientThermalState::critical) return AmbientHealthState::wilted;
    if (score > 7) return AmbientHealthState::wilted;
    if (score > 3) return AmbientHealthState::stressed;
    if (score > 1) return AmbientHealthState::busy;
    return AmbientHealthState::healthy;
}

// Causes have their own thresholds and can disagree with the score: 150 MB of widgets gives a
// cause but no points, while compressed memory, free memory and low power mode give points but no
// cause. The result is sorted but not yet trimmed.
std::vector<AmbientHealthCause> buildCauses(const AmbientHealthMetrics& metrics,
                                            const std::vector<AmbientProcessSample>& processes) {
    std::vector<AmbientHealthCause> causes;
    switch (metrics.memoryPressure) {
        case AmbientMemoryPressureLevel::normal: break;
        case AmbientMemoryPressureLevel::warning:
            causes.emplace_back("memory-pressure-warning", "Memory pressure is rising",
                                "The system has entered the warning range.", 3);
            break;
        case AmbientMemoryPressureLevel::critical:
            causes.emplace_back("memory-pressure-critical", "Memory pressure is critical",
                                "The machine is under sustained memory strain.", 4);
            break;
    }
    // The lower bound equals the first swap tier in healthScore, and severity rises at 1024 MB,
    // where the second tier begins.
    if (metrics.swapUsedMB >= 256) {
        causes.emplace_back("swap-usage", "Swap is in use",
                            wholeNumber(metrics.swapUsedMB) + " MB of swap is currently allocated.",
                            metrics.swapUsedMB >= 1024 ? 3 : 2);
    }
    switch (metrics.thermalState) {
        case AmbientThermalState::nominal: break;
        case AmbientThermalState::fair:
            causes.emplace_back("thermal-fair", "Thermal pressure is elevated",
                                "Fans may become audible. Defer non-urgent work.", 2);
            break;
        case AmbientThermalState::serious:
            causes.emplace_back("thermal-serious", "Thermal pressure is serious", "System performance may be impacted.",
                                3);
            break;
        case AmbientThermalState::critical:
            causes.emplace_back("thermal-critical", "Thermal pressure is critical",
                                "The machine needs aggressive cooling headroom.", 4);
            break;
    }
    // The 512 MB floor is the same one buildRecommendations uses for the unload action, so the
    // explanation and the remedy start at the same helper size. Keep the two in step.
    if (metrics.helperLoaded && metrics.helperMemoryMB >= 512) {
        causes.emplace_back(
            "dictation-helper", "The speech engine is loaded",
            "Velmora's dictation worker is holding about " + wholeNumber(metrics.helperMemoryMB) + " MB.", 2);
    }
    const double widgets = widgetMemoryMB(processes);
    if (widgets >= 128) {
        causes.emplace_back("widget-clutter", "Widget clutter is resident",
                            wholeNumber(widgets) + " MB is tied up in widget extensions.", widgets >= 512 ? 3 : 2);
    }
    // Names at most one process. The list is heaviest first, so the first sample to pass the
    // filter is the heaviest eligible one. The dictation helper is passed over here because it has
    // its own cause above.
    for (const AmbientProcessSample* sample : heaviestFirst(processes)) {
        // The negated >= also skips a NaN size; a plain rssMB < 200 would be false for NaN and let
        // it through.
        if (sample->systemOwned || !(sample->rssMB >= 200) ||
            sample->category == AmbientProcessCategory::dictationHelper) {
            continue;
        }
        causes.emplace_back("top-process-" + std::to_string(sample->pid), sample->localizedName + " is heavy",
                            "Currently using about " + wholeNumber(sample->rssMB) + " MB.",
                            sample->rssMB >= 1024 ? 3 : 2);
        break;
    }
    // summary quotes the first entry and analyze cuts from the end, so both depend on this order.
    // The title breaks ties between equal severities.
    std::stable_sort(causes.begin(), causes.end(), [](const AmbientHealthCause& lhs, const AmbientHealthCause& rhs) {
        if (lhs.severity != rhs.severity) return lhs.severity > rhs.severity;
        return health::textLess(lhs.title, rhs.title);
    });
    return causes;
}

/// The guide's summary, reasons to suppress and reasons to keep, one blank apart.
std::string guideText(const AmbientSuppressionGuide& guide) {
    return guide.summary + " " + guide.whySuppress + " " + guide.whyKeep;
}

// Gives nothing when the sample is under the size floor of its category or the category has no
// action. The score is for ranking: a 40 MB widget scores 7540 and comes before a 1000 MB
// background agent at 3500. The savings figure stays the plain resident size.
std::optional<AmbientHealthRecommendation> processRecommendation(const AmbientProcessSample& sample,
                                                                 const AmbientSuppressionCatalog& catalog) {
    auto make = [&](std::string id, std::string title, std::string detail, AmbientHealthRecommendationKind kind,
                    double score) {
        return AmbientHealthRecommendation(std::move(id), std::move(title), std::move(detail), kind, sample.pid,
                                           sample.stableTargetID(), sample.bundleIdentifier, sample.executablePath,
                                           sample.rssMB, score);
    };
    const std::string quitID = "quit-" + std::to_string(sample.pid);
    switch (sample.category) {
        case AmbientProcessCategory::application: {
            if (!(sample.rssMB >= 300) || sample.frontmost) return std::nullopt;
            // The bonus is 10 minus the processor use, not below 0, and a NaN load earns none. A
            // hidden application of 400 MB at 3 percent scores 400 + 150 + 7 = 557; at 40 percent
            // it scores 550.
            const double idleBonus = 10 - sample.cpuPercent;
            const double score =
                sample.rssMB + (sample.hidden ? 150 : 0) + (std::isnan(idleBonus) ? 0 : std::max(0.0, idleBonus));
            return make(quitID, sample.displayName(),
                        "This app looks idle and is using about " + wholeNumber(sample.rssMB) + " MB.",
                        AmbientHealthRecommendationKind::quitProcess, score);
        }
        case AmbientProcessCategory::widgetExtension: {
            // The id is built from the target id instead of the pid, so it stays the same when the
            // widget restarts under a new pid.
            if (!(sample.rssMB >= 25)) return std::nullopt;
            const auto guide = catalog.guide(sample);
            return make("suppress-" + sample.stableTargetID(), guide.title, guideText(guide),
                        AmbientHealthRecommendationKind::suppressProcess, sample.rssMB + 7500);
        }
        case AmbientProcessCategory::extensionService:
        case AmbientProcessCategory::browserHelper:
        case AmbientProcessCategory::backgroundAgent: {
            if (!(sample.rssMB >= 150)) return std::nullopt;
            const auto guide = catalog.guide(sample);
            return make(quitID, guide.title, guideText(guide), AmbientHealthRecommendationKind::quitProcess,
                        sample.rssMB + 2500);
        }
        // No action is offered per process here; the dictation worker is handled by the unload
        // action in buildRecommendations.
        case AmbientProcessCategory::systemUtility:
        case AmbientProcessCategory::dictationHelper:
        case AmbientProcessCategory::unknown: break;
    }
    return std::nullopt;
}

// Filtering happens before ranking and trimming, so an ignored or already suppressed process does
// not use up one of the final places.
std::vector<AmbientHealthRecommendation> buildRecommendations(AmbientHealthState state,
                                                              const AmbientHealthMetrics& metrics,
                                                              const std::vector<AmbientProcessSample>& processes,
                                                              const AmbientHealthSettings& settings) {
    std::vector<AmbientHealthRecommendation> recommendations;
    const auto& ignored = settings.ignoredTargets;
    const bool workerIgnored = std::any_of(ignored.begin(), ignored.end(),
                                           [](const std::string& target) { return target == kWorkerTargetID; });
    // A healthy verdict withholds the action however large the worker is. With the 512 MB floor
    // its score is at least 10512, ahead of a widget of up to about 3000 MB.
    if (settings.autoUnloadDictationWorker && metrics.helperLoaded && metrics.helperMemoryMB >= 512 &&
        state != AmbientHealthState::healthy && !workerIgnored) {
        recommendations.emplace_back(
            "unload-whisper", "Unload the dictation worker",
            "Velmora can free about " + wholeNumber(metrics.helperMemoryMB) + " MB until the next dictation.",
            AmbientHealthRecommendationKind::unloadDictationWorker, std::nullopt, kWorkerTargetID, std::nullopt,
            std::nullopt, metrics.helperMemoryMB, metrics.helperMemoryMB + 10000);
    }

    const AmbientSuppressionCatalog catalog;
    for (const AmbientProcessSample* sample : heaviestFirst(processes)) {
        if (!sample->canTerminate) continue;
        // System-owned applications and background agents get no quit action, even when
        // canTerminate is set.
        if (sample->systemOwned && sample->category != AmbientProcessCategory::widgetExtension &&
            sample->category != AmbientProcessCategory::extensionService) {
            continue;
        }
        // A process covered by an enabled rule needs no second proposal. Disabled rules do not
        // match, so turning a rule off makes the process eligible again.
        const auto& rules = settings.suppressionRules;
        if (std::any_of(rules.begin(), rules.end(),
                        [&](const AmbientSuppressionRule& rule) { return sample->matches(rule); })) {
            continue;
        }
        if (sample->isIgnored(ignored)) continue;
        if (auto recommendation = processRecommendation(*sample, catalog)) {
            recommendations.push_back(*std::move(recommendation));
        }
    }

    std::stable_sort(recommendations.begin(), recommendations.end(),
                     [](const AmbientHealthRecommendation& lhs, const AmbientHealthRecommendation& rhs) {
                         if (int order = health::compareHeaviestFirst(lhs.score, rhs.score)) return order < 0;
                         return health::textLess(lhs.title, rhs.title);
                     });
    return recommendations;
}

// Expects causes sorted by severity, since it quotes the first one. The healthy case returns
// before looking at them because a cause can exist without points, such as a single 250 MB
// process.
std::string summary(AmbientHealthState state, const AmbientHealthMetrics& metrics,
                    const std::vector<AmbientHealthCause>& causes) {
    if (state == AmbientHealthState::healthy) {
        return metrics.helperLoaded ? "Healthy. The speech engine is warm and the machine still has headroom."
                                    : "Healthy. The machine looks light and responsive.";
    }
    if (!causes.empty()) return causes.front().title;
    // Reached when the points came just from sources that name no cause. For example, 9000 MB
    // compressed (2) and 8 percent free (2) make 4, so the stressed text is used.
    switch (state) {
        case AmbientHealthState::busy: return "Busy. Some background load is building.";
        case AmbientHealthState::stressed: return "Stressed. Memory or background load needs trimming.";
        default: return "Wilted. The machine needs relief.";
    }
}

}  // namespace

// The order matters: the verdict gates the unload action, and the summary must read the causes
// before they are moved into the snapshot. The numeric score itself is not kept.
AmbientHealthSnapshot AmbientHealthAnalyzer::analyze(Date capturedAt, const AmbientHealthMetrics& metrics,
                                                     const std::vector<AmbientProcessSample>& processes,
                                                     const AmbientHealthSettings& settings) const {
    const int score = healthScore(metrics, processes);
    const AmbientHealthState verdict = state(score, metrics);
    std::vector<AmbientHealthCause> causes = buildCauses(metrics, processes);
    std::vector<AmbientHealthRecommendation> recommendations =
        buildRecommendations(verdict, metrics, processes, settings);
    std::string text = summary(verdict, metrics, causes);
    // The size check keeps begin() + kMaxCauses inside the vector; a shorter list is left as it
    // is.
    if (causes.size() > kMaxCauses) causes.erase(causes.begin() + kMaxCauses, causes.end());
    if (recommendations.size() > kMaxRecommendations) {
        recommendations.erase(recommendations.begin() + kMaxRecommendations, recommendations.end());
    }
    return AmbientHealthSnapshot(capturedAt, verdict, std::move(text), metrics, std::move(causes),
                                 std::move(recommendations));
}

}  // namespace velmora
