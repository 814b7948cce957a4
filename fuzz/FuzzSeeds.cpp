// The seed corpora, one folder per target: valid inputs written by the
// tests' own writers and the system's own encoders, so that every target
// starts from what the real files look like.
#include "fuzz/FuzzSeeds.hpp"

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <limits>

#include "Ostrelline/Diarization/ChunkEmbedding.hpp"
#include "Ostrelline/Diarization/Speaker.hpp"
#include "Ostrelline/Foundation/ASRResult.hpp"
#include "Ostrelline/TTS/Supertonic3/Supertonic3VoiceStyle.hpp"
#include "VelmoraCore/Capture/CaptureArchiveModels.hpp"
#include "VelmoraCore/Corrections/CorrectionModels.hpp"
#include "VelmoraCore/Health/AmbientHealthModels.hpp"
#include "bridge/BridgeProtocol.hpp"
#include "fuzz/FixedModel.hpp"
#include "fuzz/FuzzTarget.hpp"
#include "fst_text_normalizer/EmbeddedGrammars.hpp"
#include "platform/coreml/mil/ModelProto.hpp"
#include "platform/foundation/Compression.hpp"
#include "tests/Ostrelline/ASR/TDT/TdtTestModels.hpp"
#include "tests/Ostrelline/EndToEndDiarization/LSEENDTestModels.hpp"
#include "tests/Ostrelline/OfflineDiarization/OfflineTestModels.hpp"
#include "tests/fst_text_normalizer/TestGrammar.hpp"
#include "tests/Ostrelline/TTS/LuxTTS/LuxTtsG2pTestData.hpp"
#include "tests/Ostrelline/TTS/LuxTTS/LuxTtsTestModels.hpp"
#include "tests/Ostrelline/TTS/PocketTTS/PocketTtsTestFiles.hpp"
#include "tests/Ostrelline/TTS/Supertonic3/Supertonic3TestModels.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/MandarinTestData.hpp"
#include "tests/support/MilModelWriter.hpp"
#include "tests/support/MilPackageWriter.hpp"
#include "tests/support/ProtoWriter.hpp"
#include "tests/support/UnifiedTestModels.hpp"

