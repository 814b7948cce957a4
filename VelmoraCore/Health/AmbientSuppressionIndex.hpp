#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "VelmoraCore/Health/AmbientSuppressionGuide.hpp"

namespace velmora {

/// The user's decision about one index entry.
enum class AmbientSuppressionChoice { undecided, yes, no };

std::string_view rawValue(AmbientSuppressionChoice value);
template <>
std::optional<AmbientSuppressionChoice> parse<AmbientSuppressionChoice>(std::string_view raw);
/// "Undecided", "Suppress", "Keep".
std::string displayLabel(AmbientSuppressionChoice choice);

/// One line of the suppression screen: a resident group of suppressible
/// processes, a remembered rule or an ignored target.
struct AmbientSuppressionIndexEntry {
    /// A rule `preferenceKey` or an ignored-target text.
    std::string id;
    AmbientSuppressionGuide guide;
    AmbientSuppressionChoice choice;
    /// Held now by the entry's resident processes; absent without any.
    std::optional<double> residentMemoryMB;
    /// What suppressing would free: the resident total, else the last estimate.
    std::optional<double> estimatedSavingsMB;
    std::int64_t residentCount;
    /// The rule key that stands for the entry.
    std::string ignorePreferenceKey;
    /// `stableTargetID` of the representative process; absent without one.
    std::optional<std::string> targetID;

    AmbientSuppressionIndexEntry(std::string id, AmbientSuppressionGuide guide, AmbientSuppressionChoice choice,
                                 std::optional<double> residentMemoryMB, std::optional<double> estimatedSavingsMB,
                                 std::int64_t residentCount, std::string ignorePreferenceKey,
                                 std::optional<std::string> targetID);

    bool isResident() const { return residentCount > 0; }
    /// "~%.0f MB" of `residentMemoryMB`, absent when it is.
    std::optional<std::string> memoryLabel() const;
    /// "~%.0f MB" of `estimatedSavingsMB`, absent when it is.
    std::optional<std::string> estimatedSavingsLabel() const;

    std::string toJSON() const;
    static AmbientSuppressionIndexEntry fromJSON(std::string_view text);

    friend bool operator==(const AmbientSuppressionIndexEntry& lhs, const AmbientSuppressionIndexEntry& rhs);
};

/// Headline figures of an index.
struct AmbientSuppressionStats {
    /// Undecided resident entries whose guides do not advise keeping.
    std::int64_t proposedCount;
    double proposedResidentMB;
    /// Entries marked to suppress.
    std::int64_t acceptedCount;
    double acceptedEstimatedMB;

    AmbientSuppressionStats(std::int64_t proposedCount, double proposedResidentMB, std::int64_t acceptedCount,
                            double acceptedEstimatedMB);

    std::string toJSON() const;
    static AmbientSuppressionStats fromJSON(std::string_view text);

    friend bool operator==(const AmbientSuppressionStats& lhs, const AmbientSuppressionStats& rhs) = default;
};

}  // namespace velmora
