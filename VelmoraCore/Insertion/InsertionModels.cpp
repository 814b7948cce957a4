// The insertion strategies, paths and failures, and their raw values.
#include "VelmoraCore/Insertion/InsertionModels.hpp"

#include "platform/foundation/Json.hpp"
#include "platform/foundation/Text.hpp"

namespace velmora {

namespace {

// Converts the insertion enumerations to and from their raw strings and JSON, maps a strategy plus
// a retry flag to a path and back, and cuts text into chunks for typing. Each enumeration has one
// table that both directions of its conversion read, so writing and parsing cannot drift apart.
// JSON decoding runs through the same parse functions and turns a missing value into a thrown
// error. The chunk plan measures each character with utf16Length.
constexpr RawValueTable<InsertionStrategy, 3> strategyNames{{
    {InsertionStrategy::accessibility, "accessibility"},
    {InsertionStrategy::syntheticTyping, "syntheticTyping"},
    {InsertionStrategy::pasteboardPaste, "pasteboardPaste"},
}};

// The JSON functions write and read these strings, so after a rename, JSON holding the old string
// fails to decode as dataCorrupted.
constexpr RawValueTable<InsertionPath, 6> pathNames{{
    {InsertionPath::accessibility, "accessibility"},
    {InsertionPath::retryAccessibility, "retryAccessibility"},
    {InsertionPath::syntheticTyping, "syntheticTyping"},
    {InsertionPath::retrySyntheticTyping, "retrySyntheticTyping"},
    {InsertionPath::pasteboardPaste, "pasteboardPaste"},
    {InsertionPath::retryPasteboardPaste, "retryPasteboardPaste"},
}};

constexpr RawValueTable<InsertionFailureReason::Kind, 3> reasonNames{{
    {InsertionFailureReason::Kind::accessibilityDenied, "accessibilityDenied"},
    {InsertionFailureReason::Kind::emptyTranscript, "emptyTranscript"},
    {InsertionFailureReason::Kind::directInsertFailed, "directInsertFailed"},
}};

// Shared by both from_json functions. A value that is not a string and a string that names no case
// raise different error kinds; typeName serves only the messages.
template <typename Enumeration>
Enumeration decodeRawValue(const nlohmann::ordered_json& json, std::string_view typeName) {
    using platform::json::JsonError;
    if (!json.is_string()) {
        throw JsonError(JsonError::Kind::typeMismatch,
                        "typeMismatch: expected a string for " + std::string(typeName));
    }
    // The type check must come first: on a non-string, get_ref would throw the JSON library's own
    // exception instead of JsonError.
    const auto& raw = json.get_ref<const std::string&>();
    auto value = parse<Enumeration>(raw);
    if (!value) {
        throw JsonError(JsonError::Kind::dataCorrupted,
                        "dataCorrupted: \"" + raw + "\" is not a " + std::string(typeName));
    }
    return *value;
}

}  // namespace

std::string_view rawValue(InsertionStrategy strategy) { return nameOfCase(strategyNames, strategy); }

template <>
std::optional<InsertionStrategy> parse<InsertionStrategy>(std::string_view raw) {
    return caseNamed(strategyNames, raw);
}

std::string_view rawValue(InsertionPath path) { return nameOfCase(pathNames, path); }

template <>
std::optional<InsertionPath> parse<InsertionPath>(std::string_view raw) {
    return caseNamed(pathNames, raw);
}

InsertionPath insertionPath(InsertionStrategy strategy, bool isRetry) {
    switch (strategy) {
        case InsertionStrategy::accessibility:
            return isRetry ? InsertionPath::retryAccessibility : InsertionPath::accessibility;
        case InsertionStrategy::syntheticTyping:
            return isRetry ? InsertionPath::retrySyntheticTyping : InsertionPath::syntheticTyping;
        // Leaves the switch for the final return, so the function returns a value on every way
        // through.
        case InsertionStrategy::pasteboardPaste:
            break;
    }
    return isRetry ? InsertionPath::retryPasteboardPaste : InsertionPath::pasteboardPaste;
}

// Undoes insertionPath but drops the retry flag; passing this result and isRetry(path) to
// insertionPath gives the same path back.
InsertionStrategy strategy(InsertionPath path) {
    switch (path) {
        case InsertionPath::accessibility:
        case InsertionPath::retryAccessibility:
            return InsertionStrategy::accessibility;
        case InsertionPath::syntheticTyping:
        case InsertionPath::retrySyntheticTyping:
            return InsertionStrategy::syntheticTyping;
        case InsertionPath::pasteboardPaste:
        case InsertionPath::retryPasteboardPaste:
            break;
    }
    return InsertionStrategy::pasteboardPaste;
}

bool isRetry(InsertionPath path) {
    return path == InsertionPath::retryAccessibility || path == InsertionPath::retrySyntheticTyping ||
           path == InsertionPath::retryPasteboardPaste;
}

void to_json(nlohmann::ordered_json& json, InsertionStrategy strategy) { json = std::string(rawValue(strategy)); }
void from_json(const nlohmann::ordered_json& json, InsertionStrategy& strategy) {
    strategy = decodeRawValue<InsertionStrategy>(json, "InsertionStrategy");
}
void to_json(nlohmann::ordered_json& json, InsertionPath path) { json = std::string(rawValue(path)); }
void from_json(const nlohmann::ordered_json& json, InsertionPath& path) {
    path = decodeRawValue<InsertionPath>(json, "InsertionPath");
}

std::optional<InsertionFailureReason> InsertionFailureReason::parse(std::string_view raw) {
    auto kind = caseNamed(reasonNames, raw);
    if (!kind) return std::nullopt;
    return InsertionFailureReason(*kind);
}

std::string_view InsertionFailureReason::rawValue() const { return nameOfCase(reasonNames, kind_); }

std::optional<InsertionStrategy> InsertionStrategyResolver::fallbackStrategy(
    const std::optional<std::string>&) const {
    return std::nullopt;
}

// Only the retry flag of path survives: retryAccessibility with syntheticTyping gives
// retrySyntheticTyping.
InsertionPath InsertionStrategyResolver::resolvedPath(InsertionPath path, InsertionStrategy strategy) const {
    return insertionPath(strategy, isRetry(path));
}

// Counts lead bytes without decoding, so the text must be valid UTF-8. The bytes C3 A9 count 1,
// and F0 9F 98 80 count 2.
std::int64_t utf16Length(std::string_view text) {
    std::int64_t units = 0;
    for (char byte : text) {
        // Where char is signed, a byte such as 0xF0 would be negative and fail the comparison
        // below.
        const auto b = static_cast<unsigned char>(byte);
        if ((b & 0xC0) == 0x80) continue;  // continuation byte
        units += b >= 0xF0 ? 2 : 1;        // a four-byte sequence is a surrogate pair
    }
    return units;
}

SyntheticTypingPlan::SyntheticTypingPlan(std::string_view text, std::int64_t maxChunkUTF16CodeUnits) {
    const std::int64_t limit = std::max<std::int64_t>(maxChunkUTF16CodeUnits, 1);
    const auto boundaries = platform::text::graphemeBoundaries(text);
    std::size_t chunkStart = 0;
    std::int64_t chunkLength = 0;
    // Writing i + 1 on the left keeps an empty boundary list from wrapping size() - 1 around.
    for (std::size_t i = 0; i + 1 < boundaries.size(); ++i) {
        const std::string_view character = text.substr(boundaries[i], boundaries[i + 1] - boundaries[i]);
        const std::int64_t length = utf16Length(character);
        // The chunkLength > 0 test prevents an empty chunk before a character that alone exceeds
        // the limit. With limit 3 and character lengths 1, 1, 2, 1, the third would make 4, so the
        // first two are emitted and the last two form the next chunk.
        if (chunkLength > 0 && chunkLength + length > limit) {
            chunks.emplace_back(text.substr(chunkStart, boundaries[i] - chunkStart));
            chunkStart = boundaries[i];
            chunkLength = 0;
        }
        chunkLength += length;  // at most the text's UTF-16 length: cannot overflow
    }
    // The loop emits a chunk only when a later character overflows it, so the last one is added
    // here. Empty text gives no chunks.
    if (chunkStart < text.size()) chunks.emplace_back(text.substr(chunkStart));
}

}  // namespace velmora
