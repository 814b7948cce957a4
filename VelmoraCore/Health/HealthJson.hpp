/*
 * Converts the health records to and from JSON values, with an encoder and a decoder for each
 * record. The composite records build on the simpler ones: settings hold rules and estimates, a
 * snapshot holds metrics, causes and recommendations, and an index entry holds a guide with its
 * rule. Enumerations travel as raw text and come back through requireEnum. Member names and
 * optional members must agree on both sides, so edit each pair together.
 */
#pragma once

// JSON forms of the health records over the foundation's ordered JSON
// (internal to VelmoraCore; include only from .cpp files).

#include "VelmoraCore/Health/AmbientHealthModels.hpp"
#include "VelmoraCore/Health/AmbientSuppressionCatalog.hpp"
#include "platform/foundation/Json.hpp"

namespace velmora::health {

using platform::json::Json;

Json encode(const AmbientSuppressionRule& rule);
Json encode(const AmbientSuppressionEstimate& estimate);
Json encode(const AmbientHealthSettings& settings);
Json encode(const AmbientHealthMetrics& metrics);
Json encode(const AmbientProcessSample& sample);
Json encode(const AmbientHealthCause& cause);
Json encode(const AmbientHealthRecommendation& recommendation);
Json encode(const AmbientHealthSnapshot& snapshot);
Json encode(const AmbientSuppressionGuide& guide);
Json encode(const AmbientSuppressionIndexEntry& entry);
Json encode(const AmbientSuppressionStats& stats);

// C++ cannot overload on the return type alone, so decoders carry the record's name. A unique name
// also lets one be passed directly as the element decoder of a list.
AmbientSuppressionRule decodeRule(const Json& json);
AmbientSuppressionEstimate decodeEstimate(const Json& json);
AmbientHealthSettings decodeSettings(const Json& json);
AmbientHealthMetrics decodeMetrics(const Json& json);
AmbientProcessSample decodeSample(const Json& json);
AmbientHealthCause decodeCause(const Json& json);
AmbientHealthRecommendation decodeRecommendation(const Json& json);
AmbientHealthSnapshot decodeSnapshot(const Json& json);
AmbientSuppressionGuide decodeGuide(const Json& json);
AmbientSuppressionIndexEntry decodeIndexEntry(const Json& json);
AmbientSuppressionStats decodeStats(const Json& json);

/// A raw-value string member; an unknown text is a data-corrupted error naming the key.
template <typename Enum>
Enum requireEnum(const Json& object, std::string_view key) {
    std::string raw = platform::json::requireString(object, key);
    if (auto value = parse<Enum>(raw)) return *value;
    throw platform::json::JsonError(platform::json::JsonError::Kind::dataCorrupted,
                                    "dataCorrupted at '" + std::string(key) + "': unknown value \"" + raw + "\"");
}

}  // namespace velmora::health
