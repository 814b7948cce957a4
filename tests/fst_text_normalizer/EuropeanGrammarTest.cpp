// The German, Spanish and French grammars class by class: dates, ordinals,
// fractions, Roman numerals, decimals, money, measures, times, telephone
// numbers, e-mail and web addresses and abbreviations, as a careful reader
// of each language says them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/fst_text_normalizer/LanguageExamples.hpp"

namespace fst_text_normalizer {
namespace {

using testing::expectAll;
using testing::normalized;

// One table of rows per language.
struct LanguageRows {
    const char* language;
    std::vector<testing::Example> rows;
};

void expectEach(const std::vector<LanguageRows>& languages) {
    for (const auto& language : languages) expectAll(language.language, language.rows);
}

// Tokens made of digit runs, letters and the marks a synthesiser cannot say,
// joined by the separators numbers are written with; a slash only between
// digits, and "<" only before a digit (a "<" before a letter opens a markup
// tag, which is kept whole).
std::vector<std::string> generatedTokens(std::uint32_t seed, int count) {
    static const char* const marks[] = {"@", "=", "+", "*", "%", "$", "\xE2\x82\xAC", "\xC2\xA3", "\xC2\xA5",
                                        "\xE2\x82\xB9", "\xC2\xB0", "\xC3\x97", "\xC3\xB7", ">", "^", "#", "&",
                                        "\xC2\xB2", "\xC2\xB3", "\xC2\xBD", "\xE1\xB5\x89", "\xE2\x85\x93", "\xE2\x85\x9E",
                                        "\xE2\x82\x82", "\xE2\x81\xB6", "\xE2\x81\xBB\xC2\xB3"};
    static const char* const letters[] = {"a", "B", "km", "x", "Ws", "mm", "h", "UTC", "sep", "m\xC2\xB2", ".\xC2\xBA", "Oct", "v",
                                          "H\xE2\x82\x82O"};
    static const char* const joins[] = {".", ",", "-", ":", " ", "\xE2\x80\x93", " x ", " / ", " = ", ". "};
    auto next = [&seed](std::uint32_t n) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % n;
    };
    auto digits = [&] {
        std::string run;
        for (std::uint32_t k = 0, n = 1 + next(12); k < n; ++k) run += static_cast<char>('0' + next(10));
        return run;
    };
    std::vector<std::string> tokens;
    for (int i = 0; i < count; ++i) {
        std::string token;
        for (std::uint32_t piece = 0, pieces = 1 + next(4); piece < pieces; ++piece) {
            switch (next(6)) {
                case 0: token += letters[next(14)]; break;
                case 1: token += marks[next(26)]; break;
                case 2: token += digits() + "/" + digits(); break;
                case 3: token += "<" + digits(); break;
                default: token += digits(); break;
            }
            if (piece + 1 < pieces) token += joins[next(10)];
        }
        tokens.push_back(token);
    }
    return tokens;
}

// Nothing leaves the normaliser unread: whatever the token, no digit (raised
// ones and vulgar fractions too), no named mark and no slash between numbers
// stays in what is spoken.
TEST(EuropeanGrammars, NothingLeftUnread) {
    const std::string unsaid[] = {"@", "=", "+", "*", "%", "$", "\xE2\x82\xAC", "\xC2\xA3", "\xC2\xA5",
                                  "\xE2\x82\xB9", "\xC2\xB0", "\xC3\x97", "\xC3\xB7", "<", ">", "^", "#", "&", "/",
                                  "\xC2\xB2", "\xC2\xB3", "\xC2\xBD", "\xE2\x85\x93", "\xE2\x85\x9E", "\xE2\x82\x82",
                                  "\xE2\x81\xB6"};
    const struct {
        const char* language;
        std::uint32_t seed;
    } languages[] = {{"de", 7}, {"es", 11}, {"fr", 13}};
    for (const auto& language : languages) {
        for (const auto& token : generatedTokens(language.seed, 300)) {
            SCOPED_TRACE(std::string(language.language) + ": " + token);
            const auto spoken = normalized(token, language.language);
            EXPECT_EQ(spoken.find_first_of("0123456789"), std::string::npos) << spoken;
            for (const auto& mark : unsaid) EXPECT_EQ(spoken.find(mark), std::string::npos) << spoken;
        }
    }
}

TEST(GermanGrammars, DatesOrdinalsAndFractions) {
    expectAll("de", {
        {"1990er Jahre", "neunzehnhundertneunziger Jahre"},
        {"die 80er", "die achtziger"},
        {"1/2", "ein halb"},
        {"3/4", "drei Viertel"},
        {"1/3", "ein Drittel"},
        {"2/5", "zwei Fünftel"},
        {"1 1/2", "ein ein halb"},
        {"3. Jan. 2020", "dritter Januar zweitausendzwanzig"},
        {"am 24. Dez.", "am vierundzwanzigsten Dezember"},
        {"3. märz 2015", "dritter März zweitausendfünfzehn"},
        {"42. Geburtstag", "zweiundvierzigster Geburtstag"},
        {"3. Klasse", "dritte Klasse"},
        {"2. Weltkrieg", "zweiter Weltkrieg"},
        {"der 3. märz", "der dritte März"},
        {"am 3. märz 2015", "am dritten März zweitausendfünfzehn"},
        {"3. Jahrhundert", "drittes Jahrhundert"},
        {"1. FC Köln", "erster FC Köln"},
        {"2024-03-05", "fünfter März zweitausendvierundzwanzig"},
    });
}

TEST(GermanGrammars, MoneyAndMeasures) {
    expectAll("de", {
        {"Es kostet 12,99 Euro.", "Es kostet zwölf Euro und neunundneunzig Cent."},
        {"Das kostet 12,- €.", "Das kostet zwölf Euro."},
        {"$5", "fünf Dollar"},
        {"3,50 €", "drei Euro und fünfzig Cent"},
        {"€1,5 Millionen", "eins Komma fünf Millionen Euro"},
        {"CHF 20", "zwanzig Franken"},
        {"20 CHF", "zwanzig Franken"},
        {"5 $", "fünf Dollar"},
        {"£10", "zehn Pfund"},
        {"2 Mio. €", "zwei Millionen Euro"},
        {"300 m", "dreihundert Meter"},
        {"5 km", "fünf Kilometer"},
        {"2,5 kg", "zwei Komma fünf Kilogramm"},
        {"1 l", "ein Liter"},
        {"20 °C", "zwanzig Grad Celsius"},
        {"100 km/h", "einhundert Kilometer pro Stunde"},
        {"3 m²", "drei Quadratmeter"},
        {"5 h", "fünf Stunden"},
        {"30 min", "dreißig Minuten"},
        {"500 g", "fünfhundert Gramm"},
        {"-5 °C", "minus fünf Grad Celsius"},
        {"1 km", "ein Kilometer"},
        {"5,5 km", "fünf Komma fünf Kilometer"},
        {"2 Std.", "zwei Stunden"},
        {"1 t", "eine Tonne"},
        {"50 kWh", "fünfzig Kilowattstunden"},
        {"Der Preis beträgt 3,50 €.", "Der Preis beträgt drei Euro und fünfzig Cent."},
        {"Das kostet 20 CHF.", "Das kostet zwanzig Franken."},
        {"USD 100", "einhundert Dollar"},
    });
}

TEST(GermanGrammars, TimesTelephoneAddressesAndAbbreviations) {
    expectAll("de", {
        {"24:00 Uhr", "vierundzwanzig Uhr"},
        {"18:30:15 Uhr", "achtzehn Stunden dreißig Minuten und fünfzehn Sekunden"},
        {"(030) 1234-5678", "null drei null, eins zwei drei vier, fünf sechs sieben acht"},
        {"+49 89 123456", "plus neunundvierzig, acht neun, eins zwei drei vier fünf sechs"},
        {"+49 (0)89 123456", "plus neunundvierzig, acht neun, eins zwei drei vier fünf sechs"},
        {"info@beispiel.de", "info at beispiel punkt de"},
        {"www.beispiel.de", "w w w punkt beispiel punkt de"},
        {"https://www.beispiel.de/kontakt", "h t t p s Doppelpunkt Schrägstrich Schrägstrich w w w punkt beispiel punkt de Schrägstrich kontakt"},
        {"Dr. Müller", "Doktor Müller"},
        {"Prof. Schmidt", "Professor Schmidt"},
        {"Nr. 5", "Nummer fünf"},
        {"z. B. Äpfel", "zum Beispiel Äpfel"},
        {"Brot, Milch usw.", "Brot, Milch und so weiter"},
        {"bzw.", "beziehungsweise"},
        {"ca. 20 Leute", "circa zwanzig Leute"},
        {"Hauptstr. 5", "Hauptstraße fünf"},
        {"E-Mail: max.mustermann@gmx.de", "E-Mail: max punkt mustermann at gmx punkt de"},
        {"Ruf an: 0171 1234567", "Ruf an: null eins sieben eins, eins zwei drei vier fünf sechs sieben"},
        {"Er wohnt in der Hauptstr. 5.", "Er wohnt in der Hauptstraße fünf."},
    });
}

TEST(SpanishGrammars, FractionsOrdinalsAndRomanNumerals) {
    expectAll("es", {
        {"1/2", "medio"},
        {"1/2 litro", "medio litro"},
        {"½ hora", "media hora"},
        {"3/4", "tres cuartos"},
        {"2/3", "dos tercios"},
        {"5/8", "cinco octavos"},
        {"1 3/4", "uno y tres cuartos"},
        {"1/11", "un onceavo"},
        {"7/12", "siete doceavos"},
        {"3/100", "tres centésimos"},
        {"1/10", "un décimo"},
        {"1.er", "primer"},
        {"21.º", "vigesimoprimero"},
        {"1234.ª", "milésima ducentésima trigésima cuarta"},
        {"1001.er", "milésimo primer"},
        {"3.ᵉʳ", "tercer"},
        {"siglo XXI", "siglo veintiuno"},
        {"Felipe VI", "Felipe sexto"},
        {"Alfonso XIII", "Alfonso trece"},
        {"Generación X", "Generación diez"},
        {"el 1.er piso", "el primer piso"},
        {"2 1/2", "dos y medio"},
        {"siglo XIX", "siglo diecinueve"},
        {"Carlos V", "Carlos quinto"},
        {"½", "medio"},
        {"100/1000", "cien milésimos"},
    });
}

TEST(SpanishGrammars, DatesTimesAndNumbers) {
    expectAll("es", {
        {"3 ene. 2020", "tres de enero de dos mil veinte"},
        {"1 de mayo", "primero de mayo"},
        {"1 mayo", "primero de mayo"},
        {"01/05/2024", "primero de mayo de dos mil veinticuatro"},
        {"13:45", "trece y cuarenta y cinco"},
        {"1:00", "una"},
        {"1:45 p. m.", "una y cuarenta y cinco de la tarde"},
        {"10:00 a. m.", "diez de la mañana"},
        {"1.30 h", "una y media"},
        {"13:45:10", "trece horas cuarenta y cinco minutos y diez segundos"},
        {"45,27", "cuarenta y cinco coma veintisiete"},
        {"5 000 millones", "cinco mil millones"},
        {"a las 13:45 h", "a las trece y cuarenta y cinco"},
        {"10 a. m.", "diez de la mañana"},
        {"8:30 p. m.", "ocho y media de la noche"},
        {"12:00 p. m.", "doce del mediodía"},
        {"2024-05-01", "primero de mayo de dos mil veinticuatro"},
    });
}

TEST(SpanishGrammars, MeasuresMoneyTelephoneAddressesAndAbbreviations) {
    expectAll("es", {
        {"Cuesta 12,99 euros.", "Cuesta doce euros con noventa y nueve céntimos."},
        {"Tel.: 912 345 678", "teléfono: nueve uno dos, tres cuatro cinco, seis siete ocho"},
        {"1° de mayo", "primero de mayo"},
        {"5 km", "cinco kilómetros"},
        {"2,5 kg", "dos coma cinco kilogramos"},
        {"20 °C", "veinte grados Celsius"},
        {"100 km/h", "cien kilómetros por hora"},
        {"21 km", "veintiún kilómetros"},
        {"1 kg", "un kilogramo"},
        {"$5", "cinco dólares"},
        {"MXN 200", "doscientos pesos mexicanos"},
        {"$3,50", "tres dólares con cincuenta centavos"},
        {"912 345 678", "nueve uno dos, tres cuatro cinco, seis siete ocho"},
        {"+34 612-345-678", "más treinta y cuatro, seis uno dos, tres cuatro cinco, seis siete ocho"},
        {"juan@ejemplo.es", "j u a n arroba e j e m p l o punto e s"},
        {"www.ejemplo.com/pagina", "w w w punto e j e m p l o punto com barra p a g i n a"},
        {"Dr. García", "doctor García"},
        {"Sr. López", "señor López"},
        {"Sra. Pérez", "señora Pérez"},
        {"Ud.", "usted"},
        {"manzanas, peras, etc.", "manzanas, peras, etcétera"},
        {"-3 °C", "menos tres grados Celsius"},
        {"$1", "un dólar"},
        {"$1,50", "un dólar con cincuenta centavos"},
        {"USD 100", "cien dólares"},
        {"€2,5 millones", "dos coma cinco millones de euros"},
        {"21 h", "veintiuna horas"},
        {"200 km", "doscientos kilómetros"},
        {"91 234 56 78", "nueve uno, dos tres cuatro, cinco seis, siete ocho"},
        {"Escríbeme a maria.lopez@correo.es.", "Escríbeme a m a r i a punto l o p e z arroba c o r r e o punto e s."},
        {"https://www.ejemplo.com", "h t t p s dos puntos barra barra w w w punto e j e m p l o punto com"},
        {"El Sr. López llegó.", "El señor López llegó."},
    });
}

TEST(FrenchGrammars, OrdinalsFractionsDecimalsAndDates) {
    expectAll("fr", {
        {"1/2", "un demi"},
        {"3/4", "trois quarts"},
        {"1/3", "un tiers"},
        {"2/5", "deux cinquièmes"},
        {"1 1/2", "un et un demi"},
        {"3 janv. 2020", "trois janvier deux mille vingt"},
        {"3000e", "trois millième"},
        {"4 250e", "quatre mille deux cent cinquantième"},
        {"2021e", "deux mille vingt et unième"},
        {"les 1ers", "les premiers"},
        {"les 3es", "les troisièmes"},
        {"2nd", "second"},
        {"2nde", "seconde"},
        {"4°", "quatrième"},
        {"1 812,305", "mille huit cent douze virgule trois cent cinq"},
        {"2024-03-05", "cinq mars deux mille vingt-quatre"},
        {"XXIe siècle", "vingt et unième siècle"},
        {"Louis XIV", "Louis quatorze"},
        {"François Ier", "François premier"},
        {"la 2nde guerre", "la seconde guerre"},
    });
}

TEST(FrenchGrammars, TimesMoneyAndMeasures) {
    expectAll("fr", {
        {"0 h 15", "zéro heure quinze"},
        {"14:30:15", "quatorze heures trente minutes quinze secondes"},
        {"3,50 €", "trois euros cinquante"},
        {"5€50", "cinq euros cinquante"},
        {"$5", "cinq dollars"},
        {"5 km", "cinq kilomètres"},
        {"1 km", "un kilomètre"},
        {"2,5 kg", "deux virgule cinq kilogrammes"},
        {"20 °C", "vingt degrés Celsius"},
        {"100 km/h", "cent kilomètres par heure"},
        {"3 m²", "trois mètres carrés"},
        {"80 €", "quatre-vingts euros"},
        {"200 km", "deux cents kilomètres"},
        {"1,5 million €", "un virgule cinq million d'euros"},
        {"5 $", "cinq dollars"},
        {"2 £", "deux livres"},
        {"-5 °C", "moins cinq degrés Celsius"},
    });
}

TEST(FrenchGrammars, TelephoneAddressesAndAbbreviations) {
    expectAll("fr", {
        {"Ça coûte 12,99 euros.", "Ça coûte douze euros quatre-vingt-dix-neuf."},
        {"Tél. : 01 23 45 67 89", "téléphone : zéro un, vingt-trois, quarante-cinq, soixante-sept, quatre-vingt-neuf"},
        {"n°5", "numéro cinq"},
        {"01 23 45 67 89", "zéro un, vingt-trois, quarante-cinq, soixante-sept, quatre-vingt-neuf"},
        {"+33 (0)1 23 45 67 89", "plus trente-trois, un, vingt-trois, quarante-cinq, soixante-sept, quatre-vingt-neuf"},
        {"06.12.34.56.78", "zéro six, douze, trente-quatre, cinquante-six, soixante-dix-huit"},
        {"jean@exemple.fr", "jean arobase exemple point fr"},
        {"www.exemple.fr", "w w w point exemple point fr"},
        {"M. Dupont", "monsieur Dupont"},
        {"Mme Martin", "madame Martin"},
        {"Dr Durand", "docteur Durand"},
        {"Dʳ Durand", "docteur Durand"},
        {"n° 5", "numéro cinq"},
        {"+33 1 23 45 67 89", "plus trente-trois, un, vingt-trois, quarante-cinq, soixante-sept, quatre-vingt-neuf"},
        {"Appelez le 06 12 34 56 78.", "Appelez le zéro six, douze, trente-quatre, cinquante-six, soixante-dix-huit."},
        {"https://www.exemple.fr/contact", "h t t p s deux-points barre oblique barre oblique w w w point exemple point fr barre oblique contact"},
        {"M. et Mme Dupont", "monsieur et madame Dupont"},
    });
}

TEST(GermanGrammars, ScalesOrdinalsAloneMoneyBeyondCentsUnitsAndDates) {
    expectAll("de", {
        // Every scale up to the Billiarden; a number with a full stop that is the whole text is an ordinal.
        {"9789382536130", "neun Billionen siebenhundertneunundachtzig Milliarden dreihundertzweiundachtzig Millionen "
                          "fünfhundertsechsunddreißigtausendeinhundertdreißig"},
        {"1.", "erster"}, {"101.", "einhunderterster"},
        // Cents with "und", zeros after them dropped; more digits read as a decimal amount.
        {"€2,20", "zwei Euro und zwanzig Cent"}, {"$2,000", "zwei Dollar"}, {"$2,201", "zwei Komma zwei null eins Dollar"},
        {"€0,20", "zwanzig Cent"},
        // Units per unit, in lower case, after a scale word and after a fraction.
        {"42259/m²", "zweiundvierzigtausendzweihundertneunundfünfzig pro Quadratmeter"},
        {"56,3 /km²", "sechsundfünfzig Komma drei pro Quadratkilometer"}, {"2 kwh", "zwei Kilowattstunden"},
        {"2,2 Millionen km/h", "zwei Komma zwei Millionen Kilometer pro Stunde"}, {"1 1/2 ft", "ein ein halb Fuß"},
        // A year and its month; a year in two digits; a month abbreviated in lower case.
        {"2003-03", "März zweitausenddrei"}, {"08.02.95", "achter Februar fünfundneunzig"},
        {"2. mär. 2003", "zweiter März zweitausenddrei"},
        // A two-digit country code as a number; a handle; a title in lower case.
        {"+49 12341234", "plus neunundvierzig, eins zwei drei vier eins zwei drei vier"}, {"@jensen.me", "at jensen punkt me"},
        {"dr. dao", "Doktor dao"}, {"1/345", "ein Dreihundertfünfundvierzigstel"},
        // What no class reads is still spoken.
        {"B2A23C", "B zwei A zwei drei C"},
    });
}

TEST(GermanGrammars, ScaleOrdinalsSecondsShortDatesDecadesUnitsAndAbbreviations) {
    expectAll("de", {
        // Whole hundreds, thousands and millions as ordinals say no "ein"; the rest keeps it.
        {"100.", "hundertster"}, {"1000.", "tausendster"}, {"1000000.", "millionster"},
        {"dem 1000000. Besucher", "dem millionsten Besucher"}, {"2000000.", "zweimillionster"},
        {"1100.", "eintausendhundertster"},
        // With seconds each part of a time takes its unit.
        {"07:05:09 Uhr", "sieben Stunden fünf Minuten und neun Sekunden"},
        {"01:01:01 Uhr", "eine Stunde eine Minute und eine Sekunde"},
        // A day and month with their full stops; short month names between hyphens.
        {"3.5.", "dritter Mai"}, {"am 3.5. geht es los", "am dritten Mai geht es los"},
        {"Sep-04-2019", "vierter September zweitausendneunzehn"}, {"04-Sep", "vierter September"},
        {"04-okt-2019", "vierter Oktober zweitausendneunzehn"}, {"Dec-24-2019", "vierundzwanzigster Dezember zweitausendneunzehn"},
        // Decades inflected, with their "Jahre", with an apostrophe, and two of them as a range.
        {"in den 80ern", "in den achtzigern"}, {"die 1990er-Jahre", "die neunzehnhundertneunziger Jahre"},
        {"'80er", "achtziger"}, {"1950er\xE2\x80\x93" "70er", "neunzehnhundertfünfziger bis siebziger"},
        // Thousands grouped with spaces; squares and cubes; the degree sign written in other ways.
        {"1 000 000 Euro", "eine Million Euro"}, {"12\xE2\x80\xAF" "500 km", "zwölftausendfünfhundert Kilometer"},
        {"3 m2", "drei Quadratmeter"}, {"5 cm³", "fünf Kubikzentimeter"}, {"2 mm^2", "zwei Quadratmillimeter"},
        {"20 ℃", "zwanzig Grad Celsius"}, {"5 ° C", "fünf Grad Celsius"}, {"100 PS", "einhundert Pferdestärken"},
        // After the hundreds one is "eins" before a noun too.
        {"301 Euro", "dreihunderteins Euro"}, {"1264301000000000", "eine Billiarde zweihundertvierundsechzig "
                                                                  "Billionen dreihunderteins Milliarden"},
        // Street words after the name they end; titles of several.
        {"Marktpl. 3", "Marktplatz drei"}, {"Goethe-Str. 7", "Goethe-Straße sieben"},
        {"Dres. Müller und Schmidt", "Doktoren Müller und Schmidt"}, {"Hbf.", "Hauptbahnhof"},
        // A whole number and its fraction said as one; a fraction with a sign.
        {"2 1/4", "zwei ein Viertel"}, {"2½", "zwei ein halb"}, {"-1/2", "minus ein halb"},
        // A month and its year; "uhr" in lower case; zeros after a money amount's last digit.
        {"jan. 2020", "Januar zweitausendzwanzig"}, {"14.00 uhr", "vierzehn Uhr"}, {"2:15 uhr", "zwei Uhr fünfzehn"},
        {"$2,2010", "zwei Komma zwei null eins Dollar"},
        // A number and a capital after a hyphen.
        {"133-A", "einhundertdreiunddreißig A"},
        // One before a noun takes its gender; an ordinal before its noun also before a full stop.
        {"Ich habe 1 Frage.", "Ich habe eine Frage."}, {"1 Tag", "ein Tag"}, {"3. Klasse.", "dritte Klasse."},
        {"2. Jh.", "zweites Jahrhundert"}, {"im 19. Jh.", "im neunzehnten Jahrhundert"},
        {"1 Mio. Menschen", "eine Million Menschen"},
        // Ordinals with their thousands grouped; years after the words that announce them.
        {"der 1.000. Besucher", "der tausendste Besucher"}, {"um 1900", "um neunzehnhundert"},
        {"bis 1500 Euro", "bis eintausendfünfhundert Euro"},
        // A typeset minus; the international prefix before a country code; cents and billions.
        {"\xE2\x88\x92" "8 °C", "minus acht Grad Celsius"}, {"0049 30 123456", "plus neunundvierzig, drei null, eins zwei drei vier fünf sechs"},
        {"99 ct", "neunundneunzig Cent"}, {"$1 billion", "eins Billion Dollar"},
    });
}

TEST(GermanGrammars, RangesDimensionsRatesDottedGroupsAndZones) {
    expectAll("de", {
        // Each end of a range read as its class, years as years, clock times as times.
        {"Seiten 40-45", "Seiten vierzig bis fünfundvierzig"}, {"5\xE2\x80\x93" "10 %", "fünf bis zehn Prozent"},
        {"\xE2\x82\xAC" "10\xE2\x80\x93" "20", "zehn bis zwanzig Euro"}, {"2,5-3,5 kg", "zwei Komma fünf bis drei Komma fünf Kilogramm"},
        {"1914\xE2\x80\x93" "1918", "neunzehnhundertvierzehn bis neunzehnhundertachtzehn"},
        {"1914-18", "neunzehnhundertvierzehn bis achtzehn"}, {"1970-2010", "neunzehnhundertsiebzig bis zweitausendzehn"},
        {"14:00-16:00 Uhr", "vierzehn Uhr bis sechzehn Uhr"}, {"9:30 \xE2\x80\x93 17:00", "neun Uhr dreißig bis siebzehn Uhr"},
        // Dimensions with "mal"; rates with a slash, spaced or not; a fraction or a bare decimal before a unit.
        {"3 x 4 m", "drei mal vier Meter"}, {"2x4 ft", "zwei mal vier Fuß"}, {"90 km / h", "neunzig Kilometer pro Stunde"},
        {"15 /kg", "fünfzehn pro Kilogramm"}, {"5 kg/m²", "fünf Kilogramm pro Quadratmeter"},
        {"3/4 l", "drei Viertel Liter"}, {",5 l", "null Komma fünf Liter"},
        // Dotted groups that are no thousands; time zones and their offsets part by part.
        {"192.168.0.1", "einhundertzweiundneunzig punkt einhundertachtundsechzig punkt null punkt eins"},
        {"Version 2.0.1", "Version zwei punkt null punkt eins"}, {"UTC+2", "u t c plus zwei"},
        {"GMT-3:30", "g m t minus drei dreißig"}, {"14:00 Uhr MEZ", "vierzehn Uhr m e z"},
        // Every vulgar fraction character, alone, after a whole number and before a unit.
        {"\xE2\x85\x93", "ein Drittel"}, {"2\xE2\x85\x94", "zwei zwei Drittel"}, {"\xE2\x85\x9B l", "ein Achtel Liter"},
        {"x\xE2\x85\x9Ey", "x sieben Achtel y"},
    });
}

TEST(SpanishGrammars, ScalesFractionsTimesAndAddresses) {
    expectAll("es", {
        {"3 000 000 000 000", "tres billones"},
        // Denominators: named up to 99 (-avo in one word), hundreds and thousands; else one number over another.
        {"1 1/2", "uno y medio"}, {"1/21", "un veintiunavo"}, {"1/41", "un cuarentaiunavo"},
        {"1/101", "uno sobre ciento uno"}, {"1/2000", "un dosmilésimo"}, {"1/100.000", "un cienmilésimo"},
        // Minutes after "y", a quarter and a half; hours with a full stop; a time zone spelled.
        {"5:02 p.m.", "cinco y dos de la tarde"}, {"12.15 p.m.", "doce y cuarto del mediodía"}, {"1.00", "una"},
        {"2 h 30 min", "dos y media"}, {"5:02 est", "cinco y dos e s t"},
        // Telephone numbers in the American way, with an extension.
        {"123-123-5678", "uno dos tres, uno dos tres, cinco seis siete ocho"},
        {"+58 (123) 123-5678 ext. 12",
         "más cincuenta y ocho, uno dos tres, uno dos tres, cinco seis siete ocho, extensión uno dos"},
        // Addresses: letters spelled but for the words everyone says; marks by name.
        {"abc@abc.com", "a b c arroba a b c punto com"}, {"nvidia.com/1|2", "nvidia punto com barra uno barra vertical dos"},
        {"Boston, MA 02108", "Boston, Massachusetts cero dos uno cero ocho"},
        {"321 Elm St., Boston", "trescientos veintiuno Elm Street, Boston"}, {"Apt. 5B", "Apartamento cinco B"},
        {"182 esq. toledo", "ciento ochenta y dos esquina toledo"}, {"el dr.", "el doctor"},
    });
}

TEST(SpanishGrammars, DatesDecimalsMeasuresAndOrdinals) {
    expectAll("es", {
        {"abril 30", "treinta de abril"}, {"vier. 10 de mayo", "viernes diez de mayo"},
        {"10.000 a. c.", "diez mil antes de Cristo"}, {"año mcmlxxxix", "año mil novecientos ochenta y nueve"},
        // Longer fractional parts two digits at a time.
        {"3,1415", "tres coma catorce quince"}, {"1,5332", "uno coma cincuenta y tres treinta y dos"},
        // The number agrees with a feminine unit; per unit; a fraction after the unit.
        {"200.045 mph", "doscientas mil cuarenta y cinco millas por hora"},
        {"4,51/s", "cuatro coma cincuenta y uno por segundo"}, {"2 1/2 km", "dos kilómetros y medio"},
        {"11.ᵉʳ", "decimoprimer"}, {"21.ᵉʳ", "vigesimoprimer"}, {"1ro", "primero"}, {"1ra", "primera"},
    });
}

TEST(FrenchGrammars, ScalesCommaGroupsAndRaisedTitles) {
    expectAll("fr", {
        {"1593072962", "un milliard cinq cent quatre-vingt-treize millions soixante-douze mille neuf cent soixante-deux"},
        {"415,297", "quatre cent quinze virgule deux cent quatre-vingt-dix-sept"},
        {"1 000 000 000e", "un milliardième"},
        {"M\xE1\xB5\x90\xE1\xB5\x89", "madame"},
        {"M\xCB\xA1\xCB\xA1\xE1\xB5\x89\xCB\xA2", "mesdemoiselles"},
    });
}

TEST(SpanishGrammars, RangesDimensionsArithmeticDottedGroupsAndZones) {
    expectAll("es", {
        // Each end of a range read as its class, joined by "a".
        {"páginas 40-45", "páginas cuarenta a cuarenta y cinco"},
        {"1914\xE2\x80\x93" "1918", "mil novecientos catorce a mil novecientos dieciocho"},
        {"5-10 %", "cinco a diez por ciento"}, {"10-20 €", "diez a veinte euros"}, {"€10-20", "diez a veinte euros"},
        {"ganó 2-1", "ganó dos a uno"},
        {"3 x 4 m", "tres por cuatro metros"}, {"3 × 4 × 5 cm", "tres por cuatro por cinco centímetros"},
        {"2 + 2 = 4", "dos más dos es igual a cuatro"}, {"5-3=2", "cinco menos tres es igual a dos"},
        {"versión 2.3.1", "versión dos punto tres punto uno"}, {"1.000.000", "un millón"},
        {"2:00 pm gmt-4:30", "dos de la tarde g m t menos cuatro treinta"},
        {"3:00 p.m. pyt", "tres de la tarde hora estándar de Paraguay"}, {"UTC+2", "u t c más dos"},
        {"04-sep-2019", "cuatro de septiembre de dos mil diecinueve"}, {"Sep-04-2019", "cuatro de septiembre de dos mil diecinueve"},
        {"2020/05/03", "tres de mayo de dos mil veinte"},
        // A telephone number's groups are no range.
        {"(55) 1234-5678", "cinco cinco, uno dos tres cuatro, cinco seis siete ocho"},
        {"5000-6000 €", "cinco mil a seis mil euros"},
        // A decimal comma in a code said; a toll-free number's prefix whole.
        {"1,2-a", "uno coma dos a"}, {"a-5", "a cinco"}, {"0-800-hermano", "cero ochocientos hermano"},
        {"0800-123-456", "cero ochocientos uno dos tres, cuatro cinco seis"},
    });
}

TEST(SpanishGrammars, UnitsAfterFractionsAgreementOrdinalsAndCenturies) {
    expectAll("es", {
        {"90 km / h", "noventa kilómetros por hora"}, {"5 cm³", "cinco centímetros cúbicos"}, {",5 l", "cero coma cinco litros"},
        {"2/3 l", "dos tercios de litro"}, {"1/2 h", "media hora"}, {"1 1/2 h", "una hora y media"},
        {"3 1/2 horas", "tres horas y media"}, {"2 3/4 tazas", "dos tazas y tres cuartos"},
        {"1 3/5 mph", "una y tres quintos de millas por hora"}, {"3 1/4 in", "tres pulgadas y un cuarto"},
        // The last word of a decimal agrees with the noun after it.
        {"1,01 mph", "una coma cero una millas por hora"}, {"0,0101 s", "cero coma cero uno cero un segundos"},
        {"1,53321 millones", "uno coma cincuenta y tres treinta y dos un millones"},
        {"8,52 %", "ocho coma cincuenta y dos por ciento"}, {"4,51/s", "cuatro coma cincuenta y uno por segundo"},
        {"11.º", "undécimo"}, {"111.ª", "centésima undécima"}, {"28.º", "vigesimoctavo"},
        {"500.001.ª", "quinientasmilésima primera"},
        {"Lic. Pérez", "licenciado Pérez"}, {"Ste. 200", "Suite doscientos"},
        {"55 Sunset Blvd., Los Angeles", "cincuenta y cinco Sunset Boulevard, Los Angeles"},
        {"Isabel II", "Isabel segunda"}, {"maría vii", "maría séptima"}, {"Luis xiv", "Luis catorce"},
        {"s. xv", "siglo quince"}, {"siglo xxi", "siglo veintiuno"},
    });
}

TEST(FrenchGrammars, RangesDimensionsArithmeticDottedGroupsAndCodes) {
    expectAll("fr", {
        {"pages 40-45", "pages quarante à quarante-cinq"}, {"pages 40 - 45", "pages quarante à quarante-cinq"},
        {"5\xE2\x80\x93" "10 %", "cinq à dix pour cent"},
        {"10-20 €", "dix à vingt euros"}, {"3 x 4 m", "trois sur quatre mètres"}, {"2x4", "deux sur quatre"},
        {"3 x 4 = 12", "trois fois quatre égale douze"},
        {"192.168.1.1", "cent quatre-vingt-douze point cent soixante-huit point un point un"},
        {"GMT-3:30", "g m t moins trois trente"}, {"14h30 UTC+1", "quatorze heures trente u t c plus un"},
        // The parts of a code joined by hyphens each read as its class.
        {"12,5-b", "douze virgule cinq b"}, {"COVID-19", "COVID dix-neuf"}, {"A-320-B", "A trois cent vingt B"},
    });
}

TEST(FrenchGrammars, DecimalCommaScalesDecadesTitlesOrdinalsAndUnits) {
    expectAll("fr", {
        // The comma is the decimal mark unless the groups cannot be a decimal.
        {"12,375", "douze virgule trois cent soixante-quinze"}, {"818,5", "huit cent dix-huit virgule cinq"},
        {"1,000,000", "un million"}, {",5 l", "zéro virgule cinq litres"},
        {"1 000 000 000 000 000", "un billiard"}, {"les années 80", "les années quatre-vingt"},
        // Titles with raised letters; "me" is a word.
        {"il me dit", "il me dit"}, {"Mᵉ Dupont", "maître Dupont"}, {"Mᵍʳ Martin", "monseigneur Martin"},
        {"Cⁱᵉ", "compagnie"}, {"Dʳᵉ Morel", "docteure Morel"}, {"en 52 av. J.-C.", "en cinquante-deux avant Jésus-Christ"},
        {"3ᵉᵐᵉ", "troisième"}, {"1ʳᵉ", "première"}, {"2des", "secondes"}, {"Ier", "premier"}, {"la Iʳᵉ", "la première"},
        {"3/4 h", "trois quarts d'heure"}, {"2/3 l", "deux tiers de litre"}, {"1/2 h", "une demi-heure"},
        {"1 1/2 h", "une heure et demie"}, {"2 1/2 km", "deux kilomètres et demi"}, {"12 m2", "douze mètres carrés"},
        {"90 km / h", "quatre-vingt-dix kilomètres par heure"}, {"-8 ° C", "moins huit degrés Celsius"},
    });
}
TEST(EuropeanGrammars, GroupedRangesBareCentsSeasonsPowersAndDotsBetweenDigits) {
    expectEach({
        {"de", {{"10.000-20.000", "zehntausend bis zwanzigtausend"}, {"$.99", "neunundneunzig Cent"},
                {",50 \xE2\x82\xAC", "fünfzig Cent"}, {"2019/20", "zweitausendneunzehn zwanzig"},
                {"1999/2000", "neunzehnhundertneunundneunzig zweitausend"}, {"10\xE2\x81\xB6", "zehn hoch sechs"},
                {"10\xE2\x81\xBB\xC2\xB3", "zehn hoch minus drei"}, {"H\xE2\x82\x82O", "H zwei O"},
                {"v1.2.3", "v eins punkt zwei punkt drei"}, {"Version 2.0", "Version zwei punkt null"},
                {"10 / 2 = 5", "zehn geteilt durch zwei gleich fünf"}, {"Oct-04-2019", "vierter Oktober zweitausendneunzehn"},
                {"2\xC2\xBD kg", "zwei ein halb Kilogramm"}}},
        {"es", {{"10 000 - 20 000", "diez mil a veinte mil"}, {"$.99", "noventa y nueve centavos"},
                {"2019/20", "dos mil diecinueve veinte"}, {"10\xE2\x81\xB6", "diez elevado a seis"},
                {"H\xE2\x82\x82O", "H dos O"}, {"versión 2.0", "versión dos punto cero"},
                {"10 / 2 = 5", "diez entre dos es igual a cinco"}, {"2\xC2\xBD kg", "dos kilogramos y medio"},
                {"2\xC2\xBD", "dos y medio"}, {"Dec-24-2019", "veinticuatro de diciembre de dos mil diecinueve"}}},
        {"fr", {{"10 000-20 000", "dix mille à vingt mille"}, {"$.99", "quatre-vingt-dix-neuf cents"},
                {"2009/10", "deux mille neuf dix"}, {"10\xE2\x81\xBB\xC2\xB3", "dix puissance moins trois"},
                {"v1.2.3", "v un point deux point trois"}, {"Sep-04-2019", "quatre septembre deux mille dix-neuf"},
                {"04-Oct", "quatre octobre"}, {"2\xC2\xBD kg", "deux kilogrammes et demi"}}},
    });
}

TEST(GermanGrammars, DayRangesGenitiveCenturiesYearSpansAndRulers) {
    expectAll("de", {
        // The days of a range share the month, with or without a determiner.
        {"1.-3. Mai", "erster bis dritter Mai"}, {"1.\xE2\x80\x93" "3. Mai 2021", "erster bis dritter Mai zweitausendeinundzwanzig"},
        {"2. bis 4. Juni", "zweiter bis vierter Juni"}, {"3.-5.5.2021", "dritter bis fünfter Mai zweitausendeinundzwanzig"},
        {"vom 3.-5. Mai", "vom dritten bis fünften Mai"},
        // The century in the genitive after "des" and "eines"; a Roman ordinal after a determiner.
        {"des 21. Jh.", "des einundzwanzigsten Jahrhunderts"}, {"im 21. Jh.", "im einundzwanzigsten Jahrhundert"},
        {"im XX. Jahrhundert", "im zwanzigsten Jahrhundert"}, {"der II. Weltkrieg", "der zweite Weltkrieg"},
        // Both ends of "von ... bis" and "zwischen ... und" are years when both can be.
        {"von 1914 bis 1918", "von neunzehnhundertvierzehn bis neunzehnhundertachtzehn"},
        {"zwischen 1914 und 1918", "zwischen neunzehnhundertvierzehn und neunzehnhundertachtzehn"},
        {"von 100 bis 200 Euro", "von einhundert bis zweihundert Euro"},
        // A ruler's number; the words that count parts keep theirs.
        {"Ludwig XIV.", "Ludwig der Vierzehnte"}, {"Elisabeth II.", "Elisabeth die Zweite"},
        {"Papst Benedikt XVI. sagte", "Papst Benedikt der Sechzehnte sagte"}, {"Teil II.", "Teil II."},
        // A number that could be a year and counts no noun is one; before a noun, a unit or "bis" it counts.
        {"Die Firma wurde 1886 gegründet.", "Die Firma wurde achtzehnhundertsechsundachtzig gegründet."},
        {"Er kam 2005, sie 2007.", "Er kam zweitausendfünf, sie zweitausendsieben."},
        {"Es waren 1500 Menschen.", "Es waren eintausendfünfhundert Menschen."},
        {"1500 bis 2000 Euro", "eintausendfünfhundert bis zweitausend Euro"}, {"1980", "eintausendneunhundertachtzig"},
        // A range of weekdays.
        {"Mo.\xE2\x80\x93" "Fr. 9\xE2\x80\x93" "18 Uhr", "Montag bis Freitag neun bis achtzehn Uhr"}, {"Mo-Fr", "Montag bis Freitag"},
    });
}
TEST(EuropeanGrammars, ScoresFeminineCurrenciesScaledAmountsUnitsAndDenominators) {
    expectEach({
        // A colon before one digit or three is no clock time.
        {"de", {{"FC Bayern 2:1 gewonnen", "FC Bayern zwei zu eins gewonnen"}, {"1:100", "eins zu einhundert"},
                {"14:30", "vierzehn Uhr dreißig"}, {"1/2000", "ein Zweitausendstel"},
                {"S. 40\xE2\x80\x93" "45", "Seiten vierzig bis fünfundvierzig"}, {"S. 5", "Seite fünf"},
                {"Mo., 3. Mai", "Montag, dritter Mai"}, {"Das ist so.", "Das ist so."}, {"Nr. 3-5", "Nummern drei bis fünf"}}},
        {"es", {{"2:1", "dos a uno"}, {"\xC2\xA3" "1", "una libra"}, {"21 \xC2\xA3", "veintiuna libras"},
                {"\xC2\xA3" "0,50", "cincuenta peniques"}, {"\xE2\x82\xAC" "1 millón", "un millón de euros"},
                {"\xE2\x82\xAC" "21 millones", "veintiún millones de euros"}, {"5 mi", "cinco millas"},
                {"1 hp", "un caballo de fuerza"}, {"3 GHz", "tres gigahercios"},
                {"diciembre 25, 2020", "veinticinco de diciembre de dos mil veinte"}, {"págs. 10-12", "páginas diez a doce"},
                {"pág. 45", "página cuarenta y cinco"}}},
        {"fr", {{"2:1", "deux à un"}, {"1 \xC2\xA3", "une livre"}, {"\xC2\xA3" "0,50", "cinquante pence"},
                {"150 ch", "cent cinquante chevaux"}, {"1/2000", "un deux millième"}, {"3 To", "trois téraoctets"},
                {"p. 45", "page quarante-cinq"}, {"pp. 10-12", "pages dix à douze"}}},
    });
}
TEST(EuropeanGrammars, ZeroSecondsTelephoneGroupsDottedTimesAndAbbreviations) {
    expectEach({
        // Seconds of 00 go unsaid in Spanish and French; German says every part written.
        {"de", {{"17:45:00 Uhr", "siebzehn Stunden fünfundvierzig Minuten und null Sekunden"}, {"um 14.30", "um vierzehn Uhr dreißig"},
                {"Version 1.10", "Version eins punkt eins null"}, {"300 v. Chr.", "dreihundert vor Christus"},
                {"inkl. MwSt.", "inklusive Mehrwertsteuer"}, {"\xE2\x82\xB9" "1", "eine Rupie"}, {"\xE2\x82\xBD" "5", "fünf Rubel"},
                {"$1,000.50", "eintausend Dollar und fünfzig Cent"}}},
        {"es", {{"13:45:00", "trece y cuarenta y cinco"}, {"912 34 56 78", "nueve uno dos, tres cuatro, cinco seis, siete ocho"},
                {"(91) 123 4567", "nueve uno, uno dos tres, cuatro cinco seis siete"}, {"C/ Mayor 5", "calle Mayor cinco"},
                {"Sras. y Sres.", "señoras y señores"}, {"D\xC2\xAA María", "doña María"},
                // A full stop before one or two digits of an amount is a decimal point; before three it groups.
                {"$2.50", "dos dólares con cincuenta centavos"}, {"$1.500", "mil quinientos dólares"}, {"$2.00", "dos dólares"},
                // Commas grouping thousands before a decimal point; a thousand takes no "de"; more currencies.
                {"$1,000.50", "mil dólares con cincuenta centavos"}, {"$3 mil", "tres mil dólares"},
                {"\xE2\x82\xAC" "3 millones", "tres millones de euros"}, {"1 \xE2\x82\xB9", "una rupia"},
                {"\xE2\x82\xA9" "1000", "mil wones"}, {"R$ 50", "cincuenta reales"},
                // Thousands grouped with a narrow no-break space.
                {"12\xE2\x80\xAF" "500", "doce mil quinientos"}}},
        {"fr", {{"14:30:00", "quatorze heures trente"},
                {"0612345678", "zéro six, douze, trente-quatre, cinquante-six, soixante-dix-huit"},
                {"St-\xC3\x89tienne", "Saint-\xC3\x89tienne"}, {"Ste-Foy", "Sainte-Foy"}, {"par ex.", "par exemple"}}},
    });
}
TEST(EuropeanGrammars, DecadesAndSymbolsSaid) {
    expectEach({
        {"de", {{"\xC2\xA7 5 BGB", "Paragraf fünf BGB"}, {"\xC2\xB1" "5 %", "plus minus fünf Prozent"},
                {"\xE2\x89\x88 3 km", "ungefähr drei Kilometer"}}},
        // A decade's s written the English way after "los"; with a space it is seconds.
        {"es", {{"los 80s", "los ochenta"}, {"los 90's", "los noventa"}, {"los 80 s", "los ochenta segundos"},
                {"\xC2\xB1" "2", "más menos dos"}}},
        // Two decades after "années" both keep "quatre-vingt" without its s.
        {"fr", {{"les années 80-90", "les années quatre-vingt à quatre-vingt-dix"},
                {"les années 70 et 80", "les années soixante-dix et quatre-vingt"}, {"\xC2\xA7 3", "paragraphe trois"}}},
    });
}
TEST(EuropeanGrammars, RatesPerCountedUnitsAndAmountsPerUnit) {
    expectEach({
        {"de", {{"6 l/100 km", "sechs Liter pro einhundert Kilometer"}, {"0,30 \xE2\x82\xAC/kWh", "dreißig Cent pro Kilowattstunde"},
                {"5 \xE2\x82\xAC / kg", "fünf Euro pro Kilogramm"}, {"3000 U/min", "dreitausend Umdrehungen pro Minute"},
                {"5 m/s\xC2\xB2", "fünf Meter pro Quadratsekunde"}}},
        {"es", {{"6 l/100 km", "seis litros por cien kilómetros"}, {"0,30 \xE2\x82\xAC/kWh", "treinta céntimos por kilovatio hora"},
                {"3000 rpm", "tres mil revoluciones por minuto"}}},
        {"fr", {{"250 kcal/1000 g", "deux cent cinquante kilocalories par mille grammes"},
                {"0,30 \xE2\x82\xAC/kWh", "trente centimes par kilowattheure"}, {"3000 tr/min", "trois mille tours par minute"}}},
    });
}
TEST(EuropeanGrammars, OrdinalEndingsAmericanStreetsSpelledNamesAndDecimalCommas) {
    expectEach({
        // An ordinal at the end of the text after a determiner, the ordinal
        // of zero, and ordinals with their ending written in letters.
        {"de", {{"seit dem 2000.", "seit dem zweitausendsten."}, {"der 0. Tag", "der nullte Tag"},
                {"am 5ten Mai", "am fünften Mai"}, {"zum 3ten Mal", "zum dritten Mal"}, {"der 21ste", "der einundzwanzigste"},
                {"mit dem 7tem", "mit dem siebtem"}, {"die 80er", "die achtziger"}, {"im 19. Jh.", "im neunzehnten Jahrhundert"}}},
        {"es", {{"Vive en 123 N 5th St. con ella", "Vive en ciento veintitrés North fifth Street con ella"},
                {"en el 350 W 42nd St", "en el trescientos cincuenta West forty second Street"},
                {"el siglo III d.C.", "el siglo tres después de Cristo"}, {"siglo XX a.C.", "siglo veinte antes de Cristo"},
                {"juan@uni.edu", "j u a n arroba u n i punto e d u"},
                {"www.ejemplo.org", "w w w punto e j e m p l o punto o r g"},
                {"-3 1/2 km", "menos tres kilómetros y medio"}, {"25 \xC2\xB0" "c", "veinticinco grados centígrados"},
                {"25 \xC2\xB0" "C", "veinticinco grados Celsius"},
                {"192.168.1.1", "uno nueve dos punto uno seis ocho punto uno punto uno"},
                {"GB 1.000.000.000", "GB mil millones"},
                {"a las 08 h", "a las ocho horas"}, {"01 h", "una hora"},
                {"el Ilmo. Sr. Pérez", "el ilustrísimo señor Pérez"}, {"Trav. del Sol", "travesía del Sol"},
                // A local number with its extension, a comma before it; an offset of four digits.
                {"Tel: 555-1234 ext. 12", "Tel: cinco cinco cinco, uno dos tres cuatro, extensión uno dos"},
                {"llama al 800-555-0199, ext. 4", "llama al ocho cero cero, cinco cinco cinco, cero uno nueve nueve, extensión cuatro"},
                {"14:00 GMT+0530", "catorce g m t más cinco treinta"}}},
        // A comma before three digits is the decimal mark; four decimals go in pairs.
        {"fr", {{"512,125", "cinq cent douze virgule cent vingt-cinq"}, {"0,1234", "zéro virgule douze trente-quatre"},
                {"les Dres Martin", "les docteures Martin"}, {"M\xE1\xB5\x90\xE1\xB5\x89s Dupont", "mesdames Dupont"}}},
    });
}
}  // namespace
}  // namespace fst_text_normalizer
