#pragma once

// Settings of the capture archive (whether captures are kept, the size limit,
// whether transcripts are kept with them), their JSON record and their
// environment overrides.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "VelmoraCore/RawValue.hpp"

namespace velmora {

enum class CaptureArchiveProfile { disabled, developerCorpus };
std::string_view rawValue(CaptureArchiveProfile profile);
template <>
std::optional<CaptureArchiveProfile> parse<CaptureArchiveProfile>(std::string_view raw);

struct CaptureArchiveSettings {
    CaptureArchiveProfile profile;
    std::int64_t maxStorageBytes;
    bool persistTranscripts;

    CaptureArchiveSettings(CaptureArchiveProfile profile, std::int64_t maxStorageBytes, bool persistTranscripts)
        : profile(profile), maxStorageBytes(maxStorageBytes), persistTranscripts(persistTranscripts) {}

    /// Disabled, 10 GiB, transcripts kept.
    static const CaptureArchiveSettings& defaults();
    /// Developer corpus, 100 GiB, transcripts kept.
    static const CaptureArchiveSettings& developerCorpus();

    /// The profile is not disabled and the limit is above 0.
    bool isEnabled() const;

    /// A copy with the overrides of `environment` (variable name to value):
    /// VELMORA_CAPTURE_PROFILE ("disabled" or "developerCorpus"),
    /// VELMORA_CAPTURE_MAX_GB (a number of GiB above 0) and
    /// VELMORA_CAPTURE_TRANSCRIPTS ("1", "true" or "yes", any case, for true;
    /// anything else for false). A value that does not parse is ignored.
    CaptureArchiveSettings resolved(const std::map<std::string, std::string>& environment) const;

    /// The JSON record: "profile", "maxStorageBytes" and "persistTranscripts",
    /// all required. Throws `platform::json::JsonError`.
    static CaptureArchiveSettings fromJSON(const nlohmann::ordered_json& json);
    static CaptureArchiveSettings fromJSONText(std::string_view text);
    nlohmann::ordered_json toJSON() const;
    std::string toJSONText() const;

    friend bool operator==(const CaptureArchiveSettings&, const CaptureArchiveSettings&) = default;
};

}  // namespace velmora
