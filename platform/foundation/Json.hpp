#pragma once

// JSON helpers over nlohmann::ordered_json (keys in declaration order).
// Include only from .cpp files: the JSON header is heavy.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/foundation/Error.hpp"

namespace platform::json {

using Json = nlohmann::ordered_json;

/// A decoding or encoding failure, with a readable message naming the
/// field ("keyNotFound: 'text'", "typeMismatch at 'duration': expected number").
class JsonError : public Error {
public:
    enum class Kind { dataCorrupted, keyNotFound, typeMismatch, valueNotFinite };
    JsonError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    Kind kind() const { return kind_; }
    std::string description() const override { return message_; }

private:
    Kind kind_;
    std::string message_;
};

/// Parses text; malformed input is `JsonError::dataCorrupted`.
Json parse(std::string_view text);

/// Compact text; a non-finite number anywhere is `JsonError::valueNotFinite`.
/// Doubles print as the platform describes them ("16000.0", "0.1", "1e-05");
/// values stored through `floatValue` print as the shortest float text.
/// Invalid UTF-8 in strings is written with U+FFFD in its place.
std::string dump(const Json& value);
/// Pretty text (two-space indent, "key" : value, as the platform's writer)
/// with the same number rules.
std::string dumpPretty(const Json& value);

/// A number that prints as the shortest text that round-trips as a float.
Json floatValue(float value);

// Typed reads of an object member; a wrong type or a missing required key is
// a JsonError naming the key. A null member counts as absent for the optional
// reads and as a type mismatch for the required ones. An integer read takes
// an integral number written with a fraction (16000.0); a float read refuses
// a number beyond the float range.
const Json& require(const Json& object, std::string_view key);
std::string requireString(const Json& object, std::string_view key);
double requireDouble(const Json& object, std::string_view key);
float requireFloat(const Json& object, std::string_view key);
long long requireInt(const Json& object, std::string_view key);
bool requireBool(const Json& object, std::string_view key);

std::optional<std::string> optionalString(const Json& object, std::string_view key);
std::optional<double> optionalDouble(const Json& object, std::string_view key);
std::optional<float> optionalFloat(const Json& object, std::string_view key);
std::optional<long long> optionalInt(const Json& object, std::string_view key);
std::optional<bool> optionalBool(const Json& object, std::string_view key);

/// Checks that `value` is an object (else typeMismatch naming `context`).
void requireObject(const Json& value, std::string_view context);

/// The member `key` when present and not null, else nullptr (`object` must be
/// an object).
const Json* optionalValue(const Json& object, std::string_view key);
/// The member `key`, which must be an array.
const Json& requireArray(const Json& object, std::string_view key);

// Typed conversions of one value; a wrong type is a JsonError naming `context`
// (a key, or "key[3]" for an array element).
std::string asString(const Json& value, std::string_view context);
double asDouble(const Json& value, std::string_view context);
float asFloat(const Json& value, std::string_view context);
long long asInt(const Json& value, std::string_view context);
bool asBool(const Json& value, std::string_view context);
std::vector<std::string> asStringArray(const Json& value, std::string_view context);
std::vector<double> asDoubleArray(const Json& value, std::string_view context);
std::vector<float> asFloatArray(const Json& value, std::string_view context);
std::vector<long long> asIntArray(const Json& value, std::string_view context);

/// The value as a signed 64-bit integer: an integer number in that range
/// (unsigned ones beyond 2^63 - 1 do not wrap), or, with
/// `integralFractions`, an integral number written with a fraction
/// (16000.0); else none (another type, a fraction, a number out of range).
/// For readers with a fallback or an error of their own; asInt builds on it.
std::optional<long long> integerValue(const Json& value, bool integralFractions = true);

/// An array of numbers that print as the shortest float text.
Json floatArray(const std::vector<float>& values);

}  // namespace platform::json
