/*
 * Tests how a language folder's constants are loaded and how a voice's safetensors bytes become a
 * cache snapshot with one entry per layer. The fixture tests write files to a temporary
 * constants_bin folder, damage or remove some of them, and then call load or loadVoice on its
 * parent. The later tests build the bytes in memory and pass them straight to voiceSnapshot.
 * Failures are caught as LoadError values and mostly compared whole, so the wording and the
 * expected and actual sizes are part of what is checked.
 */
#include "Ostrelline/TTS/PocketTTS/PocketTtsConstantsLoader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tests/Ostrelline/ModelHub/HubFixture.hpp"
#include "tests/Ostrelline/TTS/PocketTTS/PocketTtsTestFiles.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace ostrelline {
namespace {

namespace fs = std::filesystem;
using pockettest::floatBytes;
using pockettest::int64Bytes;
using pockettest::safetensors;
using pockettest::tensorEntry;
using velmora::testsupport::LogCapture;
using velmora::testsupport::TemporaryDirectory;
using LoadError = PocketTtsConstantsLoader::LoadError;
using Kind = LoadError::Kind;

// Turns a thrown LoadError into a value that can be compared. An empty optional never equals an
// error, so a load that wrongly succeeds cannot pass a comparison with an expected error.
template <class Body>
std::optional<LoadError> pocketTtsConstantsLoaderLoadError(Body body) {
    return hubtest::thrown<LoadError>(body);
}

class PocketTtsConstantsTest : public ::testing::Test {
protected:
    // The loader is given root, while the files themselves live one level below it.
    fs::path constants() const { return root / "constants_bin"; }
    void write(const std::string& name, const std::string& bytes) const { pockettest::writeFile(constants() / name, bytes); }

