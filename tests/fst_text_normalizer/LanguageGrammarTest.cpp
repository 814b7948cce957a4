// The French, Spanish, German, Hindi, Chinese and Japanese grammars through
// the C interface, class by class.
#include <gtest/gtest.h>

#include <string>

#include "tests/fst_text_normalizer/LanguageExamples.hpp"

namespace fst_text_normalizer {
namespace {

using testing::expectAll;
using testing::normalized;

TEST(SpanishGrammars, ClassTables) {
    expectAll("es", {
        {"97", "noventa y siete"}, {"100", "cien"}, {"101", "ciento uno"}, {"-5", "menos cinco"},
        {"1.234.567", "un millón doscientos treinta y cuatro mil quinientos sesenta y siete"},
        {"2000000", "dos millones"}, {"3,14", "tres coma catorce"}, {"1º", "primero"}, {"2ª", "segunda"},
        {"5 \xE2\x82\xAC", "cinco euros"}, {"1,50 \xE2\x82\xAC", "un euro con cincuenta céntimos"},
        {"\xE2\x82\xAC 21", "veintiún euros"}, {"14:30", "catorce treinta"}, {"14:00", "catorce"},
        {"1:05", "una cero cinco"}, {"5 de enero de 2024", "cinco de enero de dos mil veinticuatro"},
        {"1º de mayo", "primero de mayo"}, {"1.2345", "1.2345"}, {"25:00", "25:00"},
    });
}

TEST(FrenchGrammars, ClassTables) {
    expectAll("fr", {
        {"J'ai 97 chats.", "J'ai quatre-vingt-dix-sept chats."}, {"21", "vingt et un"}, {"71", "soixante et onze"},
        {"80", "quatre-vingts"}, {"81", "quatre-vingt-un"}, {"200", "deux cents"}, {"201", "deux cent un"},
        {"80000", "quatre-vingt mille"},
        {"1 234 567", "un million deux cent trente-quatre mille cinq cent soixante-sept"},
        {"3,14", "trois virgule quatorze"}, {"1er", "premier"}, {"2e", "deuxième"}, {"21e", "vingt et unième"},
        {"1e", "1e"}, {"5 \xE2\x82\xAC", "cinq euros"}, {"1,50 \xE2\x82\xAC", "un euro cinquante"},
        {"14h30", "quatorze heures trente"}, {"14:00", "quatorze heures"},
        {"5 janvier 2024", "cinq janvier deux mille vingt-quatre"}, {"1er mai", "premier mai"},
    });
}

TEST(GermanGrammars, ClassTables) {
    expectAll("de", {
        {"Ich habe 21 Katzen.", "Ich habe einundzwanzig Katzen."}, {"1", "eins"}, {"101", "einhunderteins"},
        {"1.234.567", "eine Million zweihundertvierunddreißigtausendfünfhundertsiebenundsechzig"},
        {"1000000", "eine Million"}, {"0", "null"}, {"-3", "minus drei"}, {"3,14", "drei Komma eins vier"},
        {"5 \xE2\x82\xAC", "fünf Euro"}, {"1,50 \xE2\x82\xAC", "ein Euro fünfzig"},
        {"14:30", "vierzehn Uhr dreißig"}, {"14:00", "vierzehn Uhr"}, {"14:30 Uhr", "vierzehn Uhr dreißig"},
        {"Um 10.00 Uhr.", "Um zehn Uhr."}, {"5. Januar 2024", "fünfter Januar zweitausendvierundzwanzig"}, {"1. Mai", "erster Mai"},
        {"am 5. Mai", "am fünften Mai"}, {"Wir fahren bis zum 3. Juli 2025.", "Wir fahren bis zum dritten Juli zweitausendfünfundzwanzig."},
    });
}

TEST(GermanGrammars, OrdinalsAfterADeterminer) {
    // The determiner gives the ending: -e after der, die, das, eine, ins ...,
    // -en after den, dem, des, am, zum, einem ... and "der" after a preposition.
    expectAll("de", {
        {"der 3. Platz", "der dritte Platz"}, {"am 3. Tag", "am dritten Tag"}, {"zum 2. Mal", "zum zweiten Mal"},
        {"Der 1. Preis ging an Anna.", "Der erste Preis ging an Anna."}, {"in der 3. Klasse", "in der dritten Klasse"},
        {"eine 2. Chance", "eine zweite Chance"}, {"ins 7. Jahr", "ins siebte Jahr"},
        {"des 21. Jahrhunderts", "des einundzwanzigsten Jahrhunderts"}, {"zum 100. Mal", "zum einhundertsten Mal"},
        {"seinem 10. Geburtstag", "seinem zehnten Geburtstag"}, {"der 3. und letzte Versuch", "der dritte und letzte Versuch"},
        {"der 3. und 4. Platz", "der dritte und vierte Platz"}, {"(am 3. Tag)", "(am dritten Tag)"},
        {"der 3. Mai", "der dritte Mai"}, {"vom 3. bis 5. Mai 1990", "vom dritten bis fünften Mai neunzehnhundertneunzig"},
        {"Am 3. Tag kam der 2. Zug.", "Am dritten Tag kam der zweite Zug."},
    });
    // A number that may end a sentence keeps its full stop: no following
    // word, or a following word that opens a sentence.
    expectAll("de", {
        {"Es waren 3. Dann gingen wir.", "Es waren drei. Dann gingen wir."},
        {"Wir nehmen die 3. Dann steigen wir um.", "Wir nehmen die drei. Dann steigen wir um."},
        {"Das war der 3.", "Das war der drei."}, {"Es sind 3. Wir gehen.", "Es sind drei. Wir gehen."},
        {"die 3 Kinder", "die drei Kinder"},
    });
}

TEST(GermanGrammars, YearsLargeOrdinalsAndNumericDates) {
    expectAll("de", {
        // A year after a word that announces one; a bare number stays a count.
        {"im Jahr 1998", "im Jahr neunzehnhundertachtundneunzig"},
        {"Im Jahre 1848 begann es.", "Im Jahre achtzehnhundertachtundvierzig begann es."},
        {"im Sommer 2001", "im Sommer zweitausendeins"}, {"Seit 1998 wohne ich hier.", "Seit neunzehnhundertachtundneunzig wohne ich hier."}, {"im Mai 1990", "im Mai neunzehnhundertneunzig"},
        {"1998 Menschen", "eintausendneunhundertachtundneunzig Menschen"},
        // Ordinals above 999 after a determiner.
        {"der 1000. Besucher", "der eintausendste Besucher"}, {"der 1000. Platz", "der eintausendste Platz"},
        {"zum 2001. Mal", "zum zweitausendersten Mal"}, {"die 1500. Ausgabe", "die eintausendfünfhundertste Ausgabe"},
        {"des 10000. Kunden", "des zehntausendsten Kunden"},
        // Numeric dates name the month; without a year only after a determiner.
        {"am 24.12.2023", "am vierundzwanzigsten Dezember zweitausenddreiundzwanzig"},
        {"24.12.2023", "vierundzwanzigster Dezember zweitausenddreiundzwanzig"},
        {"Am 01.03.2020 fing es an.", "Am ersten März zweitausendzwanzig fing es an."},
        {"am 1. 3.", "am ersten März"}, {"bis zum 24.12. warten", "bis zum vierundzwanzigsten Dezember warten"},
        {"am 24.13.2023", "am 24.13.2023"},
    });
}

TEST(RomanceGrammars, NumericDatesPercentagesAndMillions) {
    expectAll("fr", {
        {"3e", "troisième"}, {"23e", "vingt-troisième"}, {"33e", "trente-troisième"}, {"80e", "quatre-vingtième"},
        {"le 25/12/2023", "le vingt-cinq décembre deux mille vingt-trois"},
        {"le 01/05/2024", "le premier mai deux mille vingt-quatre"},
        {"le 14-07-1789", "le quatorze juillet mille sept cent quatre-vingt-neuf"},
        {"12,5 %", "douze virgule cinq pour cent"}, {"50%", "cinquante pour cent"},
        {"12,5\xE2\x80\xAF%", "douze virgule cinq pour cent"},
        {"1 000 000 \xE2\x82\xAC", "un million d'euros"}, {"3 000 000 \xE2\x82\xAC", "trois millions d'euros"},
        {"1 500 000 \xE2\x82\xAC", "un million cinq cent mille euros"},
    });
    expectAll("es", {
        {"el 25/12/2023", "el veinticinco de diciembre de dos mil veintitrés"},
        {"el 1/5/2024", "el primero de mayo de dos mil veinticuatro"},
        {"12,5 %", "doce coma cinco por ciento"}, {"50%", "cincuenta por ciento"},
        {"1.000.000 \xE2\x82\xAC", "un millón de euros"}, {"2.000.000 \xE2\x82\xAC", "dos millones de euros"},
    });
    expectAll("de", {
        {"12,5 %", "zwölf Komma fünf Prozent"}, {"50%", "fünfzig Prozent"}, {"-3 %", "minus drei Prozent"},
        {"1.000.000 \xE2\x82\xAC", "eine Million Euro"},
    });
}

TEST(SpanishGrammars, NumbersAgreeWithTheNounTheyCount) {
    expectAll("es", {
        {"21 años", "veintiún años"}, {"21 casas", "veintiuna casas"}, {"200 personas", "doscientas personas"},
        {"200 libros", "doscientos libros"}, {"1 libro", "un libro"}, {"1 casa", "una casa"},
        {"31 días", "treinta y un días"}, {"41 veces", "cuarenta y una veces"},
        {"500 canciones", "quinientas canciones"}, {"1.200 ciudades", "mil doscientas ciudades"},
        {"500.000 personas", "quinientas mil personas"}, {"21.000 personas", "veintiún mil personas"},
        {"2.000.000 personas", "dos millones de personas"}, {"1.000.000 habitantes", "un millón de habitantes"},
        {"Hay 21 problemas.", "Hay veintiún problemas."},
        // No noun after it: the number stands alone.
        {"Tengo 21 y ella 22.", "Tengo veintiuno y ella veintidós."}, {"21", "veintiuno"},
        {"Son 200.", "Son doscientos."},
    });
}

TEST(HindiGrammars, ClassTables) {
    expectAll("hi", {
        {"5", "पाँच"}, {"21", "इक्कीस"}, {"99", "निन्यानबे"}, {"100", "एक सौ"}, {"105", "एक सौ पाँच"},
        {"1000", "एक हज़ार"}, {"12345", "बारह हज़ार तीन सौ पैंतालीस"}, {"1,00,000", "एक लाख"},
        {"12,34,567", "बारह लाख चौंतीस हज़ार पाँच सौ सड़सठ"}, {"1,234,567", "बारह लाख चौंतीस हज़ार पाँच सौ सड़सठ"},
        {"10000000", "एक करोड़"}, {"20300000000", "बीस अरब तीस करोड़"}, {"१२३", "एक सौ तेईस"}, {"0", "शून्य"},
        {"-5", "माइनस पाँच"}, {"007", "शून्य शून्य सात"}, {"3.14", "तीन दशमलव एक चार"}, {"50%", "पचास प्रतिशत"},
        {"₹500", "पाँच सौ रुपये"}, {"₹1", "एक रुपया"}, {"₹5.50", "पाँच रुपये पचास पैसे"}, {"₹0.01", "एक पैसा"},
        {"Rs. 200", "दो सौ रुपये"}, {"100 रुपये", "एक सौ रुपये"}, {"10:30", "दस बजकर तीस मिनट"}, {"10:00", "दस बजे"},
        {"मेरे पास 5 किताबें हैं।", "मेरे पास पाँच किताबें हैं।"}, {"कीमत ₹500।", "कीमत पाँच सौ रुपये।"},
        {"1,2345", "1,2345"}, {"25:00", "25:00"},
    });
}

TEST(ChineseGrammars, ClassTables) {
    expectAll("zh", {
        {"10", "十"}, {"15", "十五"}, {"115", "一百一十五"}, {"105", "一百零五"}, {"1005", "一千零五"},
        {"1050", "一千零五十"}, {"10000", "一万"}, {"100000", "十万"}, {"12345", "一万二千三百四十五"},
        {"10010", "一万零一十"}, {"100000001", "一亿零一"}, {"100001000", "一亿零一千"},
        {"120000300", "一亿二千万零三百"}, {"1,234,567", "一百二十三万四千五百六十七"}, {"0", "零"}, {"-5", "负五"},
        {"007", "零零七"}, {"１２３", "一百二十三"}, {"3.14", "三点一四"}, {"50%", "百分之五十"},
        {"3.5%", "百分之三点五"}, {"3.50元", "三元五角"}, {"3.05元", "三元零五分"}, {"0.5元", "五角"},
        {"¥100", "一百元"}, {"20块", "二十元"}, {"2024年1月5日", "二零二四年一月五日"},
        {"2024-01-05", "二零二四年一月五日"}, {"12月25日", "十二月二十五日"}, {"2024年", "二零二四年"},
        {"12:30", "十二点三十分"}, {"12:00", "十二点整"}, {"2:05", "两点零五分"}, {"7点30分", "七点三十分"},
        {"7点", "七点"}, {"3年", "三年"}, {"25:00", "二十五:零零"}, {"12345678901234", "一二三四五六七八九零一二三四"},
        {"我在2024年1月5日花了3.50元买了2个苹果。", "我在二零二四年一月五日花了三元五角买了二个苹果。"},
    });
}

TEST(ChineseGrammars, FractionsAndMobileNumbers) {
    expectAll("zh", {
        {"1/2", "二分之一"}, {"3/4", "四分之三"}, {"2/3", "三分之二"}, {"1/100", "一百分之一"},
        {"我吃了1/3个蛋糕", "我吃了三分之一个蛋糕"}, {"2024/01/05", "二零二四年一月五日"},
        {"13812345678", "一三八一二三四五六七八"}, {"138-1234-5678", "一三八一二三四五六七八"},
        {"电话19987654321", "电话一九九八七六五四三二一"},
        // Not a mobile number: eleven digits that do not start 13 to 19, and twelve digits.
        {"12345678901", "一百二十三亿四千五百六十七万八千九百零一"},
        {"138123456789", "一千三百八十一亿二千三百四十五万六千七百八十九"},
    });
}

TEST(JapaneseGrammars, ClassTables) {
    expectAll("ja", {
        {"123", "百二十三"}, {"101", "百一"}, {"1000", "千"}, {"10000", "一万"}, {"10000000", "一千万"},
        {"11000000", "千百万"}, {"100000000", "一億"}, {"123456789", "一億二千三百四十五万六千七百八十九"},
        {"100000005", "一億五"}, {"0", "零"}, {"-5", "マイナス五"}, {"3.14", "三点一四"}, {"50%", "五十パーセント"},
        {"100円", "百円"}, {"¥1,000", "千円"}, {"2024年1月5日", "二千二十四年一月五日"}, {"12:30", "十二時三十分"},
        {"12:00", "十二時"}, {"7時30分", "七時三十分"},
        {"2024年1月5日に3,000円払いました。", "二千二十四年一月五日に三千円払いました。"},
    });
}

TEST(LanguageGrammars, LongDigitRunsAndPlainText) {
    const std::string digits(1000, '7');
    for (const char* language : {"hi", "zh", "ja"}) {
        SCOPED_TRACE(language);
        const auto spoken = normalized(digits, language);
        EXPECT_NE(spoken, "(null)");
        EXPECT_EQ(spoken.find('7'), std::string::npos);
        EXPECT_EQ(normalized("", language), "");
    }
    EXPECT_EQ(normalized("没有数字的句子。", "zh"), "没有数字的句子。");
    EXPECT_EQ(normalized("数字のない文です。", "ja"), "数字のない文です。");
    EXPECT_EQ(normalized("यह एक वाक्य है।", "hi"), "यह एक वाक्य है।");
}

}  // namespace
}  // namespace fst_text_normalizer
