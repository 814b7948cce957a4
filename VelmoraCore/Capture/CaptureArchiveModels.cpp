// The capture archive's settings and records, and their stored forms.
#include "VelmoraCore/Capture/CaptureArchiveModels.hpp"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

#include "platform/foundation/Json.hpp"
#include "platform/foundation/Text.hpp"

namespace velmora {

using platform::json::Json;
using platform::json::JsonError;

namespace {

// Holds the capture archive's settings and moves them between three forms: the struct, its JSON
// record and overrides from environment variables. The two kinds of input differ in strictness.
// JSON must be complete and name a known profile or it throws, while an override for the profile
// or size that cannot be used leaves the existing value in place. Both resolve profile names
// through the same table.
constexpr RawValueTable<CaptureArchiveProfile, 2> profileNames{{
    {CaptureArchiveProfile::disabled, "disabled"},
    {CaptureArchiveProfile::developerCorpus, "developerCorpus"},
}};

// The shift is done in 64 bits so that multiples such as 100 GiB, 107374182400 bytes, do not
// overflow an int.
constexpr std::int64_t gibibyte = std::int64_t{1} << 30;

/// The whole text read as the C-locale string-to-double conversion reads it
/// (sign, decimal or hexadecimal digits, exponent, infinity and NaN forms);
/// no leading or trailing white space or other characters.
std::optional<double> parseCDouble(const std::string& text) {
    // strtod skips leading white space by itself, so it has to be refused beforehand.
    if (text.empty() || platform::text::isWhitespaceOrNewline(static_cast<unsigned char>(text.front()))) {
        return std::nullopt;
    }
    // A fixed C locale keeps "1.5" readable when the process locale uses a decimal comma. It is
    // created once and kept.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    if (cLocale == static_cast<locale_t>(nullptr)) return std::nullopt;
    char* end = nullptr;
    const double value = strtod_l(text.c_str(), &end, cLocale);
    if (end != text.c_str() + text.size()) return std::nullopt;  // also rejects embedded NULs
    return value;
}

/// A size limit in GiB as bytes; none when not above 0 or not representable.
std::optional<std::int64_t> gigabytesToBytes(double gigabytes) {
    if (!(gigabytes > 0)) return std::nullopt;  // NaN fails too
    const double bytes = gigabytes * 1024.0 * 1024.0 * 1024.0;
    // The constant is 2^63, the first value above the 64-bit range. The largest 64-bit integer has
    // no exact double, so the test is >= against this power; converting a larger value would be
    // undefined.
    if (!std::isfinite(bytes) || bytes >= 9223372036854775808.0) return std::nullopt;
    // "0.5" gives 536870912. A positive value worth less than one byte becomes 0, which
    // isEnabled() counts as off.
    return static_cast<std::int64_t>(bytes);  // truncation toward zero
}

}  // namespace

std::string_view rawValue(CaptureArchiveProfile profile) { return nameOfCase(profileNames, profile); }

template <>
std::optional<CaptureArchiveProfile> parse<CaptureArchiveProfile>(std::string_view raw) {
    return caseNamed(profileNames, raw);
}

const CaptureArchiveSettings& CaptureArchiveSettings::defaults() {
    static const CaptureArchiveSettings settings(CaptureArchiveProfile::disabled, 10 * gibibyte, true);
    return settings;
}

const CaptureArchiveSettings& CaptureArchiveSettings::developerCorpus() {
    static const CaptureArchiveSettings settings(CaptureArchiveProfile::developerCorpus, 100 * gibibyte, true);
    return settings;
}

bool CaptureArchiveSettings::isEnabled() const {
    return profile != CaptureArchiveProfile::disabled && maxStorageBytes > 0;
}

// Works on a copy, so shared presets such as defaults() stay unchanged.
CaptureArchiveSettings CaptureArchiveSettings::resolved(
    const std::map<std::string, std::string>& environment) const {
    CaptureArchiveSettings settings = *this;
    if (auto value = environment.find("VELMORA_CAPTURE_PROFILE"); value != environment.end()) {
        if (auto profileValue = parse<CaptureArchiveProfile>(value->second)) settings.profile = *profileValue;
    }
    if (auto value = environment.find("VELMORA_CAPTURE_MAX_GB"); value != environment.end()) {
        // Text such as "inf" or "nan" parses as a number here and is then turned down by
        // gigabytesToBytes.
        if (auto gigabytes = parseCDouble(value->second)) {
            if (auto bytes = gigabytesToBytes(*gigabytes)) settings.maxStorageBytes = *bytes;
        }
    }
    if (auto value = environment.find("VELMORA_CAPTURE_TRANSCRIPTS"); value != environment.end()) {
        const std::string lowered = platform::text::lowercased(value->second);
        // Unlike the two overrides above, this one takes effect whenever the variable is present:
        // "on" or an empty value switches transcripts off.
        settings.persistTranscripts = lowered == "1" || lowered == "true" || lowered == "yes";
    }
    return settings;
}

CaptureArchiveSettings CaptureArchiveSettings::fromJSON(const Json& json) {
    platform::json::requireObject(json, "capture archive settings");
    const std::string profileText = platform::json::requireString(json, "profile");
    const auto profile = parse<CaptureArchiveProfile>(profileText);
    if (!profile) {
        throw JsonError(JsonError::Kind::dataCorrupted,
                        "'profile' has an unknown value: \"" + profileText + "\"");
    }
    // The limit is taken as stored, without a range check; 0 or a negative number loads and makes
    // isEnabled() false.
    return CaptureArchiveSettings(*profile, platform::json::requireInt(json, "maxStorageBytes"),
                                  platform::json::requireBool(json, "persistTranscripts"));
}

CaptureArchiveSettings CaptureArchiveSettings::fromJSONText(std::string_view text) {
    return fromJSON(platform::json::parse(text));
}

// Writes the same three keys that fromJSON requires; a key renamed on one side must be renamed on
// the other.
Json CaptureArchiveSettings::toJSON() const {
    Json json = Json::object();
    json["profile"] = std::string(rawValue(profile));
    json["maxStorageBytes"] = maxStorageBytes;
    json["persistTranscripts"] = persistTranscripts;
    return json;
}

std::string CaptureArchiveSettings::toJSONText() const { return platform::json::dump(toJSON()); }

}  // namespace velmora
