// JSON helpers over nlohmann::ordered_json.
#include "platform/foundation/Json.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "platform/foundation/Numbers.hpp"
#include "platform/foundation/Text.hpp"

namespace platform::json {
namespace {

// Reads typed values out of JSON and writes JSON back as text. A keyed getter first looks up the
// member, then hands it to the converter of the wanted type, which checks the JSON type before
// reading and puts the key into its error. Required getters throw when a member is missing, while
// optional ones give nothing for a missing or null member but still throw for a wrong type.
// Writing goes through one recursive function that serves both the compact and the indented form.
// There is no shared state: each call works only on its arguments.
const char* typeName(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "bool";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: return "number";
        case Json::value_t::string: return "string";
        case Json::value_t::array: return "array";
        case Json::value_t::object: return "object";
        case Json::value_t::binary: return "binary";
        case Json::value_t::discarded: return "discarded";
    }
    return "value";
}

// The key may also be a path such as "sizes[2]", which the array converters build. Because this
// never returns, callers can read the value straight after their type check.
[[noreturn]] void mismatch(std::string_view key, const char* expected, const Json& found) {
    throw JsonError(JsonError::Kind::typeMismatch, "typeMismatch at '" + std::string(key) + "': expected " +
                                                       expected + ", found " + typeName(found));
}

void appendEscaped(std::string& out, std::string_view raw) {
    // Declared outside the branch because raw may point into it for the whole loop below.
    std::string valid;
    if (!text::isValidUTF8(raw)) {
        valid = text::validUTF8(raw);
        raw = valid;
    }
    out.push_back('"');
    for (char c : raw) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be
                // negative, hence below 0x20, and would be escaped byte by byte. With it, bytes
                // from 0x80 up pass through unchanged.
                if (static_cast<unsigned char>(c) < 0x20) {
                    char buffer[8];
                    std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
                    out += buffer;
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

// A negative indent selects the compact form and adds nothing. Otherwise, indent 2 at depth 3
// starts a line with six spaces.
void newline(std::string& out, int indent, int depth) {
    if (indent < 0) return;
    out.push_back('\n');
    out.append(static_cast<std::size_t>(indent * depth), ' ');
}

// Appends the value to out, where depth is the nesting level of the value itself. Each level of
// nesting takes one level of recursion. If a nested value throws, out keeps the text written so
// far.
void write(std::string& out, const Json& value, int indent, int depth) {
    switch (value.type()) {
        case Json::value_t::null: out += "null"; return;
        case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
        case Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); return;
        // Kept apart from signed integers so that values above 2^63 - 1, such as
        // 18446744073709551615, keep their digits.
        case Json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return;
        case Json::value_t::number_float: {
            double d = value.get<double>();
            // JSON has no notation for NaN or infinity, so this must be caught before the number
            // becomes text.
            if (!std::isfinite(d)) {
                throw JsonError(JsonError::Kind::valueNotFinite,
                                "Unable to encode " + numbers::describe(d) + " directly in JSON.");
            }
            out += numbers::describe(d);
            return;
        }
        case Json::value_t::string: appendEscaped(out, value.get_ref<const std::string&>()); return;
        case Json::value_t::array: {
            // Without this case the indented form would put a line break between the brackets.
            if (value.empty()) {
                out += "[]";
                return;
            }
            out.push_back('[');
            bool first = true;
            for (const auto& element : value) {
                if (!first) out.push_back(',');
                first = false;
                newline(out, indent, depth + 1);
                write(out, element, indent, depth + 1);
            }
            // The closing bracket goes back to the container's own depth, one level left of its
            // elements.
            newline(out, indent, depth);
            out.push_back(']');
            return;
        }
        case Json::value_t::object: {
            if (value.empty()) {
                out += "{}";
                return;
            }
            out.push_back('{');
            bool first = true;
            // Members come out in the order in which the ordered object holds them, not sorted by
            // key.
            for (const auto& [key, element] : value.items()) {
                if (!first) out.push_back(',');
                first = false;
                newline(out, indent, depth + 1);
                appendEscaped(out, key);
                out += indent < 0 ? ":" : " : ";
                write(out, element, indent, depth + 1);
            }
            newline(out, indent, depth);
            out.push_back('}');
            return;
        }
        case Json::value_t::binary:
        case Json::value_t::discarded:
            throw JsonError(JsonError::Kind::dataCorrupted, "The value has no JSON form.");
    }
}

// Returns null for a missing key, but throws when the value is not an object at all. The pointer
// refers into the object, so it holds only while the object lives and is not modified.
const Json* find(const Json& object, std::string_view key) {
    if (!object.is_object()) {
        throw JsonError(JsonError::Kind::typeMismatch, "typeMismatch: expected an object holding '" +
                                                           std::string(key) + "', found " + typeName(object));
    }
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

/// A present, non-null member, or nothing.
const Json* present(const Json& object, std::string_view key) {
    const Json* v = find(object, key);
    return (v == nullptr || v->is_null()) ? nullptr : v;
}

}  // namespace

std::string asString(const Json& v, std::string_view key) {
    if (!v.is_string()) mismatch(key, "string", v);
    return v.get<std::string>();
}

// Integers are accepted too. Beyond 2^53 they may be rounded: 9007199254740993 reads as
// 9007199254740992.
double asDouble(const Json& v, std::string_view key) {
    if (!v.is_number()) mismatch(key, "number", v);
    return v.get<double>();
}

// Narrows with rounding to the nearest float. 3.4028235e38 is slightly above FLT_MAX as a double
// yet still rounds to it, whereas 1e39 throws. Non-finite values pass through unchanged.
float asFloat(const Json& v, std::string_view key) {
    double d = asDouble(v, key);
    // From FLT_MAX plus half an ulp on, the nearest float is infinite.
    if (std::isfinite(d) && std::fabs(d) >= 0x1.ffffffp127) {
        throw JsonError(JsonError::Kind::dataCorrupted, "dataCorrupted at '" + std::string(key) +
                                                            "': the number " + numbers::describe(d) +
                                                            " does not fit in Float");
    }
    return static_cast<float>(d);
}

// Gives nothing when the value has no exact long long form. A floating-point number counts only
// with integralFractions set: then 3.0 gives 3, and 3.5 gives nothing.
std::optional<long long> integerValue(const Json& v, bool integralFractions) {
    // is_number_integer() holds for unsigned numbers too, which would wrap past 2^63 - 1: they go first.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<long long>::max())) return static_cast<long long>(u);
    } else if (v.is_number_integer()) {
        return v.get<long long>();
    } else if (v.is_number_float() && integralFractions) {
        const double d = v.get<double>();
        // The upper bound is exclusive because 2^63 is exact as a double but one too large for
        // long long, and casting it would be undefined. -2^63 does fit. NaN fails the first
        // comparison and infinity the range.
        if (std::trunc(d) == d && d >= -0x1.0p63 && d < 0x1.0p63) return static_cast<long long>(d);
    }
    return std::nullopt;
}

// Tells two failures apart: a value that is no number is a type mismatch, while a number without a
// usable integer value is corrupted data.
long long asInt(const Json& v, std::string_view key) {
    if (!v.is_number()) mismatch(key, "integer", v);
    if (const auto n = integerValue(v)) return *n;
    // This is the library's own dump, which prints a non-finite number as null instead of
    // throwing.
    throw JsonError(JsonError::Kind::dataCorrupted, "dataCorrupted at '" + std::string(key) + "': the number " +
                                                        v.dump() + " does not fit in Int");
}

bool asBool(const Json& v, std::string_view key) {
    if (!v.is_boolean()) mismatch(key, "bool", v);
    return v.get<bool>();
}

// The text must hold exactly one JSON value, so empty text or trailing characters fail. Library
// exceptions are turned into JsonError here, which spares callers from catching both kinds.
Json parse(std::string_view text) {
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception& e) {
        throw JsonError(JsonError::Kind::dataCorrupted,
                        std::string("The given data was not valid JSON. ") + e.what());
    }
}

