#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelline {

/// A voice style file as stored: "style_ttl" and "style_dp", each with its
/// nested "data", its "dims" and a "type" label.
struct Supertonic3VoiceStyleData {
    struct Component {
        std::vector<std::vector<std::vector<float>>> data;
        std::vector<int64_t> dims;
        std::string type;
    };

    Component styleTtl;
    Component styleDp;

    /// Throws `platform::json::JsonError` for malformed JSON, a missing key or a wrong type.
    static Supertonic3VoiceStyleData decode(std::string_view json);
    std::string encode() const;
};

/// The flat style the synthesizer takes.
struct Supertonic3VoiceStyle {
    std::string name;
    std::vector<float> ttlValues;
    std::vector<int64_t> ttlDims;
    std::vector<float> dpValues;
    std::vector<int64_t> dpDims;

    /// Reads a voice style file: unreadable or undecodable is
    /// `voiceStyleLoadFailed`; dims other than [1, 50, 256] ("style_ttl",
    /// checked first) and [1, 8, 16] ("style_dp") are `voiceStyleShapeMismatch`.
    /// The name is the file name without its extension.
    static Supertonic3VoiceStyle load(const std::filesystem::path& file);

    /// The innermost rows one after another, first index slowest.
    /// (The count is what the data holds; the dims are checked by the tensor maker.)
    static std::vector<float> flatten(const std::vector<std::vector<std::vector<float>>>& data);
};

}  // namespace ostrelline
