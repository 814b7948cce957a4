// The English G2P data the build makes (lexicon from the CMU dictionary, our
// auxiliary tables): found by the default load in the build tree and in an
// installed tree, speaking plain English, inside the phoneme vocabulary, and
// through the whole engine from text to a WAV file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "LuxTtsEnglishTokens.hpp"
#include "LuxTtsTestModels.hpp"
#include "Ostrelline/Foundation/AudioConverter.hpp"
#include "Ostrelline/TTS/LuxTTS/LuxTtsError.hpp"
#include "Ostrelline/TTS/LuxTTS/LuxTtsG2p.hpp"
#include "Ostrelline/TTS/LuxTTS/LuxTtsManager.hpp"
#include "Ostrelline/TTS/LuxTTS/LuxTtsResources.hpp"
#include "Ostrelline/TTS/LuxTTS/LuxTtsTokenizer.hpp"
#include "platform/audio/AudioFormat.hpp"
#include "platform/foundation/Compression.hpp"
#include "platform/foundation/FileContents.hpp"
#include "platform/foundation/Text.hpp"
#include "tests/Ostrelline/ModelHub/HubFixture.hpp"
#include "tests/support/AudioFixtures.hpp"

using namespace ostrelline;
namespace fs = std::filesystem;

namespace {

const fs::path buildResources = fs::path(VELMORA_BINARY_DIR) / "share" / "ostrelline" / "resources";

/// One default G2P for the whole file: the lexicon is large.
const LuxTtsG2p& englishG2p() {
    static const LuxTtsG2p g2p;
    return g2p;
}

/// Each word's row has the default pronunciation given.
void expectDefaultForms(const std::vector<std::pair<std::string, std::string>>& words) {
    for (const auto& [word, pronunciation] : words) {
        SCOPED_TRACE(word);
        const auto* row = englishG2p().lookup(word);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->mid, pronunciation);
    }
}

/// Runs a shell command; its exit status and what it printed.
std::pair<int, std::string> runCommand(const std::string& command) {
    std::string output;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return {-1, ""};
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    return {pclose(pipe), output};
}

}  // namespace

TEST(LuxTtsEnglishData, DefaultLoadFindsTheBuildTree) {
    EXPECT_EQ(LuxTtsResources::url("luxtts_en_us_lexicon.tsv", "zz"), buildResources / "luxtts_en_us_lexicon.tsv.zz");
    EXPECT_EQ(LuxTtsResources::url("luxtts_en_us_g2p_aux", "json"), buildResources / "luxtts_en_us_g2p_aux.json");
    // After the folder next to the executable: the build tree, then the configured installation and
    // the Debian packages' (one folder when the build installs to /usr).
    const auto folders = LuxTtsResources::folders();
    ASSERT_GE(folders.size(), 3u);
    ASSERT_LE(folders.size(), 4u);
    EXPECT_EQ(folders[1], buildResources);
    EXPECT_EQ(folders.back(), "/usr/share/ostrelline/resources");
    const LuxTtsG2p& g2p = englishG2p();
    EXPECT_GT(g2p.entries().size(), 100000u);
    EXPECT_LE(g2p.entries().size(), 140000u);
    // Dictionary rows with their stress and the variants the phones imply, and a reviewed row.
    EXPECT_EQ(g2p.lookup("understand")->mid, "ˌʌndɚstˈænd");
    EXPECT_EQ(g2p.lookup("Butter")->mid, "bˈʌɾɚ");
    EXPECT_EQ(g2p.lookup("butter")->rvar, "bˈʌɾə");
    EXPECT_EQ(g2p.lookup("lot")->vowel, "lˈɑːɾ");
    const auto* the = g2p.lookup("the");
    EXPECT_EQ(the->mid, "ðə");
    EXPECT_EQ(the->vowel, "ði");
    EXPECT_EQ(the->final, "ðˈiː");
    EXPECT_EQ(g2p.lookup("don't")->mid, "dˈoʊnt");
    EXPECT_EQ(g2p.letters().size(), 26u + 28u);  // a to z, and 28 accented letters named as their base
    EXPECT_TRUE(g2p.allcapsWords().contains("nasa"));
    EXPECT_FALSE(g2p.allcapsWords().contains("us"));
}