std::string dump(const Json& value) {
    std::string out;
    write(out, value, -1, 0);
    return out;
}

std::string dumpPretty(const Json& value) {
    std::string out;
    write(out, value, 2, 0);
    return out;
}

// Widening 0.1f directly would give 0.10000000149011612. Going through the shortest text "0.1"
// gives the double 0.1, which still narrows back to the same float.
Json floatValue(float value) {
    // Non-finite values skip the text round trip and are stored as they are; writing them out
    // later throws.
    if (!std::isfinite(value)) return Json(static_cast<double>(value));
    // The double nearest to the float's shortest decimal text prints as that text.
    char buffer[32];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    double d = 0;
    std::from_chars(buffer, result.ptr, d);
    return Json(d);
}

// An explicit null counts as present here, so requireString on a null member reports a type
// mismatch rather than a missing key.
const Json& require(const Json& object, std::string_view key) {
    const Json* v = find(object, key);
    if (v == nullptr) {
        throw JsonError(JsonError::Kind::keyNotFound, "keyNotFound: '" + std::string(key) + "'");
    }
    return *v;
}

// The key is passed twice: once for the lookup and once to name the member in a conversion error.
std::string requireString(const Json& object, std::string_view key) { return asString(require(object, key), key); }
double requireDouble(const Json& object, std::string_view key) { return asDouble(require(object, key), key); }
float requireFloat(const Json& object, std::string_view key) { return asFloat(require(object, key), key); }
long long requireInt(const Json& object, std::string_view key) { return asInt(require(object, key), key); }
bool requireBool(const Json& object, std::string_view key) { return asBool(require(object, key), key); }

