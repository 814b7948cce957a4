#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Ostrelline/TTS/LuxTTS/LuxTtsError.hpp"
#include "Ostrelline/TTS/LuxTTS/LuxTtsG2p.hpp"
#include "Ostrelline/TTS/LuxTTS/LuxTtsResources.hpp"
#include "platform/foundation/Compression.hpp"
#include "tests/Ostrelline/ModelHub/HubFixture.hpp"
#include "tests/Ostrelline/TTS/LuxTTS/LuxTtsG2pTestData.hpp"

using namespace ostrelline;
namespace fs = std::filesystem;
using Item = LuxTtsG2p::Item;

namespace {

using luxtest::g2pAuxText;
using luxtest::g2pLexiconText;

class LuxTtsG2pTest : public ::testing::Test {
protected:
    void SetUp() override {
        hubtest::writeFile(lexicon, platform::compression::deflateRaw(g2pLexiconText));
        hubtest::writeFile(aux, g2pAuxText);
    }
    LuxTtsG2p load() const { return LuxTtsG2p(lexicon, aux); }
    std::optional<LuxTtsError> loadError() const {
        return hubtest::thrown<LuxTtsError>([&] { LuxTtsG2p(lexicon, aux); });
    }

    hubtest::TemporaryDirectory temp{"lux-g2p"};
    fs::path lexicon = temp.path() / "luxtts_en_us_lexicon.tsv.zz";
    fs::path aux = temp.path() / "luxtts_en_us_g2p_aux.json";
};

}  // namespace

TEST_F(LuxTtsG2pTest, LexiconAndAuxLoading) {
    const LuxTtsG2p g2p = load();
    const auto* to = g2p.lookup("to");
    ASSERT_NE(to, nullptr);
    EXPECT_EQ(to->mid, "tə");
    EXPECT_FALSE(to->final);
    EXPECT_EQ(to->unstr, "tə");
    EXPECT_EQ(to->vowel, "tʊ");
    EXPECT_FALSE(to->pause);
    EXPECT_FALSE(g2p.lookup("hello")->final);
    EXPECT_EQ(g2p.lookup("ten")->rvar, "7");
    EXPECT_EQ(g2p.lookup("ten")->alone, "8");
    EXPECT_FALSE(g2p.lookup("so")->alone);
    EXPECT_EQ(g2p.lookup("dup")->mid, "second");
    EXPECT_EQ(g2p.lookup("no tab line"), nullptr);
    EXPECT_EQ(g2p.lookup("POLISH")->mid, "pˈɑːlɪʃ");
    EXPECT_EQ(g2p.lookup("Polish")->mid, "pˈoʊlɪʃ");
    EXPECT_EQ(g2p.lookup("It\u2019s")->mid, "ɪts");
    EXPECT_EQ(g2p.entries().size(), 150u);

    EXPECT_EQ(g2p.maxPhraseLength(), 2u);
    EXPECT_EQ(g2p.phrases().at("odd  key").flagWords, (std::vector<std::string>{"odd", "key"}));
    EXPECT_FALSE(g2p.phrases().at("odd  key").atEndOnly);
    EXPECT_FALSE(g2p.phrases().at("numbers only").mid);
    EXPECT_TRUE(g2p.phrases().at("in fact").atEndOnly);
    EXPECT_EQ(g2p.pauseWords(), (std::set<std::string>{"and", "but"}));
    EXPECT_EQ(g2p.allcapsWords(), (std::set<std::string>{"nasa"}));

    hubtest::writeFile(aux, R"({"phrases": {}, "homographs": {}, "flag_sets": {"allcaps": ["x"], "pause": ["p"]}, "letters": {}})");
    EXPECT_EQ(load().allcapsWords(), (std::set<std::string>{"x"}));
    EXPECT_EQ(load().pauseWords(), (std::set<std::string>{"p"}));

    hubtest::writeFile(lexicon, platform::compression::deflateRaw("a\tb\r\nc\td\r\n"));
    EXPECT_EQ(load().entries().size(), 1u);
}

TEST_F(LuxTtsG2pTest, LoadingFailures) {
    struct Case {
        std::string name, lexiconBytes, auxBytes, text;
    };
    const std::string good = platform::compression::deflateRaw("a\tb\n");
    const std::string shape = R"({"phrases": {}, "homographs": {}, "flag_sets": {}, "letters": {}})";
    const std::vector<Case> cases = {
        {"not deflate", "plain text, not compressed", shape, "cannot decompress lexicon: "},
        {"not utf-8", platform::compression::deflateRaw("a\t\xFF\n"), shape, "lexicon is not UTF-8"},
        {"no letters", good, R"({"phrases": {}, "homographs": {}, "flag_sets": {}})", "malformed G2P aux JSON"},
        {"letter number", good, R"({"phrases": {}, "homographs": {}, "flag_sets": {}, "letters": {"a": 1}})",
         "malformed G2P aux JSON"},
        {"phrase string", good, R"({"phrases": {"a b": "x"}, "homographs": {}, "flag_sets": {}, "letters": {}})",
         "malformed G2P aux JSON"},
        {"flag number", good, R"({"phrases": {}, "homographs": {}, "flag_sets": {"pause": [1]}, "letters": {}})",
         "malformed G2P aux JSON"},
        {"array", good, "[]", "malformed G2P aux JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hubtest::writeFile(lexicon, c.lexiconBytes);
        hubtest::writeFile(aux, c.auxBytes);
        const auto error = loadError();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), LuxTtsError::Kind::tokenizerFailed);
        EXPECT_EQ(error->text().rfind(c.text, 0), 0u) << error->text();
    }
    hubtest::writeFile(lexicon, good);
    hubtest::writeFile(aux, "{not json");
    EXPECT_THROW(load(), platform::Error);
    fs::remove(aux);
    EXPECT_THROW(load(), platform::PlatformError);
}

TEST_F(LuxTtsG2pTest, ClauseAssembly) {
    const LuxTtsG2p g2p = load();
    struct Case {
        std::string text, phonemes;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"?!", "?!"},
        {"hello. cat", "həlˈoʊ.kˈæt"},
        {"hello, cat", "həlˈoʊ, kˈæt"},
        {"hello\u2014cat", "həlˈoʊ; kˈæt"},
        {"hello \u2013 cat", "həlˈoʊ; kˈæt"},
        {"cat.dog", "kˈæt dˈɑːt dˈɔɡ"},
        {"cat!dog", "kˈæt ˈɛkskləmˌeɪʃən dˈɔɡ"},
        {"cat,dog", "kˈæt dˈɔɡ"},
        {"cat?dog", "kˈætdˈɔɡ"},
        {"cat\u2026 dog", "kˈætdˈɔɡ"},
        {"so \"cat\"", "sˈoʊP kˈæt"},
        {"\"so cat", "sˈoʊS kˈæt"},
        {"cat & dog # / *", "kˈæt dˈɔɡ"},
        {"cat-dog", "kˈætdˈɔɡ"},
        {"cat - dog", "kˈæt dˈɔɡ"},
        {"well-known", "wˈɛlnˈoʊn"},
        {"  hello  ", "həlˈoʊ"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(g2p.phonemizeNormalized(c.text), c.phonemes);
    }
    const auto tokens = LuxTtsG2p::rawTokens("don't caf\u00E9 3.5");
    std::vector<std::string> texts;
    for (const auto& token : tokens) texts.push_back(token.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"don't", "caf", "\u00E9", "3", ".", "5"}));
    EXPECT_EQ(tokens[2].start, 9);
    EXPECT_EQ(tokens[2].end, 10);
    // "’" splits a word before normalisation only.
    EXPECT_EQ(g2p.phonemizeNormalized("it\u2019s"), "ɪt ˈɛs");
    EXPECT_EQ(g2p.phonemize("it\u2019s"), "ɪts");
    EXPECT_EQ(g2p.phonemizeNormalized("cat 42"), "kˈæt");
}