TEST(LuxTtsEnglishData, InstalledTreeIsFoundFromItsExecutable) {
    // Install into a temporary prefix, put the front-end tool in its bin/ and
    // run it there: it must take the installed files, not the build tree's.
    hubtest::TemporaryDirectory prefix("lux-install");
    const std::string quotedPrefix = "'" + prefix.path().string() + "'";
    const auto [installStatus, installOutput] = runCommand(std::string("'") + VELMORA_CMAKE_COMMAND + "' --install '" +
                                                           VELMORA_BINARY_DIR + "' --prefix " + quotedPrefix +
                                                           " --component resources");
    ASSERT_EQ(installStatus, 0) << installOutput;
    const fs::path installed = prefix.path() / "share" / "ostrelline" / "resources";
    EXPECT_TRUE(fs::is_regular_file(installed / "luxtts_en_us_lexicon.tsv.zz"));
    EXPECT_TRUE(fs::is_regular_file(installed / "luxtts_en_us_g2p_aux.json"));
    fs::create_directories(prefix.path() / "bin");
    fs::copy_file(LUXTTS_PHONEMIZE_TOOL, prefix.path() / "bin" / "luxtts_phonemize");
    const auto [status, output] =
        runCommand("'" + (prefix.path() / "bin" / "luxtts_phonemize").string() + "' 'Hello world.'");
    ASSERT_EQ(status, 0) << output;
    EXPECT_EQ(output, (installed / "luxtts_en_us_lexicon.tsv.zz").string() + "\nhəlˈoʊ wˈɜːld.\n");
}

