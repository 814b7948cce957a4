// The bridge's JSON-lines protocol: requests, replies and their coding.
#include "bridge/BridgeProtocol.hpp"

#include <array>
#include <cmath>
#include <limits>

#include "platform/foundation/Json.hpp"
#include "platform/foundation/Text.hpp"

namespace velmora::bridge {

using platform::json::Json;
using platform::json::JsonError;

namespace {

// Turns bridge messages into JSON text and back, and carries audio bytes as base64. A request line
// is first scanned for its long base64 member; if that is found in plain form, the text is cut
// out, the shortened line goes through the JSON parser and the cut text is decoded straight from
// the original line. Otherwise the parser gets the whole line. Replies are envelopes holding a
// payload or an error, and the two decode functions read the payload kinds back. Malformed input
// surfaces as a JsonError whose kind separates missing keys, wrong types and unusable values.
constexpr char base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The padding sign is accepted at any position here; base64Decode later rejects it where it does
// not belong.
bool isBase64Character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
}

// Offsets into the scanned line, with `end` exclusive and the quotes left outside. In
// {"pcmData":"AQID"} the span is 12 to 16.
struct TextSpan {
    std::size_t begin = 0;
    std::size_t end = 0;
};

// A request carries seconds of audio as one long base64 string, which the
// general JSON parser reads a byte at a time. When the top-level member `key`
// is a plain string of base64 characters, this finds its text so that it can
// be cut out of the line and decoded in place. Anything unusual (an escape,
// another type, the key twice, a nested value) answers
// nothing and leaves the whole line to the parser.
std::optional<TextSpan> plainBase64Member(std::string_view line, std::string_view key) {
    const std::size_t n = line.size();
    std::size_t i = 0;
    const auto skipBlanks = [&] {
        while (i < n && (line[i] == ' ' || line[i] == '\t' || line[i] == '\n' || line[i] == '\r')) ++i;
    };
    skipBlanks();
    if (i == n || line[i] != '{') return std::nullopt;
    ++i;
    std::optional<TextSpan> found;
    // One pass handles one member: name, colon, value, then a comma to go on or a brace to finish.
    // `i` moves forward only, so the scan is linear in the line's length.
    while (true) {
        skipBlanks();
        if (i == n || line[i] != '"') return std::nullopt;
        const std::size_t nameBegin = ++i;
        while (i < n && line[i] != '"' && line[i] != '\\') ++i;
        // A backslash in a name stops the scan, since an escaped name could spell the key without
        // matching it byte for byte.
        if (i == n || line[i] != '"') return std::nullopt;
        const std::string_view name = line.substr(nameBegin, i - nameBegin);
        ++i;
        skipBlanks();
        if (i == n || line[i] != ':') return std::nullopt;
        ++i;
        skipBlanks();
        if (i < n && line[i] == '"') {
            const std::size_t valueBegin = ++i;
            bool plain = true;
            for (; i < n && line[i] != '"'; ++i) {
                // The character after a backslash is skipped so that an escaped quote does not end
                // the string. For members other than the key such a string is simply stepped over.
                if (line[i] == '\\') {
                    plain = false;
                    if (++i == n) return std::nullopt;
                } else if (!isBase64Character(line[i])) {
                    plain = false;
                }
            }
            if (i == n) return std::nullopt;
            if (name == key) {
                // A second occurrence gives up even though the first was usable, leaving the
                // parser to settle what a repeated key means.
                if (found || !plain) return std::nullopt;
                found = TextSpan{valueBegin, i};
            }
            ++i;
        } else {
            // The key with a number, null or other unquoted value is left to the parser, which can
            // report the type properly.
            if (name == key) return std::nullopt;
            // Numbers, true, false and null are skipped up to the next comma or brace without
            // being checked; the parser sees them again in the shortened line. Nested values stop
            // the scan because their own commas and braces would be taken for the outer object's.
            for (; i < n && line[i] != ',' && line[i] != '}'; ++i) {
                if (line[i] == '{' || line[i] == '[' || line[i] == '"') return std::nullopt;
            }
        }
        skipBlanks();
        if (i < n && line[i] == ',') {
            ++i;
            continue;
        }
        // Text after the closing brace is not looked at here. It stays in the shortened line, so
        // the parser still judges it.
        return i < n && line[i] == '}' ? found : std::nullopt;
    }
}

std::string keyText(std::string_view key) { return "'" + std::string(key) + "'"; }

// An optional member: missing or null is absent; another type is an error.
const Json* optionalMember(const Json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    // The pointer refers into `object` and is valid only as long as that object lives unchanged.
    return &*it;
}

std::string requiredString(const Json& object, std::string_view key) {
    auto it = object.find(key);
    // An explicit null counts as missing, so it gives keyNotFound and not typeMismatch.
    if (it == object.end() || it->is_null()) {
        throw JsonError(JsonError::Kind::keyNotFound, "No value associated with key " + keyText(key) + ".");
    }
    if (!it->is_string()) {
        throw JsonError(JsonError::Kind::typeMismatch,
                        "Expected to decode String for key " + keyText(key) + " but found " +
                            std::string(it->type_name()) + " instead.");
    }
    return it->get<std::string>();
}

std::optional<std::string> optionalString(const Json& object, std::string_view key) {
    const Json* value = optionalMember(object, key);
    if (!value) return std::nullopt;
    // A wrong type throws instead of counting as absent, so a client's mistake is not silently
    // ignored.
    if (!value->is_string()) {
        throw JsonError(JsonError::Kind::typeMismatch,
                        "Expected to decode String for key " + keyText(key) + " but found " +
                            std::string(value->type_name()) + " instead.");
    }
    return value->get<std::string>();
}

std::optional<long long> optionalInteger(const Json& object, std::string_view key) {
    const Json* value = optionalMember(object, key);
    if (!value) return std::nullopt;
    if (value->is_number()) {
        // An integral number written with a fraction or exponent (16000.0) is
        // still an integer; anything else does not fit.
        if (const auto number = platform::json::integerValue(*value)) return *number;
        // A number such as 16000.5 ends here as corrupted data, whereas the quoted text "16000" is
        // a type mismatch below.
        throw JsonError(JsonError::Kind::dataCorrupted,
                        "Parsed JSON number for key " + keyText(key) + " does not fit in Int.");
    }
    throw JsonError(JsonError::Kind::typeMismatch, "Expected to decode Int for key " + keyText(key) +
                                                       " but found " + std::string(value->type_name()) +
                                                       " instead.");
}

// Hands back the same reference it was given, so the caller must keep the parsed value alive, as
// the decode functions do with their named `root`.
const Json& requireObject(const Json& value) {
    if (!value.is_object()) {
        throw JsonError(JsonError::Kind::typeMismatch, "Expected to decode a JSON object but found " +
                                                           std::string(value.type_name()) + " instead.");
    }
    return value;
}

// JSON text has to be UTF-8, so the strings of a reply pass through here before they are stored in
// it.
std::string clean(const std::string& s) { return platform::text::validUTF8(s); }

Json encodeStatus(const ModelStatus& status) {
    Json j = Json::object();
    j["state"] = rawValue(status.state);
    j["modelID"] = clean(status.modelID);
    j["storageLocation"] = clean(status.storageLocation);
    j["detail"] = clean(status.detail);
    return j;
}

Json encodeOutput(const TranscriptionOutput& output) {
    Json j = Json::object();
    j["text"] = clean(output.text);
    j["modelID"] = clean(output.modelID);
    // An unknown duration leaves its key out instead of writing null; decodeTranscriptionOutput
    // reads a missing key as an empty optional.
    if (output.inputDurationSeconds) j["inputDurationSeconds"] = *output.inputDurationSeconds;
    if (output.processedDurationSeconds) j["processedDurationSeconds"] = *output.processedDurationSeconds;
    if (output.diagnostics) {
        const auto& d = *output.diagnostics;
        Json diagnostics = Json::object();
        diagnostics["segmentCount"] = d.segmentCount;
        diagnostics["characterCount"] = d.characterCount;
        diagnostics["threadCount"] = d.threadCount;
        diagnostics["usedSilenceCollapse"] = d.usedSilenceCollapse;
        diagnostics["singleSegment"] = d.singleSegment;
        diagnostics["noContext"] = d.noContext;
        j["diagnostics"] = std::move(diagnostics);
    }
    return j;
}

}  // namespace

