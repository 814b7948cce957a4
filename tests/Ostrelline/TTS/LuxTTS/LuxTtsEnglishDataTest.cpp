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
    // Rows as eSpeak NG reads the words, with the variant linking a final ɚ to a vowel; no flap before a vowel
    // for a content word's t. Rows of the dictionary's phones where the reading holds a sound outside the
    // vocabulary (x) or several words. Reviewed rows: the function words' forms in running speech.
    EXPECT_EQ(g2p.lookup("understand")->mid, "ˌʌndɚstˈænd");
    EXPECT_EQ(g2p.lookup("Butter")->mid, "bˈʌɾɚ");
    EXPECT_EQ(g2p.lookup("butter")->vowel, "bˈʌɾɚɹ");
    EXPECT_FALSE(g2p.lookup("butter")->rvar);
    EXPECT_FALSE(g2p.lookup("lot")->vowel);
    EXPECT_EQ(g2p.lookup("bach")->mid, "bˈɑːk");
    EXPECT_EQ(g2p.lookup("lunchroom")->mid, "lˌʌntʃɹˈuːm");
    const auto* the = g2p.lookup("the");
    EXPECT_EQ(the->mid, "ðə");
    EXPECT_EQ(the->vowel, "ðɪ");
    EXPECT_FALSE(the->final);
    EXPECT_EQ(g2p.lookup("it")->vowel, "ɪɾ");
    const auto* over = g2p.lookup("over");
    EXPECT_EQ(over->mid, "ˌoʊvɚ");
    EXPECT_EQ(over->unstr, "ˈoʊvɚ");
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
        // Function words as eSpeak NG reads them in running speech: "the" before a vowel, pairs read as one word
        // ("out of", "for a", "than a", "that it"), words without their stress inside a clause ("get", "went",
        // "over") and with it where nothing stressed follows; "it", "at" and "not a" flap a t before a vowel, a
        // content word's t does not ("sit at").
        {"The apple is red, and the car is old.", "ðɪ ˈæpəl ɪz ɹˈɛd, ænd ðə kˈɑːɹ ɪz ˈoʊld."},
        {"It is not a good idea to sit at a table.", "ɪɾ ɪz nˌɑːɾə ɡˈʊd aɪdˈiə tə sˈɪt æɾə tˈeɪbəl."},
        {"She is taller than a tree and bigger than the car.", "ʃiː ɪz tˈɔːlɚ ðˌænə tɹˈiː ænd bˈɪɡɚ ðɐn ðə kˈɑːɹ."},
        {"Most of the students went for a walk.", "mˈoʊst ʌvðə stˈuːdənts wɛnt fɚɹə wˈɔːk."},
        {"I know that it was a lot of work.", "aɪ nˈoʊ ðˌɐɾɪt wʌz ɐ lˈɑːt ʌv wˈɜːk."},
        {"Over the hill. They get it.", "ˌoʊvɚ ðə hˈɪl.ðeɪ ɡˈɛt ɪt."},
        {"Where are you going to?", "wˌɛɹ ɑːɹ juː ɡˈoʊɪŋ tuː?"},
        {"Get it out of the car, for real.", "ɡɛt ɪɾ ˌaʊɾəv ðə kˈɑːɹ, fɔːɹ ɹˈiːəl."},
        // Homographs by the preceding words.
        {"I read the record. I have read it.", "aɪ ɹˈiːd ðə ɹˈɛkɚd.aɪ hæv ɹˈɛd ɪt."},
        {"I want to record a record.", "aɪ wˈɔnt tə ɹᵻkˈoːɹd ɐ ɹˈɛkɚd."},
        {"She lives in a live show.", "ʃiː lˈɪvz ɪn ɐ lˈaɪv ʃˈoʊ."},
        {"Of course, I can't close the door; it's too close.", "ʌv kˈoːɹs, aɪ kˈænt klˈoʊz ðə dˈoːɹ; ɪts tˈuː klˈoʊs."},
        {"We use it, and it is of no use.", "wiː jˈuːz ɪt, ænd ɪɾ ɪz ʌv nˈoʊ jˈuːs."},
        // Numbers after the English normaliser.
        {"I have 3 apples and 25 dollars.", "aɪ hæv θɹˈiː ˈæpəlz ænd twˈɛntifˈaɪv dˈɑːlɚz."},
        // Capitals: spelled as letters unless listed as a word.
        {"The NASA team met the FBI at 10 o'clock.", "ðə nˈæsɐ tˈiːm mˈɛt ðɪ ˌɛfbˌiːˈaɪ æt tˈɛn əklˈɑːk."},
        // Out of the lexicon: a possessive of a lexicon word, and a word read from its spelling.
        {"The cat's bowls are empty.", "ðə kˈæts bˈoʊlz ɑːɹ ˈɛmpti."},
        {"Zorbleflax is a word.", "zˈoːɹblɪflˌæks ɪz ɐ wˈɜːd."},
        // A quote closing after a word is no letter of it; a compound with a function word's row; "has been" read
        // as one word; British spellings as the American words; -ability taking the main stress; sub- stressed.
        {"Stems the list 'in place'.", "stˈɛmz ðə lˈɪst ɪn plˈeɪs."},
        {"The Makefile has been rebuilt.", "ðə mˈeɪkfaɪl hˈæzbiːn ɹᵻbˈɪlt."},
        {"We prioritise merchantability in the centre.", "wiː pɹaɪˈɔːɹɪtˌaɪz mˌɜːtʃəntəbˈɪlᵻɾi ɪnðə sˈɛntɚ."},
        {"A subroutine with a behaviour.", "ɐ sˈʌbɹuːtiːn wɪð ɐ bᵻhˈeɪvjɚ."},
        // A homograph opening a clause before a determiner or a pronoun is the verb; otherwise as before.
        {"Close the door.", "klˈoʊz ðə dˈoːɹ."},
        {"Wind the clock.", "wˈaɪnd ðə klˈɑːk."},
        {"Record the call.", "ɹᵻkˈoːɹd ðə kˈɔːl."},
        {"Present your ticket.", "pɹɪzˈɛnt jʊɹ tˈɪkɪt."},
        {"Lead them home.", "lˈiːd ðˌɛm hˈoʊm."},
        {"If you can, record it.", "ɪf juː kˈæn, ɹᵻkˈoːɹd ɪt."},
        {"Close friends came.", "klˈoʊs fɹˈɛndz kˈeɪm."},
        {"The record, the present.", "ðə ɹˈɛkɚd, ðə pɹˈɛzənt."},
        // Clock times, initialisms, street and title abbreviations and "No." as spoken.
        {"The meeting is at 10:30 a.m. tomorrow.", "ðə mˈiːɾɪŋ ɪz æt tˈɛn θˈɜːɾi ˌeɪˈɛm təmˈɑːɹoʊ."},
        {"It starts at 9:45.", "ɪt stˈɑːɹts æt nˈaɪn fˈɔːɹɾifˈaɪv."},
        {"We met at 7 p.m. The film was long.", "wiː mˈɛt æt sˈɛvən pˌiːˈɛm.ðə fˈɪlm wʌz lˈɔŋ."},
        {"She moved to the U.S. last year.", "ʃiː mˈuːvd tə ðə jˌuːˈɛs lˈæst jˈɪɹ."},
        {"He lives in the U.K.", "hiː lˈɪvz ɪnðə jˌuːkˈeɪ."},
        {"Bring fruit, e.g. apples.", "bɹˈɪŋ fɹˈuːt, fɔːɹ ɛɡzˈæmpəl ˈæpəlz."},
        {"The shop on Main St. is closed.", "ðə ʃˈɑːp ˌɔn mˈeɪn stɹˈiːt ɪz klˈoʊzd."},
        {"We flew to St. Louis.", "wiː flˈuː tə sˈeɪnt lˈuːi."},
        {"Dr. Smith lives at 12 Oak Dr.", "dˈɑːktɚ smˈɪθ lˈaɪvz æt twˈɛlv ˈoʊk dɹˈaɪv."},
        {"No. 5 is mine.", "nˈʌmbɚ fˈaɪv ɪz mˈaɪn."},
        // A full stop before a closing quote or bracket ends the clause; a title after a dash or a guillemet
        // still reads before the name.
        {"She said \"stop.\" Then she left.", "ʃiː sˈɛd stˈɑːp.ðˈɛn ʃiː lˈɛft."},
        {"Go see the Dr.\" Then rest.", "ɡˌoʊ sˈiː ðə dˈɑːktɚ.ðˈɛn ɹˈɛst."},
        {"\u00ABDr. Who\u00BB is on.", "dˈɑːktɚ hˈuː ɪz ˈɔn."},
        {"Mr. and Mrs. Smith arrived.", "mˈɪstɚɹ ænd mˈɪsɪz smˈɪθ ɚɹˈaɪvd."},
        // A word said alone (a text or a clause of one word) has the stress eSpeak NG gives a text of one word,
        // the commonest function words and the generated rows of words weak in a clause too; in a clause of
        // several words the reduced forms stay.
        {"I", "ˈaɪ"},
        {"Me.", "mˈiː."},
        {"the", "ðˈə"},
        {"The.", "ðˈə."},
        {"and", "ˈænd"},
        {"for", "fˈɔːɹ"},
        {"of", "ˈʌv"},
        {"to", "tˈuː"},
        {"it", "ˈɪt"},
        {"was", "wˈʌz"},
        {"he", "hˈiː"},
        {"you", "jˈuː"},
        {"but", "bˈʌt"},
        {"with", "wˈɪð"},
        {"we", "wˈiː"},
        {"when", "wˈɛn"},
        {"any", "ˈɛni"},
        {"What's", "wˈʌts"},
        {"When's", "wˈɛnz"},
        {"Sirs.", "sˈɜːz."},
        {"Of, to.", "ˈʌv, tˈuː."},
        {"The cat was with us when we ate.", "ðə kˈæt wʌz wɪð ˌʌs wɛn wiː ˈeɪt."},
        {"Mrs.", "mˈɪsɪz."},
        {"You and me, I think.", "juː ænd mˌiː, aɪ θˈɪŋk."},
        {"I, me.", "ˈaɪ, mˈiː."},
        {"I said \"me\" then.", "aɪ sˈɛd mˌiː ðˈɛn."},
        {"Go to 5 Elm Dr.\" 20 minutes later", "ɡˌoʊ tə fˈaɪv ˈɛlm dɹˈaɪv.twˈɛnti mˈɪnɪts lˈeɪɾɚ"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(englishG2p().phonemize(c.text), c.phonemes);
    }
}

