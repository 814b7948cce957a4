/*
 * Pins the contract of the JSON layer: text enters through parse, leaves through dump or
 * dumpPretty, and typed readers take single values out of a parsed object. Errors are judged by
 * the kind that JsonError carries and, where the wording matters, by the exact description. Each
 * test builds its own documents, so the tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>

#include "platform/foundation/Json.hpp"

namespace json = platform::json;
using json::Json;
using json::JsonError;

TEST(Json, CompactOutputInKeyOrderWithPlatformNumbers) {
    Json value = Json::object();
    value["text"] = "h\xC3\xA9llo \"q\"\n";
    // A whole-valued double keeps its fraction: it prints as 16000.0, while the integer 3 further
    // down prints as 3.
    value["duration"] = 16000.0;
    // floatValue keeps the short decimal of the float. Plain widening of 0.1f to double would give
    // 0.10000000149011612.
    value["confidence"] = json::floatValue(0.1f);
    value["count"] = 3;
    value["list"] = Json::array({1.5, false, nullptr});
    value["empty"] = Json::object();
    // Keys come out in the order they were inserted; sorted output would have put confidence
    // first.
    EXPECT_EQ(json::dump(value),
              "{\"text\":\"h\xC3\xA9llo \\\"q\\\"\\n\",\"duration\":16000.0,\"confidence\":0.1,\"count\":3,"
              "\"list\":[1.5,false,null],\"empty\":{}}");
    // The pretty form indents by two spaces and has a space on both sides of the colon.
    EXPECT_EQ(json::dumpPretty(Json::parse("{\"a\":[1]}")), "{\n  \"a\" : [\n    1\n  ]\n}");
}

TEST(Json, FloatValuesReadBackExactly) {
    // The list takes in the largest finite float (3.4028235e38) and a subnormal one (1e-40), where
    // a careless trip through decimal text loses bits first.
    for (float f : {0.1f, 1.0f / 3.0f, 3.4028235e38f, 1e-40f, -7.25f}) {
        Json object = {{"v", json::floatValue(f)}};
        Json back = json::parse(json::dump(object));
        EXPECT_EQ(json::requireFloat(back, "v"), f);
    }
    EXPECT_EQ(json::dump(json::floatValue(1.0f / 3.0f)), "0.33333334");
}

TEST(Json, NonFiniteNumbersAreRefused) {
    for (double d : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                     std::nan("")}) {
        // The bad number sits in an object within an array within an object, so a check of the top
        // level alone would miss it.
        Json nested = {{"outer", Json::array({1, {{"x", d}}})}};
        try {
            json::dump(nested);
            FAIL() << "expected a refusal";
        } catch (const JsonError& e) {
            EXPECT_EQ(e.kind(), JsonError::Kind::valueNotFinite);
        }
        // Infinity and NaN survive the cast to float, so the float path has to refuse them as
        // well.
        EXPECT_THROW(json::dumpPretty(json::floatValue(static_cast<float>(d))), JsonError);
    }
}

TEST(Json, InvalidUTF8StringsAreRepairedOnOutput) {
    // The byte FF cannot occur in UTF-8. It becomes U+FFFD, whose encoding is EF BF BD, instead of
    // making the dump fail.
    EXPECT_EQ(json::dump(Json("a\xFF")), "\"a\xEF\xBF\xBD\"");
    EXPECT_EQ(json::dump(Json(std::string("\x01", 1))), "\"\\u0001\"");
}

TEST(Json, MalformedTextIsDataCorrupted) {
    // In turn: no value, an unclosed object, a trailing comma, text after a complete value, and a
    // word that is no JSON literal.
    for (const char* text : {"", "{", "[1,]", "{\"a\":1} x", "nan"}) {
        try {
            json::parse(text);
            FAIL() << text;
        } catch (const JsonError& e) {
            EXPECT_EQ(e.kind(), JsonError::Kind::dataCorrupted) << text;
        }
    }
}

// The integer readers with fallbacks of their own (vocabularies, file sizes,
// tensor offsets, the bridge's sample rate) take this one reading: nothing
// wraps, and fractions are integers only where the reader allows them.
TEST(Json, IntegerValuesFitSixtyFourBitsWithoutWrapping) {
    constexpr auto none = std::optional<long long>{};
    // withFractions is the expected reading when a number written with a point or exponent may
    // count as an integer, integersOnly when it may not. So 16000.0 gives 16000 in the first and
    // nothing in the second, and 16.5 gives nothing in either.
    const struct {
        const char* text;
        std::optional<long long> withFractions, integersOnly;
    } cases[] = {
        {"5", 5, 5},
        {"-5", -5, -5},
        {"9223372036854775807", 9223372036854775807LL, 9223372036854775807LL},
        {"-9223372036854775808", -9223372036854775807LL - 1, -9223372036854775807LL - 1},
        {"9223372036854775808", none, none},
        {"18446744073709551615", none, none},
        {"16000.0", 16000, none},
        {"-2e3", -2000, none},
        {"16.5", none, none},
        {"9223372036854775808.0", none, none},
        {"1e300", none, none},
        {"true", none, none},
        {"\"5\"", none, none},
        {"null", none, none},
        {"[5]", none, none},
    };
    for (const auto& c : cases) {
        const Json value = json::parse(c.text);
        // Without the second argument, fractions are allowed.
        EXPECT_EQ(json::integerValue(value), c.withFractions) << c.text;
        EXPECT_EQ(json::integerValue(value, false), c.integersOnly) << c.text;
    }
}

TEST(Json, TypedReadsNameTheKey) {
    Json object = json::parse(R"({"text":"hi","duration":"long","n":16000.0,"big":1e300,"flag":true,"none":null})");
    EXPECT_EQ(json::requireString(object, "text"), "hi");
    EXPECT_EQ(json::requireInt(object, "n"), 16000);
    EXPECT_EQ(json::asInt(json::parse("9223372036854775807"), "max"), 9223372036854775807LL);
    // The minimum is written as a subtraction because 9223372036854775808 does not fit in long
    // long before the minus sign is applied.
    EXPECT_EQ(json::asInt(json::parse("-9223372036854775808"), "min"), -9223372036854775807LL - 1);
    EXPECT_TRUE(json::requireBool(object, "flag"));
    // The optional readers treat a null like a missing key, while the required ones tell them
    // apart as typeMismatch and keyNotFound.
    EXPECT_EQ(json::optionalString(object, "none"), std::nullopt);
    EXPECT_EQ(json::optionalDouble(object, "missing"), std::nullopt);

    struct Case {
        std::function<void()> read;
        JsonError::Kind kind;
        // An empty message means that only the kind is checked.
        std::string message;
    };
    const Case cases[] = {
        {[&] { json::requireString(object, "missing"); }, JsonError::Kind::keyNotFound, "keyNotFound: 'missing'"},
        {[&] { json::requireDouble(object, "duration"); }, JsonError::Kind::typeMismatch,
         "typeMismatch at 'duration': expected number, found string"},
        {[&] { json::requireString(object, "none"); }, JsonError::Kind::typeMismatch,
         "typeMismatch at 'none': expected string, found null"},
        {[&] { json::optionalBool(object, "text"); }, JsonError::Kind::typeMismatch,
         "typeMismatch at 'text': expected bool, found string"},
        {[&] { json::requireInt(object, "big"); }, JsonError::Kind::dataCorrupted, ""},
        // Unsigned numbers past the signed range do not wrap to negative ones.
        {[&] { json::asInt(json::parse("18446744073709551615"), "u"); }, JsonError::Kind::dataCorrupted,
         "dataCorrupted at 'u': the number 18446744073709551615 does not fit in Int"},
        {[&] { json::asInt(json::parse("9223372036854775808"), "u"); }, JsonError::Kind::dataCorrupted, ""},
        {[&] { json::requireFloat(object, "big"); }, JsonError::Kind::dataCorrupted, ""},
        {[&] { json::requireString(Json::array(), "text"); }, JsonError::Kind::typeMismatch, ""},
        {[&] { json::requireObject(Json(3), "ASRResult"); }, JsonError::Kind::typeMismatch,
         "typeMismatch at 'ASRResult': expected object, found number"},
    };
    for (const auto& c : cases) {
        try {
            c.read();
            // ADD_FAILURE does not leave the test, so the remaining cases still run.
            ADD_FAILURE() << "expected an error: " << c.message;
        } catch (const JsonError& e) {
            EXPECT_EQ(e.kind(), c.kind) << e.description();
            if (!c.message.empty()) {
                EXPECT_EQ(e.description(), c.message);
            }
            EXPECT_NE(std::string(e.what()).size(), 0u);
        }
    }
}
