// The French, Spanish, German, Hindi, Chinese and Japanese grammars through
// the C interface, class by class.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <string>
#include <vector>

#include "tests/fst_text_normalizer/LanguageExamples.hpp"

namespace fst_text_normalizer {
namespace {

using testing::expectAll;
using testing::normalized;

TEST(SpanishGrammars, ClassTables) {
    expectAll("es", {
        {"97", "noventa y siete"}, {"100", "cien"}, {"101", "ciento un"}, {"-5", "menos cinco"},
        {"1.234.567", "un millón doscientos treinta y cuatro mil quinientos sesenta y siete"},
        {"2000000", "dos millones"}, {"3,14", "tres coma catorce"}, {"1º", "primero"}, {"2ª", "segunda"},
        {"5 \xE2\x82\xAC", "cinco euros"}, {"1,50 \xE2\x82\xAC", "un euro con cincuenta céntimos"},
        {"\xE2\x82\xAC 21", "veintiún euros"}, {"14:30", "catorce y media"}, {"14:00", "catorce"},
        {"1:05", "una y cinco"}, {"5 de enero de 2024", "cinco de enero de dos mil veinticuatro"},
        {"1º de mayo", "primero de mayo"}, {"1.2345", "uno punto dos tres cuatro cinco"}, {"25:00", "dos cinco:cero cero"},
    });
}

TEST(FrenchGrammars, ClassTables) {
    expectAll("fr", {
        {"J'ai 97 chats.", "J'ai quatre-vingt-dix-sept chats."}, {"21", "vingt et un"}, {"71", "soixante et onze"},
        {"80", "quatre-vingts"}, {"81", "quatre-vingt-un"}, {"200", "deux cents"}, {"201", "deux cent un"},
        {"80000", "quatre-vingt mille"},
        {"1 234 567", "un million deux cent trente-quatre mille cinq cent soixante-sept"},
        {"3,14", "trois virgule quatorze"}, {"1er", "premier"}, {"2e", "deuxième"}, {"21e", "vingt et unième"},
        {"1e", "un e"}, {"5 \xE2\x82\xAC", "cinq euros"}, {"1,50 \xE2\x82\xAC", "un euro cinquante"},
        {"14h30", "quatorze heures trente"}, {"14:00", "quatorze heures"},
        {"5 janvier 2024", "cinq janvier deux mille vingt-quatre"}, {"1er mai", "premier mai"},
    });
}

TEST(GermanGrammars, ClassTables) {
    expectAll("de", {
        {"Ich habe 21 Katzen.", "Ich habe einundzwanzig Katzen."}, {"1", "eins"}, {"101", "einhunderteins"},
        {"1.234.567", "eine Million zweihundertvierunddreißigtausendfünfhundertsiebenundsechzig"},
        {"1000000", "eine Million"}, {"0", "null"}, {"-3", "minus drei"}, {"3,14", "drei Komma eins vier"},
        {"5 \xE2\x82\xAC", "fünf Euro"}, {"1,50 \xE2\x82\xAC", "ein Euro und fünfzig Cent"},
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
        {"des 21. Jahrhunderts", "des einundzwanzigsten Jahrhunderts"}, {"zum 100. Mal", "zum hundertsten Mal"},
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
        {"der 1000. Besucher", "der tausendste Besucher"}, {"der 1000. Platz", "der tausendste Platz"},
        {"zum 2001. Mal", "zum zweitausendersten Mal"}, {"die 1500. Ausgabe", "die eintausendfünfhundertste Ausgabe"},
        {"des 10000. Kunden", "des zehntausendsten Kunden"},
        // Numeric dates name the month; without a year only after a determiner.
        {"am 24.12.2023", "am vierundzwanzigsten Dezember zweitausenddreiundzwanzig"},
        {"24.12.2023", "vierundzwanzigster Dezember zweitausenddreiundzwanzig"},
        {"Am 01.03.2020 fing es an.", "Am ersten März zweitausendzwanzig fing es an."},
        {"am 1. 3.", "am ersten März"}, {"bis zum 24.12. warten", "bis zum vierundzwanzigsten Dezember warten"},
        {"am 24.13.2023", "am zwei vier punkt eins drei punkt zwei null zwei drei"},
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
        {"Tengo 21 y ella 22.", "Tengo veintiún y ella veintidós."}, {"21", "veintiún"},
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
        // No class reads them, and they are still said.
        {"1,2345", "एक,दो हज़ार तीन सौ पैंतालीस"}, {"25:00", "पच्चीस:शून्य शून्य"},
    });
}

TEST(ChineseGrammars, ClassTables) {
    expectAll("zh", {
        {"10", "十"}, {"15", "十五"}, {"115", "一百一十五"}, {"105", "一百零五"}, {"1005", "一千零五"},
        {"1050", "一千零五十"}, {"10000", "一万"}, {"100000", "十万"}, {"12345", "一万两千三百四十五"},
        {"10010", "一万零一十"}, {"100000001", "一亿零一"}, {"100001000", "一亿零一千"},
        {"120000300", "一亿两千万零三百"}, {"1,234,567", "一百二十三万四千五百六十七"}, {"0", "零"}, {"-5", "负五"},
        {"007", "零零七"}, {"１２３", "一百二十三"}, {"3.14", "三点一四"}, {"50%", "百分之五十"},
        {"3.5%", "百分之三点五"}, {"3.50元", "三元五角"}, {"3.05元", "三元零五分"}, {"0.5元", "五角"},
        {"¥100", "一百人民币"}, {"20块", "二十块"}, {"2024年1月5日", "二零二四年一月五日"},
        {"2024-01-05", "二零二四年一月五日"}, {"12月25日", "十二月二十五日"}, {"2024年", "二零二四年"},
        {"12:30", "十二点三十分"}, {"12:00", "十二点整"}, {"2:05", "两点五分"}, {"7点30分", "七点三十分"},
        {"7点", "七点"}, {"3年", "三年"}, {"25:00", "二十五:零零"}, {"12345678901234", "一二三四五六七八九零一二三四"},
        {"我在2024年1月5日花了3.50元买了2个苹果。", "我在二零二四年一月五日花了三元五角买了二个苹果。"},
    });
}

TEST(ChineseGrammars, FractionsAndMobileNumbers) {
    expectAll("zh", {
        {"1/2", "二分之一"}, {"3/4", "四分之三"}, {"2/3", "三分之二"}, {"1/100", "一百分之一"},
        {"我吃了1/3个蛋糕", "我吃了三分之一个蛋糕"}, {"2024/01/05", "二零二四年一月五日"},
        {"13812345678", "幺三八幺二三四五六七八"}, {"138-1234-5678", "幺三八幺二三四五六七八"},
        {"电话19987654321", "电话幺九九八七六五四三二幺"},
        // Not a mobile number: eleven digits that do not start 13 to 19, and twelve digits.
        {"12345678901", "一百二十三亿四千五百六十七万八千九百零一"},
        {"138123456789", "一千三百八十一亿两千三百四十五万六千七百八十九"},
    });
}

TEST(JapaneseGrammars, ClassTables) {
    expectAll("ja", {
        {"123", "百二十三"}, {"101", "百一"}, {"1000", "千"}, {"10000", "一万"}, {"10000000", "一千万"},
        {"11000000", "一千百万"}, {"100000000", "一億"}, {"123456789", "一億二千三百四十五万六千七百八十九"},
        {"100000005", "一億五"}, {"0", "零"}, {"-5", "マイナス五"}, {"3.14", "三点一四"}, {"50%", "五十パーセント"},
        {"100円", "百円"}, {"¥1,000", "千円"}, {"2024年1月5日", "二千二十四年一月五日"}, {"12:30", "十二時三十分"},
        {"12:00", "十二時"}, {"7時30分", "七時三十分"},
        {"2024年1月5日に3,000円払いました。", "二千二十四年一月五日に三千円払いました。"},
    });
}

TEST(HindiGrammars, OrdinalsDatesAndYears) {
    // Ordinals in both digit scripts, the suffix giving the gender; numeric
    // dates with the month's name; years in hundreds before a postposition
    // or after a word that announces one.
    expectAll("hi", {
        {"१ला", "पहला"}, {"२रा", "दूसरा"}, {"३री", "तीसरी"}, {"४था", "चौथा"}, {"6ठा", "छठा"}, {"५वां", "पाँचवां"},
        {"5वीं", "पाँचवीं"}, {"21वें", "इक्कीसवें"}, {"वह 2रे स्थान पर रहा।", "वह दूसरे स्थान पर रहा।"},
        {"१५/०८/१९४७", "पंद्रह अगस्त उन्नीस सौ सैंतालीस"}, {"15-08-1947", "पंद्रह अगस्त उन्नीस सौ सैंतालीस"},
        {"26.01.1950", "छब्बीस जनवरी उन्नीस सौ पचास"}, {"01/01/2024", "एक जनवरी दो हज़ार चौबीस"}, {"०६-०५", "छह मई"},
        {"15 अगस्त 1947", "पंद्रह अगस्त उन्नीस सौ सैंतालीस"}, {"१९९९ में", "उन्नीस सौ निन्यानबे में"},
        {"यह 1999 में हुआ।", "यह उन्नीस सौ निन्यानबे में हुआ।"}, {"सन् 1900 से", "सन् उन्नीस सौ से"},
        {"1905 तक", "उन्नीस सौ पाँच तक"},
    });
}

TEST(HindiGrammars, MoneyMeasuresFractionsRangesAndArithmetic) {
    expectAll("hi", {
        {"$२०", "बीस डॉलर"}, {"£१८००", "एक हज़ार आठ सौ पाउंड"}, {"$5.50", "पाँच डॉलर पचास सेंट"}, {"€10", "दस यूरो"},
        {"कीमत $२० है।", "कीमत बीस डॉलर है।"}, {"₹5 लाख", "पाँच लाख रुपये"},
        {"₹2.5 करोड़", "दो दशमलव पाँच करोड़ रुपये"}, {"१९ m²", "उन्नीस वर्ग मीटर"}, {"5 km", "पाँच किलोमीटर"},
        {"10kg", "दस किलोग्राम"}, {"-5°C", "माइनस पाँच डिग्री सेल्सियस"}, {"2.5 किमी", "दो दशमलव पाँच किलोमीटर"},
        {"60 km/h", "साठ किलोमीटर प्रति घंटा"}, {"३/४", "तीन बटा चार"}, {"१/२", "आधा"}, {"10-20", "दस से बीस"},
        {"10-20 km", "दस से बीस किलोमीटर"}, {"1990-2000", "उन्नीस सौ नब्बे से दो हज़ार"},
        {"2+2=4", "दो प्लस दो बराबर चार"}, {"5 - 3 = 2", "पाँच माइनस तीन बराबर दो"}, {"3×4", "तीन गुणा चार"},
        {"8 ÷ 2 = 4", "आठ भाग दो बराबर चार"},
    });
}

TEST(HindiGrammars, TelephoneAndHouseNumbersTimesNamesAndAddresses) {
    // Telephone and house numbers digit by digit; a number after a name's
    // hyphen as a cardinal (Roman or not); e-mail and web marks as words.
    expectAll("hi", {
        {"011 2345 6789", "शून्य एक एक दो तीन चार पाँच छह सात आठ नौ"},
        {"1800-123-4567", "एक आठ शून्य शून्य एक दो तीन चार पाँच छह सात"},
        {"९८७६५४३२१०", "नौ आठ सात छह पाँच चार तीन दो एक शून्य"},
        {"+91 9876543210", "प्लस नौ एक नौ आठ सात छह पाँच चार तीन दो एक शून्य"},
        {"+91-98765 43210", "प्लस नौ एक नौ आठ सात छह पाँच चार तीन दो एक शून्य"},
        {"011-23456789", "शून्य एक एक दो तीन चार पाँच छह सात आठ नौ"}, {"मकान नंबर 42", "मकान नंबर चार दो"},
        {"123 गांधी मार्ग", "एक दो तीन गांधी मार्ग"}, {"४५ एमजी रोड", "चार पाँच एमजी रोड"},
        {"12/3 सिविल लाइंस गली", "एक दो बटा तीन सिविल लाइंस गली"}, {"१२:१०:१०", "बारह बजकर दस मिनट दस सेकंड"},
        {"07:05:09", "सात बजकर पाँच मिनट नौ सेकंड"}, {"चंद्रयान-II", "चंद्रयान दो"}, {"चंद्रयान-3", "चंद्रयान तीन"},
        {"कोविड-19", "कोविड उन्नीस"}, {"(कोविड-19)", "(कोविड उन्नीस)"},
        // Letters by their names, the words of addresses said as words.
        {"info@example.com", "इन्फो एट ई एक्स ए एम पी एल ई डॉट कॉम"},
        {"user2@mail.co.in", "यू एस ई आर दो एट मेल डॉट सी ओ डॉट इन"},
        {"https://www.example.com", "एच टी टी पी एस कोलन फॉरवर्ड स्लैश फॉरवर्ड स्लैश डब्ल्यू डब्ल्यू डब्ल्यू डॉट ई एक्स ए एम पी एल ई डॉट कॉम"},
        {"www.abc.in/news", "डब्ल्यू डब्ल्यू डब्ल्यू डॉट ए बी सी डॉट इन फॉरवर्ड स्लैश न्यूज़"},
    });
}

TEST(HindiGrammars, IsoDatesMixedNumbersClockTimesAndAbbreviations) {
    // Mixed numbers the Hindi way (डेढ़, ढाई, साढ़े, सवा, पौने); a clock time
    // before बजे; titles said in full.
    expectAll("hi", {
        {"1 जनवरी, 1999", "एक जनवरी, उन्नीस सौ निन्यानबे"}, {"₹500/-", "पाँच सौ रुपये"},
        {"2024-04-01", "एक अप्रैल दो हज़ार चौबीस"}, {"1 1/2", "डेढ़"}, {"२ १/२", "ढाई"}, {"3 1/2", "साढ़े तीन"},
        {"2 1/4", "सवा दो"}, {"2 3/4", "पौने तीन"}, {"5 2/3", "पाँच और दो बटा तीन"}, {"5 ft", "पाँच फीट"},
        {"10 कि.मी.", "दस किलोमीटर"}, {"2020-21", "दो हज़ार बीस से इक्कीस"}, {"10:30 बजे", "दस बजकर तीस मिनट"},
        {"10:00 बजे", "दस बजे"}, {"डॉ. शर्मा", "डॉक्टर शर्मा"}, {"डॉ.शर्मा", "डॉक्टर शर्मा"},
        {"Dr. Rao", "डॉक्टर Rao"}, {"500 ई.पू.", "पाँच सौ ईसा पूर्व"},
    });
}

TEST(HindiGrammars, AddressesReadTheirNumbersDigitByDigit) {
    // A text naming a street, road, sector or floor: every number digit by
    // digit, the marks between said, an ordinal's suffix after its digits.
    expectAll("hi", {
        {"३१९१ काउंटी रोड १०", "तीन एक नौ एक काउंटी रोड एक शून्य"},
        {"डी-५ शॉप ३ शांति नगर सेक्टर २ मीरा रोड", "डी हाइफ़न पाँच शॉप तीन शांति नगर सेक्टर दो मीरा रोड"},
        {"६९० १०वीं स्ट्रीट", "छह नौ शून्य एक शून्य वीं स्ट्रीट"}, {"२९८९/बी, १२वीं मेन रोड", "दो नौ आठ नौ बटा बी, एक दो वीं मेन रोड"},
        {"५७९ ट्रॉय-शेंक्टाडी रोड", "पाँच सात नौ ट्रॉय हाइफ़न शेंक्टाडी रोड"}, {"यूनिट ३ १st फ्लोर", "यूनिट तीन एक st फ्लोर"},
        {"२५ मैडिसन ऐवेन्यू", "दो पाँच मैडिसन ऐवेन्यू"},
        {"३१३ ई ब्रॉड स्ट्रीट, जीए ३०६۰१", "तीन एक तीन ई ब्रॉड स्ट्रीट, जीए तीन शून्य छह शून्य एक"},
        // Without a street word the numbers are numbers; a word of everyday
        // Hindi names a place only with a number after it.
        {"११०५ लोग", "एक हज़ार एक सौ पाँच लोग"}, {"मैं 25 साल से इस नगर में रहता हूँ", "मैं पच्चीस साल से इस नगर में रहता हूँ"},
        {"१००० राज्य मार्ग ३६", "एक शून्य शून्य शून्य राज्य मार्ग तीन छह"},
        // Street words in Latin letters too.
        {"342 Main Street", "तीन चार दो Main Street"},
        {"12 MG Road, Bangalore 560001", "एक दो MG Road, Bangalore पाँच छह शून्य शून्य शून्य एक"},
        {"सुइट ४०० ५५ वॉटर स्ट्रीट", "सुइट चार शून्य शून्य पाँच पाँच वॉटर स्ट्रीट"},
    });
}

TEST(HindiGrammars, ElectronicCodesRomanNumeralsAndTelephoneForms) {
    expectAll("hi", {
        {"192.168.1.1", "एक नौ दो डॉट एक छह आठ डॉट एक डॉट एक"}, {"photo.jpg", "पी एच ओ टी ओ डॉट जे पी जी"},
        {"C:\\Users\\HP\\", "सी कोलन बैकवर्ड स्लैश यूज़र्स बैकवर्ड स्लैश एच पी बैकवर्ड स्लैश"},
        {"home/desktop", "होम फॉरवर्ड स्लैश डेस्कटॉप"}, {"/etc/apache", "फॉरवर्ड स्लैश ई टी सी फॉरवर्ड स्लैश अपाची"},
        {"<noise/>", "<noise/>"}, {"go </singing> home", "go </singing> home"},
        {"अध्याय IV", "अध्याय चार"}, {"IVथी कक्षा", "चौथी कक्षा"}, {"Iला भाग", "पहला भाग"}, {"HTML DIV", "HTML DIV"},
        {"विटामिन C", "विटामिन C"}, {"५जी", "पाँच जी"}, {"FY2024", "एफ वाई दो शून्य दो चार"}, {"H2O", "एच दो ओ"},
        {"B-60", "बी साठ"}, {"०२२.२९४१११२८", "शून्य दो दो दो नौ चार एक एक एक दो आठ"},
        {"0 (80) 26411128", "शून्य आठ शून्य दो छह चार एक एक एक दो आठ"},
        {"मेरा पिन कोड ११००२३ है", "मेरा पिन कोड एक एक शून्य शून्य दो तीन है"},
        {"+1 6234517890 123", "प्लस एक छह दो तीन चार पाँच एक सात आठ नौ शून्य एक दो तीन"},
    });
}

TEST(HindiGrammars, FractionsArithmeticMoneyMeasuresDatesAndHundreds) {
    expectAll("hi", {
        {"९७/०", "सत्तानबे बटा शून्य"}, {"१०००००००००००/७०", "एक खरब बटा सत्तर"}, {"१२० ७५/९०", "एक सौ बीस और पचहत्तर बटा नब्बे"},
        {"y=x +1", "वाई बराबर एक्स प्लस एक"}, {"2=2", "दो बराबर दो"}, {"+1 + +2 = +3", "प्लस एक प्लस प्लस दो बराबर प्लस तीन"},
        {"2^2", "दो स्क्वेर्ड"}, {"5^3", "पाँच क्यूब"}, {"राम - श्याम", "राम - श्याम"},
        // Operands and numbers after a name's hyphen with leading zeros, digit by digit.
        {"३ / ०९४० = ८", "तीन बटा शून्य नौ चार शून्य बराबर आठ"}, {"ओमिक्रॉन-022", "ओमिक्रॉन शून्य दो दो"},
        {"₺८५", "पचासी लीरा"}, {"₩२३४५.१०", "दो हज़ार तीन सौ पैंतालीस वॉन दस जिओन"}, {"₹50 - ₹100", "पचास रुपये से एक सौ रुपये"},
        {"$10-$20", "दस डॉलर से बीस डॉलर"}, {"१ ac", "एक एकड़"}, {"५.३५ km/hr", "पाँच दशमलव तीन पाँच किलोमीटर प्रति घंटा"},
        {"२००x१० के गद्दे", "दो सौ बाई दस के गद्दे"}, {"10 kg - 20 kg", "दस किलोग्राम से बीस किलोग्राम"},
        {"०१-१०", "एक अक्टूबर"}, {"१०-२९-२०००", "अक्टूबर उनतीस दो हज़ार"}, {"१२० ई. पू.", "एक सौ बीस ईसा पूर्व"},
        {"२५६३.४१२", "पच्चीस सौ तिरसठ दशमलव चार एक दो"}, {"५१४६.१७", "पाँच हज़ार एक सौ छियालीस दशमलव एक सात"},
        {"१७८२वीं", "सत्रह सौ बयासीवीं"}, {"१३२३", "एक हज़ार तीन सौ तेईस"}, {"७९", "उनासी"},
    });
}

TEST(HindiGrammars, SizesMarkupFormulasPowersThousandsAndUnitNames) {
    expectAll("hi", {
        // Sizes and a lone I stay letters; after a word that numbers what
        // follows every numeral is read.
        {"साइज़ XL की शर्ट", "साइज़ XL की शर्ट"}, {"मुझे L साइज़ चाहिए", "मुझे L साइज़ चाहिए"}, {"XXL साइज़", "XXL साइज़"},
        {"अध्याय XL", "अध्याय चालीस"}, {"रोहिणी आर एस-I", "रोहिणी आर एस आई"}, {"विश्व युद्ध-I", "विश्व युद्ध एक"},
        {"लुई XIV", "लुई चौदह"},
        // Markup passes through and what it holds is read.
        {"<prosody rate=\"slow\">₹50</prosody>", "<prosody rate=\"slow\">पचास रुपये</prosody>"},
        {"<b>१२</b> लोग", "<b>बारह</b> लोग"},
        // Formulas with subscripts, powers in superscript, units with one.
        {"पानी H₂O है", "पानी एच दो ओ है"}, {"CO₂ गैस", "सी ओ दो गैस"}, {"5²", "पाँच स्क्वेर्ड"}, {"10³ मीटर", "दस क्यूब मीटर"},
        {"x² + y² = z²", "एक्स स्क्वेर्ड प्लस वाई स्क्वेर्ड बराबर ज़ेड स्क्वेर्ड"}, {"10⁶", "दस की घात छह"}, {"m² में", "वर्ग मीटर में"},
        // Thousands written k; unit names; ten digits in two groups.
        {"2.5k", "दो दशमलव पाँच हज़ार"}, {"₹5k", "पाँच हज़ार रुपये"}, {"10 GB", "दस गीगाबाइट"}, {"5 dozen", "पाँच दर्जन"},
        {"कॉल करो 1374 309988", "कॉल करो एक तीन सात चार तीन शून्य नौ नौ आठ आठ"},
        // After नंबर a ten-digit number is said as written: no trunk zero the text does not hold.
        {"मेरा नंबर था ९१५७११४००७", "मेरा नंबर था नौ एक पाँच सात एक एक चार शून्य शून्य सात"},
        {"नंबर पे कॉल करो 1374 309988", "नंबर पे कॉल करो एक तीन सात चार तीन शून्य नौ नौ आठ आठ"},
        // A unit per unit; a place with नंबर makes an address; a code after a colon.
        {"45 किमी/घंटा", "पैंतालीस किलोमीटर प्रति घंटा"}, {"5 kg/m²", "पाँच किलोग्राम प्रति वर्ग मीटर"},
        {"गली नंबर ७ दिल्ली ११००५१", "गली नंबर सात दिल्ली एक एक शून्य शून्य पाँच एक"},
        {"पिन कोड: 560001", "पिन कोड: पाँच छह शून्य शून्य शून्य एक"}, {"1st", "एक st"}, {"८८.५ st", "अट्ठासी दशमलव पाँच स्टोन"}, {"<break time=\"2s\"/>", "<break time=\"2s\"/>"},
    });
}

TEST(ChineseGrammars, AHyphenBetweenNumbersIsNeverAMinus) {
    // Ranges, telephone numbers; a minus only at the start or after a
    // space or a word, 负 for temperatures as for any number.
    expectAll("zh", {
        {"3-5天", "三到五天"}, {"3～5天", "三到五天"}, {"1.5-2.5米", "一点五到二点五米"}, {"10-20kg", "十到二十千克"},
        {"2019-2021年", "二零一九到二零二一年"}, {"2019-2021", "二零一九到二零二一"}, {"021-87654321", "零二幺八七六五四三二幺"},
        {"0755-1234567", "零七五五幺二三四五六七"}, {"400-800-1234", "四零零八零零幺二三四"}, {"+86 13812345678", "加八六幺三八幺二三四五六七八"},
        {"-5℃", "负五摄氏度"}, {"今天-5℃", "今天负五摄氏度"}, {"-10°C", "负十摄氏度"}, {"-2/5", "负五分之二"},
    });
}

TEST(ChineseGrammars, TimesDatesMoneyMeasuresRatiosAndArithmetic) {
    expectAll("zh", {
        {"09:15:30", "九点十五分三十秒"}, {"00:00:00", "零点零分零秒"}, {"09:05:30", "九点五分三十秒"}, {"09:00:30", "九点零分三十秒"},
        {"10:00-22:00", "十点到二十二点"}, {"8:00-17:30", "八点到十七点三十分"}, {"2016年07月09号", "二零一六年七月九日"}, {"03月", "三月"},
        {"07月09号", "七月九日"}, {"2016.07.09", "二零一六年七月九日"}, {"$5", "五美元"}, {"€20", "二十欧元"}, {"£3", "三英镑"},
        {"HK$50", "五十港元"}, {"$5.50", "五点五美元"}, {"$5万", "五万美元"}, {"100USD", "一百美元"}, {"25kg", "二十五千克"},
        {"3km", "三千米"}, {"180cm", "一百八十厘米"}, {"5℃", "五摄氏度"}, {"30°C", "三十摄氏度"}, {"40m²", "四十平方米"},
        {"60km/h", "六十千米每小时"}, {"3%-5%", "百分之三到百分之五"}, {"5‰", "千分之五"}, {"3:2", "三比二"}, {"比分10:8", "比分十比八"},
        {"1+1=2", "一加一等于二"}, {"5-3=2", "五减三等于二"}, {"3×4=12", "三乘四等于十二"}, {"6÷2=3", "六除以二等于三"},
        {"2 + 3 = 5", "二加三等于五"},
    });
}

TEST(EastAsianGrammars, SlashDatesNegativePercentagesRangeEndsAfterAWordAndTimeUnits) {
    // A slash before a day past twelve makes a date, not a fraction.
    expectAll("zh", {
        {"12/25", "十二月二十五日"}, {"-50%", "负百分之五十"}, {"1日~3日", "一日到三日"}, {"¥1.5万", "一点五万人民币"}, {"30min", "三十分钟"}, {"2h", "二小时"},
    });
    expectAll("ja", {
        {"12/25", "十二月二十五日"}, {"-50%", "マイナス五十パーセント"}, {"1日〜3日", "一日から三日"}, {"30min", "三十分"}, {"2h", "二時間"},
        // A code joined to a decimal stays a name: PM2.5.
        {"PM2.5", "PM二点五"}, {"CO2を", "シーオー二を"},
    });
}

TEST(JapaneseGrammars, TelephoneNumbersRangesAddressesAndFractions) {
    // Telephone groups with ゼロ after a pause; block addresses with の.
    expectAll("ja", {
        {"03-5555-1234", "ゼロ三、 五五五五、 一二三四"}, {"080-1234-5678", "ゼロ八ゼロ、 一二三四、 五六七八"},
        {"0120-123-456", "ゼロ一二ゼロ、 一二三、 四五六"},
        {"3-5日", "三から五日"}, {"3〜5日", "三から五日"}, {"10:00〜18:00", "十時から十八時"}, {"六本木6-10-1", "六本木六の十の一"},
        {"港区2-3-1", "港区二の三の一"}, {"2丁目3-1", "二丁目三の一"}, {"1/2", "二分の一"}, {"3/4", "四分の三"}, {"09:15:30", "九時十五分三十秒"},
    });
}

TEST(JapaneseGrammars, MoneyMeasuresErasRomanNumeralsAddressesTitlesAndCodes) {
    expectAll("ja", {
        {"¥3万", "三万円"}, {"$5", "五ドル"}, {"€10", "十ユーロ"}, {"£20", "二十ポンド"}, {"$5.50", "五ドル五十セント"}, {"5kg", "五キロ"},
        {"3km", "三キロ"}, {"20℃", "二十度"}, {"-5℃", "マイナス五度"}, {"100GB", "百ギガバイト"}, {"R5", "令和五年"}, {"R.5", "令和五年"},
        {"R5年", "令和五年"}, {"H31", "平成三十一年"}, {"S64", "昭和六十四年"}, {"H31.4.30", "平成三十一年四月三十日"}, {"第IV章", "第四章"}, {"第XL章", "第四十章"},
        {"これは第IV章です", "これは第四章です"}, {"ルイXIV世", "ルイ十四世"}, {"Ⅲ", "三"}, {"info@example.com", "infoアットexampleドットcom"},
        {"連絡はinfo@example.co.jpまで", "連絡はinfoアットexampleドットcoドットjpまで"},
        {"https://www.example.com/news", "httpsコロンスラッシュスラッシュwwwドットexampleドットcomスラッシュnews"}, {"Dr.佐藤", "ドクター佐藤"},
        {"Mr.田中です", "ミスター田中です"}, {"MP3", "エムピー三"}, {"A4の紙", "エー四の紙"},
    });
}

TEST(ChineseGrammars, TwoThousandsZeroTensYearsTimesAndSigns) {
    expectAll("zh", {
        {"2391", "两千三百九十一"}, {"10000100000", "一百亿零十万"}, {"10100000", "一千零一十万"}, {"50010", "五万零一十"},
        {"50年", "五零年"}, {"02年8月", "零二年八月"}, {"1234b.c.", "公元前一二三四年"}, {"1823年3月bc", "公元前一八二三年三月"},
        {"日期是12/2/2", "日期是一二年二月二日"}, {"03:04pm", "三点四分pm"}, {"下午03:04:05", "下午三点四分五秒"},
        {"±2", "正负二"}, {"￥5", "五人民币"},
    });
}

TEST(ChineseGrammars, FractionsBeforeUnitsDatesWithSeparatorsErasKuaiAndOrdinals) {
    expectAll("zh", {
        // A fraction is an amount before a unit.
        {"3/4kg", "四分之三千克"}, {"-1/2L", "负二分之一升"}, {"13/4 kg", "四分之十三千克"},
        // Dates with middle dots, and short years with dots; versions and
        // dotted sequences part by part.
        {"2021·3·8", "二零二一年三月八日"}, {"2021・3・8", "二零二一年三月八日"}, {"21.3.8", "二一年三月八日"},
        {"2021.3.8", "二零二一年三月八日"}, {"21-3-8", "二一年三月八日"}, {"截至21.3.8日", "截至二一年三月八日"}, {"2021.3.8号", "二零二一年三月八日"}, {"2021·3", "二零二一年三月"},
        {"21.13.8", "二十一点十三点八"}, {"3.4.6", "三点四点六"},
        {"127.0.0.1", "一百二十七点零点零点一"}, {"iOS 14.2.1", "iOS 十四点二点一"}, {"版本14.2.1", "版本十四点二点一"},
        // Eras in Latin letters after a year.
        {"500 BC", "公元前五零零年"}, {"1234 b.c.", "公元前一二三四年"}, {"1990 AD", "公元一九九零年"},
        {"公元500a.d.", "公元五零零年"}, {"AD 1990", "公元一九九零年"}, {"5 ad", "五 ad"}, {"1990ad", "公元一九九零年"},
        {"公元23ad", "公元二三年"},
        // A minus before a percentage in words; not between numbers.
        {"-百分之5", "负百分之五"}, {"3-百分之5", "三-百分之五"},
        // 块 and 毛 stay as written, cents in 毛 and 分.
        {"3.50块", "三块五毛"}, {"3.05块", "三块零五分"}, {"0.5块", "五毛"}, {"3块5毛", "三块五毛"}, {"6毛", "六毛"},
        // Ordinals: no 零 between 亿 and ten thousands that open with hundreds.
        {"第1101111111", "第十一亿一百一十一万一千一百一十一"}, {"第10001000000", "第一百亿一百万"},
        {"第100000100000", "第一千亿零十万"}, {"第1111110111", "第十一亿一千一百一十一万零一百一十一"},
        {"1101111111", "十一亿零一百一十一万一千一百一十一"}, {"第5001", "第五千零一"}, {"第05", "第零五"},
    });
}

TEST(JapaneseGrammars, TelephoneCardPostalAndRoomNumbers) {
    expectAll("ja", {
        {"+81 90-1234-5678", "プラス八一、 九ゼロ、 一二三四、 五六七八"}, {"(090) 1234-5678", "ゼロ九ゼロ、 一二三四、 五六七八"},
        {"+81 (3) 1234-5678", "プラス八一、 三、 一二三四、 五六七八"}, {"09012345678", "ゼロ九ゼロ一二三四五六七八"},
        {"111-222-3333", "一一一、 二二二、 三三三三"}, {"03-1234-5678 内線123", "ゼロ三、 一二三四、 五六七八、 内線 一二三"},
        {"9090-1234-5555-9876", "九〇九〇 一二三四 五五五五 九八七六"}, {"〒100-0001", "郵便番号一ゼロゼロのゼロゼロゼロ一"},
        {"503号室", "五〇三号室"}, {"+81-90-1234-5678", "プラス八一、 九ゼロ、 一二三四、 五六七八"},
        {"03(1234)5678", "ゼロ三、 一二三四、 五六七八"},
    });
}

TEST(JapaneseGrammars, ThousandsSpansWeekdaysFractionsUnitsMoneyAndCodes) {
    expectAll("ja", {
        {"12345000", "一千二百三十四万五千"}, {"100900000000", "一千九億"}, {"1000", "千"},
        {"5月30日(日)", "五月三十日日曜日"}, {"1800年代〜紀元前", "千八百年代から紀元前"}, {"今週5月30日〜6月3日", "今週五月三十日から六月三日"},
        {"12月19日〜23日(火〜土)", "十二月十九日から二十三日火曜日から土曜日"}, {"1 1/2", "一荷二分の一"},
        {"-√1荷1/2", "マイナスルート一荷二分の一"}, {"1荷√1/3", "一荷三分のルート一"}, {"-1/2L", "マイナス二分の一リットル"},
        {"60km/h", "時速六十キロ"}, {"50ｍ／ｓ", "秒速五十メートル"}, {"3.14m2", "三点一四平方メートル"}, {"5μg", "五マイクログラム"},
        {"¥12.50", "十二円五十銭"}, {"usd 1.25", "一ドル二十五セント"}, {"-500円", "マイナス五百円"}, {"jpy400", "四百円"},
        {"5米ドル25セント", "五ドル二十五セント"}, {"Chapter IV", "Chapter 四"}, {"chapter ix", "chapter 九"},
        {"covid-19", "コビッド十九"}, {"型番ABC-1234", "型番エービーシーハイフン一二三四"}, {"nvidia.co.jp", "nvidiaドットcoドットjp"},
        {"写真.JPG", "写真ドットJPG"}, {"Ms.鈴木", "ミス鈴木"}, {"vs.", "バーサス"},
    });
}

TEST(JapaneseGrammars, FullWidthPerUnitCodeDigitsDecadesAbbreviationsAndZero) {
    expectAll("ja", {
        // Full-width letters, digits and units.
        {"重さは５ｋｇです", "重さは五キロです"}, {"ＣＰＵの温度", "CPUの温度"}, {"ＭＰ３", "エムピー三"}, {"５０ｍ／ｓ", "秒速五十メートル"},
        // A distance per time is a speed; other units per unit take 毎.
        {"車は100 km/hで走る", "車は時速百キロで走る"}, {"3 km / h", "時速三キロ"}, {"2km/s", "秒速二キロ"}, {"5kg/hの流量", "五キロ毎時の流量"},
        {"10L/min", "十リットル毎分"},
        // Digits one by one after card, account and code words, and in ISBNs.
        {"カードの末尾1234", "カードの末尾一二三四"}, {"下4桁は5678です", "下四桁は五六七八です"}, {"口座番号0012345", "口座番号ゼロゼロ一二三四五"},
        {"電話番号090-1234-5678", "電話番号ゼロ九ゼロ、 一二三四、 五六七八"}, {"ISBN978-4-06-123456-7", "ISBN九七八、 四、 ゼロ六、 一二三四五六、 七"},
        // Decades and their ranges; two digits need the apostrophe.
        {"1970s", "千九百七十年代"}, {"1980s-1990s", "千九百八十年代から千九百九十年代"}, {"1970s〜80s", "千九百七十年代から八十年代"}, {"'80s", "八十年代"},
        // Roman numerals after 第 in either case.
        {"第iv条", "第四条"}, {"第XII条", "第十二条"}, {"Part ii", "Part 二"},
        // Abbreviations said in full.
        {"No.5", "ナンバー五"}, {"りんご、etc.", "りんご、エトセトラ"}, {"St. Louis", "セント Louis"}, {"Main St.", "Main ストリート"},
        {"Mt. Fuji", "マウント Fuji"}, {"Ave.", "アベニュー"},
        // Telephone groups with dots, x between numbers, zero with a unit.
        {"03.1234.5678", "ゼロ三、 一二三四、 五六七八"}, {"2024.12.31", "二千二十四年十二月三十一日"}, {"5th Ave.", "五th アベニュー"}, {"3x4", "三かける四"}, {"1920 x 1080", "千九百二十かける千八十"},
        {"0kg", "ゼロキロ"}, {"0円", "ゼロ円"}, {"$0", "ゼロドル"}, {"0.5kg", "零点五キロ"}, {"10円", "十円"},
        // Superscripts are powers, subscripts digits.
        {"5²", "五の二乗"}, {"x²", "x二乗"}, {"CO₂", "シーオー二"}, {"10cm³", "十立方センチメートル"},
    });
}

TEST(HindiGrammars, RoundTensInThousandsScaleWordsCodeGroupsAndWordsBeforeAHyphen) {
    expectAll("hi", {
        // Decimals and ordinals in hundreds, but in thousands where they end in a round ten.
        {"१८९०वां", "एक हज़ार आठ सौ नब्बेवां"}, {"१२५०.५", "एक हज़ार दो सौ पचास दशमलव पाँच"}, {"१९८१वीं", "उन्नीस सौ इक्यासीवीं"},
        {"१५००.२२", "पंद्रह सौ दशमलव दो दो"},
        // Scale words after an amount, in either script, said before the currency.
        {"$1.5 million", "एक दशमलव पाँच मिलियन डॉलर"}, {"$२.५ मिलियन", "दो दशमलव पाँच मिलियन डॉलर"},
        {"₹3.5 lakh", "तीन दशमलव पाँच लाख रुपये"}, {"1.5 million लोग", "एक दशमलव पाँच मिलियन लोग"},
        {"२ billion", "दो बिलियन"},
        // Digits after a word that names them, in groups too.
        {"आधार नंबर 1234 5678 9012", "आधार नंबर एक दो तीन चार पाँच छह सात आठ नौ शून्य एक दो"},
        {"कोड 12-34", "कोड एक दो तीन चार"},
        // Up to three capitals before a hyphen are initials; a longer run is a word.
        {"COVID-19", "COVID उन्नीस"}, {"ABC-123", "ए बी सी एक सौ तेईस"},
        // Units of area in letters.
        {"25 sq m", "पच्चीस वर्ग मीटर"}, {"५ hectare", "पाँच हेक्टेयर"},
    });
}

TEST(HindiGrammars, DottedClockTimesSpacedSuffixesCentsAloneTelephonesAbroadAndUnknowns) {
    expectAll("hi", {
        {"12.30 बजे", "बारह बजकर तीस मिनट"}, {"१२.३०", "बारह दशमलव तीन शून्य"},
        // An ordinal's suffix after a space; not the words वे and वी.
        {"७ वें स्थान", "सातवें स्थान"}, {"10 वीं कक्षा", "दसवीं कक्षा"}, {"5 वे लोग", "पाँच वे लोग"},
        {"$0.99", "निन्यानबे सेंट"}, {"€0.05", "पाँच सेंट"}, {"PM2.5", "PM दो दशमलव पाँच"},
        // Country codes before an area code or groups, without a plus before a mobile; an area code in brackets.
        {"+९१-११-२३४५६७८९", "प्लस नौ एक एक एक दो तीन चार पाँच छह सात आठ नौ"},
        {"+44 20 7946 0958", "प्लस चार चार दो शून्य सात नौ चार छह शून्य नौ पाँच आठ"},
        {"91-9876543210", "नौ एक नौ आठ सात छह पाँच चार तीन दो एक शून्य"}, {"99-1", "निन्यानबे से एक"},
        {"(022) 24567890", "शून्य दो दो दो चार पाँच छह सात आठ नौ शून्य"}, {"pin 560001", "pin पाँच छह शून्य शून्य शून्य एक"},
        // After a plus any run of digits is dialled; a country code before an area code in brackets.
        {"+231 0077283783", "प्लस दो तीन एक शून्य शून्य सात सात दो आठ तीन सात आठ तीन"},
        {"1 (08) 43646974", "एक शून्य आठ चार तीन छह चार छह नौ सात चार"},
        {"user@192.168.1.1", "यू एस ई आर एट एक नौ दो डॉट एक छह आठ डॉट एक डॉट एक"},
        // A coefficient before an unknown; a root sign.
        {"2x + 3 = 7", "दो एक्स प्लस तीन बराबर सात"}, {"√16 = 4", "वर्गमूल सोलह बराबर चार"},
    });
}

TEST(EastAsianGrammars, PercentageMinusHyphensFullWidthGroupsDaysSlashDatesAndCapitalsAfterNumbers) {
    expectAll("zh", {
        {"-百分之十", "负百分之十"}, {"增长-百分之二点五", "增长负百分之二点五"}, {"3-百分之十", "三-百分之十"},
        {"COVID-19", "COVID-十九"}, {"A-1", "A-一"},
        // Full-width digits take a full-width point and comma; between other
        // digits the full-width comma is the text's.
        {"１，０００元", "一千元"}, {"３．５", "三点五"}, {"3，500", "三，五百"},
        // 号 after a month is a day, and so is a day with nothing after it
        // but a mark; before a word it numbers that word.
        {"5号楼", "五号楼"}, {"1号线", "一号线"}, {"3月5号", "三月五日"}, {"今天是5号。", "今天是五日。"}, {"08号", "八日"},
        {"30号，", "三十日，"}, {"32号", "三十二号"}, {"到5号 为止", "到五日 为止"},
        {"4/1", "四月一日"}, {"1∶2", "一比二"}, {"1LDK", "一LDK"}, {"09时", "九时"},
        // Decades, generations and events with a middle dot.
        {"90年代", "九十年代"}, {"80后", "八零后"}, {"00后", "零零后"}, {"9·11事件", "九一一事件"}, {"5·20", "五二零"},
        {"50年", "五零年"}, {"2021·3", "二零二一年三月"},
        {"3号楼501室", "三号楼五零一室"}, {"1203房间", "一二零三房间"}, {"5室", "五室"},
    });
    expectAll("ja", {{"(243) 2813-2169", "二四三、 二八一三、 二一六九"}, {"907-8221-0924", "九ゼロ七、 八二二一、 ゼロ九二四"}, {"2-3-1", "二の三の一"},
                     {"4/1", "四月一日"}, {"1/2", "二分の一"}, {"3LDK", "三LDK"}, {"100GB", "百ギガバイト"}, {"07月09日", "七月九日"}, {"09時05分", "九時五分"}});
}

TEST(LanguageGrammars, FractionsInOneCharacterAndComparisons) {
    // A comparison sign is said between numbers and with spaces around it.
    expectAll("zh", {{"½", "二分之一"}, {"5⅓", "五又三分之一"}, {"¾杯", "四分之三杯"}, {"3<5", "三小于五"}, {"10 ≥ 2", "十大于等于二"},
                     {"x < 7", "x小于七"}, {"a > b", "a大于b"}});
    expectAll("ja", {{"½", "二分の一"}, {"2¾", "二荷四分の三"}, {"3<5", "三小なり五"}, {"x < 7", "x小なり七"}});
    expectAll("hi", {{"½", "आधा"}, {"¼", "एक बटा चार"}, {"2½", "ढाई"}, {"3½ किलो", "साढ़े तीन किलो"}, {"2¾", "पौने तीन"},
                     {"5⅓", "पाँच और एक बटा तीन"},
                     // Hindi names the sign after the right-hand side.
                     {"3 < 5", "तीन पाँच से कम"}, {"3<5", "तीन पाँच से कम"}, {"10>2", "दस दो से अधिक"}, {"x < 7", "एक्स सात से कम"},
                     {"x + 1 ≤ 7", "एक्स प्लस एक सात से कम या बराबर"}, {"2.5 ≥ -1", "दो दशमलव पाँच माइनस एक से अधिक या बराबर"},
                     {"कीमत > 100 है", "कीमत एक सौ से अधिक है"}});
}

TEST(EastAsianGrammars, MarkupPassesThroughWhole) {
    // A tag is kept as written, slash and digits too; what it holds is read.
    expectAll("ja", {{"<b>5</b>", "<b>五</b>"}, {"合計<br/>5人", "合計<br/>五人"}, {"<break time=\"2s\"/>", "<break time=\"2s\"/>"},
                     {"<prosody rate=\"slow\">₹50</prosody>", "<prosody rate=\"slow\">ルピー五十</prosody>"}});
    expectAll("zh", {{"<break time=\"2s\"/>", "<break time=\"2s\"/>"}});
}

TEST(JapaneseGrammars, TrillionsTownBlocksSmallRomanNumeralsAndFullWidthGroups) {
    expectAll("ja", {
        {"10000000000000", "十兆"}, {"1234567890123456", "一千二百三十四兆五千六百七十八億九千十二万三千四百五十六"},
        {"12345678901234567", "一二三四五六七八九零一二三四五六七"},
        {"東塩小路町721-1", "東塩小路町七百二十一の一"}, {"1番地3-5", "一番地三の五"}, {"3-5日", "三から五日"},
        {"第ⅳ章", "第四章"}, {"第ⅻ条", "第十二条"},
        {"￥１，０００", "千円"}, {"１．５", "一点五"}, {"１２，３４５，６７８", "一千二百三十四万五千六百七十八"},
    });
}

TEST(EastAsianGrammars, SignsOfTheirOwnAreSaidInInterfaceText) {
    // A sign no class reads is said by its name; one between numbers keeps
    // its arithmetic reading, a slash between two words stays, markup too.
    expectAll("zh", {
        {"PKCS#7 证书", "PKCS井号七 证书"}, {"问题 #12 已修复", "问题 井号十二 已修复"}, {"按 Ctrl+Alt+Del 重启", "按 Ctrl加Alt加Del 重启"},
        {"显示 GTK+ 选项", "显示 GTK加 选项"}, {"找不到 C++ 引用", "找不到 C加加 引用"}, {"*注意* 不要删除", "星号注意星号 不要删除"},
        {"输入 / 输出", "输入 斜杠 输出"}, {"输入/输出", "输入/输出"}, {"宽度 <= 0", "宽度小于等于零"}, {"当 x >= 1 时", "当 x大于等于一 时"},
        {"警告：$PATH 为空", "警告：美元符号PATH 为空"}, {"(%)", "(百分号)"}, {"count=N", "count等于N"}, {"[&]", "[和]"},
        {"[^a]", "[脱字符a]"}, {"2*8", "二乘八"}, {"2^10", "二的十次方"}, {"x^2", "x的二次方"}, {"√2", "根号二"},
        {"a^b", "a的b次方"}, {"10^-3", "十的负三次方"}, {"2**3", "二的三次方"},
        {"发邮件给 apt@packages.debian.org", "发邮件给 apt艾特packages.debian.org"}, {"<break time=\"2s\"/>", "<break time=\"2s\"/>"},
    });
    expectAll("ja", {
        {"PKCS#7 証明書", "PKCSシャープ七 証明書"}, {"問題 #12 を修正", "問題 シャープ十二 を修正"},
        {"Ctrl+Alt+Del を押す", "CtrlプラスAltプラスDel を押す"}, {"GTK+ のオプション", "GTKプラス のオプション"},
        {"C++ の参照", "Cプラスプラス の参照"}, {"*注意* 削除しない", "アスタリスク注意アスタリスク 削除しない"},
        {"* 二つのポート", "アスタリスク 二つのポート"}, {"入力 / 出力", "入力 スラッシュ 出力"}, {"幅 <= 0", "幅小なりイコール零"},
        {"x >= 1 のとき", "x大なりイコール一 のとき"}, {"警告: $PATH が空です", "警告: ドルPATH が空です"}, {"(%)", "(パーセント)"},
        {"count=N", "countイコールN"}, {"[&]", "[アンド]"}, {"2*8", "二かける八"}, {"2^10", "二の十乗"}, {"x^2", "xの二乗"},
        {"a^b", "aのb乗"}, {"10^-3", "十のマイナス三乗"}, {"2**3", "二の三乗"},
        {"<p />を追加", "<p />を追加"},
    });
}

TEST(JapaneseGrammars, HolidaysSerialCodesRootsAndRomanNumeralsAfterAWord) {
    expectAll("ja", {
        // A holiday in brackets after a date, alone or after its weekday.
        {"5月3日(祝)", "五月三日祝日"}, {"5月6日(月・休)", "五月六日月曜日休日"}, {"2024年5月6日（振休）", "二千二十四年五月六日振替休日"},
        // Serial codes: capitals and digits spelled, every hyphen said.
        {"AB-12-CD", "エービーハイフン一二ハイフンシーディー"}, {"X1-Y2", "エックス一ハイフンワイ二"},
        {"SN-2023-0045", "エスエヌハイフン二ゼロ二三ハイフンゼロゼロ四五"},
        // A root sign before a number.
        {"√2", "ルート二"}, {"√16は4", "ルート十六は四"},
        // Card numbers after 番号 too, and in groups of 4, 6 and 5; currency codes before an amount.
        {"カード番号1234-5678-9012-3456", "カード番号一二三四 五六七八 九〇一二 三四五六"},
        {"3782 822463 10005", "三七八二 八二二四六三 一〇〇〇五"}, {"CNY 100", "百元"}, {"CHF 20", "二十スイスフラン"},
        // A Roman numeral of two letters or more after a capitalised word; a lone I stays.
        {"World War II", "World War 二"}, {"Rocky IV", "Rocky 四"}, {"Windows XP", "Windows XP"}, {"Type I", "Type I"},
    });
}

TEST(HindiGrammars, MinorUnitsClockRangesPaddedMonthsMinusBeforeALetterAndFormulas) {
    expectAll("hi", {
        // Yen and naira with their minor units, the currency after the amount.
        {"¥5.50", "पाँच येन पचास सेन"}, {"₦10.25", "दस नाइरा पच्चीस कोबो"}, {"₦500", "पाँच सौ नाइरा"},
        {"৳20.50", "बीस टका पचास पैसे"},
        // A range of clock times.
        {"10:00-12:00", "दस बजे से बारह बजे"}, {"10:30 - 11:45", "दस बजकर तीस मिनट से ग्यारह बजकर पैंतालीस मिनट"},
        // A padded month before a year or a day past twelve; other pairs stay ranges or day and month.
        {"01-2024", "जनवरी दो हज़ार चौबीस"}, {"12-2024", "दिसंबर दो हज़ार चौबीस"}, {"05-15", "मई पंद्रह"}, {"10-20", "दस से बीस"},
        // A minus before an unknown, alone or in an equation.
        {"-x", "माइनस एक्स"}, {"x = -y", "एक्स बराबर माइनस वाई"},
        // Formulas with two-letter elements and brackets.
        {"Ca(OH)₂", "सी ए ओ एच दो"}, {"Fe₂O₃", "एफ ई दो ओ तीन"}, {"NaCl", "NaCl"},
        // Powers of a letter, negative powers, two asterisks for the sign.
        {"a^b", "ए की घात बी"}, {"10^-3", "दस की घात माइनस तीन"}, {"2**3", "दो क्यूब"},
    });
}

TEST(HindiGrammars, SignsOfTheirOwnAndVersionsInInterfaceText) {
    // A Latin word's version is read, a sign no class reads is named, a
    // comparison names its sign after the right-hand side.
    expectAll("hi", {
        {"सर्वर एक SOCKSv5 प्रॉक्सी सर्वर नहीं है", "सर्वर एक SOCKSv पाँच प्रॉक्सी सर्वर नहीं है"}, {"#10 लिफाफा", "हैश दस लिफाफा"},
        {"Super+Space दबाएँ", "Super प्लस Space दबाएँ"}, {"GTK+ विकल्प", "GTK प्लस विकल्प"},
        {"*महत्वपूर्ण* फ़ाइल", "तारांकन महत्वपूर्ण तारांकन फ़ाइल"}, {"चालू/बंद", "चालू स्लैश बंद"},
        {"Etc/GMT+5", "Etc स्लैश GMT प्लस पाँच"}, {"ऊंचाई <= 0 है", "ऊंचाई शून्य से कम या बराबर है"},
        {"x >= 1", "एक्स एक से अधिक या बराबर"}, {"a != b", "ए बी के बराबर नहीं"}, {"(%)", "(प्रतिशत)"}, {"[&]", "[एंड]"},
        {"count=N", "count बराबर N"}, {"$HOME खाली है", "डॉलर HOME खाली है"}, {"2*8", "दो गुणा आठ"}, {"(?< के बाद", "(?लेस दैन के बाद"},
    });
}

// The first character of `text` a speech synthesiser cannot say: a digit of
// any script, a currency or arithmetic sign, "@", "#", "&" or "/" (but a
// slash between two letters, as in 输入/输出); empty when none. Markup tags
// (<b>, </b>: a "<" then a letter or a slash) pass through as they are and
// are skipped; a "<" or ">" elsewhere is a comparison.
std::string firstUnspoken(const std::string& text) {
    static const char32_t signs[] = {U'@', U'=', U'+', U'*', U'/', U'%', U'$', U'€', U'£', U'¥', U'₹', U'°', U'×', U'÷', U'^',
                                     U'＋', U'＝', U'％', U'＠', U'／', U'￥', U'₩', U'₺', U'<', U'>', U'#', U'&', U'＃', U'＆'};
    // A letter of any script: not ASCII punctuation, a space or a digit, nor a CJK mark.
    auto letterAt = [&](std::size_t at) {
        if (at >= text.size()) return false;
        const auto b = static_cast<unsigned char>(text[at]);
        if (b < 0x80) return std::isalpha(b) != 0;
        return !(b == 0xE2 && at + 1 < text.size() && (static_cast<unsigned char>(text[at + 1]) & 0xFE) == 0x80) &&
               !(b == 0xE3 && at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0x80) &&
               !(b == 0xEF && at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0xBC);
    };
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '<' && i + 1 < text.size() && (std::isalpha(static_cast<unsigned char>(text[i + 1])) || text[i + 1] == '/')) {
            const auto close = text.find_first_of("<>", i + 1);
            if (close != std::string::npos && text[close] == '>') {
                i = close + 1;
                continue;
            }
        }
        const auto lead = static_cast<unsigned char>(text[i]);
        const int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t c = length == 1 ? lead : lead & (0x3F >> (length - 1));
        for (int k = 1; k < length && i + k < text.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        // Sub- and superscript digits and vulgar fractions are digits too.
        const bool digit = (c >= U'0' && c <= U'9') || (c >= 0xFF10 && c <= 0xFF19) || (c >= 0x0966 && c <= 0x096F) ||
                           (c >= 0x0660 && c <= 0x0669) || (c >= 0x06F0 && c <= 0x06F9) || (c >= 0x2070 && c <= 0x2089) ||
                           c == 0xB2 || c == 0xB3 || c == 0xB9 || (c >= 0xBC && c <= 0xBE) || (c >= 0x2150 && c <= 0x215F);
        // The character before a slash: step back over continuation bytes.
        std::size_t previous = i;
        while (previous > 0 && (static_cast<unsigned char>(text[--previous]) & 0xC0) == 0x80) {
        }
        const bool slashBetweenLetters = c == U'/' && i > 0 && letterAt(previous) && letterAt(i + 1);
        if (digit || (!slashBetweenLetters && std::find(std::begin(signs), std::end(signs), c) != std::end(signs))) {
            return text.substr(i, static_cast<std::size_t>(length));
        }
        i += static_cast<std::size_t>(length);
    }
    return {};
}

// Words made of numbers (in the scripts the language writes), signs before,
// between and after them, letters and e-mail addresses, in a sentence: the
// classes read what they know and the rest is still said, so nothing
// unspeakable is left.
// `forms` are a language's own forms, each "#" a number (第#, #/#kg).
void expectNothingUnread(const char* language, const std::vector<std::string>& digitScripts, const std::string& before,
                         const std::string& after, const char* space, const std::vector<std::string>& forms = {}) {
    std::mt19937 rng(20240611);
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    auto number = [&] {
        const auto& script = digitScripts[pick(digitScripts.size())];
        std::string n;
        for (std::size_t k = 0, length = 1 + pick(12); k < length; ++k) n += script.substr(pick(10) * (script.size() / 10), script.size() / 10);
        return n;
    };
    const std::vector<std::string> between = {"-", ".", ":", "/", ",", " ", "+", "×", "÷", "*", "=", "^", "~", "#", "&", " / ", " <= ", ">="};
    const std::vector<std::string> signsBefore = {"$", "€", "£", "¥", "₹", "+", "-", "@", "#", "*", "^", "&", "<"};
    const std::vector<std::string> signsAfter = {"%", "°", "$", "+", "=", "km", "kg", "#", "*", "&", ">"};
    // Signs among words, as interface text has them: keys, emphasis,
    // variables, options, a slash with spaces or beside another sign.
    const std::vector<std::string> signWords = {"Ctrl+Alt", "GTK+", "C++", "*ab*", "$HOME", "(%)", "a=b", "x^", "[^a]", "C#", "&amp;",
                                                "a & b", "a <= b", "x >= y", "a / b", "“/”", "(*)", "[=]", "a<b", "@ab", "-m/-F", "=>"};
    for (int i = 0; i < 400; ++i) {
        std::string word;
        for (std::size_t part = 0, parts = 1 + pick(3); part < parts; ++part) {
            switch (pick(forms.empty() ? 7 : 8)) {
                case 0: word += number(); break;
                case 1: word += number() + between[pick(between.size())] + number(); break;
                case 2: word += signsBefore[pick(signsBefore.size())] + number(); break;
                case 3: word += number() + signsAfter[pick(signsAfter.size())]; break;
                case 4: word += std::string(1, static_cast<char>('a' + pick(26))) + number(); break;
                case 5: word += "ab" + number() + "@mail.com"; break;
                case 6: word += signWords[pick(signWords.size())]; break;
                default:
                    for (const char c : forms[pick(forms.size())]) word += c == '#' ? number() : std::string(1, c);
                    break;
            }
            if (part + 1 < parts) word += space;
        }
        const std::string text = before + space + word + space + after;
        const auto spoken = normalized(text, language);
        EXPECT_EQ(firstUnspoken(spoken), "") << language << ": " << text << " -> " << spoken;
    }
}

TEST(ChineseGrammars, NothingIsLeftUnread) {
    expectNothingUnread("zh", {"0123456789", "０１２３４５６７８９"}, "价格是", "左右。", "",
                        {"#/#kg", "-#/# L", "#·#·#", "#・#・#", "#.#.#", "#.#.#.#", "# BC", "#b.c.", "#a.d.", "#年#月bc",
                         "-百分之#", "第#", "#.#块", "#块#毛", "iOS #.#.#", "COVID-#", "-百分之十", "#，#", "#½", "⅞", "#<#", "# > #",
                         "#年代", "#后", "#·#", "x < #"});
}

TEST(JapaneseGrammars, NothingIsLeftUnread) {
    expectNothingUnread("ja", {"0123456789", "０１２３４５６７８９"}, "合計は", "です。", "",
                        {"#ｋｇ", "# kg / h", "#km/h", "#s", "#'s", "'#s", "#x#", "# X #", "番号#", "末尾#", "下#桁は#", "ISBN#-#-#", "#.#.#",
                         "0円", "$0", "#²", "x²", "CO₂", "第iv条", "No.#", "町#-#", "番地#-#", "第ⅳ章", "#，#", "#．#", "#¼", "⅓", "#<#", "# > #", "x < #", "<b>#</b>", "<br/>#"});
}

TEST(HindiGrammars, NothingIsLeftUnread) {
    expectNothingUnread("hi", {"0123456789", "०१२३४५६७८९"}, "कुल", "है।", " ",
                        {"H₂O", "#²", "#³", "x⁴", "#k", "₹#k", "#.# हज़ार", "XL", "अध्याय XL", "#वीं", "<b>#</b>", "<p a=\"b\">₹#</p>",
                         "# #", "# GB", "$# million", "₹#.# lakh", "नंबर # # #", "COVID-#", "#वां", "# sq m",
                         "#.# बजे", "# वें", "$0.#", "PM#.#", "+# #-#", "#-#", "(#) #", "#x + #", "√#", "#½", "¾", "#<#", "#>#", "# < #", "x > #", "#.# ≥ -#",
                         "SOCKSv#", "uint#", "UTF-#", "Etc/GMT+#", "चालू/बंद", "# <= #"});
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