TEST(LuxTtsEnglishData, MainStressOfWordsWithSeveralStressedSyllables) {
    // The dictionary marks two or more syllables of these words stressed without saying which is the main one;
    // the rows are eSpeak NG's en-us readings, main stress (ˈ) included, compounds and names too.
    const std::vector<std::pair<std::string, std::string>> words = {
        {"president", "pɹˈɛzɪdənt"}, {"yesterday", "jˈɛstɚdˌeɪ"}, {"program", "pɹˈoʊɡɹæm"}, {"income", "ˈɪŋkʌm"},
        {"revenue", "ɹˈɛvənˌuː"}, {"increase", "ˈɪŋkɹiːs"}, {"almost", "ˈɔːlmoʊst"}, {"earthquake", "ˈɜːθkweɪk"},
        {"advertising", "ˈædvɚtˌaɪzɪŋ"}, {"network", "nˈɛtwɜːk"}, {"meanwhile", "mˈiːnwaɪl"},
        {"portfolio", "poːɹtfˈoʊlɪˌoʊ"}, {"secretary", "sˈɛkɹətɹi"}, {"television", "tˈɛlᵻvˌɪʒən"},
        {"telephone", "tˈɛlᵻfˌoʊn"}, {"airline", "ˈɛɹlaɪn"}, {"military", "mˈɪlətˌɛɹi"}, {"process", "pɹˈɑːsɛs"},
        {"always", "ˈɔːlweɪz"}, {"anything", "ˈɛnɪθˌɪŋ"}, {"software", "sˈɔftwɛɹ"}, {"january", "dʒˈænjuːˌɛɹi"},
        {"newspaper", "nˈuːzpeɪpɚ"}, {"survey", "sˈɜːveɪ"}, {"interview", "ˈɪntɚvjˌuː"}, {"hurricane", "hˈɜːɹᵻkˌeɪn"},
        {"partnership", "pˈɑːɹtnɚʃˌɪp"}, {"aircraft", "ˈɛɹkɹæft"}, {"radio", "ɹˈeɪdɪˌoʊ"},
        {"everyone", "ˈɛvɹɪwˌʌn"}, {"weekend", "wˈiːkɛnd"}, {"broadcasting", "bɹˈɔːdkæstɪŋ"},
        {"mexico", "mˈɛksɪkˌoʊ"}, {"necessary", "nˈɛsᵻsɚɹi"}, {"anyone", "ˈɛnɪwˌʌn"}, {"everything", "ˈɛvɹɪθˌɪŋ"},
        {"tomorrow", "təmˈɑːɹoʊ"}, {"forecast", "fˈɔːɹkæst"}, {"ownership", "ˈoʊnɚʃˌɪp"}, {"someone", "sˈʌmwʌn"},
        {"primary", "pɹˈaɪmɚɹi"}, {"elsewhere", "ˈɛlswɛɹ"}, {"temporary", "tˈɛmpɚɹˌɛɹi"}, {"baseball", "bˈeɪsbɔːl"},
        {"hollywood", "hˈɑːliwˌʊd"}, {"leadership", "lˈiːdɚʃˌɪp"}, {"february", "fˈɛbɹuːˌɛɹi"},
        {"hospital", "hˈɑːspɪɾəl"}, {"outlook", "ˈaʊtlʊk"}, {"guidelines", "ɡˈaɪdlaɪnz"}, {"highway", "hˈaɪweɪ"},
        {"relationship", "ɹᵻlˈeɪʃənʃˌɪp"}, {"politics", "pˈɑːlətˌɪks"}, {"sunday", "sˈʌndeɪ"},
        {"extraordinary", "ɛkstɹˈoːɹdɪnˌɛɹi"}, {"membership", "mˈɛmbɚʃˌɪp"}, {"pipeline", "pˈaɪplaɪn"},
        {"nobody", "nˈoʊbɑːdi"}, {"football", "fˈʊtbɔːl"}, {"restaurant", "ɹˈɛstɹɑːnt"},
        {"everybody", "ˈɛvɹɪbˌɑːdi"}, {"gasoline", "ɡˈæsəlˌiːn"}, {"household", "hˈaʊshoʊld"},
        {"lawsuit", "lˈɔːsuːt"}, {"ratio", "ɹˈeɪʃɪˌoʊ"}, {"studio", "stˈuːdɪˌoʊ"}, {"airport", "ˈɛɹpoːɹt"},
        {"northeast", "nˈɔːɹθiːst"}, {"somewhat", "sˈʌmwʌt"}, {"secondary", "sˈɛkəndɚɹi"}, {"tobacco", "təbˈækoʊ"},
        {"widespread", "wˈaɪdspɹɛd"}, {"wholesale", "hˈoʊlseɪl"}, {"downturn", "dˈaʊntɜːn"},
        {"nationwide", "nˈeɪʃənwˌaɪd"}, {"agriculture", "ˈæɡɹɪkˌʌltʃɚ"}, {"broadcast", "bɹˈɔːdkæst"},
        {"deadline", "dˈɛdlaɪn"}, {"handful", "hˈændfəl"}, {"holiday", "hˈɑːlɪdˌeɪ"}, {"attitude", "ˈæɾɪtˌuːd"},
        {"avenue", "ˈævənˌuː"}, {"testimony", "tˈɛstᵻməni"}, {"category", "kˈæɾɪɡɚɹi"}, {"borrowed", "bˈɑːɹoʊd"},
        {"controversy", "kˈɑːntɹəvˌɜːsi"}, {"outcome", "ˈaʊtkʌm"}, {"automobile", "ˈɔːɾəməbˌiəl"},
        {"freeway", "fɹˈiːweɪ"}, {"therefore", "ðˈɛɹfoːɹ"}, {"hardware", "hˈɑːɹdwɛɹ"},
        {"inventory", "ˈɪnvəntˌoːɹi"}, {"ordinary", "ˈɔːɹdɪnˌɛɹi"}, {"anyway", "ˈɛnɪwˌeɪ"}, {"borrow", "bˈɑːɹoʊ"},
        {"downtown", "dˈaʊntaʊn"}, {"somebody", "sˈʌmbɑːdi"}, {"neighborhood", "nˈeɪbɚhˌʊd"},
        {"railroad", "ɹˈeɪlɹoʊd"}, {"satellite", "sˈæɾəlˌaɪt"}, {"grandmother", "ɡɹˈændmʌðɚ"},
        {"homework", "hˈoʊmwɜːk"}, {"somewhere", "sˈʌmwɛɹ"}, {"everywhere", "ˈɛvɹɪwˌɛɹ"}, {"rainbow", "ɹˈeɪnboʊ"},
        {"snowman", "snˈoʊmən"}, {"sunshine", "sˈʌnʃaɪn"}, {"sunflower", "sˈʌnflaʊɚ"},
        {"basketball", "bˈæskɪtbˌɔːl"}, {"volleyball", "vˈɑːlɪbˌɔːl"}, {"dinosaur", "dˈaɪnəsˌɔːɹ"},
        {"alligator", "ˈælᵻɡˌeɪɾɚ"}, {"dictionary", "dˈɪkʃənˌɛɹi"}, {"library", "lˈaɪbɹɛɹi"},
        {"vocabulary", "voʊkˈæbjʊlˌɛɹi"}, {"laboratory", "lˈæbɹətˌɔːɹi"}, {"territory", "tˈɛɹɪtˌoːɹi"},
        {"ceremony", "sˈɛɹᵻməni"},
    };
    ASSERT_GE(words.size(), 100u);
    expectDefaultForms(words);
    // Words whose last stressed syllable is the main one.
    expectDefaultForms({{"understand", "ˌʌndɚstˈænd"}, {"afternoon", "ˌæftɚnˈuːn"}, {"education", "ˌɛdʒuːkˈeɪʃən"},
                        {"international", "ˌɪntɚnˈæʃənəl"}, {"however", "haʊˈɛvɚ"}, {"Japanese", "dʒˌæpənˈiːz"}});
}