namespace velmora::fuzz {

namespace fs = std::filesystem;

namespace {

// Produces the starting inputs by passing content to one Seeds object, which picks the folder and
// file name. Where a test writer can only produce files, the group writes them to a scratch folder
// and reads them back as bytes; other content is encoded in memory or spelled out as literals. The
// groups share the Seeds object and its counters, so the order of the calls decides the number
// each seed gets.
std::string fileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string bytesText(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Numbers the seeds of each target from zero. The counters live in memory, so a second run into
// the same root starts again at seed-0 and overwrites files of the same name.
class Seeds {
public:
    explicit Seeds(fs::path root) : root_(std::move(root)) {}
    void add(const std::string& target, std::string_view content) {
        // A target not seen before gets a counter of 0 from the map, so its first two seeds become
        // seed-0 and seed-1.
        writeFile(root_ / target / ("seed-" + std::to_string(count_[target]++)), content);
    }
    // A selector byte in front (targets that read several kinds of record).
    void addSelected(const std::string& target, char selector, std::string_view content) {
        // The selector is a byte value, not a digit: 0 puts a NUL in front, which the
        // count-and-character constructor keeps.
        add(target, std::string(1, selector) + std::string(content));
    }

private:
    fs::path root_;
    std::map<std::string, int> count_;
};

// A small model of every construct the package reader knows: flexible
// inputs, a constant (in the weight file or inline), a classifier.
void buildPackageModel(::testsupport::ModelBuilder& model, bool inlineWeights) {
    // Both forms of the model run through the same calls; inlineWeights changes just where the
    // constant is stored.
    auto& f = model.function();
    auto x = f.input("audio_signal", "fp32", {1, 12});
    // The second dimension may run from 1 to 24, with 12 as the default shape.
    f.rangeShape("audio_signal", {{1, 1}, {1, 24}}, std::vector<int64_t>{1, 12});
    std::vector<double> weights(24);
    // The 24 values fill the 2 by 12 weight with 0.0, 0.1 and so on up to 2.3.
    for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = static_cast<double>(i) / 10.0;
    auto w = f.constant("fp32", {2, 12}, weights, {}, inlineWeights);
    // A 1 by 12 input with a 2 by 12 weight gives a 1 by 2 result, one score for each of the two
    // labels passed to classify.
    auto y = f.op("linear", {{"x", x}, {"weight", w}}, "fp32", {1, 2});
    auto p = f.op("softmax", {{"x", y}, {"axis", ::testsupport::lit::i32(-1)}}, "fp32", {1, 2}, "probs");
    f.classify(p, std::vector<std::string>{"yes", "no"}, "label", "labelProbs");
}

void writeModelSeeds(Seeds& seeds, const fs::path& scratch) {
    const FixedModel& fixed = fixedModel();
    seeds.add("ModelProgram", fixed.program);
    seeds.add("WeightFile", bytesText(fixed.weights));

    // The fixed program's own description, as the writer makes it.
    ::testsupport::ModelBuilder same;
    {
        // Input, outputs, types and shapes have to follow the program text in fixedModel, since
        // the metadata seed is meant to describe it. The matrix values differ: 0.5 throughout
        // here, a rising series there.
        auto& f = same.function();
        auto x = f.input("x", "fp32", {4});
        f.output(f.op("add", {{"x", x}, {"y", f.constant("fp32", {4}, {0.5, -1, 2, 0.25})}}, "fp32", {4}, "y"));
        f.output(f.op("relu", {{"x", f.constant("fp16", {4}, {0.5, -1, 2, 0.25})}}, "fp16", {4}, "g"));
        const auto m = f.constant("fp32", {4, 4}, std::vector<double>(16, 0.5));
        f.output(f.op("mul", {{"x", m}, {"y", m}}, "fp32", {4, 4}, "p"));
    }
    // The directory has to be written before its metadata.json can be read; write returns the path
    // that is read from.
    seeds.add("ModelMetadata", fileText(same.write(scratch / "Same.mlmodelc") / "metadata.json"));
    seeds.add("StoredDescription",
              bytesText(coreml::mil::encodeCompiledData(::testsupport::packageDescriptionMessage(same), 9, 1)));

    // The written model sets of the recogniser tests.
    ostrelline::testing::writeUnifiedModelDirectory(scratch / "unified");
    ostrelline::testing::tdt::writeV3ModelFolder(scratch / "v3");
    for (const auto& folder : {scratch / "unified", scratch / "v3"}) {
        // Looks at the direct children of each folder and skips whatever is not a compiled model.
        // Iteration order is unspecified, so the numbers of these seeds can differ between file
        // systems, while the fixed program is seed-0 of ModelProgram.
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.path().extension() != ".mlmodelc") continue;
            seeds.add("ModelProgram", fileText(entry.path() / "model.mil"));
        }
    }

