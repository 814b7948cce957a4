/*
 * Checks the bridge's line format in both directions: a JSON line becomes a BridgeRequest, and a
 * status, transcript or failure becomes a JSON reply through BridgeEnvelope. Sample data crosses
 * as base64 text, so the codec is tested alone and inside requests. Exact strings are compared
 * where key order matters, and values are decoded again where they must survive the trip. Refused
 * requests and statuses surface as platform::Error, while the vocabulary reader raises
 * BridgeFailure with a category. The tests share no state, and only the vocabulary test writes to
 * disk.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "bridge/BridgeProtocol.hpp"
#include "bridge/ParakeetEngine.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include "platform/foundation/Error.hpp"
#include "platform/foundation/Json.hpp"

using namespace velmora::bridge;

TEST(BridgeRequest, DecodesOptionalsNullsAndExtraKeys) {
    auto request = BridgeRequest::decode(
        R"({"command":"transcribe","audioPath":null,"pcmData":"AACAPw==","sampleRate":16000,"extra":[1]})");
    EXPECT_EQ(request.command, "transcribe");
    EXPECT_FALSE(request.audioPath);
    ASSERT_TRUE(request.pcmData);
    // AACA gives 00 00 80 and Pw== gives the single byte 3F, which together are the little-endian
    // bytes of the float 1.0.
    EXPECT_EQ(*request.pcmData, (std::vector<std::uint8_t>{0x00, 0x00, 0x80, 0x3F}));
    EXPECT_EQ(request.sampleRate, 16000);

    // An empty string counts as audio that is present with zero bytes, unlike null, which counts
    // as absent.
    auto empty = BridgeRequest::decode(R"({"command":"transcribe","pcmData":""})");
    ASSERT_TRUE(empty.pcmData);
    EXPECT_TRUE(empty.pcmData->empty());
}

TEST(BridgeRequest, RefusesUndecodableLines) {
    // The two large rates are 2^64-1 and 2^63, both beyond a signed 64-bit integer, so they must
    // be refused rather than wrapped. The last entry is a raw literal: its \n is a JSON escape
    // that puts a newline inside the base64 text.
    const char* lines[] = {
        "   ",
        "not json",
        "[]",
        "{}",
        R"({"command":null})",
        R"({"command":5})",
        R"({"command":"status","sampleRate":"16000"})",
        R"({"command":"status","sampleRate":16000.5})",
        R"({"command":"status","sampleRate":18446744073709551615})",
        R"({"command":"status","sampleRate":9223372036854775808})",
        R"({"command":"status","audioPath":3})",
        R"({"command":"transcribe","pcmData":"abc"})",
        R"({"command":"transcribe","pcmData":"ab=c"})",
        R"({"command":"transcribe","pcmData":"AAAA\nAAAA"})",
    };
    for (const char* line : lines) {
        try {
            BridgeRequest::decode(line);
            // ADD_FAILURE records the line and lets the loop go on, so one run lists every line
            // that was wrongly accepted.
            ADD_FAILURE() << "decoded: " << line;
        } catch (const platform::Error& error) {
            EXPECT_FALSE(error.description().empty()) << line;
        }
    }
}

// Audio text is cut from the line and decoded in place only when that is
// exactly what the parser would see; every other form still decodes alike.
TEST(BridgeRequest, PcmTextDecodesAlikeInEveryForm) {
    const std::vector<std::uint8_t> one{0x00, 0x00, 0x80, 0x3F};
    struct Case {
        const char* line;
        std::optional<std::vector<std::uint8_t>> pcm;  // none: the line is refused
    };
    // The escaped slash turns the last group into /w==, hence FF instead of 3F. Of two pcmData
    // keys the later wins, whichever is longer, and a key inside a nested object does not count.
    // AAAAAAAA is two full groups, so six zero bytes.
    const Case cases[] = {
        {R"({"command":"transcribe","pcmData":"AACAPw==","sampleRate":16000})", one},
        {R"(  { "pcmData" : "AACAPw==" , "command" : "transcribe" }  )", one},
        {R"({"command":"transcribe","pcmData":"AACA\/w=="})", std::vector<std::uint8_t>{0x00, 0x00, 0x80, 0xFF}},
        {R"({"command":"transcribe","pcm\u0044ata":"AACAPw=="})", one},
        {R"({"command":"transcribe","pcmData":"AAAAAAAA","pcmData":"AACAPw=="})", one},
        {R"({"command":"transcribe","nested":{"pcmData":"AAAA"},"pcmData":"AACAPw=="})", one},
        {R"({"command":"transcribe","pcmData":"AACAPw==","extra":[1],"pcmData":"AAAAAAAA"})",
         std::vector<std::uint8_t>(6, 0)},
        {R"({"command":"transcribe","pcmData":"AACAPw==",})", std::nullopt},
        {R"({"command":"transcribe","pcmData":"AACAPw=="} trailing)", std::nullopt},
        {R"({"command":5,"pcmData":"AACAPw=="})", std::nullopt},
        {R"({"command":"transcribe","pcmData":"AAC@Pw=="})", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        if (c.pcm) {
            const BridgeRequest request = BridgeRequest::decode(c.line);
            EXPECT_EQ(request.command, "transcribe");
            EXPECT_EQ(request.pcmData, c.pcm);
        } else {
            EXPECT_THROW(BridgeRequest::decode(c.line), platform::Error);
        }
    }
    // a syntax error is reported where it stands in the line as sent
    try {
        BridgeRequest::decode(R"({"command":"transcribe","pcmData":"AACAPw==",})");
    } catch (const platform::Error& error) {
        // Column 46 is the closing brace after the stray comma. Were the column counted in a line
        // with the eight base64 characters cut out, it would come out as 38.
        EXPECT_NE(error.description().find("column 46"), std::string::npos) << error.description();
    }
}

TEST(BridgeRequest, RoundTripsThroughItsEncoding) {
    BridgeRequest request;
    request.command = "transcribe";
    // Five bytes leave a remainder of two after the first group of three, so the encoded text
    // needs one padding character.
    request.pcmData = std::vector<std::uint8_t>{1, 2, 3, 4, 5};
    request.sampleRate = 16000;
    const auto decoded = BridgeRequest::decode(request.encode());
    EXPECT_EQ(decoded.pcmData, request.pcmData);
    EXPECT_EQ(decoded.sampleRate, 16000);
    EXPECT_FALSE(decoded.audioPath);
}

TEST(Base64, RoundTripsEveryLengthAndRejectsBadText) {
    // Lengths 0 to 9 meet each remainder modulo 3 several times, and so every padding form. The
    // byte formula wraps at 256: index 2 gives 274, stored as 18.
    for (std::size_t n = 0; n < 10; ++n) {
        std::vector<std::uint8_t> bytes(n);
        for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 200);
        EXPECT_EQ(base64Decode(base64Encode(bytes)), bytes) << n;
    }
    EXPECT_EQ(base64Encode({'f', 'o', 'o', 'b'}), "Zm9vYg==");
    // In order: a length that is not a multiple of four, a character outside the alphabet, data
    // after padding, padding alone, and a lone character whose six bits cannot fill a byte.
    for (const char* bad : {"Zm9vYg=", "Zm9v!g==", "Zg=a", "====", "Z==="}) {
        EXPECT_FALSE(base64Decode(bad)) << bad;
    }
}

TEST(BridgeEnvelope, WritesOnlyThePresentKeysInOrder) {
    ModelStatus status{ModelState::ready, "m", "/models/x", "Ready."};
    EXPECT_EQ(BridgeEnvelope::success(status).encode(),
              R"({"ok":true,"payload":{"state":"ready","modelID":"m","storageLocation":"/models/x","detail":"Ready."}})");

    // Optional fields without a value are left out of the payload altogether, not written as null.
    TranscriptionOutput debug{"hello", "m", std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(BridgeEnvelope::success(debug).encode(), R"({"ok":true,"payload":{"text":"hello","modelID":"m"}})");

    TranscriptionOutput full{"hi", "m", 2.0, 2.5, std::nullopt};
    // The payload is lifted out of the envelope and dumped again, because
    // decodeTranscriptionOutput takes the bare object. Equality also requires the unset last field
    // to stay unset.
    const auto decoded = decodeTranscriptionOutput(
        platform::json::dump(platform::json::parse(BridgeEnvelope::success(full).encode())["payload"]));
    EXPECT_EQ(decoded, full);

    EXPECT_EQ(BridgeEnvelope::failure(BridgeFailure("missingAudio", "Missing audio file path or PCM input.")).encode(),
              R"({"ok":false,"error":{"category":"missingAudio","message":"Missing audio file path or PCM input."}})");
}

TEST(BridgeEnvelope, RepairsInvalidUTF8AndRefusesNonFiniteNumbers) {
    const auto encoded =
        BridgeEnvelope::failure(BridgeFailure("unsupportedAudio", std::string("bad \xFF name"))).encode();
    // The byte FF can never occur in UTF-8. It is replaced by U+FFFD, bytes EF BF BD, so a badly
    // encoded file name still yields a valid reply.
    EXPECT_NE(encoded.find("bad \xEF\xBF\xBD name"), std::string::npos);

    // JSON has no notation for infinity, so encoding throws instead of sending an altered value.
    TranscriptionOutput output{"x", "m", std::numeric_limits<double>::infinity(), 1.0, std::nullopt};
    EXPECT_THROW(BridgeEnvelope::success(output).encode(), platform::Error);
}

TEST(ModelStatus, DecodingRefusesUnknownStates) {
    EXPECT_EQ(decodeModelStatus(R"({"state":"preparing","modelID":"a","storageLocation":"b","detail":"c"})").state,
              ModelState::preparing);
    // State names are matched with case: "ready" is the written form, so "Ready" is unknown.
    EXPECT_THROW(decodeModelStatus(R"({"state":"Ready","modelID":"a","storageLocation":"b","detail":"c"})"),
                 platform::Error);
}

TEST(ParakeetVocabulary, KeysAreSignedDecimalIntegers) {
    const auto dir = std::filesystem::temp_directory_path() / ("vocab-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto file = dir / "parakeet_vocab.json";
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // reader opens the file.
    auto write = [&](const std::string& text) { std::ofstream(file, std::ios::trunc) << text; };

    write(R"({"+5":"a","-1":"b","0":"c","5":"d","99999999999":"far"})");
    const auto vocabulary = readParakeetVocabulary(file);
    // Five keys leave three entries: +5 and 5 share an ID, and 99999999999 is dropped without an
    // error.
    EXPECT_EQ(vocabulary.size(), 3u);
    EXPECT_EQ(vocabulary.at(5), "d");  // the later key for id 5 replaces the earlier
    EXPECT_EQ(vocabulary.at(-1), "b");

    // Every failure fails the load and names the file.
    struct Case {
        const char* text;
        std::string message;  // how the message begins; "empty": the empty vocabulary's
    };
    const std::string empty = "Parakeet vocabulary " + file.string() + " is empty: it holds no decimal token IDs.";
    const std::string invalid = "Parakeet vocabulary contains an invalid token ID.";
    const std::string unusable = "Parakeet vocabulary " + file.string() + " cannot be used: ";
    // Size decides how a numeric key fails: 99999999999 is merely skipped, leaving an empty
    // vocabulary, whereas 9223372036854775808 exceeds a signed 64-bit integer and is an invalid
    // ID.
    const Case cases[] = {
        {"{}", "empty"},
        {R"({"99999999999":"far"})", "empty"},
        {R"({"1x":"a"})", invalid},
        {R"({" 1":"a"})", invalid},
        {R"({"":"a"})", invalid},
        {R"({"9223372036854775808":"a"})", invalid},
        {R"({"1":2})", unusable},
        {R"(["a"])", unusable},
        {"{", unusable},
        {"", unusable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write(c.text);
        try {
            readParakeetVocabulary(file);
            ADD_FAILURE() << c.text;
        } catch (const BridgeFailure& error) {
            EXPECT_EQ(error.category, "modelLoadFailure");
            if (c.message == "empty") {
                EXPECT_EQ(error.description(), empty);
            } else {
                // Searching backwards from position 0 can match only at the start, so a result of
                // 0 means the message begins with this text.
                EXPECT_EQ(error.description().rfind(c.message, 0), 0u) << error.description();
            }
            // The invalid-ID prefix carries no path, so the file name needs its own check.
            EXPECT_NE(error.description().find(file.string()), std::string::npos) << error.description();
        }
    }
    std::filesystem::remove(file);
    try {
        readParakeetVocabulary(file);
        ADD_FAILURE() << "a missing file";
    } catch (const BridgeFailure& error) {
        EXPECT_EQ(error.description().rfind(unusable, 0), 0u) << error.description();
    }
    std::filesystem::remove_all(dir);
}