TEST(LuxTtsEnglishData, HeldTBeforeSyllabicNAndMendedRows) {
    expectDefaultForms({
        // A glottal stop for the t before a syllabic n (eSpeak NG's n̩ written ən), also before a consonant of the
        // same word.
        {"button", "bˈʌʔən"}, {"certain", "sˈɜːʔən"}, {"written", "ɹˈɪʔən"}, {"eaten", "ˈiːʔən"},
        {"forgotten", "fɚɡˈɑːʔən"}, {"kitten", "kˈɪʔən"}, {"patent", "pˈæʔənt"},
        {"certainly", "sˈɜːʔənli"}, {"mittens", "mˈɪʔənz"},
        // Where a vowel follows the n, after n, before ɪn, and the flap elsewhere.
        {"botany", "bˈɑːtəni"}, {"Martin", "mˈɑːɹtɪn"}, {"mountain", "mˈaʊntɪn"}, {"butter", "bˈʌɾɚ"},
        {"city", "sˈɪɾi"},
        // Slips of the dictionary, read as eSpeak NG reads them.
        {"email", "ˈiːmeɪl"}, {"emails", "ˈiːmeɪlz"}, {"minute", "mˈɪnɪt"}, {"use", "jˈuːs"},
    });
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
    // And words read from their spelling, every letter in them.
    check(englishG2p().phonemize("zyxwvutsrqponmlkjihgfedcba abcdefghijklmnopqrstuvwxyz qoj"), "spelling");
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