    ::testsupport::ModelBuilder model;
    buildPackageModel(model, false);
    ::testsupport::ModelBuilder inlined;
    buildPackageModel(inlined, true);
    // The message with inline weights comes first; the next three share the model that keeps its
    // constant in the weight file and vary the message options.
    seeds.add("ModelPackage", bytesText(::testsupport::packageModelMessage(inlined)));
    seeds.add("ModelPackage", bytesText(::testsupport::packageModelMessage(model)));
    seeds.add("ModelPackage", bytesText(::testsupport::packageModelMessage(model, {.unknownFields = true})));
    seeds.add("ModelPackage", bytesText(::testsupport::packageModelMessage(model, {.specificationVersion = 7})));
    // A zero-length seed covers the empty file, which is also what writeModelDirectory puts in
    // coremldata.bin when no replacement is given.
    seeds.add("StoredDescription", "");
}

void writeAudioSeeds(Seeds& seeds, const fs::path& scratch) {
    using velmora::testsupport::AudioCodec;
    // These samples are made for a rate of 16000 and handed unchanged to files of other rates, so
    // the pitch on playback differs from file to file. That does no harm to a seed for a parser.
    const auto tone = velmora::testsupport::sineWave(440.0, 16000, 1600);
    const auto other = velmora::testsupport::sineWave(660.0, 16000, 1600, 0.25f);
    const struct {
        const char* name;
        int rate;
        AudioCodec codec;
        bool stereo;
    } files[] = {
        {"a.wav", 16000, AudioCodec::pcmInt16, false}, {"b.wav", 44100, AudioCodec::pcmFloat32, true},
        {"c.wav", 8000, AudioCodec::pcmInt24, false},  {"d.flac", 16000, AudioCodec::flac, false},
        {"e.mp3", 44100, AudioCodec::mp3, true},       {"f.ogg", 48000, AudioCodec::vorbis, false},
    };
    for (const auto& file : files) {
        std::vector<std::vector<float>> channels{tone};
        // The second channel has another frequency and a lower level, so the two channels of a
        // stereo file differ.
        if (file.stereo) channels.push_back(other);
        velmora::testsupport::writeAudioFile(scratch / file.name, channels, file.rate, file.codec);
        seeds.add("AudioFile", fileText(scratch / file.name));
    }

    // The encoder's input: flags (normalise, a raw rate), the rate, samples.
    const auto samples = [](const std::vector<float>& values) {
        // Copies the floats as they lie in memory, four bytes each in the byte order of this
        // machine; the eight edge values become 32 bytes.
        return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
    };
    // Covers silence, half and full scale of both signs, values beyond full scale and one close to
    // zero.
    const std::vector<float> edges{0.0f, 0.5f, -0.5f, 1.0f, -1.0f, 1.5f, -2.0f, 1e-6f};
    // Braces make a string of the listed byte values, here 0x00 and 0x02, so the leading zero is
    // kept as content.
    seeds.add("WavEncoder", std::string{0, 2} + samples(tone));
    seeds.add("WavEncoder", std::string{1, 5} + samples(edges));
    double rate = 24000.5;
    // With this flag the rate follows as the eight raw bytes of a double instead of one byte,
    // which allows a fractional rate. The seed is 1 + 8 + 32 = 41 bytes long.
    seeds.add("WavEncoder", std::string{2} + std::string(reinterpret_cast<const char*>(&rate), sizeof rate) +
                                samples(edges));
}

void writeBridgeSeeds(Seeds& seeds) {
    const auto request = [](std::string command, std::optional<std::string> path,
                            std::optional<std::vector<std::uint8_t>> pcm, std::optional<long long> rate) {
        // Empty optionals are passed through as they are, so a request can lack its path, its
        // samples or its rate.
        bridge::BridgeRequest r;
        r.command = std::move(command);
        r.audioPath = std::move(path);
        r.pcmData = std::move(pcm);
        r.sampleRate = rate;
        return r.encode();
    };
    std::vector<std::uint8_t> pcm(16 * 4);
    // In little-endian order the fourth byte is the highest, so each group of four reads as
    // 0x3e000000. The buffer holds 16 such samples.
    for (std::size_t i = 0; i < pcm.size(); i += 4) pcm[i + 3] = 0x3e;  // 0.125 as float32
    seeds.add("BridgeRequest", request("status", {}, {}, {}));
    seeds.add("BridgeRequest", request("prewarm", {}, {}, {}));
    seeds.add("BridgeRequest", request("transcribe", "note.wav", {}, {}));
    seeds.add("BridgeRequest", request("transcribe", {}, pcm, 16000));
    // Two requests in one input, one followed by a bare line feed and one by a carriage return and
    // line feed. The first asks for a transcription with neither a path nor samples.
    seeds.add("BridgeRequest", request("transcribe", {}, {}, {}) + "\n" + request("status", {}, {}, {}) + "\r\n");
    for (const std::string_view line : {std::string_view("status"), std::string_view("prewarm"),
                                        std::string_view("transcribe\0a.wav", 16), std::string_view("serve"),
                                        std::string_view("unknown\0x", 9)}) {
        seeds.add("BridgeCommandLine", line);
    }
}

void writeRecordSeeds(Seeds& seeds, const fs::path& scratch) {
    ostrelline::ASRResult result;
    result.text = "Hello world.";
    result.confidence = 0.75f;
    result.duration = 2.0;
    result.processingTime = 0.5;
    // The three escaped bytes are the UTF-8 form of U+2581, the mark SentencePiece puts at the
    // start of a word. The two timings adjoin at 0.4 and end within the duration.
    result.tokenTimings = std::vector<ostrelline::TokenTiming>{{"\xe2\x96\x81Hello", 7, 0.0, 0.4, 0.9f},
                                                               {"\xe2\x96\x81world.", 8, 0.4, 0.9, 0.8f}};
    result.ctcDetectedTerms = std::vector<std::string>{"world"};
    seeds.add("AsrResult", result.toJSON());

    seeds.add("CorrectionTable", CorrectionTable({}, {}, {}).toJSONText());
    // The two entries differ in the optional third argument, absent in the first and set in the
    // second, so both forms are encoded.
    seeds.add("CorrectionTable",
              CorrectionTable({CorrectionEntry("teh", "the", std::nullopt, 3, Date{}),
                               CorrectionEntry("pixl", "Pixel", std::string("com.example.notes"), 1, Date{})},
                              {}, {})
                  .toJSONText());

    seeds.addSelected("HealthRecords", 2, AmbientHealthSettings::defaults().toJSON());
    // The key is parsed into an optional; if it were not accepted, this seed would be left out
    // rather than an empty value read.
    if (const auto rule = AmbientSuppressionRule::fromPreferenceKey("rule:bundleIdentifier:com.example.app")) {
        seeds.addSelected("HealthRecords", 0, rule->toJSON());
    }

    // The selector picks the notation: 0 and 3 carry an object with a list of terms, 1 and 2 plain
    // lines with aliases after a colon or a comma, and 4 a single term object.
    seeds.addSelected("CustomVocabulary", 0,
                      R"({"terms":[{"text":"Pixl","weight":1.5,"aliases":["pixel"],"tokenIds":[1],)"
                      R"("minSimilarity":0.7},{"text":"Oregano"}],"minTermLength":4})");
    seeds.addSelected("CustomVocabulary", 1, "Pixl: pixel, pixl\nOregano\n# a comment\n");
    seeds.addSelected("CustomVocabulary", 2, "Pixl\nOregano, oregano\n");
    seeds.addSelected("CustomVocabulary", 3, R"({"terms":[{"text":"Oregano"}],"alpha":0.5})");
    seeds.addSelected("CustomVocabulary", 4, R"({"text":"Pixl","weight":2,"aliases":["pixel"]})");

    ostrelline::testing::writeUnifiedVocabulary(scratch / "unified-vocab.json");
    seeds.add("TokenVocabulary", fileText(scratch / "unified-vocab.json"));
    // In a raw string the backslash survives, so the parser sees the JSON escape and has to decode
    // it itself. The signed keys test how ids are read from text.
    seeds.add("TokenVocabulary", R"({"0": "\u2581a", "1": "b", "2": "c", "-3": "d", "+4": "e"})");
    seeds.add("TokenVocabulary", R"(["<unk>", "\u2581the", "s", "\u2581a", "<blk>"])");

    seeds.add("HubListing",
              R"([{"type":"directory","path":"Encoder.mlmodelc","oid":"0"},)"
              R"({"type":"file","oid":"1","path":"vocab.json","size":12},)"
              R"({"type":"file","oid":"2","path":"weights.bin","size":4096,"lfs":{"oid":"abc","size":4096}}])");
    seeds.add("HubListing", "[]");
    // An error body may be JSON or a web page, so there is a seed of each.
    seeds.add("HubErrorBody", R"({"error":"Repository not found"})");
    seeds.add("HubErrorBody", "<!DOCTYPE html><html><body>Not found</body></html>");

    // One seed has 128 equal values, the other three values with a negative and a very small one,
    // so that both length and number format vary.
    seeds.add("PldaParameters", ostrelline::offlinetest::pldaParametersJson(std::vector<float>(128, 1.0f)));
    seeds.add("PldaParameters", ostrelline::offlinetest::pldaParametersJson({0.5f, -2.0f, 1e-7f}));

    // A fixed moment instead of the current time keeps these records the same from run to run.
    const ostrelline::SpeakerDate when = ostrelline::SpeakerDate{} + std::chrono::seconds(800000000);
    // The embedding has length one: 0.36 + 0.64 + 0 = 1.
    ostrelline::Speaker speaker("7", "Ana", {0.6f, 0.8f, 0.0f}, 12.5f, when, when);
    // Parsing yields an optional, so the raw embeddings that need this id are added only when it
    // holds a value.
    const auto segment = platform::UUID::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    if (segment) speaker.addRawEmbedding(ostrelline::RawEmbedding(*segment, {0.0f, 1.0f, 0.0f}, when));
    seeds.addSelected("SpeakerRecord", 0, speaker.toJSON());
    if (segment) seeds.addSelected("SpeakerRecord", 1, ostrelline::RawEmbedding(*segment, {3, 4}, when).toJSON());
    // 256 values of 0.0625 also give a vector of length one, since each square is 1/256.
    ostrelline::ChunkEmbedding chunk{"7", 3, 1, 1.5, 4.25, std::vector<float>(256, 0.0625f), std::vector<double>(128, -0.5)};
    seeds.addSelected("SpeakerRecord", 2, chunk.toJSON());

    seeds.add("CaptureSettings", CaptureArchiveSettings::defaults().toJSONText());
    seeds.add("CaptureSettings", CaptureArchiveSettings::developerCorpus().toJSONText());
}

// Model-set configurations: the streaming engines' metadata.json as the
// tests' model writers make it, the LS-EEND configuration text.
void writeModelConfigSeeds(Seeds& seeds) {
    // The closing brace is left off so that the second seed can append more keys; each use has to
    // add it. The numbers agree with each other: 9 cached frames and 8 new ones make the total of
    // 17, and the blank index 6 comes right after the vocabulary ids 0 to 5.
    const std::string nemotron =
        R"({"sample_rate": 16000, "mel_features": 128, "chunk_mel_frames": 8, "chunk_ms": 80,)"
        R"( "pre_encode_cache": 9, "total_mel_frames": 17, "vocab_size": 6, "blank_idx": 6, "encoder_dim": 4,)"
        R"( "decoder_hidden": 4, "decoder_layers": 1, "cache_channel_shape": [1, 1, 2, 4],)"
        R"( "cache_time_shape": [1, 1, 4, 2])";
    seeds.addSelected("StreamingMetadata", 0, nemotron + "}");
    seeds.addSelected("StreamingMetadata", 1,
                      nemotron + R"(, "num_prompts": 128, "default_prompt_id": 7,)"
                                 R"( "prompt_dictionary": {"auto": 100, "fr": 200, "en-US": 150},)"
                                 R"( "lang_tag_token_ids": [1001, 1002, 1003]})");
    seeds.addSelected("StreamingMetadata", 2,
                      ostrelline::lseendtest::configText(ostrelline::lseendtest::smallMetadata()));
}

// The synthesis engines' data files: the Mandarin front end's, LuxTTS's,
// Supertonic3's and Kokoro's.
void writeSynthesisSeeds(Seeds& seeds) {
    using namespace velmora::testsupport;
    // The records cover characters with one reading, with two, and with none at all, as in the
    // last one.
    const std::string singles = pinyinSingleRecord(0x4E2D, {"zh\u014Dng", "zh\u00F2ng"}) +
                                pinyinSingleRecord(0x56FD, {"gu\u00F3"}) + pinyinSingleRecord(0x4F60, {"n\u01D0"}) +
                                pinyinSingleRecord(0x597D, {"h\u01CEo", "h\u00E0o"}) +
                                pinyinSingleRecord(0x884C, {"x\u00EDng", "h\u00E1ng"}) +
                                pinyinSingleRecord(0x513F, {"\u00E9r"}) + pinyinSingleRecord(0x4E00, {});
    // Both phrases with U+884C use its second reading from the table above, so a phrase match
    // gives another answer than the character alone.
    const std::string phrases = pinyinPhraseRecord("中国", {"zh\u014Dng", "gu\u00F3"}) +
                                pinyinPhraseRecord("银行", {"y\u00EDn", "h\u00E1ng"}) +
                                pinyinPhraseRecord("行长", {"h\u00E1ng", "zh\u01CEng"});
    const auto lengthPrefix = [](std::size_t n) {
        // Low byte first: a length of 300, or 0x012C, becomes 2C 01. Two bytes hold lengths up to
        // 65535, so the singles must stay below that.
        return std::string{static_cast<char>(n & 0xFF), static_cast<char>(n >> 8 & 0xFF)};
    };
    seeds.add("PinyinDictionary", lengthPrefix(singles.size()) + singles + phrases);
    // A length of zero means no single records, and the phrases begin right after the prefix.
    seeds.add("PinyinDictionary", lengthPrefix(0) + phrases);

    // Minus infinity is the logarithm of zero, so in a table of log values it marks an entry that
    // cannot occur.
    const float never = -std::numeric_limits<float>::infinity();
    seeds.addSelected("MandarinTables", 0,
                      float32Table({-0.5f, never, never, -0.9f}) +
                          float32Table({never, -2.0f, -0.2f, never, never, -1.0f, -0.5f, never,  //
                                        -0.6f, never, never, -0.8f, -0.7f, never, never, -0.7f}) +
                          emitRecord(0x4E2D, {-1, -2, -3, -4}) + emitRecord(0x884C, {-5, -6, -7, -8}) +
                          emitRecord(0x957F, {-2, -2, -2, -2}));
    // Repeats characters with different readings and mixes spaces, tabs and both line endings, so
    // the line splitting is exercised along with the duplicates.
    seeds.addSelected("MandarinTables", 1, "# polyphones\n行 ㄏㄤˊ\n行\tㄒㄧㄥˊ\r\n长 ㄓㄤˇ\n长 ㄔㄤˊ\n的 ㄉㄜ˙\n");
    seeds.addSelected("MandarinTables", 2, "[PAD]\n[UNK]\n[CLS]\n[SEP]\n中\r\n行\n长\n");
    // Mixes comments, blank lines, upper case, a tab and the wide space U+3000 as separators, and
    // syllables given directly after an at sign.
    seeds.add("MandarinLexicon",
              "# user words\n\n  # indented comment\n银行 yin2 HANG2\r\n女 nü3\n你 @ㄋㄧ3\n"
              "中国\tzhong1\u3000guo2 @ㄍㄨㄛ2\n行长 hang2 zhang3\n");

    // The first byte tells a plain lexicon (0) from a deflated one (1), and a NUL stands before
    // the auxiliary text. The NUL in front is built by count because a literal holding just a NUL
    // would convert to an empty string.
    seeds.add("LuxTtsG2p", std::string(1, '\0') + luxtest::g2pLexiconText + '\0' + luxtest::g2pAuxText);
    seeds.add("LuxTtsG2p",
              "\x01" + platform::compression::deflateRaw(luxtest::g2pLexiconText) + '\0' + luxtest::g2pAuxText);
    seeds.add("LuxTtsTokens", luxtest::ModelSetOptions{}.tokens);
    // Symbol and id are split by a tab, and one symbol is itself a space, so trimming a line would
    // lose it.
    seeds.add("LuxTtsTokens", "_\t0\n\xc9\x99\t1\nh\t2\nl\t3\n\xcb\x88\t4\no\t5\n\xca\x8a\t6\n \t7\n,\t8\n");

    seeds.add("Supertonic3Config", supertonictest::smallConfig().encode());
    seeds.add("Supertonic3Config", ostrelline::Supertonic3Config::defaults().encode());
    const auto style = [](std::int64_t ttlRows, std::int64_t ttlColumns, std::int64_t dpRows, std::int64_t dpColumns) {
        ostrelline::Supertonic3VoiceStyleData data;
        // The nested vectors are sized from the same arguments as the dimensions beside them, with
        // a leading 1 for the outer level, so data and shape agree.
        data.styleTtl = {{std::vector<std::vector<float>>(ttlRows, std::vector<float>(ttlColumns, 0.5f))},
                         {1, ttlRows, ttlColumns},
                         "float32"};
        data.styleDp = {{std::vector<std::vector<float>>(dpRows, std::vector<float>(dpColumns, -0.25f))},
                        {1, dpRows, dpColumns},
                        "float32"};
        return data.encode();
    };
    // The first seed holds 12800 and 128 values, the second just 6 and 2, a small input that is
    // cheap to mutate.
    seeds.add("Supertonic3VoiceStyle", style(50, 256, 8, 16));
    seeds.add("Supertonic3VoiceStyle", style(2, 3, 1, 2));
    std::string indexer = "[";
    // The position in the array is the character code and the entry its id, so 65 maps to 1065.
    // The comma goes before each entry but the first.
    for (int scalar = 0; scalar < 128; ++scalar) indexer += (scalar ? "," : "") + std::to_string(scalar + 1000);
    seeds.add("Supertonic3UnicodeIndexer", indexer + "]");
    // The last number is 2 to the power 53 plus 1, which a double cannot hold, so a parser that
    // goes through floating point would change it.
    seeds.add("Supertonic3UnicodeIndexer", "[-1, 0, 3, 9007199254740993]");

    seeds.add("KokoroVocab", R"({"h": 0, "e": 0, "l": 0, "o": 0, "a": 0, "b": 0, ",": 0, "!": 0})");
    // Next to plain entries there are a key of two characters, a fractional id and an id given as
    // text.
    seeds.add("KokoroVocab", R"({"a": 0, "b": 0, "ㄋ": 1, "ㄧ": 2, "3": 3, "é": 4, "ab": 5, "c": 1.5, "d": "x"})");
}

void writeTextSeeds(Seeds& seeds) {
    // The counts in the header match the sections, four words and three pairs. Fields are split by
    // tabs in some lines and by spaces in others, and some lines have no back-off weight.
    seeds.add("ArpaLanguageModel",
              "\\data\\\nngram 1=4\nngram 2=3\n\n\\1-grams:\n-1.0\thello\t-0.5\n-2.0\tworld\n-0.7\t<s>\t-0.3\n"
              "-1.5 there -0.25\n\n\\2-grams:\n-0.3\thello world\t-0.1\n-0.2 <s> hello\n-0.9\tthere world\n\n\\end\\\n");
    seeds.add("BpeTokenizer", R"({"model": {"type": "BPE", "vocab": {"<unk>": 2, "▁": 1}, "merges": []}})");
    // The merges build on each other: h e, l l, he ll and hell o lead to hello, and each result
    // has its own vocabulary id.
    seeds.add("BpeTokenizer",
              R"({"added_tokens":[{"id":0,"content":"<pad>","special":true}],"model":{"type":"BPE","unk_token":"<unk>",)"
              R"("vocab":{"<pad>":0,"<unk>":1,"▁":2,"h":3,"e":4,"l":5,"o":6,"▁h":7,"he":8,"ll":9,"hell":10,"hello":11},)"
              R"("merges":["▁ h","h e","l l","he ll","hell o"]}})");

    // A SentencePiece model: pieces (field 1) of text (1) and score (2),
    // piece type (3) for the unknown and control pieces.
    ::testsupport::ProtoWriter model;
    const struct {
        const char* text;
        float score;
        int type;
    } pieces[] = {{"<unk>", 0, 2}, {"<s>", 0, 3}, {"</s>", 0, 3}, {"\xe2\x96\x81", -1, 1},
                  {"\xe2\x96\x81hello", -2, 1}, {"\xe2\x96\x81world", -2.5f, 1}, {"l", -4, 1}, {"o", -4, 1}};
    for (const auto& piece : pieces) {
        ::testsupport::ProtoWriter p;
        // Nested messages are filled before being added to the model. Pieces go in as repeated
        // field 1, and their order gives the ids, so the unknown piece is 0.
        p.string(1, piece.text).float32(2, piece.score).varint(3, static_cast<uint64_t>(piece.type));
        model.message(1, p);
    }
    ::testsupport::ProtoWriter trainer;
    trainer.varint(3, 1);
    model.message(2, trainer);
    seeds.add("SentencePiece", bytesText(model.data()));

    // Normalisation grammars: a small written one, gzipped and plain, and a
    // built-in one.
    using fst_text_normalizer::testing::TestFst;
    // One rule gives a structured token with quotes, the other a plain replacement.
    const auto grammar = TestFst::pairs({{"12", "tokens { cardinal { integer: \"twelve\" } }"}, {"a", "b"}});
    seeds.add("NormalizationGrammar", bytesText(grammar.gzip(3)));
    seeds.add("NormalizationGrammar", bytesText(grammar.binary()));
    const auto builtIn = fst_text_normalizer::embeddedGrammar("en_verbalize.fst");
    seeds.add("NormalizationGrammar", std::string(builtIn.begin(), builtIn.end()));

    // PocketTTS voices: two layers of one row, and one layer without rows.
    pockettest::VoiceFile voice;
    // The same object is changed between the two calls, so each bytes() call must follow the
    // settings it is to encode.
    voice.layers = 2;
    seeds.add("PocketTtsVoice", voice.bytes());
    voice.layers = 1;
    voice.seqLen = 0;
    seeds.add("PocketTtsVoice", voice.bytes());

    seeds.add("Lexicon", R"({"lower": {"hello": ["h", "\u0259", "l", "o"], "a": ["a"]}, "caseSensitive": {"Bob": ["b", "o", "b"]}})");
}

}  // namespace

// The scratch files lie below the process's scratch directory and vanish with it at exit; the
// seeds go to the given directory and stay.
void writeSeeds(const fs::path& directory) {
    Seeds seeds(directory);
    const fs::path scratch = scratchDirectory() / "seed-writing";
    fs::create_directories(scratch);
    writeModelSeeds(seeds, scratch);
    writeAudioSeeds(seeds, scratch);
    writeBridgeSeeds(seeds);
    writeRecordSeeds(seeds, scratch);
    writeTextSeeds(seeds);
    writeModelConfigSeeds(seeds);
    writeSynthesisSeeds(seeds);
}

}  // namespace velmora::fuzz