// These spellings are the wire format, and parseModelState compares against them, so changing one
// changes what both sides of the bridge accept.
std::string rawValue(ModelState state) {
    switch (state) {
        case ModelState::notInstalled: return "notInstalled";
        case ModelState::preparing: return "preparing";
        case ModelState::ready: return "ready";
        case ModelState::failed: return "failed";
    }
    // Reached only if the enum holds a value outside its named states. The switch has no default
    // case, which lets a compiler warn when a new state is not handled.
    return "failed";
}

std::optional<ModelState> parseModelState(std::string_view raw) {
    // A state added to the enum must be added to this list too, or its name will be written but
    // not read back. The comparison is exact, including case.
    for (ModelState s : {ModelState::notInstalled, ModelState::preparing, ModelState::ready, ModelState::failed}) {
        if (raw == rawValue(s)) return s;
    }
    return std::nullopt;
}

namespace {

// The request's members in their order of checks; `pcmText`, when given, is
// the text of "pcmData" cut out of the parsed line.
BridgeRequest decodeRequest(const Json& root, std::optional<std::string_view> pcmText) {
    const Json& object = requireObject(root);
    BridgeRequest request;
    request.command = requiredString(object, "command");
    request.audioPath = optionalString(object, "audioPath");
    // The member's presence is tested on the parsed object even when its text was cut out, because
    // the cut leaves an empty string behind.
    if (auto pcm = optionalString(object, "pcmData")) {
        // An empty string decodes to zero bytes, so `pcmData` is then present but empty, which
        // differs from the member being absent.
        auto bytes = base64Decode(pcmText ? *pcmText : std::string_view(*pcm));
        if (!bytes) {
            throw JsonError(JsonError::Kind::dataCorrupted,
                            "Encountered Data for key 'pcmData' that is not valid Base64.");
        }
        request.pcmData = std::move(*bytes);
    }
    request.sampleRate = optionalInteger(object, "sampleRate");
    return request;
}

}  // namespace

