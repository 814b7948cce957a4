#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ostrelline {

/// The numeric tuning of custom vocabulary boosting: token ids of CTC word
/// spotting, default thresholds, the size tiers of a boosting session and the
/// settings the process environment may override.
struct ContextBiasingConstants {
    ContextBiasingConstants() = delete;

    struct VocabSizeConfig {
        float minSimilarity;
        float cbw;
    };

    static constexpr int wildcardTokenId = -1;
    static constexpr int defaultBlankId = 1024;
    static constexpr float defaultMinSpotterScore = -15.0f;
    static constexpr float defaultMinVocabCtcScore = -12.0f;
    static constexpr float ctcTemperature = 1.0f;
    static constexpr float blankBias = 0.0f;
    static constexpr float minSimilarityFloor = 0.5f;
    static constexpr float defaultMinSimilarity = 0.52f;
    static constexpr float defaultMinCombinedConfidence = 0.54f;
    static constexpr float lengthRatioThreshold = 0.75f;
    static constexpr float shortWordSimilarity = 0.8f;
    static constexpr float stopwordSpanSimilarity = 0.85f;
    static constexpr float defaultCbw = 3.0f;
    static constexpr float defaultAlpha = 0.5f;
    static constexpr double defaultMarginSeconds = 0.1;
    static constexpr int largeVocabThreshold = 10;
    static constexpr int extraLargeVocabThreshold = 100;
    static constexpr int baselineTokenCountForThreshold = 3;
    static constexpr float thresholdRelaxationPerToken = 1.0f;
    static constexpr int defaultReferenceTokenCount = 3;
    static constexpr bool defaultUseAdaptiveThresholds = true;
    static constexpr int shortWordMaxLength = 4;
    static constexpr bool useBkTree = false;
    static constexpr int bkTreeMaxDistance = 3;

    /// Similarity threshold and boost weight for a vocabulary of `vocabSize` terms.
    static VocabSizeConfig rescorerConfig(std::int64_t vocabSize);

    // Read from the environment on every call; the fallback when the variable
    // is absent or unparsable.
    /// OSTREL_CBW_TAPER_PIVOT, fallback 1.
    static std::int64_t defaultShortTermCbwTaperPivot();
    /// OSTREL_CBW_TAPER_EXP, fallback 2.0.
    static float defaultShortTermCbwTaperExponent();
    /// OSTREL_SPOTTER_MIN_SIM, fallback 0.0.
    static float defaultSpotterRescueMinSimilarity();
    /// OSTREL_SPOTTER_MIN_SIM_MULTI, fallback 0.0.
    static float defaultSpotterRescueMultiWordMinSimilarity();
    /// OSTREL_SPOTTER_RESCUE, fallback true.
    static bool defaultSpotterRescueEnabled();

    // The environment readers behind the values above, for the configurations
    // that take their defaults from the same variables. None throws.
    /// A whole base-10 integer with optional sign, within the signed 64-bit range.
    static std::optional<std::int64_t> envInt(const std::string& name);
    /// The C conversion of the whole value (C locale); no leading white space.
    static std::optional<float> envFloat(const std::string& name);
    /// "1", "true", "yes", "on" / "0", "false", "no", "off", any letter case.
    static std::optional<bool> envBool(const std::string& name);
};

}  // namespace ostrelline