TEST_F(LuxTtsG2pTest, OutOfLexiconWords) {
    const LuxTtsG2p g2p = load();
    struct Case {
        std::string word, pronunciation;
    };
    const std::vector<Case> cases = {
        {"cat's", "kˈæts"},
        {"dogs'", "dˈɔɡz"},
        {"bus's", "bˈʌsᵻz"},
        {"bush's", "bˈʊʃᵻz"},
        {"bags", "bˈæɡz"},
        {"cats", "kˈæts"},
        {"ABCD", "ˌeɪbˌiːsˌiːdˈiː"},
        {"ABC's", "ˌeɪbˌiːsˈiːz"},
        {"ABCs", "ˌeɪbˌiːsˈiːz"},
        {"FBI\u2019s", "ˌɛfbˌiːˈaɪz"},
        {"iPhone", "ˈaɪ fˈoʊn"},
        {"XMLParser", "ˌɛksˌɛmˈɛl pˈɑːɹsɚ"},
        {"zzb", "zˌiːzˌiːbˈiː"},
        // Made of lexicon words: a stem and a suffix (a final e dropped, a consonant doubled, y written i,
        // t flapping before a vowel), a prefix and a word, two words (the more even split), and these nested.
        {"waited", "wˈeɪɾᵻd"},
        {"hoped", "hˈoʊpt"},
        {"hopped", "hˈɑːpt"},
        {"hoping", "hˈoʊpɪŋ"},
        {"boxes", "bˈɑːksᵻz"},
        {"happier", "hˈæpɪɚ"},
        {"happiness", "hˈæpɪnəs"},
        {"happying", "hˈæpɪɪŋ"},
        // -er and -est make the i of a last -id long; a suffix in a consonant leaves it short.
        {"rapider", "ɹˈæpaɪdɚ"},
        {"rapidest", "ɹˈæpaɪdɪst"},
        {"rapidness", "ɹˈæpɪdnəs"},
        // One syllable closed by one consonant doubles it before a vowel: cating is not cat and -ing.
        {"cating", "kˈeɪɾɪŋ"},
        {"boxing", "bˈɑːksɪŋ"},
        {"waiter", "wˈeɪɾɚ"},
        {"kindly", "kˈaɪndli"},
        {"unkind", "ʌŋkˈaɪnd"},
        {"unbox", "ʌnbˈɑːks"},
        {"nightstick", "nˈaɪtstɪk"},
        {"waterbed", "wˈɔːɾɚbˌɛd"},
        {"gravestone", "ɡɹˈeɪvstoʊn"},
        {"unkindness", "ʌŋkˈaɪndnəs"},
        {"nightsticks", "nˈaɪtstɪks"},
        // A final ɹ after ɪ, ɛ or oː links to a suffix's vowel as it is; after ɑː or ʊ it is said twice.
        {"dearer", "dˈɪɹɚ"},
        {"sorer", "sˈoːɹɚ"},
        {"starring", "stˈɑːɹɹɪŋ"},
        // -eer after a word in e is an ending of its own that takes the main stress, not the word and -r.
        {"muteer", "mjuːtˈɪɹ"},
        {"muteers", "mjuːtˈɪɹz"},
        // super- before a word of two syllables or fewer and counter- take the main stress, the word keeps a
        // secondary one; re- is long before a vowel and has a secondary stress two syllables before the main one,
        // not before it; a prefix in ɚ links to a vowel with ɹ; semi- ends in a short ɪ and takes the main stress
        // before a word of one syllable only.
        {"superscript", "sˈuːpɚskɹˌɪpt"},
        {"countersign", "kˈaʊntɚsˌaɪn"},
        {"superpanel", "sˈuːpɚpˌænəl"},
        {"superelegance", "sˌuːpɚɹˈɛlɪɡəns"},
        {"recompile", "ɹˌiːkəmpˈaɪl"},
        {"reenact", "ɹiːɛnˈækt"},
        {"rebox", "ɹᵻbˈɑːks"},
        {"overact", "ˌoʊvɚɹˈækt"},
        {"semibox", "sˈɛmɪbˌɑːks"},
        {"semipanel", "sˌɛmɪpˈænəl"},
        // The negative in- before a word that keeps its stress: il- before l, ir- before r, im- before m, p or
        // b, ɪŋ before k or ɡ; il- before another letter is no prefix.
        {"inelegance", "ɪnˈɛlɪɡəns"},
        {"illiberal", "ɪlˈɪbɚɹəl"},
        {"irresolute", "ɪɹˈɛzəlˌuːt"},
        {"impanel", "ɪmpˈænəl"},
        {"incautious", "ɪŋkˈɔːʃəs"},
        {"ilsolute", "ˈɪlsəlˌuːt"},
        // bi- before a word is baɪ, the word keeping its stress.
        {"bipanel", "baɪpˈænəl"},
        // de- before a word in a or o is diː, the word keeping its stress.
        {"deapple", "diːˈæpəl"},
        // arch- before a word has a secondary stress, the word keeping its main one.
        {"archpanel", "ˌɑːɹtʃpˈænəl"},
        {"archelegance", "ˌɑːɹtʃˈɛlɪɡəns"},
        // A British doubled l after a word in an unstressed -el is read as the American single one.
        {"panelled", "pˈænəld"},
        {"panellings", "pˈænəlɪŋz"},
        // -ize after a lexicon word as it is, with ˌaɪz: no flap before it, a c before it s, an r-coloured vowel
        // linked with ɹ, no final e added (urbanize); -izes and -ized are -ize and the ending.
        {"serialize", "sˈɪɹiəlˌaɪz"},
        {"signalizes", "sˈɪɡnəlˌaɪzᵻz"},
        {"signalized", "sˈɪɡnəlˌaɪzd"},
        {"magnetize", "mˈæɡnɪtˌaɪz"},
        {"italicize", "ɪtˈælɪsˌaɪz"},
        {"tenderize", "tˈɛndɚɹˌaɪz"},
        {"urbanize", "ˈɜːbənˌaɪz"},
        // Compounds: a first word in s gives it to the second where both are words then; a letter doubled
        // across the join is said once (other letters are both said); a final y is short before the second
        // word; -man is weak; a first word's s said z is s before a voiceless consonant.
        {"timescales", "tˈaɪmskeɪlz"},
        {"moonscape", "mˈuːnskeɪp"},
        {"moonsdog", "mˈuːnzdɔɡ"},
        // -ter after s is the ending -ster, no word of a compound.
        {"moonster", "mˈuːnstɚ"},
        // -ache is a second word; a second word's written s after a voiceless consonant is s whatever its row
        // says.
        {"toothache", "tˈuːθeɪk"},
        {"toothaches", "tˈuːθeɪks"},
        {"goddaughter", "ɡˈɑːdɔːɾɚ"},
        {"penknife", "pˈɛnnaɪf"},
        {"jellybean", "dʒˈɛlɪbˌiːn"},
        {"spaceman", "spˈeɪsmən"},
        // A combining form leaves the main stress to a word of two syllables after it, geo- to any; micro- keeps
        // it.
        {"radiogarden", "ɹˌeɪdɪoʊɡˈɑːɹdən"},
        {"geogarden", "dʒˌiːoʊɡˈɑːɹdən"},
        {"microgarden", "mˈaɪkɹoʊɡˌɑːɹdən"},
        // A long vowel ends a syllable: duel has two, and the word after it keeps a secondary stress.
        {"duellists", "dˈuːəlˌɪsts"},
        // Across the join an n is ŋ before k or ɡ and an ŋ is ŋɡ before l or ɹ.
        {"turncoat", "tˈɜːŋkoʊt"},
        {"gangland", "ɡˈæŋɡlənd"},
        // A written c is s before -ism and -ist, as before -ize; before -ed it stays k.
        {"asceticism", "ɐsˈɛɾɪsɪzəm"},
        {"arced", "ˈɑːɹkt"},
        // -y after a lexicon word closed by a consonant, with -er and -est after it; a consonant doubled before it.
        {"chalky", "tʃˈɔːki"},
        {"chalkier", "tʃˈɔːkiɚ"},
        {"catty", "kˈæɾi"},
        // A consonant the prefix ends with and the word starts with: twice after mis- before a consonant and
        // after out-, once after dis-.
        {"misspell", "mɪsspˈɛl"},
        {"outtake", "aʊttˈeɪk"},
        {"dissell", "dɪsˈɛl"},
        // A base in s after a consonant before a vowel suffix is the word with e, not a plural.
        {"tensed", "tˈɛnst"},
        // ŋ is ŋɡ before -er and -est; the plural of house voices its s.
        {"wronger", "ɹˈɔŋɡɚ"},
        {"wrongest", "ɹˈɔŋɡɪst"},
        {"houses", "hˈaʊzᵻz"},
        // A word in ss is no plural of the word in s.
        {"buss", "bˈʌs"},
        // A consonant and -ing after a vowel end a stem, not a compound; the stem's t flaps before -ability.
        {"bleating", "blˈiːɾɪŋ"},
        {"mutability", "mjˌuːɾəbˈɪlᵻɾi"},
        // giga- and tera- take the main stress, the word keeps a secondary one; a first word in s gives it to a
        // second one in s and a consonant.
        {"gigabyte", "ɡˈɪɡəbˌaɪt"},
        {"terabyte", "tˈɛɹəbˌaɪt"},
        {"dyestuff", "dˈaɪstʌf"},
        // -en after a lexicon word closed by a consonant, a t before it a glottal stop.
        {"deafen", "dˈɛfən"},
        {"smarten", "smˈɑːɹʔən"},
        // The flapped t of -tle is t again before -er and -ness, not before -ed; before -ing its l keeps the ə.
        {"whittler", "wˈɪtlɚ"},
        {"whittleness", "wˈɪtəlnəs"},
        {"whittled", "wˈɪɾəld"},
        {"whittling", "wˈɪɾəlɪŋ"},
        // A base in g before e or i is first the lexicon's word in -ge; in ing only before -ed.
        {"barging", "bˈɑːɹdʒɪŋ"},
        {"binged", "bˈɪndʒd"},
        {"binging", "bˈɪŋɪŋ"},
        // A base in ns that is a lexicon word and -s takes no -es; bus does.
        {"manses", "mˈænsᵻz"},
        {"buses", "bˈʌsᵻz"},
        // The plural of a lexicon word in -man or -woman, with a secondary stress after two syllables.
        {"postmen", "pˈoʊstmɛn"},
        {"postmen's", "pˈoʊstmɛnz"},
        {"journeymen", "dʒˈɜːnɪmˌɛn"},
        {"chairwomen", "tʃˈɛɹwɪmɪn"},
        // A lexicon word and a weak 'd or 'll, its t flapped and a weak form stressed; a word with other
        // apostrophes is read without them, not spelled.
        {"it'd", "ˈɪɾəd"},
        {"cat'll", "kˈæɾəl"},
        {"bo'sun", "bˈoʊsʌn"},
        // A t after a vowel before ch belongs with it: no compound.
        {"blotching", "blˈɑːtʃɪŋ"},
        // No compound of -les after a consonant, nor of an ending of four letters opening with a vowel, nor
        // of an s and an h, which are read together.
        {"rickshaws", "ɹˈɪkʃɔːz"},
        {"snuffles", "snˈʌfəlz"},
        {"cornices", "kˈɔːɹnɪsᵻz"},
        // Two lexicon words whose ending moves the main stress make no compound: the word is read whole.
        {"hypersensitivity", "hˌaɪpɚsˌɛnsɪtˈɪvᵻɾi"},
        {"killdeer", "kɪldˈɪɹ"},
        // Nor do three letters that are an unstressed prefix; -ographer is stressed as -ography is, not as the
        // lexicon word before -er.
        {"conjoint", "kəndʒˈɔɪnt"},
        {"lithographer", "lɪθˈɑːɡɹəfɚ"},
        // Read from the spelling: consonant digraphs, a soft c, a vowel made long by a final e, vowel digraphs,
        // r-coloured vowels, a final y, the main stress first and the other vowels reduced, a t between vowels
        // flapped, n before k, a plural ending, and a possessive.
        {"thrake", "θɹˈeɪk"},
        {"cindle", "sˈɪndəl"},
        {"bloomarty", "blˈuːmɚɾi"},
        {"shorkiny", "ʃˈoːɹkɪni"},
        {"tanketos", "tæŋkˈiːɾoʊz"},
        {"gloups", "ɡlˈaʊps"},
        {"frimbus", "fɹˈɪmbəs"},
        {"qatrin", "kˈætɹɪn"},
        {"zofts's", "zˈɔftsᵻz"},
        {"12", ""},
        {"abc12", "ˌeɪbˌiːsˈiː  "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(g2p.oovPron(c.word), c.pronunciation);
    }
    EXPECT_EQ(LuxTtsG2p::camelParts("McDonald's"), (std::vector<std::string>{"Mc", "Donald's"}));
    EXPECT_EQ(LuxTtsG2p::camelParts("abc12"), (std::vector<std::string>{"abc", "1", "2"}));
    EXPECT_EQ(LuxTtsG2p::camelParts("DAB'S"), (std::vector<std::string>{"DA", "B'", "S"}));
    EXPECT_NE(g2p.oovPron("DAB'S"), g2p.spellLetters("DAB'S"));
    EXPECT_EQ(LuxTtsG2p::letterNameWithStress("bˈiː", "ˌ"), "bˌiː");
    EXPECT_EQ(LuxTtsG2p::letterNameWithStress("ˈeɪ", "ˈ"), "ˈeɪ");
    EXPECT_EQ(LuxTtsG2p::letterNameWithStress("", "ˈ"), "ˈ");
    EXPECT_EQ(LuxTtsG2p::letterNameWithStress("hm", "ˌ"), "ˌhm");
    EXPECT_EQ(LuxTtsG2p::suffixS(""), "");
}

TEST_F(LuxTtsG2pTest, WordsReadFromTheirSpelling) {
    // Words no lexicon word makes, each as eSpeak NG's en-us voice reads it (its secondary stresses aside).
    const LuxTtsG2p g2p = load();
    struct Case {
        std::string word, pronunciation;
    };
    const std::vector<Case> cases = {
        // Endings that take the main stress or put it on the syllable before them, the vowel they give it.
        {"trandation", "tɹændˈeɪʃən"},
        {"frimbition", "fɹɪmbˈɪʃən"},
        {"blandity", "blˈændᵻɾi"},
        {"trelbic", "tɹˈɛlbɪk"},
        {"trelbical", "tɹˈɛlbɪkəl"},
        {"zandian", "zˈændiən"},
        {"gandious", "ɡˈændiəs"},
        {"zandial", "zˈændɪəl"},
        {"frandelion", "fɹændˈɛliən"},
        {"frimbitis", "fɹɪmbˈaɪɾɪs"},
        {"frandosis", "fɹændˈoʊsɪs"},
        {"zandology", "zændˈɑːlədʒi"},
        {"zandography", "zændˈɑːɡɹəfi"},
        {"zandometer", "zændˈɑːmɪɾɚ"},
        {"zandocracy", "zændˈɑːkɹəsi"},
        {"blandectomy", "blændˈɛktəmi"},
        {"frimbotomy", "fɹɪmbˈɑːɾəmi"},
        {"zandoscopy", "zændˈɑːskəpi"},
        {"glottalize", "ɡlˈɑːɾəlˌaɪz"},
        {"zandify", "zˈændᵻfˌaɪ"},
        {"zandified", "zˈændᵻfˌaɪd"},
        {"trelbify", "tɹˈɛlbᵻfˌaɪ"},
        {"zandanna", "zændˈænə"},
        {"frandate", "fɹˈændˌeɪt"},
        // -atory is stressed as -ate, -itory on the vowel before it, both keeping tˌoːɹi with a reduced a or i.
        {"plandatory", "plˈændətˌoːɹi"},
        {"blandicatory", "blˈændɪkətˌoːɹi"},
        {"zanditory", "zˈændɪtˌoːɹi"},
        {"splandeer", "splændˈɪɹ"},
        // -ee takes no stress of its own, -eer does: the word is stressed as one without the ending.
        {"frandee", "fɹˈændiː"},
        {"grandee", "ɡɹˈændiː"},
        {"blandishee", "blˈændɪʃˌiː"},
        {"abductee", "ɐbdˈʌktiː"},
        {"plandesque", "plændˈɛsk"},
        {"zandescence", "zændˈɛsəns"},
        {"zandational", "zændˈeɪʃənəl"},
        {"frimbitional", "fɹɪmbˈɪʃənəl"},
        {"plandessional", "plændˈɛʃənəl"},
        {"frandelinous", "fɹændˈɛlɪnəs"},
        {"frandelius", "fɹændˈiːlɪəs"},
        {"kandinsky", "kændˈɪnski"},
        {"nijinsky", "nɪdʒˈɪnski"},
        {"chomsky", "tʃˈɑːmski"},
        {"zandomaniac", "zˌændəmˈeɪnɪˌæk"},
        // Three syllables or more ending in a consonant and a, i or o: the stress on the syllable before the
        // last, its vowel as in Italian when open; a light one there in u, o, i or e before l, r, c, k or m
        // passes it back (trelbula).
        {"flandaka", "flændˈɑːkə"},
        {"cassava", "kæsˈɑːvə"},
        {"spumoni", "spjuːmˈoʊni"},
        {"mementoes", "məmˈɛntoʊz"},
        {"zantomba", "zæntˈɑːmbə"},
        {"tarantula", "tɚɹˈæntʃələ"},
        {"trelbula", "tɹˈɛlbjʊlə"},
        // A vowel made long by the final e stays long after the main stress, with a secondary stress two
        // syllables or more after it; -ive keeps its short vowel.
        {"frandite", "fɹˈændaɪt"},
        {"glombule", "ɡlˈɑːmbjuːl"},
        {"zandicide", "zˈændɪsˌaɪd"},
        {"trelbonade", "tɹˈɛlbənˌeɪd"},
        {"millipede", "mˈɪlɪpˌiːd"},
        {"frimbive", "fɹˈɪmbɪv"},
        // In three syllables a prefix keeps the stress before a light syllable in a short vowel; a long u, or an
        // a before -nce, takes it.
        {"imminence", "ˈɪmɪnəns"},
        {"dentifrice", "dˈɛntɪfɹɪs"},
        {"demerit", "dˈɛmɚɹˌɪt"},
        {"impudence", "ɪmpjˈuːdəns"},
        {"complacence", "kəmplˈeɪsəns"},
        // a before a doubled consonant is unstressed before a long or closed syllable, not before a short one.
        {"adduce", "ɐdˈuːs"},
        {"anneal", "ɐnˈiːl"},
        {"addend", "ɐdˈɛnd"},
        {"akkad", "ˈækæd"},
        // A prefix stays unstressed only where the letters after it open a syllable: not before a cluster no
        // English word starts with, nor where its last letter and the next make a digraph.
        {"despand", "dᵻspˈænd"},
        {"betrand", "bᵻtɹˈænd"},
        {"bedlomp", "bˈɛdlɑːmp"},
        {"redcap", "ɹˈɛdkæp"},
        {"dewlap", "dˈuːlæp"},
        {"dishrag", "dˈɪʃɹæɡ"},
        {"ashram", "ˈæʃɹæm"},
        // An opening e before one consonant is unstressed in three syllables or more, as a is; il- before l too.
        {"erandel", "ɪɹˈændəl"},
        {"emandrel", "ɪmˈændɹəl"},
        {"elector", "ᵻlˈɛktɚ"},
        {"illandish", "ɪlˈændɪʃ"},
        // In two syllables an opening a or e before one consonant is unstressed before a long vowel of the
        // final e, a vowel pair or two final consonants; not before one consonant or -ing.
        {"elope", "ᵻlˈoʊp"},
        {"abase", "ɐbˈeɪs"},
        {"anoint", "ɐnˈɔɪnt"},
        {"abeam", "ɐbˈiːm"},
        {"abaft", "ɐbˈæft"},
        {"emend", "ɪmˈɛnd"},
        {"epic", "ˈɛpɪk"},
        {"acing", "ˈeɪsɪŋ"},
        // Three letters read as a word where a vowel follows the first, or opens them before consonants that
        // can end a word; others are spelled.
        {"tog", "tˈɑːɡ"},
        {"oaf", "ˈoʊf"},
        {"pyx", "pˈɪks"},
        {"cbi", "sˌiːbˌiːˈaɪ"},
        {"abc", "ˌeɪbˌiːsˈiː"},
        // A combining form at the start; -zoa and -zoan.
        {"hydrozoan", "hˌaɪdɹəzˈoʊən"},
        {"hydrozoans", "hˌaɪdɹəzˈoʊənz"},
        {"thyrozoa", "θˌaɪɹəzˈoʊə"},
        // micro-, mono-, neo-, proto- and their like keep a full final o; hydro- reduces it.
        {"microbantic", "mˌaɪkɹoʊbˈæntɪk"},
        {"monobantic", "mˌɑːnoʊbˈæntɪk"},
        {"neobantic", "nˌiːoʊbˈæntɪk"},
        {"protobantic", "pɹˌoʊɾoʊbˈæntɪk"},
        {"hydrobantic", "hˌaɪdɹəbˈæntɪk"},
        {"multiglandic", "mˌʌltɪɡlˈændɪk"},
        {"retroblasting", "ɹˌɛtɹoʊblˈæstɪŋ"},
        {"metaprandic", "mˌɛɾəpɹˈændɪk"},
        {"protoflandic", "pɹˌoʊɾoʊflˈændɪk"},
        {"nanoblandic", "nˌænoʊblˈændɪk"},
        // over-, under-, auto-, radio- and ultra- leave the main stress to the rest, a form in ɚ links to a vowel
        // with ɹ.
        {"overgrinter", "ˌoʊvɚɡɹˈɪntɚ"},
        {"radioblamper", "ɹˌeɪdɪoʊblˈæmpɚ"},
        {"hyperandic", "hˌaɪpɚɹˈændɪk"},
        // A long vowel in an open stressed syllable, y as a vowel, a final e restored before -ing.
        {"blizing", "blˈaɪzɪŋ"},
        {"tybal", "tˈaɪbəl"},
        {"cyster", "sˈɪstɚ"},
        {"trilbies", "tɹˈɪlbiz"},
        {"plimbae", "plˈɪmbiː"},
        {"gortu", "ɡˈɔːɹɾuː"},
        // Endings peeled and joined: -ly, -less, -able, -ing after -le (the l keeping its ə after t, the silent
        // t of -stle and ŋɡ), -ed after t; possessives by their last sound.
        {"crandishly", "kɹˈændɪʃli"},
        {"frindlessly", "fɹˈɪndləsli"},
        {"gribbable", "ɡɹˈɪbəbəl"},
        {"grabbling", "ɡɹˈæblɪŋ"},
        {"grattling", "ɡɹˈæɾəlɪŋ"},
        {"plistling", "plˈɪsəlɪŋ"},
        {"frangling", "fɹˈæŋɡəlɪŋ"},
        {"flimbler", "flˈɪmblɚ"},
        {"zandably", "zˈændəbli"},
        {"tranketed", "tɹˈæŋkɪɾᵻd"},
        {"plarbing", "plˈɑːɹbɪŋ"},
        {"spludge's", "splˈʌdʒᵻz"},
        {"trelbic's", "tɹˈɛlbɪks"},
        {"plandate's", "plˈændˌeɪts"},
        {"blomp's", "blˈɑːmps"},
        {"cindle's", "sˈɪndəlz"},
        // The sounds the letters take once the stress is placed.
        // A final vowel and silent e keep their length unstressed, with a secondary stress two syllables after
        // the main one; -ice is short and -age ɪdʒ.
        {"flimbicide", "flˈɪmbɪsˌaɪd"},
        {"zandocone", "zˈændəkˌoʊn"},
        {"blomphite", "blˈɑːmfaɪt"},
        {"zandage", "zˈændɪdʒ"},
        {"zimbice", "zˈɪmbɪs"},
        // or is oːɹ, but ɔːɹ opening a word, after m, before t but after p, before a last m or n, after c or f
        // but before a last b, d, g, p or s.
        {"sporbel", "spˈoːɹbəl"},
        {"gorbish", "ɡˈoːɹbɪʃ"},
        {"gortu", "ɡˈɔːɹɾuː"},
        {"forlish", "fˈɔːɹlɪʃ"},
        {"zorbel", "zˈoːɹbəl"},
        {"torbel", "tˈoːɹbəl"},
        {"hornet", "hˈoːɹnɪt"},
        {"corbel", "kˈɔːɹbəl"},
        {"morbel", "mˈɔːɹbəl"},
        {"orbel", "ˈɔːɹbəl"},
        {"korm", "kˈɔːɹm"},
        {"cord", "kˈoːɹd"},
        // An unstressed a before a stressed syllable is ɐ, but not that of -al or -an before a suffix.
        {"stribmatize", "stɹˈɪbmɐtˌaɪz"},
        {"zandalize", "zˈændəlˌaɪz"},
        // Checked o is ɔ before ss, ft, nk, rr and an ng said ŋ; ɑː before ŋɡ.
        {"zofting", "zˈɔftɪŋ"},
        {"plonker", "plˈɔŋkɚ"},
        {"zorrin", "zˈɔɹɪn"},
        {"glossing", "ɡlˈɔsɪŋ"},
        {"zongo", "zˈɑːŋɡoʊ"},
        // A y written i before a suffix, or kept before -ing, is ɪ after a doubled consonant, but not after ff, ll
        // or rr.
        {"flabbier", "flˈæbɪɚ"},
        {"zubbying", "zˈʌbɪɪŋ"},
        {"graddiest", "ɡɹˈædɪɪst"},
        {"spottily", "spˈɑːɾɪli"},
        {"zuffier", "zˈʌfiɚ"},
        // An open stressed syllable: a and i long before e or y near the end but short before i, a final -et
        // and, for i, -el; o short three syllables from it (before a or o), long before the a of -al and a
        // suffix, or before i and a vowel.
        {"blabel", "blˈeɪbəl"},
        {"pamy", "pˈeɪmi"},
        {"zipen", "zˈaɪpən"},
        {"ziby", "zˈaɪbi"},
        {"pabit", "pˈæbɪt"},
        {"lamish", "lˈæmɪʃ"},
        {"zabet", "zˈæbɪt"},
        {"pibit", "pˈɪbɪt"},
        {"zibel", "zˈɪbəl"},
        {"zinet", "zˈɪnɪt"},
        // An o there is long before e, y or -al near the end, short before i, y and a consonant, and a final -et,
        // -an, -um, -or or -ad; before lt or ld it is oʊ.
        {"zoben", "zˈoʊbən"},
        {"zopy", "zˈoʊpi"},
        {"zotal", "zˈoʊɾəl"},
        {"zobin", "zˈɑːbɪn"},
        {"zomish", "zˈɑːmɪʃ"},
        {"zolyp", "zˈɑːlɪp"},
        {"zobet", "zˈɑːbɪt"},
        {"zonad", "zˈɑːnæd"},
        {"zolt", "zˈoʊlt"},
        {"zolding", "zˈoʊldɪŋ"},
        {"zoll", "zˈɑːl"},
        {"bovary", "bˈɑːvɚɹi"},
        {"bodicle", "bˈɑːdɪkəl"},
        {"klomalize", "klˈoʊməlˌaɪz"},
        {"glomiate", "ɡlˈoʊmɪˌeɪt"},
        // An unstressed last a, o or u before one stop keeps its vowel, t before it stays a t.
        {"zandock", "zˈændɑːk"},
        {"flimbot", "flˈɪmbɑːt"},
        {"gretup", "ɡɹˈɛɾʌp"},
        // So before another consonant: an a but before l, n or s, an o but before v, or before n, m or p after one
        // consonant letter, a u but before m or s; -ock after a doubled consonant is reduced.
        {"tandosh", "tˈændɑːʃ"},
        {"pelol", "pˈɛlɑːl"},
        {"pelush", "pˈɛlʌʃ"},
        {"tandaf", "tˈændæf"},
        {"peltron", "pˈɛltɹɑːn"},
        {"pelon", "pˈɛlən"},
        {"pelop", "pˈɛləp"},
        {"pelum", "pˈɛləm"},
        {"pellock", "pˈɛlək"},
        // Such a last syllable two after the main stress takes a secondary one, as does an i closed by one
        // consonant (but -is, -ic, -im), and an a before it is ɐ.
        {"bigamot", "bˈɪɡɐmˌɑːt"},
        {"calabash", "kˈælɐbˌæʃ"},
        {"terrapin", "tˈɛɹɐpˌɪn"},
        {"zandavit", "zˈændɐvˌɪt"},
        {"tendalax", "tˈɛndɐlˌæks"},
        // An unstressed final -il after s, c, p, r or v, the i of -ibility and the e of -esy are ə.
        {"pelsil", "pˈɛlsəl"},
        {"pelvil", "pˈɛlvəl"},
        {"pelbil", "pˈɛlbɪl"},
        {"zandibility", "zˌændəbˈɪlᵻɾi"},
        {"pelbesy", "pˈɛlbəsi"},
        // An a just after the main stress before an unstressed closed last syllable is æ, eɪ before one consonant
        // and -er; before n, after one r and in -able it stays reduced.
        {"tandagon", "tˈændæɡən"},
        {"pelacus", "pˈɛlækəs"},
        {"pelaggel", "pˈɛlæɡəl"},
        {"tandammer", "tˈændæmɚ"},
        {"pelaber", "pˈɛleɪbɚ"},
        {"pelanal", "pˈɛlənəl"},
        {"peramon", "pˈɛɹəmən"},
        // An unstressed vowel opening a word: e is ɛ before two consonants or x, ᵻ before l and a vowel; o before
        // one consonant is oʊ; u before two consonants ʌ.
        {"exbandry", "ɛksbˈændɹi"},
        {"entrapic", "ɛntɹˈæpɪk"},
        {"elanic", "ᵻlˈænɪk"},
        {"obanic", "oʊbˈænɪk"},
        {"umbrelic", "ʌmbɹˈɛlɪk"},
        // An unstressed e in a first syllable after a consonant keeps ɛ, but that of be-, de-, re- and pre- before
        // one consonant, or one and l, r or w, is ᵻ (ɪ for pre- and dev-).
        {"pelantic", "pɛlˈæntɪk"},
        {"festantic", "fɛstˈæntɪk"},
        {"prestantic", "pɹɛstˈæntɪk"},
        {"belantic", "bᵻlˈæntɪk"},
        {"revantic", "ɹᵻvˈæntɪk"},
        {"declantic", "dᵻklˈæntɪk"},
        {"prevantic", "pɹɪvˈæntɪk"},
        {"devantic", "dɪvˈæntɪk"},
        // con-, com- and coll- opening a word, pro- before two consonants and a com just before the main stress
        // are reduced though closed; three syllables or more before it con- and com- leave the secondary stress
        // to the next.
        {"collantic", "kəlˈæntɪk"},
        {"prosbantic", "pɹəsbˈæntɪk"},
        {"excombantic", "ˌɛkskəmbˈæntɪk"},
        {"conbilimation", "kənbˌɪlɪmˈeɪʃən"},
        // An unstressed i before -ate or -tive is ᵻ, before a stressed -ation only after n or z; a first y before
        // one consonant and a vowel is aɪ.
        {"zobinate", "zˈɑːbᵻnˌeɪt"},
        {"zanditive", "zˈændᵻtˌɪv"},
        {"zobination", "zˌɑːbᵻnˈeɪʃən"},
        {"plandization", "plˌændᵻzˈeɪʃən"},
        {"zobimation", "zˌɑːbɪmˈeɪʃən"},
        {"zyronic", "zaɪɹˈɑːnɪk"},
        // s before the silent e after i or o is z; z after t is s.
        {"grapise", "ɡɹˈeɪpaɪz"},
        {"flinose", "flˈɪnoʊz"},
        {"klotzy", "klˈɑːtsi"},
        // ch before r is k; t before an unstressed vowel and n is not flapped, before -ness either.
        {"chrimbel", "kɹˈɪmbəl"},
        {"frachlin", "fɹˈætʃlɪn"},
        {"zatin", "zˈætɪn"},
        {"zatiness", "zˈeɪtinəs"},
        // A stem's last i is ɪ before -ment, not before -ful.
        {"zantiment", "zˈæntɪmənt"},
        {"zantiful", "zˈæntifəl"},
        // -ism is ɪzəm, right after the main stress too; the i of -ist, -ism and -ive two syllables after the main
        // stress takes a secondary one.
        {"sophism", "sˈɑːfɪzəm"},
        // A vowel before -sm alone is closed by the s and m (zosm zˈɑːzəm, not zˈoʊzəm).
        {"zosm", "zˈɑːzəm"},
        {"zandotist", "zˈændətˌɪst"},
        {"plimative", "plˈɪmətˌɪv"},
        {"zandanism", "zˈændənˌɪzəm"},
        // t and d before an unstressed u and r, or a final -ure, are tʃ and dʒ.
        {"zanture", "zˈæntʃɚ"},
        {"flendure", "flˈɛndʒɚ"},
        {"plostural", "plˈɑːstʃɚɹəl"},
        // Capitalised words (names of people and places).
        // A name takes no English prefix but one in a before a second vowel other than i: its first syllable
        // keeps the stress (adduce above keeps ɐ).
        {"Bergson", "bˈɜːɡsən"},
        {"Deccan", "dˈɛkən"},
        {"Abidjan", "ˈæbɪdʒən"},
        {"Avernus", "ɐvˈɜːnəs"},
        // A final -sia or -sian after a vowel or r is ʒə, ʒən; -tia and -tian after a vowel or p, -cia after a
        // vowel or l, are ʃə, ʃən; after other consonants they keep two vowels.
        {"Zandosia", "zændˈoʊʒə"},
        {"Plesian", "plˈiːʒən"},
        {"Frimatia", "fɹɪmˈeɪʃə"},
        {"Gratian", "ɡɹˈeɪʃən"},
        {"plensian", "plˈɛnsiən"},
        {"Mercia", "mˈɜːsiə"},
        // The first vowel unstressed before the main stress keeps its quality: an opening a before l, m or n
        // and a consonant, or before i; after a consonant an a or e before one consonant and a vowel; a vowel
        // and r.
        {"Alcmena", "ælkmˈiːnə"},
        {"Alisha", "ælˈiːʃə"},
        {"Alfonzo", "ɐlfˈɑːnzoʊ"},
        {"Aleppo", "ɐlˈɛpoʊ"},
        {"abasto", "ɐbˈæstoʊ"},
        {"Masada", "mæsˈɑːdə"},
        {"Kelisha", "kɛlˈiːʃə"},
        {"Garbosa", "ɡɑːɹbˈoʊsə"},
        {"Merbosa", "mɜːbˈoʊsə"},
        {"Orbosa", "ɔːɹbˈoʊsə"},
        // A stressed a, e or u before r and the i or e and vowel of -ia, -ian is ɛ, ɪ or ʊɹ, jʊɹ after tʃ; an a
        // stressed as in Italian before a final -ra is ɑːɹ.
        {"Zanbaria", "zænbˈɛɹiə"},
        {"Plumerian", "pluːmˈɪɹiən"},
        {"Silurian", "sɪlˈʊɹɹiən"},
        {"Manchurian", "mæntʃjˈʊɹɹiən"},
        {"zandorian", "zændˈoːɹiən"},
        {"Tamara", "tæmˈɑːɹɹə"},
        {"Genaro", "dʒɛnˈæɹoʊ"},
        // A last vowel pair two syllables or more after the main stress takes a secondary one, an a before it
        // ɐ; a vowel of the final e does not (personage).
        {"Kickapoo", "kˈɪkɐpˌuː"},
        {"Massasoit", "mˈæsɐsˌɔɪt"},
        {"zandalay", "zˈændɐlˌeɪ"},
        {"personage", "pˈɜːsənɪdʒ"},
        // A name ending in a, i or o, or in -ton, is read whole, not as lexicon words run together; other
        // names still are.
        {"Turnhello", "tɜːnhˈɛloʊ"},
        {"Turnhello's", "tɜːnhˈɛloʊz"},
        {"Landhello", "lændhˈɛloʊ"},
        {"Redcoat", "ɹˈɛdkoʊt"},
        // An unstressed last e before a stop other than t or d, f or v keeps its vowel, an o before v too; -ai
        // and -au ending a word are aɪ and aʊ.
        {"Bishkek", "bˈɪʃkɛk"},
        {"Kislev", "kˈɪslɛv"},
        {"zandef", "zˈændɛf"},
        {"zandet", "zˈændɪt"},
        {"Kharkov", "kˈɑːɹkɑːv"},
        {"zandai", "zˈændaɪ"},
        {"Zandau", "zˈændaʊ"},
        // A final ch after a single o is k, an e before it keeps its vowel; aw before a vowel is a and w.
        {"Foch", "fˈɑːk"},
        {"smooch", "smˈuːtʃ"},
        {"Zandech", "zˈændɛtʃ"},
        {"Zandawi", "zændˈɑːwi"},
        {"awing", "ˈɔːɪŋ"},
        // An i opening a word before one consonant but m, n, t, w, r or x and a vowel but i is aɪ; a y before one
        // r and a vowel is open.
        {"Ibadan", "ˈaɪbædən"},
        {"Imara", "ɪmˈɑːɹɹə"},
        {"Isidro", "ɪsˈɪdɹoʊ"},
        {"Zyrex", "zˈaɪɹɛks"},
        // A light o before the last syllable of a word in a keeps the stress.
        {"Victrola", "vɪktɹˈoʊlə"},
        {"Wovoka", "wəvˈoʊkə"},
        // An unstressed -ar and consonants ending a word keep their vowel, but -ard after p, k, d, g or w, and so
        // does a final -berg; eau is oʊ, the x of -eaux silent.
        {"Svalbard", "svˈælbɑːɹd"},
        {"Zandberg", "zˈændbɜːɡ"},
        {"Lamarck", "lˈæmɑːɹk"},
        {"Zanward", "zˈænwɚd"},
        {"Zandeau", "zˈændoʊ"},
        {"Zandeaux", "zˈændoʊ"},
        // a, o or u before h and a consonant is long, the h silent; i keeps both.
        {"Zahmar", "zˈɑːmɚ"},
        {"Zohmar", "zˈoʊmɚ"},
        {"Zihmar", "zˈɪhmɚ"},
        // A final -is just after the main stress is iz after d, t, l, m, n, k or p.
        {"Kempis", "kˈɛmpiz"},
        {"Zantis", "zˈæntiz"},
        {"Zanbis", "zˈænbɪs"},
        {"Zandritis", "zændɹˈaɪɾɪs"},
        // An open o just before an open stressed e is oʊ.
        {"Zandolese", "zˌændoʊlˈiːz"},
        {"zandonesian", "zˌændoʊnˈiːʒən"},
        {"zandomatic", "zˌændəmˈæɾɪk"},
        // In four syllables before a final a, a u or o closed by two consonants before the last takes a
        // secondary stress, the first syllable the main one.
        {"Zandamunda", "zˈændɐmˌʌndə"},
        {"Kanchenjunga", "kˈæntʃəndʒˌʌŋɡə"},
        // A stressed e in an open syllable is short, before e too.
        {"Hemet", "hˈɛmɪt"},
        {"Keder", "kˈɛdɚ"},
        // gh after one vowel letter or r and before another letter but t is ɡ.
        {"Meghan", "mˈɛɡən"},
        {"Kirghiz", "kˈɜːɡɪz"},
        // -aic is two vowels, the a stressed and long; plaice keeps its pair.
        {"Zandaic", "zændˈeɪɪk"},
        {"plaice", "plˈeɪs"},
        // An unstressed o before a final ng or ss is ɑː, but after l or r.
        {"Zandong", "zˈændɑːŋ"},
        {"Zandoss", "zˈændɑːs"},
        {"sarong", "sˈæɹɔŋ"},
        // Letters of Greek words: mn and kh opening a word, chor and a vowel opening one.
        {"mnemosyne", "nˈɛməsˌaɪn"},
        {"khyber", "kˈaɪbɚ"},
        {"ankh", "ˈæŋk"},
        {"choroid", "kˈoːɹɔɪd"},
        {"choraby", "kˈoːɹəbi"},
        // Stressed o before one r and a vowel is oː.
        {"bloran", "blˈoːɹən"},
        {"klorical", "klˈoːɹɪkəl"},
        // -ean, -eus and -eum are two vowels; eu opening a word is juː.
        {"zandean", "zˈændiən"},
        {"theseus", "θˈiːsɪəs"},
        {"eumbric", "jˈuːmbɹɪk"},
        // gu before e, i or y and a final -gue are ɡ.
        {"guelph", "ɡˈɛlf"},
        {"brogue", "bɹˈoʊɡ"},
        // ou before a vowel, before r and a consonant, and -ous not at the end.
        {"pirouette", "pˌɪɹuːˈɛt"},
        {"fournel", "fˈoːɹnəl"},
        {"lournel", "lˈɜːnəl"},
        {"tousle", "tˈaʊsəl"},
        // The possessive after a written ch is ɪz, after sh ᵻz; -es after x or ch is the plural of the word.
        {"zandich's", "zˈændɪtʃɪz"},
        {"zandish's", "zˈændɪʃᵻz"},
        {"zandiches", "zˈændɪtʃᵻz"},
        {"zandoxes", "zˈændɑːksᵻz"},
        // A final -ar keeps its vowel unstressed but after t, m, g, l or w, with a secondary stress two syllables
        // after the main one.
        {"zandar", "zˈændɑːɹ"},
        {"flenkar", "flˈɛŋkɑːɹ"},
        {"plimonar", "plˈɪmənˌɑːɹ"},
        {"zantar", "zˈæntɚ"},
        {"zanlar", "zˈænlɚ"},
        // A last ar, ir, ur or or closed by a consonant keeps its colour after the main stress; er is reduced.
        {"pelbard", "pˈɛlbɑːɹd"},
        {"pelbark", "pˈɛlbɑːɹk"},
        {"pelburn", "pˈɛlbɜːn"},
        {"pelbird", "pˈɛlbɜːd"},
        {"pelbert", "pˈɛlbɚt"},
        // So does a final -men.
        {"zandmen", "zˈændmɛn"},
        {"blitmen", "blˈɪtmɛn"},
        {"zandishmen", "zˈændɪʃmˌɛn"},
        // A checked a after w is ɑː before b, d, t, s or ff, after squ before any consonant and after qu before d,
        // sh or f; oo before k is ʊ.
        {"zwaddle", "zwˈɑːdəl"},
        {"zwasp", "zwˈɑːsp"},
        {"squak", "skwˈɑːk"},
        {"quaf", "kwˈɑːf"},
        {"zwack", "zwˈæk"},
        {"quat", "kwˈæt"},
        {"zookery", "zˈʊkɚɹi"},
        {"blook", "blˈʊk"},
        // So is oo before d after h, w, g or st, and before t after f or s; zoodle keeps uː.
        {"hoodle", "hˈʊdəl"},
        {"zanstood", "zˈænstʊd"},
        {"zanfoot", "zˈænfʊt"},
        {"zoodle", "zˈuːdəl"},
        // An unstressed u in an open syllable is jʊ after any consonant but ɹ; a u opening a word is juː, and so are
        // ew and eu after a consonant that takes the yod and eu after d or z; lewd keeps uː. After the main stress
        // that u keeps its length before a secondary stress or a vowel, but not before l.
        {"zangulate", "zˈæŋɡjʊlˌeɪt"},
        {"zasulate", "zˈæsjʊlˌeɪt"},
        {"zambubate", "zˈæmbjuːbˌeɪt"},
        {"zambuate", "zˈæmbjuːˌeɪt"},
        {"plemputize", "plˈɛmpjuːtˌaɪz"},
        {"uvel", "jˈuːvəl"},
        {"ulmo", "ˈʌlmoʊ"},
        {"mewb", "mjˈuːb"},
        {"zeuga", "zjˈuːɡə"},
        {"slewt", "slˈuːt"},
        // h is silent after an opening r or d and closing a word after a vowel; elsewhere it is said.
        {"rhombal", "ɹˈɑːmbəl"},
        {"dhimble", "dˈɪmbəl"},
        {"zanah", "zˈænə"},
        {"zadhem", "zˈædhəm"},
        // A c or g before the e or i of -ed or -ing is that of -ce or -ge, an ng after i or u before -ed too; after
        // a or o it is ŋ.
        {"glonced", "ɡlˈɑːnst"},
        {"flamced", "flˈæmst"},
        {"zarging", "zˈɑːɹdʒɪŋ"},
        {"zunged", "zˈʌndʒd"},
        {"zanged", "zˈæŋd"},
        // sch opening a word is ʃ but before e, i, o or y; after a vowel or t it is ʃ.
        {"schlomp", "ʃlˈɑːmp"},
        {"schuppa", "ʃˈʌpə"},
        {"zaschel", "zˈæʃəl"},
        {"zatschy", "zˈætʃi"},
        // Silent letters closing a word: b after m, n after m, g before n or m; t between s and -en or -le; o
        // before -mb after t is uː.
        {"zamb", "zˈæm"},
        {"zentomb", "zˈɛntuːm"},
        {"flamn", "flˈæm"},
        {"zimign", "zˈɪmaɪn"},
        {"zastle", "zˈæsəl"},
        // A single s after a vowel is z before m after a or o, before -ic, in -osy, before -er after a single a,
        // and after au or ai before the silent e; not before m after e or i.
        {"zasmic", "zˈæzmɪk"},
        {"zosmal", "zˈɑːzməl"},
        {"zasic", "zˈæzɪk"},
        {"zosy", "zˈoʊzi"},
        {"zaser", "zˈeɪzɚ"},
        {"zause", "zˈɔːz"},
        {"zesmo", "zˈɛsmoʊ"},
        {"zismic", "zˈɪsmɪk"},
        // t before -ia or -ience after a vowel or n is ʃ, with a long a before it; before -ium it stays.
        {"zatiate", "zˈeɪʃɪˌeɪt"},
        {"zentiate", "zˈɛnʃɪˌeɪt"},
        {"zentience", "zˈɛnʃəns"},
        {"zotium", "zˈoʊɾiəm"},
        // th is ð before the silent e, whose vowel is long, and before -er after a vowel; not after n.
        {"zathe", "zˈeɪð"},
        {"zithe", "zˈaɪð"},
        {"zather", "zˈæðɚ"},
        {"zanther", "zˈænθɚ"},
        // A digraph closes the syllable before it, but not after y.
        {"zashel", "zˈæʃəl"},
        {"zithel", "zˈɪθəl"},
        {"zuphy", "zˈʌfi"},
        {"zyphen", "zˈaɪfən"},
        // -ed after a stem of two or three letters.
        {"zaped", "zˈeɪpt"},
        {"zoxed", "zˈɑːkst"},
        // x after an unstressed opening e before a vowel, or a silent h and a vowel, is ɡz.
        {"exulp", "ɛɡzˈʌlp"},
        {"exhoma", "ɛɡzˈoʊmə"},
        {"zexult", "zˈɛksʌlt"},
        // A t after a vowel or r before a last unstressed -en, or tt before -on, is a glottal stop; before -an it
        // stays.
        {"zatten", "zˈæʔən"},
        {"zarten", "zˈɑːɹʔən"},
        {"zotton", "zˈɑːʔən"},
        {"zatan", "zˈætən"},
        // -ly after -le keeps the l.
        {"zilely", "zˈaɪlli"},
        // A stressed u before one r and a vowel is ʊɹ, jʊɹ after a consonant of the yod and z.
        {"zurin", "zjˈʊɹɹɪn"},
        {"murid", "mjˈʊɹɹɪd"},
        {"durex", "dˈʊɹɹɛks"},
        // The qu of a final -quette is k.
        {"zoquette", "zəkˈɛt"},
        // An unstressed u before l ahead of the stress is jʊ after a consonant of the yod and in -ularity.
        {"zepulation", "zˌɛpjʊlˈeɪʃən"},
        {"zanularity", "zˌænjʊlˈæɹᵻɾi"},
        {"zanulation", "zˌænuːlˈeɪʃən"},
        // A c before aes is soft, before other ae hard.
        {"caesin", "sˈiːsɪn"},
        {"caecal", "kˈiːkəl"},
        // -nging after u is -nge and -ing, after other vowels it keeps ŋ.
        {"flunging", "flˈʌndʒɪŋ"},
        {"zanging", "zˈæŋɪŋ"},
        // ch is k opening a word before ol or or and a vowel, in arch- before eo, et, ip, it or iv, and in
        // -archic; it stays tʃ before a silent e and in other arch- words.
        {"cholen", "kˈoʊlən"},
        {"archetism", "ˈɑːɹkɪtˌɪzəm"},
        {"zonarchic", "zənˈɑːɹkɪk"},
        {"chores", "tʃˈoːɹz"},
        {"archered", "ˈɑːɹtʃɚd"},
        // The s of posit is z, but not in -posity.
        {"zepositional", "zˌɛpəzˈɪʃənəl"},
        {"zomposity", "zɑːmpˈɔsᵻɾi"},
        // An opening g is hard before et, im and eld (and a few more), soft before other e and i.
        {"getor", "ɡˈɛɾɚ"},
        {"gimber", "ɡˈɪmbɚ"},
        {"ginber", "dʒˈɪnbɚ"},
        {"gemlet", "dʒˈɛmlɪt"},
        // A letter group opening a word before the stress keeps its own reduced form.
        {"eutonic", "juːtˈɑːnɪk"},
        {"urbanic", "ɜːbˈænɪk"},
        // y after a consonant is a vowel before another one, aɪ before the stress too.
        {"zyal", "zˈaɪəl"},
        {"kyote", "kˈaɪoʊt"},
        {"cyanic", "saɪˈænɪk"},
        // Words of two and three letters shaped as English words are read; others are spelled.
        {"fum", "fˈʌm"},
        {"erg", "ˈɜːɡ"},
        {"abc", "ˌeɪbˌiːsˈiː"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(g2p.oovPron(c.word), c.pronunciation);
    }
}

TEST_F(LuxTtsG2pTest, PronunciationChoice) {
    const LuxTtsG2p g2p = load();
    struct Case {
        std::string text, phonemes;
    };
    const std::vector<Case> cases = {
        // Phrases: final only, mid only at the end, $atend, capitals.
        {"of course", "əvkˈɔːɹsF"},
        {"of course cat", "əv kˈɔːɹs kˈæt"},
        {"thank you cat", "θˈæŋkjuː kˈæt"},
        {"thank you", "θˈæŋk jˈuːF"},
        {"in fact cat", "ɪn fˈækt kˈæt"},
        {"cat in fact", "kˈæt ɪnfˈæktF"},
        {"New York cat", "STARTnuːjˈɔːɹk kˈæt"},
        {"cat New York dog", "kˈæt NUːjˈɔːɹk dˈɔɡ"},
        {"cat new york dog", "kˈæt nuːjˈɔːɹk dˈɔɡ"},
        {"thank \"you\" cat", "θˈæŋk juː kˈæt"},
        // Homographs after the context words.
        {"will read cat", "wɪl ɹˈiːd kˈæt"},
        {"will cat read", "wɪl kˈæt ɹˈiːdM"},
        {"will not read", "wɪl nɑːt ɹˈiːd"},
        {"had cat read", "hæd kˈæt ɹˈɛd"},
        {"the read", "ðə ɹˈiːdN"},
        {"I read", "ˈaɪ ɹˈiːd"},
        {"i read", "ˈaɪ ɹˈiːdM"},
        {"can't read", "kˈænt ɹˈiːd"},
        {"we'll read", "wiːl ɹˈiːd"},
        // Opening the clause before a determiner or an object pronoun: the verb; elsewhere as before.
        {"read the cat", "ɹˈiːd ðə kˈæt"},
        {"cat, read it", "kˈæt, ɹˈiːd ɪt"},
        {"read cat", "ɹˈiːdM kˈæt"},
        {"read \"the\" cat", "ɹˈiːdM ðə kˈæt"},
        {"cat read the", "kˈæt ɹˈiːdM ðə"},
        // Pauses: a pause word as the third word, not as the second or the last.
        {"cat so but dog", "kˈæt sˈoʊP bˈʌt dˈɔɡ"},
        {"so but dog", "sˈoʊS bˈʌt dˈɔɡ"},
        {"cat so but", "kˈæt sˈoʊ bˈʌt"},
        // Variants by what follows.
        {"so red", "sˈoʊR ɹˈɛd"},
        {"so apple", "sˈoʊV ˈæpəl"},
        {"so", "sˈoʊF"},
        {"at it", "əɾ ɪt"},
        {"at apple", "æɾ ˈæpəl"},
        {"for it", "fəːɹ ɪt"},
        {"to in", "tə ɪn"},
        // A text or a clause of one word is said alone; in a clause of several words the word is at its end.
        {"ten", "8"},
        {"\"ten.\"", "8."},
        {"ten, cat", "8, kˈæt"},
        {"ten ten", "3 2"},
        {"cat ten", "kˈæt 2"},
        // A plural or possessive out of the lexicon said alone takes its stem's form alone.
        {"ten's", "8z"},
        {"tens'.", "8z."},
        {"cat ten's", "kˈæt 1z"},
        // Capitals.
        {"NASA", "nˈæsə"},
        {"FBI", "ˌɛfbˌiːˈaɪ"},
        {"A cat", "ə kˈæt"},
        // Hyphen groups.
        {"so-red cat", "sˈoʊɹˈɛd kˈæt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(g2p.phonemizeNormalized(c.text), c.phonemes);
    }
    EXPECT_TRUE(g2p.phonemizeClause({}, true, {}).empty());
    EXPECT_EQ(g2p.phonemizeClause({Item::word("so"), Item::literal("xyz")}, false, {false, false}),
              (std::vector<std::string>{"sˈoʊ", "xyz"}));
    EXPECT_EQ(g2p.phonemizeClause({Item::word("so"), Item::word("cat")}, true, {false, true}),
              (std::vector<std::string>{"sˈoʊP", "kˈæt"}));
    EXPECT_EQ(g2p.phonemizeClause({Item::word("read"), Item::word("it")}, false, {false, false}),
              (std::vector<std::string>{"ɹˈiːdM", "ɪt"}));
}

TEST(LuxTtsResources, MissingBundledFiles) {
    hubtest::TemporaryDirectory temp("lux-resources");
    LuxTtsResources::setDirectoryForTesting(temp.path());
    const auto error = hubtest::thrown<LuxTtsError>([] { LuxTtsG2p(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(),
              "LuxTTS tokenizer failure: bundled G2P resources missing (looked in: " + temp.path().string() + ")");
    hubtest::writeFile(temp.path() / "luxtts_en_us_lexicon.tsv.zz", platform::compression::deflateRaw("a\tb\n"));
    EXPECT_FALSE(LuxTtsResources::url("luxtts_en_us_g2p_aux", "json"));
    hubtest::writeFile(temp.path() / "luxtts_en_us_g2p_aux.json",
                       R"({"phrases": {}, "homographs": {}, "flag_sets": {}, "letters": {}})");
    EXPECT_EQ(LuxTtsG2p().lookup("A")->mid, "b");
    LuxTtsResources::setDirectoryForTesting(std::nullopt);
}