BridgeRequest BridgeRequest::decode(std::string_view line) {
    const auto pcm = plainBase64Member(line, "pcmData");
    if (!pcm) return decodeRequest(platform::json::parse(line), std::nullopt);

    std::string rest;
    rest.reserve(line.size() - (pcm->end - pcm->begin));
    // The quotes on both sides of the cut stay, so {"pcmData":"AQID"} becomes {"pcmData":""} and
    // is still valid JSON with the member in place.
    rest.append(line.substr(0, pcm->begin)).append(line.substr(pcm->end));
    Json root;
    try {
        root = platform::json::parse(rest);
    } catch (const JsonError&) {
        // Positions in an error from the shortened line would be off by the length of the cut.
        // Parsing the full line again should throw with the right ones; the first error is
        // rethrown if it does not.
        platform::json::parse(line);  // the error as it stands in the line itself
        throw;
    }
    // The view points into the caller's line, which is enough because decodeRequest decodes it
    // into owned bytes before returning.
    return decodeRequest(root, line.substr(pcm->begin, pcm->end - pcm->begin));
}

// Unset members are left out, which decode reads back as absent.
std::string BridgeRequest::encode() const {
    Json j = Json::object();
    j["command"] = command;
    if (audioPath) j["audioPath"] = *audioPath;
    if (pcmData) j["pcmData"] = base64Encode(*pcmData);
    if (sampleRate) j["sampleRate"] = *sampleRate;
    return platform::json::dump(j);
}

// Sets the payload and leaves the error empty; `failure` does the reverse. Built through these
// two, an envelope agrees with its `ok` flag.
BridgeEnvelope BridgeEnvelope::success(Payload payload) {
    BridgeEnvelope envelope;
    envelope.ok = true;
    envelope.payload = std::move(payload);
    return envelope;
}

BridgeEnvelope BridgeEnvelope::failure(BridgeFailure failure) {
    BridgeEnvelope envelope;
    envelope.ok = false;
    envelope.error = std::move(failure);
    return envelope;
}

std::string BridgeEnvelope::encode() const {
    Json j = Json::object();
    j["ok"] = ok;
    if (payload) {
        // The encoder is chosen at compile time from the type held. A further payload type would
        // fall into the output branch, so it needs a branch of its own here.
        j["payload"] = std::visit(
            [](const auto& p) {
                using P = std::decay_t<decltype(p)>;
                if constexpr (std::is_same_v<P, ModelStatus>) {
                    return encodeStatus(p);
                } else {
                    return encodeOutput(p);
                }
            },
            *payload);
    }
    if (error) {
        Json failure = Json::object();
        failure["category"] = clean(error->category);
        failure["message"] = clean(error->message);
        j["error"] = std::move(failure);
    }
    return platform::json::dump(j);
}

ModelStatus decodeModelStatus(std::string_view json) {
    const Json root = platform::json::parse(json);
    const Json& object = requireObject(root);
    ModelStatus status;
    const std::string state = requiredString(object, "state");
    // An unknown state name is an error here and is not mapped to a default such as failed.
    auto parsed = parseModelState(state);
    if (!parsed) {
        throw JsonError(JsonError::Kind::dataCorrupted,
                        "Cannot initialize ModelState from invalid String value " + state + ".");
    }
    status.state = *parsed;
    status.modelID = requiredString(object, "modelID");
    status.storageLocation = requiredString(object, "storageLocation");
    status.detail = requiredString(object, "detail");
    return status;
}