    // Must stay declared before root: members are initialised in declaration order, and root is
    // built from temp.path().
    TemporaryDirectory temp{"pocket-constants"};
    // The last path component matters, because the log line checked in LoadsABundle names the
    // folder as "english".
    fs::path root = temp.path() / "english";
    LogCapture logs;
};

TEST_F(PocketTtsConstantsTest, LoadsABundle) {
    pockettest::writeConstants(root, 2);
    const auto bundle = PocketTtsConstantsLoader::load(root);
    ASSERT_EQ(bundle.bosEmbedding.size(), 32u);
    EXPECT_EQ(bundle.bosEmbedding[4], 1.0f);
    // Two rows of 1024 floats make 2048, so index 1024 below is the first value of the second row.
    ASSERT_EQ(bundle.textEmbedTable.size(), 2048u);
    EXPECT_EQ(bundle.textEmbedTable[1024], 1.0f);
    ASSERT_TRUE(bundle.tokenizer);
    EXPECT_EQ(bundle.tokenizer->encode("hello"), (std::vector<int>{2}));
    ASSERT_TRUE(bundle.bosBeforeVoice);
    EXPECT_EQ(bundle.bosBeforeVoice->size(), 1024u);
    EXPECT_TRUE(logs.contains("Loaded PocketTTS constants from english"));
}

TEST_F(PocketTtsConstantsTest, FileSizes) {
    pockettest::writeConstants(root, 2, false);
    // 131 bytes are 32 floats (trailing bytes ignored); a pack without bos_before_voice loads.
    write("bos_emb.bin", floatBytes(std::vector<float>(32, 1)) + "abc");
    auto bundle = PocketTtsConstantsLoader::load(root);
    EXPECT_EQ(bundle.bosEmbedding.size(), 32u);
    EXPECT_FALSE(bundle.bosBeforeVoice);
    EXPECT_TRUE(logs.contains("bos_before_voice.bin not present"));

    // Sizes are reported in whole floats, not bytes: 132 bytes are 33 floats, 4100 are 1025 and
    // 4092 are 1023. The embedding table must hold full rows of 1024, and an empty table is
    // refused although 0 is a multiple of 1024.
    const struct {
        const char* file;
        std::string bytes;
        LoadError error;
    } cases[] = {
        {"bos_emb.bin", std::string(132, '\0'), LoadError::invalidSize("bos_emb", 32, 33)},
        {"text_embed_table.bin", "", LoadError::invalidSize("text_embed_table", 1024, 0)},
        {"text_embed_table.bin", std::string(4100, '\0'), LoadError::invalidSize("text_embed_table", 1024, 1025)},
        {"bos_before_voice.bin", std::string(4092, '\0'), LoadError::invalidSize("bos_before_voice", 1024, 1023)},
        {"tokenizer.model", std::string("\x0a\x05", 2), LoadError::tokenizerLoadFailed("unexpectedEnd")},
    };
    for (const auto& c : cases) {
        // Rewrites the bundle so that damage from the previous case cannot cause this case's
        // error.
        pockettest::writeConstants(root, 2, false);
        write(c.file, c.bytes);
        EXPECT_EQ(pocketTtsConstantsLoaderLoadError([&] { PocketTtsConstantsLoader::load(root); }), c.error) << c.file;
    }

    // The load below has to succeed, so this call must also get rid of the short
    // bos_before_voice.bin that an earlier case wrote.
    pockettest::writeConstants(root, 2, false);
    // 8192 bytes are 2048 floats, or two full rows; more than one row is accepted.
    write("text_embed_table.bin", std::string(8192, '\0'));
    EXPECT_EQ(PocketTtsConstantsLoader::load(root).textEmbedTable.size(), 2048u);
}

TEST_F(PocketTtsConstantsTest, MissingFilesInOrder) {
    // Nothing has been written yet, so the error names the file that is looked for first.
    EXPECT_EQ(pocketTtsConstantsLoaderLoadError([&] { PocketTtsConstantsLoader::load(root); }), LoadError::fileNotFound("bos_emb"));
    pockettest::writeConstants(root);
    fs::remove(constants() / "tokenizer.model");
    EXPECT_EQ(pocketTtsConstantsLoaderLoadError([&] { PocketTtsConstantsLoader::load(root); }), LoadError::fileNotFound("tokenizer.model"));
    // The tokenizer is still missing at this point, so getting the table's error proves that the
    // table is checked before the tokenizer.
    fs::remove(constants() / "text_embed_table.bin");
    EXPECT_EQ(pocketTtsConstantsLoaderLoadError([&] { PocketTtsConstantsLoader::load(root); }), LoadError::fileNotFound("text_embed_table"));
    EXPECT_EQ(LoadError::invalidSize("bos_emb", 32, 33).description(), "invalidSize(bos_emb, expected: 32, actual: 33)");
}

TEST_F(PocketTtsConstantsTest, LoadsVoicesByCleanedName) {
    pockettest::VoiceFile voice;
    voice.layers = 2;
    voice.seqLen = 3;
    // Gives each layer its own offset, 3 for layer 0 and 4 for layer 1, so swapped layers would be
    // noticed.
    voice.offset = [](int layer) { return std::int64_t{3 + layer}; };
    write("x.safetensors", voice.bytes());
    // Cleaning turns "../x" into "x", so the file is found inside constants_bin and not one folder
    // up.
    const auto data = PocketTtsConstantsLoader::loadVoice("../x", root);
    // A voice from safetensors arrives as a cache snapshot, so the audio prompt stays empty and
    // its length is 0.
    EXPECT_TRUE(data.audioPrompt.empty());
    EXPECT_EQ(data.promptLength, 0);
    ASSERT_TRUE(data.cacheSnapshot);
    EXPECT_EQ(data.cacheSnapshot->cacheSeqLen, 3);
    ASSERT_EQ(data.cacheSnapshot->layers.size(), 2u);
    EXPECT_EQ(data.cacheSnapshot->layers[1].offset, 4);
    // Each sequence position takes 2 * 16 * 64 = 2048 floats, so a length of 3 gives 6144 per
    // layer.
    ASSERT_EQ(data.cacheSnapshot->layers[1].cache.size(), 3u * 2048);
    EXPECT_EQ(data.cacheSnapshot->layers[1].cache[5], 1.0f + 2.5f);
    EXPECT_TRUE(logs.contains("Loaded PocketTTS voice 'x' from safetensors (2 layers, seq=3)"));

    // Nothing is left of "-" after cleaning. The error quotes the name as it was passed, whereas
    // the next case reports the file name built from the cleaned one.
    EXPECT_EQ(pocketTtsConstantsLoaderLoadError([&] { PocketTtsConstantsLoader::loadVoice("-", root); }),
              LoadError::fileNotFound("invalid voice name: -"));
    EXPECT_EQ(pocketTtsConstantsLoaderLoadError([&] { PocketTtsConstantsLoader::loadVoice("al ba!", root); }),
              LoadError::fileNotFound("alba.safetensors"));
    // Letters and digits outside ASCII are kept, as is the underscore; the space and the slash are
    // dropped.
    EXPECT_EQ(PocketTtsConstantsLoader::cleanVoiceName("é_9٣ x/"), "é_9٣x");
}

// The safetensors reader and the voice snapshot, on hand-written files.

std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// The name "v" passed here is why the expected messages begin with "v.safetensors".
std::optional<LoadError> snapshotError(const std::string& file) {
    const auto bytes = bytesOf(file);
    return pocketTtsConstantsLoaderLoadError([&] { PocketTtsConstantsLoader::voiceSnapshot(bytes, "v"); });
}

std::string headerWith(const std::string& members) { return "{" + members + "}"; }

// A safetensors file is an 8-byte little-endian header length, a JSON header and then the payload.
// The cases work inwards from the length field through the JSON to single entries and finally the
// cache names.
TEST(PocketTtsSafetensors, HeaderAndEntryFailures) {
    constexpr auto int64Max = std::numeric_limits<std::int64_t>::max();
    const std::string cache = tensorEntry("transformer.layers.0.self_attn/cache", "F32", "[2,1,0,16,64]", 0, 0);
    // The payload is 4 bytes long, so an end of 5 lies exactly one byte beyond the file.
    const std::string past = headerWith(R"("t":{"dtype":"F32","shape":[1],"data_offsets":[0,5]})");
    // Adding the payload's start to this end would overflow a signed 64-bit integer. The expected
    // error reports the maximum instead of a wrapped, negative number.
    const std::string huge = headerWith(R"("t":{"dtype":"F32","shape":[1],"data_offsets":[0,9223372036854775807]})");
    // Whole file size for a 4-byte payload: length field, header and data. Overflow errors count
    // from the start of the file, not of the payload.
    const auto size = [](const std::string& header) { return static_cast<std::int64_t>(8 + header.size() + 4); };
    // Some rows also fix the order of checks. Offsets 16 to 8 lie beyond the 4-byte payload, yet
    // the negative span is reported first. Numbers that do not fit, such as 1e30 or
    // 18446744073709551615, must be rejected before conversion, not wrapped or truncated. In
    // "header past end" the field claims 10 bytes while 2 follow it, in a file of 10.
    const struct {
        const char* what;
        std::string file;
        LoadError error;
    } cases[] = {
        {"7 bytes", std::string(7, '\0'), LoadError::invalidSize("v.safetensors: too small", 8, 7)},
        {"2^63 header", std::string("\0\0\0\0\0\0\0\x80", 8) + "{}",
         LoadError::invalidSize("v.safetensors: header length 9223372036854775808 exceeds Int.max", int64Max, 10)},
        {"header past end", int64Bytes(10) + "{}", LoadError::invalidSize("v.safetensors: header overflow", 10, 10)},
        {"bad JSON", safetensors("{\"a\":"), LoadError::malformed("")},
        {"array header", safetensors("[1,2]"), LoadError::malformed("v.safetensors: header is not a JSON object")},
        {"empty member", safetensors(headerWith("\"t\":{}")), LoadError::malformed("v.safetensors: malformed entry 't'")},
        {"three offsets", safetensors(headerWith(R"("t":{"dtype":"F32","shape":[1],"data_offsets":[0,4,8]})"), "abcdefgh"),
         LoadError::malformed("v.safetensors: malformed entry 't'")},
        {"dtype number", safetensors(headerWith(R"("t":{"dtype":1,"shape":[1],"data_offsets":[0,4]})"), "abcd"),
         LoadError::malformed("v.safetensors: malformed entry 't'")},
        {"shape text", safetensors(headerWith(R"("t":{"dtype":"F32","shape":["1"],"data_offsets":[0,4]})"), "abcd"),
         LoadError::malformed("v.safetensors: bad shape for 't'")},
        {"negative dimension", safetensors(headerWith(R"("t":{"dtype":"F32","shape":[-1],"data_offsets":[0,4]})"), "abcd"),
         LoadError::malformed("v.safetensors: bad shape for 't'")},
        {"fractional dimension", safetensors(headerWith(R"("t":{"dtype":"F32","shape":[1.5],"data_offsets":[0,4]})"), "abcd"),
         LoadError::malformed("v.safetensors: bad shape for 't'")},
        {"huge dimension", safetensors(headerWith(R"("t":{"dtype":"F32","shape":[1e30],"data_offsets":[0,4]})"), "abcd"),
         LoadError::malformed("v.safetensors: bad shape for 't'")},
        {"offset text", safetensors(headerWith(R"("t":{"dtype":"F32","shape":[1],"data_offsets":["0",4]})"), "abcd"),
         LoadError::malformed("v.safetensors: bad offsets for 't'")},
        {"negative begin", safetensors(headerWith(R"("t":{"dtype":"F32","shape":[1],"data_offsets":[-4,4]})"), "abcd"),
         LoadError::malformed("v.safetensors: bad offsets for 't'")},
        {"offset beyond 64 bits", safetensors(headerWith(R"("t":{"dtype":"F32","shape":[1],"data_offsets":[0,18446744073709551615]})"), "abcd"),
         LoadError::malformed("v.safetensors: bad offsets for 't'")},
        {"end before begin", safetensors(headerWith(R"("t":{"dtype":"F32","shape":[1],"data_offsets":[16,8]})"), "abcd"),
         LoadError::invalidSize("v.safetensors: negative span for 't'", 16, 8)},
        {"one byte past", safetensors(past, "abcd"),
         LoadError::invalidSize("v.safetensors: tensor 't' overflows file", size(past), size(past) + 1)},
        {"overflowing sum", safetensors(huge, "abcd"),
         LoadError::invalidSize("v.safetensors: tensor 't' overflows file", size(huge), int64Max)},
        // Accepted headers that hold no cache.
        {"metadata and a number", safetensors(headerWith(R"("__metadata__":{"a":"b"},"n":3)")),
         LoadError::invalidSize("v.safetensors: no transformer.layers.*.self_attn/cache entries", 1, 0)},
        {"ignored names",
         safetensors(headerWith(tensorEntry("transformer.layers.0.self_attn/cache2", "F32", "[2,1,0,16,64]", 0, 0) + "," +
                                tensorEntry("transformer.layers.x.self_attn/cache", "F32", "[2,1,0,16,64]", 0, 0) + "," +
                                tensorEntry("transformer.layers.0", "F32", "[2,1,0,16,64]", 0, 0))),
         LoadError::invalidSize("v.safetensors: no transformer.layers.*.self_attn/cache entries", 1, 0)},
        {"offsets missing", safetensors(headerWith(cache)),
         LoadError::malformed("v.safetensors: cache/offset layer indices differ (caches: [0], offsets: [])")},
    };
    for (const auto& c : cases) {
        const auto error = snapshotError(c.file);
        // Guards the dereferences below when a case throws nothing.
        ASSERT_TRUE(error) << c.what;
        // An empty expected message marks the bad JSON case. The text after the prefix comes from
        // the JSON parse failure, so just the kind and the prefix are compared.
        if (c.error.kind() == Kind::malformed && c.error.message().empty()) {
            EXPECT_EQ(error->kind(), Kind::malformed) << c.what;
            EXPECT_EQ(error->message().rfind("v.safetensors: header JSON parse failed: ", 0), 0u) << error->message();
        } else {
            EXPECT_EQ(*error, c.error) << c.what << ": " << error->description();
        }
    }
}

// Adds one layer's cache and offset: the header entries are returned, the data goes to payload,
// and at moves on. Start with at = 0 and an empty payload, and pass the same two for each layer,
// so that at stays equal to the payload size. With default sizes layer 1 starts at 16, its cache
// spans 16 to 24, its offset 24 to 32, and at ends at 32.
std::string layerEntries(int layer, const std::string& cacheShape, const std::string& cacheType,
                         const std::string& offsetShape, const std::string& offsetType, std::int64_t& at,
                         std::string& payload, std::int64_t offsetBytes = 8) {
    const std::string l = std::to_string(layer);
    const std::string entries =
        tensorEntry("transformer.layers." + l + ".self_attn/cache", cacheType, cacheShape, at, at + 8) + "," +
        tensorEntry("transformer.layers." + l + ".self_attn/offset", offsetType, offsetShape, at + 8, at + 8 + offsetBytes);
    // The cache is two floats whatever shape is declared, and the stored offset is 7 plus the
    // layer number. A smaller offsetBytes cuts the integer short to produce a wrong span.
    payload += floatBytes({1.5f, 2.5f}) + int64Bytes(7 + layer).substr(0, static_cast<std::size_t>(offsetBytes));
    // Must match the bytes just appended, or the spans of later layers would point at the wrong
    // data.
    at += 8 + offsetBytes;
    return entries;
}

TEST(PocketTtsSafetensors, LayerFailures) {
    // The defaults describe a well-formed layer, so a case spells out fields only up to the one it
    // breaks.
    struct Layer {
        int index;
        std::string cacheShape = "[2,1,0,16,64]", cacheType = "F32", offsetShape = "[1]", offsetType = "I64";
        std::int64_t offsetBytes = 8;
    };
    // Keeps one running position and payload for all layers, which lets the spans follow each
    // other without gaps.
    const auto file = [](const std::vector<Layer>& layers) {
        std::string header, payload;
        std::int64_t at = 0;
        for (const auto& l : layers) {
            if (!header.empty()) header += ",";
            header += layerEntries(l.index, l.cacheShape, l.cacheType, l.offsetShape, l.offsetType, at, payload, l.offsetBytes);
        }
        return safetensors("{" + header + "}", payload);
    };
    // Indices must run from 0 without holes: for 0, 1, 3 the error expects 2 and reports 3. A
    // layer of -1 counts as a number and is a gap at 0, unlike the "x" name above, which is
    // ignored. Shapes are compared with layer 0's. A 4-byte offset span gives the same message as
    // a wrong type, even though the printed shape and type look right.
    const struct {
        const char* what;
        std::vector<Layer> layers;
        LoadError error;
    } cases[] = {
        {"gap", {{0}, {1}, {3}}, LoadError::invalidSize("v.safetensors: layer indices not contiguous (gap at 2)", 2, 3)},
        {"negative layer", {{-1}}, LoadError::invalidSize("v.safetensors: layer indices not contiguous (gap at 0)", 0, -1)},
        {"cache shape", {{0, "[2,1,4,16]"}}, LoadError::malformed("v.safetensors: unexpected cache shape [2, 1, 4, 16]")},
        {"shape mismatch", {{0}, {1, "[2,1,1,16,64]"}},
         LoadError::malformed("v.safetensors: cache shape mismatch at layer 1 ([2, 1, 1, 16, 64] vs [2, 1, 0, 16, 64])")},
        {"cache dtype", {{0}, {1, "[2,1,0,16,64]", "F16"}},
         LoadError::malformed("v.safetensors: layer 1 cache dtype F16 (want F32)")},
        {"offset shape", {{0}, {1, "[2,1,0,16,64]", "F32", "[1, 1]"}},
         LoadError::malformed("v.safetensors: layer 1 offset shape/dtype unexpected ([1, 1], I64)")},
        {"offset dtype", {{0, "[2,1,0,16,64]", "F32", "[1]", "I32"}},
         LoadError::malformed("v.safetensors: layer 0 offset shape/dtype unexpected ([1], I32)")},
        {"offset span of 4 bytes", {{0, "[2,1,0,16,64]", "F32", "[1]", "I64", 4}},
         LoadError::malformed("v.safetensors: layer 0 offset shape/dtype unexpected ([1], I64)")},
    };
    for (const auto& c : cases) EXPECT_EQ(snapshotError(file(c.layers)), c.error) << c.what;

    // Well-formed: values straight from the spans; "+1" names layer 1 as well, the first in file order wins.
    std::string header, payload;
    std::int64_t at = 0;
    // The extra "+1" entry comes last and points at bytes 0 to 8, which hold layer 0's two floats,
    // so using it would give a visibly different offset.
    header = layerEntries(0, "[2,1,0,16,64]", "F32", "[1]", "I64", at, payload) + "," +
             layerEntries(1, "[2,1,0,16,64]", "F32", "[1]", "I64", at, payload) + "," +
             tensorEntry("transformer.layers.+1.self_attn/offset", "I64", "[1]", 0, 8);
    const auto bytes = bytesOf(safetensors("{" + header + "}", payload));
    const auto snapshot = PocketTtsConstantsLoader::voiceSnapshot(bytes, "v");
    // The length is the third dimension of the cache shape, which is 0 here.
    EXPECT_EQ(snapshot.cacheSeqLen, 0);
    ASSERT_EQ(snapshot.layers.size(), 2u);
    // The declared shape has no elements, yet both floats are returned: the span decides how much
    // is read, not the shape.
    EXPECT_EQ(snapshot.layers[1].cache, (std::vector<float>{1.5f, 2.5f}));
    // This is 7 + 1 from layer 1's own entry, which shows that the later "+1" entry did not
    // replace it.
    EXPECT_EQ(snapshot.layers[1].offset, 8);
}

}  // namespace
}  // namespace ostrelline
