// Supertonic3 voice style files: decoding, shape checks and flattening into the synthesizer's style.
#include "Ostrelline/TTS/Supertonic3/Supertonic3VoiceStyle.hpp"

#include "Ostrelline/TTS/Supertonic3/Supertonic3Constants.hpp"
#include "Ostrelline/TTS/Supertonic3/Supertonic3Error.hpp"
#include "platform/foundation/FileContents.hpp"
#include "platform/foundation/Json.hpp"

namespace ostrelline {

namespace json = platform::json;

namespace {

// Reads one style object. The path of the current element is carried along in text form, so that
// an error can say which element was wrong, for example "style_ttl.data[0][3]".
Supertonic3VoiceStyleData::Component decodeComponent(const json::Json& root, std::string_view key) {
    const json::Json& object = json::require(root, key);
    json::requireObject(object, key);
    Supertonic3VoiceStyleData::Component component;
    const std::string name(key);
    const json::Json& data = json::requireArray(object, "data");
    for (std::size_t a = 0; a < data.size(); ++a) {
        const std::string outer = name + ".data[" + std::to_string(a) + "]";
        // Checked before the inner loop, which reads the element by position and so relies on it
        // being an array.
        if (!data[a].is_array()) throw json::JsonError(json::JsonError::Kind::typeMismatch,
                                                       "typeMismatch at '" + outer + "': expected array");
        std::vector<std::vector<float>> rows;
        for (std::size_t b = 0; b < data[a].size(); ++b) {
            rows.push_back(json::asFloatArray(data[a][b], outer + "[" + std::to_string(b) + "]"));
        }
        component.data.push_back(std::move(rows));
    }
    for (long long dim : json::asIntArray(json::require(object, "dims"), name + ".dims")) component.dims.push_back(dim);
    component.type = json::requireString(object, "type");
    return component;
}

// The reverse of decodeComponent: it writes the same three keys with the same nesting, so the two
// have to change together.
json::Json encodeComponent(const Supertonic3VoiceStyleData::Component& component) {
    json::Json data = json::Json::array();
    for (const auto& rows : component.data) {
        json::Json outer = json::Json::array();
        for (const auto& row : rows) outer.push_back(json::floatArray(row));
        data.push_back(std::move(outer));
    }
    return json::Json{{"data", std::move(data)}, {"dims", component.dims}, {"type", component.type}};
}

// Compares the whole vector, so the rank must match as well as each size: {50, 256} is refused
// where {1, 50, 256} is expected. Only the stated dims are looked at, not the number of values in
// the data.
void checkDims(const char* component, const std::vector<int64_t>& dims, const std::vector<int64_t>& expected) {
    if (dims != expected) throw Supertonic3Error::voiceStyleShapeMismatch(component, expected, dims);
}

}  // namespace

Supertonic3VoiceStyleData Supertonic3VoiceStyleData::decode(std::string_view text) {
    const json::Json root = json::parse(text);
    json::requireObject(root, "voice style");
    // Braced initialisers run left to right, so when both components are broken the error is about
    // "style_ttl".
    return Supertonic3VoiceStyleData{decodeComponent(root, "style_ttl"), decodeComponent(root, "style_dp")};
}

std::string Supertonic3VoiceStyleData::encode() const {
    json::Json root = json::Json::object();
    root["style_ttl"] = encodeComponent(styleTtl);
    root["style_dp"] = encodeComponent(styleDp);
    return json::dump(root);
}

// Two passes: the first counts the values so that the second can append without reallocating. Rows
// [[1, 2], [3, 4]] followed by [[5, 6]] give a count of 6 and the values 1 to 6 in that order.
// Rows may differ in length, and empty data gives an empty vector.
std::vector<float> Supertonic3VoiceStyle::flatten(const std::vector<std::vector<std::vector<float>>>& data) {
    std::size_t count = 0;
    for (const auto& rows : data)
        for (const auto& row : rows) count += row.size();
    std::vector<float> values;
    values.reserve(count);
    for (const auto& rows : data)
        for (const auto& row : rows) values.insert(values.end(), row.begin(), row.end());
    return values;
}

Supertonic3VoiceStyle Supertonic3VoiceStyle::load(const std::filesystem::path& file) {
    std::string bytes;
    // Only platform::Error is turned into voiceStyleLoadFailed, here and in the decoding step;
    // other exceptions pass through unchanged.
    try {
        bytes = platform::files::readContents(file);
    } catch (const platform::Error& error) {
        throw Supertonic3Error::voiceStyleLoadFailed(file.string(), error.description());
    }
    Supertonic3VoiceStyleData data;
    try {
        data = Supertonic3VoiceStyleData::decode(bytes);
    } catch (const platform::Error& error) {
        // The "decode: " prefix tells a file that was read but not understood from one that could
        // not be read, since both share one error kind.
        throw Supertonic3Error::voiceStyleLoadFailed(file.string(), "decode: " + error.description());
    }
    using namespace Supertonic3Constants;
    // These checks stand outside the try blocks, so a shape mismatch keeps its own error kind and
    // is not wrapped as a load failure.
    checkDims("style_ttl", data.styleTtl.dims, {1, ttlStyleTokens, ttlStyleDim});
    checkDims("style_dp", data.styleDp.dims, {1, dpStyleTokens, dpStyleDim});
    // stem() drops the folder and the last extension, so "voice_styles/M1.json" is named "M1". The
    // "type" labels are not carried over.
    return Supertonic3VoiceStyle{file.stem().string(), flatten(data.styleTtl.data),
                                 data.styleTtl.dims, flatten(data.styleDp.data),
                                 data.styleDp.dims};
}

}  // namespace ostrelline
