// The French, Spanish and German grammars through the C interface, class by class.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fst_text_normalizer/fst_text_normalizer.h"

namespace fst_text_normalizer {
namespace {

struct Example {
    const char* written;
    const char* spoken;
};

std::string normalized(const std::string& text, const char* language) {
    std::unique_ptr<char, void (*)(char*)> r(nemo_tn_fst(text.c_str(), language), nemo_free_string);
    return r ? std::string(r.get()) : std::string("(null)");
}

void expectAll(const char* language, const std::vector<Example>& examples) {
    for (const auto& e : examples) {
        SCOPED_TRACE(std::string(language) + ": " + e.written);
        EXPECT_EQ(normalized(e.written, language), e.spoken);
    }
}

TEST(SpanishGrammars, ClassTables) {
    expectAll("es", {
        {"97", "noventa y siete"}, {"100", "cien"}, {"101", "ciento uno"}, {"-5", "menos cinco"},
        {"1.234.567", "un millón doscientos treinta y cuatro mil quinientos sesenta y siete"},
        {"2000000", "dos millones"}, {"3,14", "tres coma uno cuatro"}, {"1º", "primero"}, {"2ª", "segunda"},
        {"5 \xE2\x82\xAC", "cinco euros"}, {"1,50 \xE2\x82\xAC", "un euro con cincuenta céntimos"},
        {"\xE2\x82\xAC 21", "veintiún euros"}, {"14:30", "catorce y treinta"}, {"14:00", "catorce en punto"},
        {"1:05", "una y cinco"}, {"5 de enero de 2024", "cinco de enero de dos mil veinticuatro"},
        {"1º de mayo", "uno de mayo"}, {"1.2345", "1.2345"}, {"25:00", "25:00"},
    });
}

TEST(FrenchGrammars, ClassTables) {
    expectAll("fr", {
        {"J'ai 97 chats.", "J'ai quatre-vingt-dix-sept chats."}, {"21", "vingt et un"}, {"71", "soixante et onze"},
        {"80", "quatre-vingts"}, {"81", "quatre-vingt-un"}, {"200", "deux cents"}, {"201", "deux cent un"},
        {"80000", "quatre-vingt mille"},
        {"1 234 567", "un million deux cent trente-quatre mille cinq cent soixante-sept"},
        {"3,14", "trois virgule un quatre"}, {"1er", "premier"}, {"2e", "deuxième"}, {"21e", "vingt et unième"},
        {"1e", "1e"}, {"5 \xE2\x82\xAC", "cinq euros"}, {"1,50 \xE2\x82\xAC", "un euro cinquante centimes"},
        {"14h30", "quatorze heures trente"}, {"14:00", "quatorze heures"},
        {"5 janvier 2024", "cinq janvier deux mille vingt-quatre"}, {"1er mai", "premier mai"},
    });
}

TEST(GermanGrammars, ClassTables) {
    expectAll("de", {
        {"Ich habe 21 Katzen.", "Ich habe einundzwanzig Katzen."}, {"1", "eins"}, {"101", "einhunderteins"},
        {"1.234.567", "eine Million zweihundertvierunddreißigtausendfünfhundertsiebenundsechzig"},
        {"1000000", "eine Million"}, {"0", "null"}, {"-3", "minus drei"}, {"3,14", "drei Komma eins vier"},
        {"5 \xE2\x82\xAC", "fünf Euro"}, {"1,50 \xE2\x82\xAC", "ein Euro fünfzig Cent"},
        {"14:30", "vierzehn Uhr dreißig"}, {"14:00", "vierzehn Uhr"},
        {"5. Januar 2024", "fünfter Januar zweitausendvierundzwanzig"}, {"1. Mai", "erster Mai"},
    });
}

}  // namespace
}  // namespace fst_text_normalizer