TranscriptionOutput decodeTranscriptionOutput(std::string_view json) {
    const Json root = platform::json::parse(json);
    const Json& object = requireObject(root);
    TranscriptionOutput output;
    output.text = requiredString(object, "text");
    output.modelID = requiredString(object, "modelID");
    output.inputDurationSeconds = platform::json::optionalDouble(object, "inputDurationSeconds");
    output.processedDurationSeconds = platform::json::optionalDouble(object, "processedDurationSeconds");
    // Diagnostics may be missing or null as a whole, but once present their six members are
    // required.
    if (const Json* d = optionalMember(object, "diagnostics")) {
        requireObject(*d);
        TranscriptionDiagnostics diagnostics;
        diagnostics.segmentCount = platform::json::requireInt(*d, "segmentCount");
        diagnostics.characterCount = platform::json::requireInt(*d, "characterCount");
        diagnostics.threadCount = platform::json::requireInt(*d, "threadCount");
        diagnostics.usedSilenceCollapse = platform::json::requireBool(*d, "usedSilenceCollapse");
        diagnostics.singleSegment = platform::json::requireBool(*d, "singleSegment");
        diagnostics.noContext = platform::json::requireBool(*d, "noContext");
        output.diagnostics = diagnostics;
    }
    return output;
}

std::string base64Encode(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    // Integer division rounds up to whole groups of four characters: 4 bytes give 6 / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as `i + 2 < size` because `size - 2` would wrap around for an input shorter than two
    // bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        // Three bytes form 24 bits, read out as four 6-bit indices. Bytes 1, 2, 3 make 0x010203,
        // the indices 0, 16, 8, 3 and the text AQID.
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += base64Alphabet[(v >> 18) & 63];
        out += base64Alphabet[(v >> 12) & 63];
        out += base64Alphabet[(v >> 6) & 63];
        out += base64Alphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // The missing bytes count as zero bits and their characters become padding: the byte 1
        // alone gives AQ==, and the bytes 1, 2 give AQI=.
        std::uint32_t v = bytes[i] << 16;
        if (rest == 2) v |= bytes[i + 1] << 8;
        out += base64Alphabet[(v >> 18) & 63];
        out += base64Alphabet[(v >> 12) & 63];
        out += rest == 2 ? base64Alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text) {
    // Built once, on the first call, from the alphabet used for encoding, so the two directions
    // cannot drift apart. Characters outside it, "=" included, map to -1.
    static const std::array<std::int8_t, 256> table = [] {
        std::array<std::int8_t, 256> t{};
        t.fill(-1);
        for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(base64Alphabet[i])] = static_cast<std::int8_t>(i);
        return t;
    }();
    // Unpadded text is refused here unless its length happens to be a multiple of four. Blanks and
    // line breaks are not skipped but fail the table lookup.
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    // At most two signs count as padding. With "====" the first two remain as data characters and
    // are rejected in the tail.
    if (!text.empty() && text.back() == '=') padding = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;

    const std::size_t dataChars = text.size() - padding;
    // Rounding down gives the exact byte count: 4 data characters make 3 bytes, 3 make 2 and 2
    // make 1. The unchecked writes below rely on this size.
    std::vector<std::uint8_t> out(dataChars * 6 / 8);
    std::uint8_t* write = out.data();
    std::size_t i = 0;
    // Whole groups of four characters, then the padded tail.
    for (; i + 4 <= dataChars; i += 4) {
        const int a = table[static_cast<unsigned char>(text[i])];
        const int b = table[static_cast<unsigned char>(text[i + 1])];
        const int c = table[static_cast<unsigned char>(text[i + 2])];
        const int d = table[static_cast<unsigned char>(text[i + 3])];
        // Valid values are 0 to 63, so the combined value is negative exactly when one of the four
        // is -1; one test replaces four.
        if ((a | b | c | d) < 0) return std::nullopt;  // also a "=" before the end
        const std::uint32_t v = (static_cast<std::uint32_t>(a) << 18) | (static_cast<std::uint32_t>(b) << 12) |
                                (static_cast<std::uint32_t>(c) << 6) | static_cast<std::uint32_t>(d);
        *write++ = static_cast<std::uint8_t>(v >> 16);
        *write++ = static_cast<std::uint8_t>(v >> 8);
        *write++ = static_cast<std::uint8_t>(v);
    }
    std::uint32_t accumulator = 0;
    int bits = 0;
    // Two or three characters remain when there is padding, otherwise none. For AQ== the values 0
    // and 16 give 12 bits; dropping the low 4 leaves 16 >> 4 = 1, the single byte.
    for (; i < dataChars; ++i) {
        const std::int8_t value = table[static_cast<unsigned char>(text[i])];
        if (value < 0) return std::nullopt;
        accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            *write++ = static_cast<std::uint8_t>((accumulator >> bits) & 0xFF);
        }
    }
    return out;
}

}  // namespace velmora::bridge