TEST(LuxTtsEnglishData, SentencesPhonemizeToExpectedIpa) {
    struct Case {
        const char* text;
        const char* phonemes;
    };
    const std::vector<Case> cases = {
        {"Hello world.", "həlˈoʊ wˈɜːld."},
        // Function words in context: "the" before a vowel, weak forms inside the clause, strong ones at its end;
        // a final t flaps before a vowel; "for" before ɹ.
        {"The apple is red, and the car is old.", "ði ˈæpəl ɪz ɹˈɛd, ænd ðə kˈɑːɹ ɪz ˈoʊld."},
        {"Where are you going to?", "wˈɛɹ ɑːɹ juː ɡˈoʊɪŋ tˈuː?"},
        {"Get it out of the car, for real.", "ɡˈɛɾ ɪɾ ˈaʊɾ əv ðə kˈɑːɹ, fɔː ɹˈiːl."},
        // Homographs by the preceding words.
        {"I read the record. I have read it.", "aɪ ɹˈiːd ðə ɹˈɛkɚd.aɪ hæv ɹˈɛd ˈɪt."},
        {"I want to record a record.", "aɪ wˈɑːnt tə ɹəkˈɔːɹd ə ɹˈɛkɚd."},
        {"She lives in a live show.", "ʃiː lˈɪvz ɪn ə lˈaɪv ʃˈoʊ."},
        {"Of course, I can't close the door; it's too close.",
         "əv kˈɔːɹs, aɪ kˈænt klˈoʊz ðə dˈɔːɹ; ɪts tˈuː klˈoʊs."},
        {"We use it, and it is of no use.", "wiː jˈuːz ˈɪt, ænd ɪɾ ɪz əv nˈoʊ jˈuːs."},
        // Numbers after the English normaliser.
        {"I have 3 apples and 25 dollars.", "aɪ hæv θɹˈiː ˈæpəlz ænd twˈɛntifˈaɪv dˈɑːlɚz."},
        // Capitals: spelled as letters unless listed as a word.
        {"The NASA team met the FBI at 10 o'clock.", "ðə nˈæsə tˈiːm mˈɛt ði ˌɛfbˌiːˈaɪ æt tˈɛn əklˈɑːk."},
        // Out of the lexicon: a possessive of a lexicon word, and a word spelled.
        {"The cat's bowls are empty.", "ðə kˈæts bˈoʊlz ɑːɹ ˈɛmpti."},
        {"Zorbleflax is a word.", "zˌiːˌoʊˌɑːɹbˌiːˌɛlˌiːˌɛfˌɛlˌeɪˈɛks ɪz ə wˈɜːd."},
        // A homograph opening a clause before a determiner or a pronoun is the verb; otherwise as before.
        {"Close the door.", "klˈoʊz ðə dˈɔːɹ."},
        {"Wind the clock.", "wˈaɪnd ðə klˈɑːk."},
        {"Record the call.", "ɹəkˈɔːɹd ðə kˈɔːl."},
        {"Present your ticket.", "pɹɪzˈɛnt jʊɹ tˈɪkət."},
        {"Lead them home.", "lˈiːd ðɛm hˈoʊm."},
        {"If you can, record it.", "ɪf juː kˈæn, ɹəkˈɔːɹd ˈɪt."},
        {"Close friends came.", "klˈoʊs fɹˈɛndz kˈeɪm."},
        {"The record, the present.", "ðə ɹˈɛkɚd, ðə pɹˈɛzənt."},
        // Clock times, initialisms, street and title abbreviations and "No." as spoken.
        {"The meeting is at 10:30 a.m. tomorrow.", "ðə mˈiːɾɪŋ ɪz æt tˈɛn θˈɜːdi ˌeɪˈɛm təmˈɑːɹˌoʊ."},
        {"It starts at 9:45.", "ɪt stˈɑːɹts æt nˈaɪn fˈɔːɹɾifˈaɪv."},
        {"We met at 7 p.m. The film was long.", "wiː mˈɛɾ æt sˈɛvən pˌiːˈɛm.ðə fˈɪlm wʌz lˈɔːŋ."},
        {"She moved to the U.S. last year.", "ʃiː mˈuːvd tə ðə jˌuːˈɛs lˈæst jˈɪɹ."},
        {"He lives in the U.K.", "hiː lˈɪvz ɪn ðə jˌuːkˈeɪ."},
        {"Bring fruit, e.g. apples.", "bɹˈɪŋ fɹˈuːt, fɚɹ ɪɡzˈæmpəl ˈæpəlz."},
        {"The shop on Main St. is closed.", "ðə ʃˈɑːp ɑːn mˈeɪn stɹˈiːɾ ɪz klˈoʊzd."},
        {"We flew to St. Louis.", "wiː flˈuː tə sˈeɪnt lˈuːɪs."},
        {"Dr. Smith lives at 12 Oak Dr.", "dˈɑːktɚ smˈɪθ lˈaɪvz æt twˈɛlv ˈoʊk dɹˈaɪv."},
        {"No. 5 is mine.", "nˈʌmbɚ fˈaɪv ɪz mˈaɪn."},
        {"Mr. and Mrs. Smith arrived.", "mˈɪstɚ ænd mˈɪsɪz smˈɪθ ɚˈaɪvd."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(englishG2p().phonemize(c.text), c.phonemes);
    }
}

TEST(LuxTtsEnglishData, MainStressOfWordsWithSeveralStressedSyllables) {
    // The dictionary marks two or more syllables of these words stressed without saying which is the main one;
    // the main stress (ˈ) is where eSpeak NG's en-us reading puts it, compounds and names included.
    const std::vector<std::pair<std::string, std::string>> words = {
        {"president", "pɹˈɛzədˌɛnt"}, {"yesterday", "jˈɛstɚdˌeɪ"}, {"program", "pɹˈoʊɡɹˌæm"}, {"income", "ˈɪnkˌʌm"},
        {"revenue", "ɹˈɛvənˌuː"}, {"increase", "ˈɪnkɹˌiːs"}, {"almost", "ˈɔːlmˌoʊst"}, {"earthquake", "ˈɜːθkwˌeɪk"},
        {"advertising", "ˈædvɚtˌaɪzɪŋ"}, {"network", "nˈɛtwˌɜːk"}, {"meanwhile", "mˈiːnwˌaɪl"},
        {"portfolio", "pɔːɹtfˈoʊliːˌoʊ"}, {"secretary", "sˈɛkɹətˌɛɹi"}, {"television", "tˈɛləvˌɪʒən"},
        {"telephone", "tˈɛləfˌoʊn"}, {"airline", "ˈɛɹlˌaɪn"}, {"military", "mˈɪlətˌɛɹi"}, {"process", "pɹˈɑːsˌɛs"},
        {"always", "ˈɔːlwˌeɪz"}, {"anything", "ˈɛniːθˌɪŋ"}, {"software", "sˈɔːftwˌɛɹ"}, {"january", "dʒˈænjuːˌɛɹi"},
        {"newspaper", "nˈuːzpˌeɪpɚ"}, {"survey", "sˈɜːvˌeɪ"}, {"interview", "ˈɪntɚvjˌuː"}, {"hurricane", "hˈɜːəkˌeɪn"},
        {"partnership", "pˈɑːɹtnɚʃˌɪp"}, {"aircraft", "ˈɛɹkɹˌæft"}, {"radio", "ɹˈeɪdiːˌoʊ"},
        {"everyone", "ˈɛvɹiːwˌʌn"}, {"weekend", "wˈiːkˌɛnd"}, {"broadcasting", "bɹˈɔːdkˌæstɪŋ"},
        {"mexico", "mˈɛksəkˌoʊ"}, {"necessary", "nˈɛsəsˌɛɹi"}, {"anyone", "ˈɛniːwˌʌn"}, {"everything", "ˈɛvɹiːθˌɪŋ"},
        {"tomorrow", "təmˈɑːɹˌoʊ"}, {"forecast", "fˈɔːɹkˌæst"}, {"ownership", "ˈoʊnɚʃˌɪp"}, {"someone", "sˈʌmwˌʌn"},
        {"primary", "pɹˈaɪmˌɛɹi"}, {"elsewhere", "ˈɛlswˌɛɹ"}, {"temporary", "tˈɛmpɚˌɛɹi"}, {"baseball", "bˈeɪsbˌɔːl"},
        {"hollywood", "hˈɑːliːwˌʊd"}, {"leadership", "lˈiːdɚʃˌɪp"}, {"february", "fˈɛbjəwˌɛɹi"},
        {"hospital", "hˈɑːspˌɪɾəl"}, {"outlook", "ˈaʊtlˌʊk"}, {"guidelines", "ɡˈaɪdlˌaɪnz"}, {"highway", "hˈaɪwˌeɪ"},
        {"relationship", "ɹiːlˈeɪʃənʃˌɪp"}, {"politics", "pˈɑːlətˌɪks"}, {"sunday", "sˈʌndˌeɪ"},
        {"extraordinary", "ɪkstɹˈɔːɹdənˌɛɹi"}, {"membership", "mˈɛmbɚʃˌɪp"}, {"pipeline", "pˈaɪplˌaɪn"},
        {"nobody", "nˈoʊbˌɑːdˌiː"}, {"football", "fˈʊtbˌɔːl"}, {"restaurant", "ɹˈɛstɚˌɑːnt"},
        {"everybody", "ˈɛvɹiːbˌɑːdi"}, {"gasoline", "ɡˈæsəlˌiːn"}, {"household", "hˈaʊshˌoʊld"},
        {"lawsuit", "lˈɔːsˌuːt"}, {"ratio", "ɹˈeɪʃiːˌoʊ"}, {"studio", "stˈuːdiːˌoʊ"}, {"airport", "ˈɛɹpˌɔːɹt"},
        {"northeast", "nˈɔːɹθˌiːst"}, {"somewhat", "sˈʌmwˌʌt"}, {"secondary", "sˈɛkəndˌɛɹi"}, {"tobacco", "təbˈækˌoʊ"},
        {"widespread", "wˈaɪdspɹˌɛd"}, {"wholesale", "hˈoʊlsˌeɪl"}, {"downturn", "dˈaʊntˌɜːn"},
        {"nationwide", "nˈeɪʃənwˌaɪd"}, {"agriculture", "ˈæɡɹɪkˌʌltʃɚ"}, {"broadcast", "bɹˈɔːdkˌæst"},
        {"deadline", "dˈɛdlˌaɪn"}, {"handful", "hˈændfˌʊl"}, {"holiday", "hˈɑːlədˌeɪ"}, {"attitude", "ˈæɾətˌuːd"},
        {"avenue", "ˈævənˌuː"}, {"testimony", "tˈɛstəmˌoʊni"}, {"category", "kˈæɾəɡˌɔːɹi"}, {"borrowed", "bˈɑːɹˌoʊd"},
        {"controversy", "kˈɑːntɹəvˌɜːsi"}, {"outcome", "ˈaʊtkˌʌm"}, {"automobile", "ˈɔːɾəmoʊbˌiːl"},
        {"freeway", "fɹˈiːwˌeɪ"}, {"therefore", "ðˈɛɹfˌɔːɹ"}, {"hardware", "hˈɑːɹdwˌɛɹ"},
        {"inventory", "ˈɪnvəntˌɔːɹi"}, {"ordinary", "ˈɔːɹdənˌɛɹi"}, {"anyway", "ˈɛniːwˌeɪ"}, {"borrow", "bˈɑːɹˌoʊ"},
        {"downtown", "dˈaʊntˌaʊn"}, {"somebody", "sˈʌmbˌɑːdi"}, {"neighborhood", "nˈeɪbɚhˌʊd"},
        {"railroad", "ɹˈeɪlɹˌoʊd"}, {"satellite", "sˈæɾəlˌaɪt"}, {"grandmother", "ɡɹˈændmˌʌðɚ"},
        {"homework", "hˈoʊmwˌɜːk"}, {"somewhere", "sˈʌmwˌɛɹ"}, {"everywhere", "ˈɛvɹiːwˌɛɹ"}, {"rainbow", "ɹˈeɪnbˌoʊ"},
        {"snowman", "snˈoʊmˌæn"}, {"sunshine", "sˈʌnʃˌaɪn"}, {"sunflower", "sˈʌnflˌaʊɚ"},
        {"basketball", "bˈæskətbˌɔːl"}, {"volleyball", "vˈɑːliːbˌɔːl"}, {"dinosaur", "dˈaɪnəsˌɔːɹ"},
        {"alligator", "ˈæləɡˌeɪɾɚ"}, {"dictionary", "dˈɪkʃənˌɛɹi"}, {"library", "lˈaɪbɹˌɛɹi"},
        {"vocabulary", "voʊkˈæbjəlˌɛɹi"}, {"laboratory", "lˈæbɹətˌɔːɹi"}, {"territory", "tˈɛɹɪtˌɔːɹi"},
        {"ceremony", "sˈɛɹəmˌoʊni"},
    };
    ASSERT_GE(words.size(), 100u);
    expectDefaultForms(words);
    // Words whose last stressed syllable is the main one keep it.
    expectDefaultForms({{"understand", "ˌʌndɚstˈænd"}, {"afternoon", "ˌæftɚnˈuːn"}, {"education", "ˌɛdʒəkˈeɪʃən"},
                        {"international", "ˌɪntɚnˈæʃənəl"}, {"however", "hˌaʊˈɛvɚ"}, {"Japanese", "dʒˌæpənˈiːz"}});
}

TEST(LuxTtsEnglishData, HeldTBeforeSyllabicNAndMendedRows) {
    expectDefaultForms({
        // A glottal stop for the t before a syllabic n, also before a consonant of the same word.
        {"button", "bˈʌʔən"}, {"certain", "sˈɜːʔən"}, {"written", "ɹˈɪʔən"}, {"eaten", "ˈiːʔən"},
        {"forgotten", "fɚɡˈɑːʔən"}, {"kitten", "kˈɪʔən"}, {"Martin", "mˈɑːɹʔən"}, {"patent", "pˈæʔənt"},
        {"certainly", "sˈɜːʔənli"}, {"mittens", "mˈɪʔənz"},
        // A flap where a vowel follows the n, a plain t after n, the flap elsewhere as before.
        {"botany", "bˈɑːɾəni"}, {"mountain", "mˈaʊntən"}, {"butter", "bˈʌɾɚ"}, {"city", "sˈɪɾi"},
        // Slips of the dictionary.
        {"email", "ˈiːmeɪl"}, {"emails", "ˈiːmeɪlz"}, {"minute", "mˈɪnɪt"}, {"use", "jˈuːs"},
    });
    EXPECT_EQ(englishG2p().lookup("minute")->vowel, "mˈɪnɪɾ");
}

TEST(LuxTtsEnglishData, EverySymbolIsInTheVocabulary) {
    hubtest::TemporaryDirectory temp("lux-vocabulary");
    hubtest::writeFile(temp.path() / "tokens.txt", luxtest::englishTokens());
    const LuxTtsTokenizer tokenizer(temp.path() / "tokens.txt");
    std::set<std::string> missing;
    const auto check = [&](const std::string& phonemes, const std::string& where) {
        for (const char32_t scalar : platform::text::toUTF32(phonemes)) {
            const std::string symbol = platform::text::fromUTF32(std::u32string(1, scalar));
            if (!tokenizer.tokenToId().contains(symbol)) missing.insert(symbol + " in " + where);
        }
    };
    // Every field of every row as the file holds it, and every string of the auxiliary tables.
    const std::string lexicon =
        platform::compression::inflateRaw(platform::files::readContents(buildResources / "luxtts_en_us_lexicon.tsv.zz"));
    std::size_t rows = 0;
    for (const std::string& line : platform::text::split(lexicon, "\n")) {
        const auto fields = platform::text::split(line, "\t");
        for (std::size_t f = 1; f < fields.size(); ++f) check(fields[f], fields[0]);
        rows += fields.size() >= 2;
    }
    EXPECT_EQ(rows, englishG2p().entries().size());
    const auto aux = nlohmann::json::parse(platform::files::readContents(buildResources / "luxtts_en_us_g2p_aux.json"));
    for (const auto& [letter, name] : aux["letters"].items()) check(name, "letter " + letter);
    for (const auto& [word, forms] : aux["homographs"].items())
        for (const auto& [key, form] : forms.items()) check(form, "homograph " + word);
    for (const auto& [phrase, entry] : aux["phrases"].items())
        for (const auto& [key, form] : entry.items())
            if (form.is_string()) check(form, "phrase " + phrase);
    EXPECT_TRUE(missing.empty()) << *missing.begin();
    // The front end's own literals too.
    check(englishG2p().phonemize("a.b c!d"), "literals");
    EXPECT_TRUE(missing.empty()) << *missing.begin();
}

class LuxTtsEnglishSpeech : public hubtest::HubTest {
protected:
    hubtest::TemporaryDirectory home{"lux-english-home"};
    hubtest::ScopedEnv homeEnv{"HOME", home.path().string()};
};

TEST_F(LuxTtsEnglishSpeech, TextToWavThroughWrittenModels) {
    const fs::path base = temp.path() / "models";
    luxtest::ModelSetOptions options;
    options.tokens = luxtest::englishTokens();
    luxtest::writeModelSet(base, options);
    // 25600 samples at 24 kHz: 100 prompt frames; every hundredth sample 1.
    const fs::path prompt = temp.path() / "prompt.wav";
    std::vector<float> samples(25600, 0.0f);
    for (std::size_t i = 0; i < samples.size(); i += 100) samples[i] = 1.0f;
    velmora::testsupport::writeAudioFile(prompt, {samples}, 24000, velmora::testsupport::AudioCodec::pcmFloat32);

    LuxTtsManager manager(base, "gpu");
    manager.initialize();
    const auto result = manager.synthesize("The weather is nice today.", prompt,
                                           "I read the news every morning, and then I walk.", 1.0f, 7);
    EXPECT_FALSE(logs.contains("Skipped OOV phoneme tokens"));
    EXPECT_EQ(result.promptFrames, 100);
    EXPECT_GT(result.generatedFrames, 0);
    ASSERT_FALSE(result.samples.empty());

    const fs::path wav = temp.path() / "spoken.wav";
    velmora::testsupport::writeAudioFile(wav, {result.samples}, static_cast<int>(result.sampleRate),
                                         velmora::testsupport::AudioCodec::pcmFloat32);
    const auto format = platform::audio::AudioFormat::make(platform::audio::CommonFormat::pcmFormatFloat32,
                                                           static_cast<double>(result.sampleRate), 1, false);
    EXPECT_EQ(AudioConverter(format, false).resampleAudioFile(wav), result.samples);
}
