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
        {"97", "noventa y siete"}, {"100", "cien"}, {"101", "ciento un"}, {"-5", "menos cinco"},
        {"1.234.567", "un millón doscientos treinta y cuatro mil quinientos sesenta y siete"},
        {"2000000", "dos millones"}, {"3,14", "tres coma catorce"}, {"1º", "primero"}, {"2ª", "segunda"},
        {"5 \xE2\x82\xAC", "cinco euros"}, {"1,50 \xE2\x82\xAC", "un euro con cincuenta céntimos"},
        {"\xE2\x82\xAC 21", "veintiún euros"}, {"14:30", "catorce y media"}, {"14:00", "catorce"},
        {"1:05", "una y cinco"}, {"5 de enero de 2024", "cinco de enero de dos mil veinticuatro"},
        {"1º de mayo", "primero de mayo"}, {"1.2345", "uno.dos tres cuatro cinco"}, {"25:00", "dos cinco:cero cero"},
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
        {"am 24.13.2023", "am zwei vier.eins drei.zwei null zwei drei"},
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
        {"info@example.com", "info एट example डॉट com"}, {"user2@mail.co.in", "user दो एट mail डॉट co डॉट in"},
        {"https://www.example.com", "https कोलन स्लैश स्लैश www डॉट example डॉट com"},
        {"www.abc.in/news", "www डॉट abc डॉट in स्लैश news"},
    });
}

TEST(HindiGrammars, IsoDatesMixedNumbersClockTimesAndAbbreviations) {
    // Mixed numbers the Hindi way (डेढ़, ढाई, साढ़े, सवा, पौने); a clock time
    // before बजे; titles said in full.
    expectAll("hi", {
        {"1 जनवरी, 1999", "एक जनवरी, उन्नीस सौ निन्यानबे"}, {"₹500/-", "पाँच सौ रुपये"},
        {"2024-04-01", "एक अप्रैल दो हज़ार चौबीस"}, {"1 1/2", "डेढ़"}, {"२ १/२", "ढाई"}, {"3 1/2", "साढ़े तीन"},
        {"2 1/4", "सवा दो"}, {"2 3/4", "पौने तीन"}, {"5 2/3", "पाँच सही दो बटा तीन"}, {"5 ft", "पाँच फ़ुट"},
        {"10 कि.मी.", "दस किलोमीटर"}, {"2020-21", "दो हज़ार बीस से इक्कीस"}, {"10:30 बजे", "दस बजकर तीस मिनट"},
        {"10:00 बजे", "दस बजे"}, {"डॉ. शर्मा", "डॉक्टर शर्मा"}, {"डॉ.शर्मा", "डॉक्टर शर्मा"},
        {"Dr. Rao", "डॉक्टर Rao"}, {"500 ई.पू.", "पाँच सौ ईसा पूर्व"},
    });
}

TEST(ChineseGrammars, AHyphenBetweenNumbersIsNeverAMinus) {
    // Ranges, telephone numbers; a minus only at the start or after a
    // space or a word, below zero for temperatures.
    expectAll("zh", {
        {"3-5天", "三到五天"}, {"3～5天", "三到五天"}, {"1.5-2.5米", "一点五到二点五米"}, {"10-20kg", "十到二十千克"},
        {"2019-2021年", "二零一九到二零二一年"}, {"2019-2021", "二零一九到二零二一"}, {"021-87654321", "零二一八七六五四三二一"},
        {"0755-1234567", "零七五五一二三四五六七"}, {"400-800-1234", "四零零八零零一二三四"}, {"+86 13812345678", "加八六一三八一二三四五六七八"},
        {"-5℃", "零下五摄氏度"}, {"今天-5℃", "今天零下五摄氏度"}, {"-2/5", "负五分之二"},
    });
}

TEST(ChineseGrammars, TimesDatesMoneyMeasuresRatiosAndArithmetic) {
    expectAll("zh", {
        {"09:15:30", "九点十五分三十秒"}, {"00:00:00", "零点零分零秒"}, {"09:05:30", "九点零五分三十秒"}, {"09:00:30", "九点零分三十秒"},
        {"10:00-22:00", "十点到二十二点"}, {"8:00-17:30", "八点到十七点三十分"}, {"2016年07月09号", "二零一六年七月九号"}, {"03月", "三月"},
        {"07月09号", "七月九号"}, {"2016.07.09", "二零一六年七月九日"}, {"$5", "五美元"}, {"€20", "二十欧元"}, {"£3", "三英镑"},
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
        {"12/25", "十二月二十五日"}, {"-50%", "负百分之五十"}, {"1日~3日", "一日到三日"}, {"¥1.5万", "一点五万元"}, {"30min", "三十分钟"}, {"2h", "二小时"},
    });
    expectAll("ja", {
        {"12/25", "十二月二十五日"}, {"-50%", "マイナス五十パーセント"}, {"1日〜3日", "一日から三日"}, {"30min", "三十分"}, {"2h", "二時間"},
        // A code joined to a decimal stays a name: PM2.5.
        {"PM2.5", "PM二点五"}, {"CO2を", "シーオー二を"},
    });
}

TEST(JapaneseGrammars, TelephoneNumbersRangesAddressesAndFractions) {
    // Telephone groups with ゼロ joined by の; block addresses with の.
    expectAll("ja", {
        {"03-5555-1234", "ゼロ三の五五五五の一二三四"}, {"080-1234-5678", "ゼロ八ゼロの一二三四の五六七八"}, {"0120-123-456", "ゼロ一二ゼロの一二三の四五六"},
        {"3-5日", "三から五日"}, {"3〜5日", "三から五日"}, {"10:00〜18:00", "十時から十八時"}, {"六本木6-10-1", "六本木六の十の一"},
        {"港区2-3-1", "港区二の三の一"}, {"2丁目3-1", "二丁目三の一"}, {"1/2", "二分の一"}, {"3/4", "四分の三"}, {"09:15:30", "九時十五分三十秒"},
    });
}

TEST(JapaneseGrammars, MoneyMeasuresErasRomanNumeralsAddressesTitlesAndCodes) {
    expectAll("ja", {
        {"¥3万", "三万円"}, {"$5", "五ドル"}, {"€10", "十ユーロ"}, {"£20", "二十ポンド"}, {"$5.50", "五点五ドル"}, {"5kg", "五キログラム"},
        {"3km", "三キロメートル"}, {"20℃", "二十度"}, {"-5℃", "マイナス五度"}, {"100GB", "百ギガバイト"}, {"R5", "令和五年"}, {"R.5", "令和五年"},
        {"R5年", "令和五年"}, {"H31", "平成三十一年"}, {"S64", "昭和六十四年"}, {"H31.4.30", "平成三十一年四月三十日"}, {"第IV章", "第四章"}, {"第XL章", "第四十章"},
        {"これは第IV章です", "これは第四章です"}, {"ルイXIV世", "ルイ十四世"}, {"Ⅲ", "三"}, {"info@example.com", "infoアットexampleドットcom"},
        {"連絡はinfo@example.co.jpまで", "連絡はinfoアットexampleドットcoドットjpまで"},
        {"https://www.example.com/news", "httpsコロンスラッシュスラッシュwwwドットexampleドットcomスラッシュnews"}, {"Dr.佐藤", "ドクター佐藤"},
        {"Mr.田中です", "ミスター田中です"}, {"MP3", "エムピー三"}, {"A4の紙", "エー四の紙"},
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
