// The French grammars: cardinals with "et un" and the vigesimal tens,
// ordinals by written suffix with "premier", "second" and the plurals, times
// with "h", telephone numbers in pairs of digits, money with the cents after
// the sign, and Roman numerals after names.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "European.hpp"
#include "Languages.hpp"

namespace grammars {

namespace {

using namespace european;

std::string frUnder100(int n) {
    static const char* const small[] = {"zéro", "un", "deux", "trois", "quatre", "cinq", "six", "sept", "huit",
                                        "neuf", "dix", "onze", "douze", "treize", "quatorze", "quinze", "seize",
                                        "dix-sept", "dix-huit", "dix-neuf"};
    static const char* const tens[] = {"", "", "vingt", "trente", "quarante", "cinquante", "soixante"};
    if (n < 20) return small[n];
    if (n < 70) {
        std::string t = tens[n / 10];
        if (n % 10 == 0) return t;
        if (n % 10 == 1) return t + " et un";
        return t + "-" + small[n % 10];
    }
    if (n < 80) {
        if (n == 71) return "soixante et onze";
        return "soixante-" + std::string(small[n - 60]);
    }
    if (n == 80) return "quatre-vingts";
    return "quatre-vingt-" + std::string(small[n - 80]);
}

std::string frWords(int n) {
    if (n < 100) return frUnder100(n);
    const int h = n / 100, rest = n % 100;
    std::string out = h == 1 ? "cent" : frUnder100(h) + " cent";
    if (rest == 0) return h == 1 ? out : out + "s";
    return out + " " + frUnder100(rest);
}

// Before "mille" and nouns the plural s of vingts and cents goes.
std::string frBeforeThousand(int n) {
    std::string w = frWords(n);
    for (const char* plural : {"vingts", "cents"}) {
        const std::string p = plural;
        if (w.size() >= p.size() && w.compare(w.size() - p.size(), p.size(), p) == 0) w.pop_back();
    }
    return w;
}

// French cardinals up to 999,999 as words.
std::string frCardinal(int n) {
    if (n < 1000) return frWords(n);
    const int t = n / 1000, r = n % 1000;
    const std::string head = t == 1 ? "mille" : frBeforeThousand(t) + " mille";
    return r ? head + " " + frWords(r) : head;
}

// French ordinals up to 999,999: the cardinal's last word takes -ième
// ("trois mille" -> "trois millième", "vingt et un" -> "vingt et unième").
std::string frOrdinalWords(int n) {
    if (n == 1) return "premier";
    std::string w = frCardinal(n);
    for (const std::string plural : {"vingts", "cents"}) {
        if (w.size() >= plural.size() && w.compare(w.size() - plural.size(), plural.size(), plural) == 0) w.pop_back();
    }
    if (w.size() >= 4 && w.compare(w.size() - 4, 4, "cinq") == 0) return w + "uième";
    if (w.size() >= 4 && w.compare(w.size() - 4, 4, "neuf") == 0) return w.substr(0, w.size() - 1) + "vième";
    if (w.back() == 'e') w.pop_back();
    return w + "ième";
}

// French numbers before a feminine noun: "une", "vingt et une".
std::string frFeminine(int n) {
    std::string w = frWords(n);
    if (w.size() >= 2 && w.compare(w.size() - 2, 2, "un") == 0) w += "e";
    return w;
}

// German ordinals without a determiner take the strong ending of the noun's
// gender, guessed from its ending: -e, -ung, -heit ... are feminine

// A word's small letters raised (Mᵐᵉ, 1ᵉʳ); empty where one has no raised form.
std::string raised(const std::string& word) {
    static const char* const letters[26] = {
        "\xE1\xB5\x83", "\xE1\xB5\x87", "\xE1\xB6\x9C", "\xE1\xB5\x88", "\xE1\xB5\x89", "\xE1\xB6\xA0",
        "\xE1\xB5\x8D", "\xCA\xB0",     "\xE2\x81\xB1", "\xCA\xB2",     "\xE1\xB5\x8F", "\xCB\xA1",
        "\xE1\xB5\x90", "\xE2\x81\xBF", "\xE1\xB5\x92", "\xE1\xB5\x96", "",               "\xCA\xB3",
        "\xCB\xA2",     "\xE1\xB5\x97", "\xE1\xB5\x98", "\xE1\xB5\x9B", "\xCA\xB7",     "\xCB\xA3",
        "\xCA\xB8",     "\xE1\xB6\xBB"};
    std::string out;
    for (const char c : word) {
        if (c < 'a' || c > 'z' || !*letters[c - 'a']) return "";
        out += letters[c - 'a'];
    }
    return out;
}

// Ordinals by written suffix: "1er", "1re", "2nd", "2nde", "3e", "3ème", the
// plurals "1ers", "1res", "3es", and "4°" in a list or a heading. The form
// letter: m, f, s and t for "second" and "seconde", p, q, u and v for the
// plurals.
std::vector<Fst> ordinalForms(const Written& w) {
    auto suffixed = [&](const Fst& numbers, const std::vector<std::string>& written, const std::string& form) {
        return concat({numbers, cross(anyWord(written), accept(form))});
    };
    const Fst notOne = optimize(compose(difference(w.ordinalNumber, accept("1")), w.ordinalNumber));
    // The suffixes also with their letters raised: ᵉʳ, ʳᵉ, ⁿᵈ, ᵉᵐᵉ.
    auto raisedToo = [](std::vector<std::string> suffixes) {
        for (std::size_t k = 0, n = suffixes.size(); k < n; ++k) {
            const std::string up = raised(suffixes[k]);
            if (!up.empty() && up != suffixes[k]) suffixes.push_back(up);
        }
        return suffixes;
    };
    return {suffixed(accept("1"), raisedToo({"er"}), "m"),
            suffixed(accept("1"), raisedToo({"re", "\xC3\xA8re", "ere"}), "f"),
            suffixed(accept("2"), raisedToo({"nd", "d"}), "s"),
            suffixed(accept("2"), raisedToo({"nde", "de"}), "t"),
            suffixed(notOne, raisedToo({"e", "\xC3\xA8me", "eme", "\xC3\xA8"}), "m"),
            suffixed(accept("1"), raisedToo({"ers"}), "p"),
            suffixed(accept("1"), raisedToo({"res", "\xC3\xA8res"}), "q"),
            suffixed(accept("2"), raisedToo({"nds", "ds"}), "u"),
            suffixed(accept("2"), raisedToo({"ndes", "des"}), "v"),
            suffixed(notOne, raisedToo({"es", "\xC3\xA8mes", "emes"}), "p"),
            suffixed(concat({byteRange('1', '9'), repeat(w.digit, 0, 1)}), {"\xC2\xB0"}, "m"),
            // From a million: "1 000 000 000e" -> "un milliardième".
            suffixed(optimize(compose(w.number, concat({byteRange('1', '9'), repeat(w.digit, 6, 20)}))), {"e", "\xC3\xA8me", "\xE1\xB5\x89"}, "m")};
}

// "14h30", "14 h 30", "14 h".
std::vector<Fst> timeForms(const Written&, const Fst& hour, const Fst& minutes) {
    const Fst h = removeOutput(unite({accept("h"), accept(" h "), accept(" h")}));
    return {concat({hour, h, optional(minutes)})};
}

// Ten digits in pairs: 01 23 45 67 89, 06.12.34.56.78.
Fst nationalTelephone(const Written& w, const Fst& separator) {
    const Fst dotOrSeparator = unite({separator, cross(".", " ")});
    // Written without separators the pairs are still said as pairs: 0612345678.
    return unite({concat({accept("0"), w.digit, repeat(concat({dotOrSeparator, repeat(w.digit, 2)}), 4)}),
                  concat({accept("0"), w.digit, repeat(concat({insert(" "), repeat(w.digit, 2)}), 4)})});
}

// "n°5": the abbreviation written against the number. Roman numerals after
// a name ("Louis XIV" -> "quatorze", "François Ier" -> "premier") and with
// the ordinal's suffix ("XXIe siècle" -> "vingt et unième siècle").
//
// The comma is the decimal mark ("12,375", "512,125" -> "cinq cent douze
// virgule cent vingt-cinq": French groups thousands with spaces); only
// groups of three after more than one comma ("1,000,000") cannot be a
// decimal and are read as thousands, in every language.
//
// The decades after "années" keep "quatre-vingt" without its s ("les
// années 80" -> "les années quatre-vingt").
void classes(const Written& w, std::vector<Fst>& classes) {
    const Fst decade = unite({concat({byteRange('1', '9'), accept("0")}), concat({byteRange('1', '2'), w.digit, w.digit, accept("0")})});
    // Two decades joined: "les années 80-90", "les années 70 et 80".
    const Fst decadeToken = classToken("cardinal", concat({field("integer", decade), field("morphosyntactic_features", insert("d"))}), 0);
    const Fst joined = unite({concat({rangeDash(), sayWord("à")}), concat({w.space, nameToken(anyWord({"et", "ou", "à"})), w.space})});
    classes.push_back(weighted(concat({nameToken(anyWord({"années", "Années"})), w.space, decadeToken,
                                       optional(concat({joined, decadeToken}))}),
                               wordCost - 1.0f));
    classes.push_back(concat({weighted(nameToken(cross(anyWord({"n°", "N°", "nº"}), accept("numéro"))), 1.0f),
                              classToken("cardinal", field("integer", w.number), 1.0f)}));
    // Saints in the names of places and streets: "St-Étienne" -> "Saint-Étienne", "Ste-Foy".
    const Fst capitalStart = concat({unite({byteRange('A', 'Z'), concat({accept("\xC3"), byteRange(0x80, 0x9E)})}), star(byteRange(1, 255))});
    classes.push_back(weighted(nameToken(concat({stringMap({{"St-", "Saint-"}, {"Ste-", "Sainte-"}}),
                                                 compose(capitalStart, latinWord())})), 1.0f));
    const Pairs romans = romanPairs();
    const Fst upperStart = concat({byteRange('A', 'Z'), star(byteRange(1, 255))});
    const Fst name = nameToken(optimize(compose(upperStart, latinWord())));
    const Fst first = classToken("ordinal", field("integer", cross(anyWord({"I", "Ier", "I\xE1\xB5\x89\xCA\xB3"}), accept("1m"))), 0);
    const Fst count = classToken("cardinal", field("integer", stringMap(Pairs(romans.begin() + 1, romans.end()))), 0);
    classes.push_back(weighted(concat({name, w.space, unite({first, count})}), wordCost - 1.0f));
    classes.push_back(classToken("ordinal", field("integer", unite({concat({stringMap(romans),
                                                                            cross(anyWord({"e", "\xE1\xB5\x89", "\xC3\xA8me"}), accept("m"))}),
                                                                    cross(anyWord({"Ier", "I\xE1\xB5\x89\xCA\xB3"}), accept("1m")),
                                                                    cross(anyWord({"Ire", "I\xCA\xB3\xE1\xB5\x89"}), accept("1f"))})), 1.0f));
}

// Only the last word is an ordinal: "mille deux cent trente-quatrième".
Fst ordinalReader(const Spoken& spoken) {
    Pairs ordinals;
    for (int n = 1; n <= 999; ++n) {
        const std::string w = frOrdinalWords(n);
        ordinals.emplace_back(std::to_string(n) + "m", w);
        ordinals.emplace_back(std::to_string(n) + "f", n == 1 ? std::string("première") : w);
        ordinals.emplace_back(std::to_string(n) + "p", w + "s");
    }
    ordinals.emplace_back("1q", "premières");
    ordinals.emplace_back("2s", "second");
    ordinals.emplace_back("2t", "seconde");
    ordinals.emplace_back("2u", "seconds");
    ordinals.emplace_back("2v", "secondes");
    std::vector<Fst> parts = {largeStringMap(ordinals)};
    // From a thousand, the cardinal with its last word made an ordinal
    // ("mille deux cent trente-quatrième"), plural or not.
    Pairs lastWords = {{"un", "unième"}};
    for (int n = 2; n <= 16; ++n) lastWords.emplace_back(frWords(n), frOrdinalWords(n));
    for (const std::string word : {"vingt", "trente", "quarante", "cinquante", "soixante", "cent", "mille"}) {
        lastWords.emplace_back(word, word.substr(0, word.back() == 'e' ? word.size() - 1 : word.size()) + "ième");
    }
    lastWords.emplace_back("vingts", "vingtième");
    lastWords.emplace_back("cents", "centième");
    for (const std::string scale : {"million", "milliard", "billion"}) {
        lastWords.emplace_back(scale, scale + "ième");
        lastWords.emplace_back(scale + "s", scale + "ième");
    }
    const Fst before = optional(concat({star(byteRange(1, 255)), anyOf(" -")}));
    const Fst lastMadeOrdinal = optimize(concat({before, stringMap(lastWords)}));
    const Fst fromThousand = concat({byteRange('1', '9'), repeat(byteRange('0', '9'), 3, 20)});
    const Fst large = compose(compose(fromThousand, spoken.fullCardinal), lastMadeOrdinal);
    parts.push_back(concat({large, unite({remove("m"), cross("p", "s")})}));
    return readField("integer", compact(unite(parts)));
}

// A decade after "années": "quatre-vingt" loses its s.
void readers(const Spoken& s, std::vector<Fst>& readers, Fst&) {
    const Fst anyText = star(byteRange(1, 255));
    const Fst invariable = unite({concat({anyText, cross("quatre-vingts", "quatre-vingt")}),
                                  difference(anyText, concat({anyText, accept("quatre-vingts")}))});
    readers.push_back(readClass("cardinal", concat({readField("integer", compose(s.cardinal, invariable)),
                                                    readField("morphosyntactic_features", remove("d"))})));
}

// Whole millions before the currency: "un million d'euros", "de dollars".
Fst ofCurrency() {
    const Fst vowelStart = concat({unite({anyOf("aeiouhAEIOUH"), accept("\xC3\xA9")}), copyWords()});
    const Fst consonantStart = optimize(difference(copyWords(), vowelStart));
    return readField("currency_maj", unite({insert(" d'") + vowelStart, insert(" de ") + consonantStart}));
}

}  // namespace

LanguageGrammars buildFrench() {
    Vocabulary fr;
    fr.code = "fr";
    fr.spelling = {frWords,
                   frWords,
                   [](int n) { return n == 1 ? std::string("mille") : frBeforeThousand(n) + " mille"; },
                   {{"un million", " millions"}, {"un milliard", " milliards"}, {"un billion", " billions"},
                    {"un billiard", " billiards"}, {"un trillion", " trillions"}},
                   " ",
                   [](int y) {
                       const int t = y / 1000, r = y % 1000;
                       std::string out = t == 1 ? "mille" : frBeforeThousand(t) + " mille";
                       return r ? out + " " + frWords(r) : out;
                   },
                   "moins",
                   "virgule",
                   "zéro"};
    fr.months = {"janvier", "février", "mars", "avril", "mai", "juin", "juillet", "août", "septembre",
                 "octobre", "novembre", "décembre"};
    fr.groupSeparators = {" ", "\xE2\x80\xAF", "\xC2\xA0", "."};
    fr.centJoiner = " ";
    fr.percent = " pour cent";
    fr.numericDateSeparators = {"/", "-", "."};
    auto frHour = [](int h) {
        return h == 0 ? std::string("zéro heure") : h == 1 ? std::string("une heure")
             : h == 21 ? std::string("vingt et une heures") : frWords(h) + " heures";
    };
    fr.time = [frHour](int h, int m) { return m == 0 ? frHour(h) : frHour(h) + " " + frWords(m); };
    fr.timeLong = [frHour](int h, int m) {
        if (m == 0) return frHour(h);
        return frHour(h) + " " + (m == 1 ? std::string("une minute") : frFeminine(m) + " minutes");
    };
    fr.seconds = [](int sec) { return sec == 1 ? std::string(" une seconde") : " " + frFeminine(sec) + " secondes"; };
    fr.day = [](int day) { return day == 1 ? std::string("premier") : frWords(day); };
    fr.firstDay = {"1er"};
    fr.shortFractionAsNumber = true;
    // Four decimals or more two at a time: "0,1234" -> "zéro virgule douze trente-quatre".
    fr.fractionInPairs = true;
    fr.feminine = frFeminine;
    fr.per = "par";
    fr.units = {
        {{"mV"}, "millivolt", "millivolts"}, {{"ft"}, "pied", "pieds"}, {{"in"}, "pouce", "pouces"},
        {{"lb", "lbs"}, "livre", "livres", true}, {{"oz"}, "once", "onces", true}, {{"mph"}, "mile par heure", "miles par heure"},
        {{"mm"}, "millimètre", "millimètres"}, {{"dm"}, "décimètre", "décimètres"},
        {{"cm"}, "centimètre", "centimètres"}, {{"m"}, "mètre", "mètres"},
        {{"km"}, "kilomètre", "kilomètres"}, {{"mg"}, "milligramme", "milligrammes"}, {{"g"}, "gramme", "grammes"},
        {{"kg"}, "kilogramme", "kilogrammes"}, {{"t"}, "tonne", "tonnes", true},
        {{"ml"}, "millilitre", "millilitres"}, {{"cl"}, "centilitre", "centilitres"}, {{"l", "L"}, "litre", "litres"},
        {{"h"}, "heure", "heures", true}, {{"min"}, "minute", "minutes", true}, {{"s"}, "seconde", "secondes", true},
        {{"ms"}, "milliseconde", "millisecondes", true},
        {{"km/h"}, "kilomètre par heure", "kilomètres par heure"}, {{"m/s"}, "mètre par seconde", "mètres par seconde"},
        {{"m/s\xC2\xB2", "m/s2"}, "mètre par seconde carrée", "mètres par seconde carrée"},
        {{"tr/min"}, "tour par minute", "tours par minute"},
        {degreeSymbols('C'), "degré Celsius", "degrés Celsius"}, {degreeSymbols('F'), "degré Fahrenheit", "degrés Fahrenheit"},
        {{"ha"}, "hectare", "hectares"}, {{"W"}, "watt", "watts"}, {{"kW"}, "kilowatt", "kilowatts"},
        {{"kWh"}, "kilowattheure", "kilowattheures"}, {{"V"}, "volt", "volts"}, {{"Hz"}, "hertz", "hertz"},
        {{"Mo"}, "mégaoctet", "mégaoctets"}, {{"Go"}, "gigaoctet", "gigaoctets"}, {{"kcal"}, "kilocalorie", "kilocalories", true},
        {{"To"}, "téraoctet", "téraoctets"}, {{"ko", "Ko"}, "kilooctet", "kilooctets"},
        {{"Mbit/s", "Mb/s", "Mbps"}, "mégabit par seconde", "mégabits par seconde"},
        {{"Gbit/s", "Gb/s", "Gbps"}, "gigabit par seconde", "gigabits par seconde"},
        {{"mi"}, "mile", "miles"}, {{"yd"}, "yard", "yards"}, {{"gal"}, "gallon", "gallons"},
        {{"ch"}, "cheval", "chevaux"}, {{"hp"}, "cheval-vapeur", "chevaux-vapeur"},
        {{"mA"}, "milliampère", "milliampères"}, {{"kV"}, "kilovolt", "kilovolts"}, {{"MW"}, "mégawatt", "mégawatts"},
        {{"GW"}, "gigawatt", "gigawatts"}, {{"Wh"}, "wattheure", "wattheures"}, {{"mAh"}, "milliampère-heure", "milliampères-heures"},
        {{"kHz"}, "kilohertz", "kilohertz"}, {{"MHz"}, "mégahertz", "mégahertz"}, {{"GHz"}, "gigahertz", "gigahertz"},
        {{"dB"}, "décibel", "décibels"}, {{"hPa"}, "hectopascal", "hectopascals"},
        {{"\xC2\xB5m", "\xCE\xBCm"}, "micromètre", "micromètres"}, {{"nm"}, "nanomètre", "nanomètres"},
        {{"dl"}, "décilitre", "décilitres"}, {{"hl"}, "hectolitre", "hectolitres"},
        {{"\xC2\xB5g", "\xCE\xBCg"}, "microgramme", "microgrammes"}, {{"kJ"}, "kilojoule", "kilojoules"},
        {{"cal"}, "calorie", "calories", true}, {{"\xE2\x80\xB0"}, "pour mille", "pour mille"},
    };
    // Squares and cubes of the lengths: "m²", "cm3".
    addPoweredUnits(fr.units, {"mm", "cm", "dm", "m", "km"}, {"carré", "carrés", "cube", "cubes"});
    fr.currencies = {
        {{"\xE2\x82\xAC", "EUR", "euros", "euro"}, "euro", "euros", "centime", "centimes"},
        {{"$", "USD", "US$", "dollars", "dollar"}, "dollar", "dollars", "cent", "cents"},
        {{"\xC2\xA3", "GBP"}, "livre", "livres", "penny", "pence", true},
        {{"\xC2\xA5", "JPY"}, "yen", "yens", "sen", "sen"},
        {{"CHF"}, "franc suisse", "francs suisses", "centime", "centimes"},
        {{"CAD", "$CA"}, "dollar canadien", "dollars canadiens", "cent", "cents"},
        {{"\xE2\x82\xB9", "INR"}, "roupie", "roupies", "paisa", "paisas", true},
        {{"\xE2\x82\xA9", "KRW"}, "won", "wons", "jeon", "jeon"},
        {{"R$", "BRL"}, "réal", "réaux", "centavo", "centavos"},
        {{"\xE2\x82\xBD", "RUB"}, "rouble", "roubles", "kopeck", "kopecks"},
        {{"CNY", "RMB"}, "yuan", "yuans", "fen", "fen"},
    };
    fr.quantities = {{"million", "million"}, {"millions", "millions"}, {"milliard", "milliard"},
                     {"milliards", "milliards"}, {"billion", "billion"}, {"billions", "billions"},
                     {"M", "millions"}, {"Md", "milliards"}};
    fr.at = "arobase";
    fr.dot = "point";
    fr.slash = "barre oblique";
    fr.colon = "deux-points";
    fr.dash = "tiret";
    fr.underscore = "tiret bas";
    fr.plusSign = "plus";
    fr.addressMarks = {{"|", "barre verticale"}, {"^", "accent circonflexe"}, {"~", "tilde"}, {"=", "égal"},
                       {"?", "point d'interrogation"}, {"&", "et commercial"}, {"%", "pour cent"}, {"#", "dièse"}};
    fr.extension = "poste";
    fr.symbolNames = {{"\xE2\x82\xA9", "wons"}, {"\xE2\x82\xBD", "roubles"}, {"±", "plus ou moins"}, {"≈", "environ"}, {"§", "paragraphe"}, {"‰", "pour mille"}, {"@", "arobase"}, {"=", "égal"}, {"+", "plus"}, {"*", "fois"}, {"%", "pour cent"}, {"$", "dollars"},
                      {"€", "euros"}, {"£", "livres"}, {"¥", "yens"}, {"₹", "roupies"}, {"°", "degrés"}, {"×", "fois"},
                      {"÷", "divisé par"}, {"∕", "sur"}, {"∗", "fois"}, {"∙", "fois"}, {"⋅", "fois"},
                      {"≦", "inférieur ou égal à"}, {"≧", "supérieur ou égal à"}, {"<", "inférieur à"}, {">", "supérieur à"},
                      {"^", "puissance"}, {"#", "dièse"}, {"&", "et"}};
    fr.telephonePairs = true;
    fr.denominator = [](int d, bool plural) {
        if (d == 2) return std::string(plural ? "demis" : "demi");
        if (d == 3) return std::string("tiers");
        if (d == 4) return std::string(plural ? "quarts" : "quart");
        if (d > 1000 && d % 1000) return std::string();
        return frOrdinalWords(d) + (plural ? "s" : "");
    };
    fr.fractionAnd = " et ";
    // "une heure et demie", "deux kilomètres et trois quarts".
    fr.fractionAfterUnit = true;
    fr.halfAfterUnit = "demi";
    fr.halfAfterFeminineUnit = "demie";
    fr.fractionOver = "sur";
    fr.oneHalf = "un demi";
    fr.monthAbbreviations = {{"janv.", "janvier"}, {"févr.", "février"}, {"avr.", "avril"}, {"juil.", "juillet"},
                             {"sept.", "septembre"}, {"oct.", "octobre"}, {"nov.", "novembre"}, {"déc.", "décembre"}};
    // The titles also with their letters raised (Mᵐᵉ, Mˡˡᵉ).
    // The titles and the words written with a capital and small letters,
    // also with those letters raised (Mᵐᵉ, Mˡˡᵉ, Dʳ, Mᵍʳ).
    const Pairs titles = {{"Mme", "madame"}, {"Mmes", "mesdames"}, {"Mlle", "mademoiselle"}, {"Mlles", "mesdemoiselles"},
                          {"Dr", "docteur"}, {"Drs", "docteurs"}, {"Dre", "docteure"}, {"Pr", "professeur"},
                          {"Prs", "professeurs"}, {"Pre", "professeure"}, {"Dres", "docteures"}, {"Pres", "professeures"},
                          {"Mgr", "monseigneur"}, {"Mgrs", "messeigneurs"}, {"St", "saint"}, {"Ste", "sainte"},
                          {"Sts", "saints"}, {"Stes", "saintes"}, {"Cie", "compagnie"}, {"Vve", "veuve"},
                          {"Cies", "compagnies"}, {"Vves", "veuves"}, {"Bd", "boulevard"}, {"Fg", "faubourg"}};
    fr.abbreviations = {{"M.", "monsieur"}, {"MM.", "messieurs"}, {"Dr.", "docteur"}, {"Pr.", "professeur"},
                        {"n°", "numéro"}, {"N°", "numéro"}, {"nº", "numéro"}, {"n\xCB\x9A", "numéro"},
                        {"etc.", "et cetera"}, {"av.", "avenue"}, {"bd.", "boulevard"}, {"Sté", "société"},
                        {"p. ex.", "par exemple"}, {"av. J.-C.", "avant Jésus-Christ"},
                        {"apr. J.-C.", "après Jésus-Christ"}, {"J.-C.", "Jésus-Christ"}, {"cf.", "confer"},
                        {"env.", "environ"}, {"vol.", "volume"}, {"chap.", "chapitre"}, {"fig.", "figure"},
                        {"hab.", "habitants"}, {"Tél.", "téléphone"}, {"c.-à-d.", "c'est-à-dire"},
                        {"bât.", "bâtiment"}, {"imp.", "impasse"}, {"pl.", "place"}, {"rte", "route"}, {"Éts", "établissements"},
                        {"qqch.", "quelque chose"}, {"qqn", "quelqu'un"}, {"éd.", "édition"}, {"pp.", "pages"},
                        {"art.", "article"}, {"max.", "maximum"}, {"min.", "minimum"}, {"ex.", "exemple"}};
    for (const auto& [written, spoken] : titles) {
        fr.abbreviations.emplace_back(written, spoken);
        fr.abbreviations.emplace_back(written.substr(0, 1) + raised(written.substr(1)), spoken);
        // A plural's s may stay on the line (Mᵐᵉs, Dʳˢ or Dʳs).
        if (written.size() > 2 && written.back() == 's') {
            fr.abbreviations.emplace_back(written.substr(0, 1) + raised(written.substr(1, written.size() - 2)) + "s", spoken);
        }
    }
    // In lower case these are words ("me", "mes", "no").
    fr.exactAbbreviations = {{"Me", "maître"}, {"M\xE1\xB5\x89", "maître"}, {"M\xE1\xB5\x89\xCB\xA2", "maîtres"},
                             {"N\xE1\xB5\x92", "numéro"}, {"n\xE1\xB5\x92", "numéro"}, {"N\xE1\xB5\x92\xCB\xA2", "numéros"},
                             {"n\xE1\xB5\x92\xCB\xA2", "numéros"}};
    fr.rangeWord = "à";
    fr.beforeNumbers = {{"p.", "page", "pages"}, {"pp.", "pages", "pages"}, {"chap.", "chapitre", "chapitres"},
                        {"art.", "article", "articles"}, {"vol.", "volume", "volumes"}};
    fr.dimensionBy = "sur";
    fr.times = "fois";
    fr.divided = "divisé par";
    fr.equals = "égale";
    fr.ratio = "à";
    fr.power = "puissance";
    fr.commaBetweenDigitsSaid = true;
    // "deux tiers de litre", "trois quarts d'heure"; "un demi-litre", "une demi-heure".
    fr.unitOfFraction = [](const Unit& unit) {
        const bool elided = std::string("aeiouy").find(unit.one[0]) != std::string::npos ||
                            unit.one.compare(0, 2, "\xC3\xA9") == 0 || unit.one.compare(0, 5, "hecta") == 0 ||
                            unit.one.compare(0, 5, "heure") == 0;
        return (elided ? "d'" : "de ") + unit.one;
    };
    fr.halfUnit = [](const Unit& unit) { return (unit.feminine ? "une demi-" : "un demi-") + unit.one; };
    fr.centsAfterSign = true;
    fr.ordinalForms = ordinalForms;
    fr.timeForms = timeForms;
    fr.nationalTelephone = nationalTelephone;
    fr.classes = classes;
    fr.ordinalReader = ordinalReader;
    fr.ofCurrency = ofCurrency;
    fr.readers = readers;
    return build(fr);
}
}  // namespace grammars