// Only a missing or null member gives nothing. A member of another type throws, as does looking
// into something that is not an object.
std::optional<std::string> optionalString(const Json& object, std::string_view key) {
    const Json* v = present(object, key);
    return v ? std::optional(asString(*v, key)) : std::nullopt;
}

std::optional<double> optionalDouble(const Json& object, std::string_view key) {
    const Json* v = present(object, key);
    return v ? std::optional(asDouble(*v, key)) : std::nullopt;
}

// A number too large for a float, such as 1e39, throws here and is not treated as absent.
std::optional<float> optionalFloat(const Json& object, std::string_view key) {
    const Json* v = present(object, key);
    return v ? std::optional(asFloat(*v, key)) : std::nullopt;
}

std::optional<long long> optionalInt(const Json& object, std::string_view key) {
    const Json* v = present(object, key);
    return v ? std::optional(asInt(*v, key)) : std::nullopt;
}

std::optional<bool> optionalBool(const Json& object, std::string_view key) {
    const Json* v = present(object, key);
    return v ? std::optional(asBool(*v, key)) : std::nullopt;
}

void requireObject(const Json& value, std::string_view context) {
    if (!value.is_object()) mismatch(context, "object", value);
}

// The result points into the object and is null for both a missing and a null member; its type is
// left for the caller to check.
const Json* optionalValue(const Json& object, std::string_view key) { return present(object, key); }

// An empty array is accepted, and the elements are not checked here. The reference lives only as
// long as the object.
const Json& requireArray(const Json& object, std::string_view key) {
    const Json& v = require(object, key);
    if (!v.is_array()) mismatch(key, "array", v);
    return v;
}

namespace {

// Converts the elements in order and gives each one its own context, so a bad third element of
// "sizes" is reported at "sizes[2]". The first failure throws, and no partial result is returned.
template <typename T, typename Convert>
std::vector<T> asArray(const Json& value, std::string_view context, Convert&& convert) {
    if (!value.is_array()) mismatch(context, "array", value);
    std::vector<T> out;
    out.reserve(value.size());
    std::size_t index = 0;
    for (const auto& element : value) {
        out.push_back(convert(element, std::string(context) + "[" + std::to_string(index++) + "]"));
    }
    return out;
}

}  // namespace

std::vector<std::string> asStringArray(const Json& value, std::string_view context) {
    return asArray<std::string>(value, context, [](const Json& v, const std::string& c) { return asString(v, c); });
}

std::vector<double> asDoubleArray(const Json& value, std::string_view context) {
    return asArray<double>(value, context, [](const Json& v, const std::string& c) { return asDouble(v, c); });
}

std::vector<float> asFloatArray(const Json& value, std::string_view context) {
    return asArray<float>(value, context, [](const Json& v, const std::string& c) { return asFloat(v, c); });
}

std::vector<long long> asIntArray(const Json& value, std::string_view context) {
    return asArray<long long>(value, context, [](const Json& v, const std::string& c) { return asInt(v, c); });
}

Json floatArray(const std::vector<float>& values) {
    // Starting from an explicit array makes an empty input give [], where a default-constructed
    // value would be null.
    Json out = Json::array();
    for (float f : values) out.push_back(floatValue(f));
    return out;
}

}  // namespace platform::json
