// The French, Spanish and German grammars: cardinals with each language's
// compounds and agreement, ordinals, decimals with a decimal comma, money in
// euros, 24-hour times and dates with month names. Classes keep digits; the
// verbalizer spells them.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "Languages.hpp"

namespace grammars {

namespace {

struct Spelling {
    std::function<std::string(int)> words;           // 0..999 on their own
    std::function<std::string(int)> beforeNoun;      // 1..999 before a noun or "thousand" (apocope)
    std::function<std::string(int)> thousands;       // 1..999 thousands, with the word
    std::function<std::string(int)> millions;        // 1..999 millions, with the word
    std::string joiner;                              // between a scale and what follows
    std::function<std::string(int)> ordinal;         // 1..100
    std::function<std::string(int)> year;            // 1000..2099
    std::string minus, comma, zero;
};

// ---- Spanish ---------------------------------------------------------------

std::string esWords(int n) {
    static const char* const small[] = {"cero", "uno", "dos", "tres", "cuatro", "cinco", "seis", "siete", "ocho",
                                        "nueve", "diez", "once", "doce", "trece", "catorce", "quince", "dieciséis",
                                        "diecisiete", "dieciocho", "diecinueve", "veinte", "veintiuno", "veintidós",
                                        "veintitrés", "veinticuatro", "veinticinco", "veintiséis", "veintisiete",
                                        "veintiocho", "veintinueve"};
    static const char* const tens[] = {"", "", "", "treinta", "cuarenta", "cincuenta", "sesenta", "setenta",
                                       "ochenta", "noventa"};
    static const char* const hundreds[] = {"", "ciento", "doscientos", "trescientos", "cuatrocientos", "quinientos",
                                           "seiscientos", "setecientos", "ochocientos", "novecientos"};
    if (n == 100) return "cien";
    std::string out;
    if (n >= 100) {
        out = hundreds[n / 100];
        n %= 100;
        if (n == 0) return out;
        out += " ";
    }
    if (n < 30) return out + small[n];
    out += tens[n / 10];
    if (n % 10) out += std::string(" y ") + small[n % 10];
    return out;
}

std::string esApocope(int n) {
    std::string w = esWords(n);
    if (w.size() >= 3 && w.compare(w.size() - 3, 3, "uno") == 0) {
        w = w.substr(0, w.size() - 3) + (w == "veintiuno" ? "ún" : "un");
        if (w == "veintiún") return w;
    }
    return w;
}

// The feminine forms before a feminine noun: "una", "veintiuna",
// "doscientas" ... ("21 casas", "200 personas").
std::string esFeminine(const std::string& masculine) {
    std::string w = masculine;
    for (std::size_t at; (at = w.find("ientos")) != std::string::npos;) w.replace(at, 6, "ientas");
    if (w.size() >= 3 && w.compare(w.size() - 3, 3, "uno") == 0) w.replace(w.size() - 1, 1, "a");
    return w;
}

std::string esOrdinal(int n) {
    static const char* const first[] = {"", "primero", "segundo", "tercero", "cuarto", "quinto", "sexto", "séptimo",
                                        "octavo", "noveno", "décimo", "undécimo", "duodécimo", "decimotercero",
                                        "decimocuarto", "decimoquinto", "decimosexto", "decimoséptimo",
                                        "decimoctavo", "decimonoveno", "vigésimo"};
    return n <= 20 ? first[n] : "";
}

// ---- French ----------------------------------------------------------------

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

std::string frOrdinal(int n) {
    if (n == 1) return "premier";
    // The plural s of "vingts" and "cents" goes ("quatre-vingtième"); the s of
    // "trois" stays ("troisième").
    std::string w = frBeforeThousand(n);
    if (w.size() >= 4 && w.compare(w.size() - 4, 4, "cinq") == 0) return w + "uième";
    if (w.size() >= 4 && w.compare(w.size() - 4, 4, "neuf") == 0) return w.substr(0, w.size() - 1) + "vième";
    if (w.back() == 'e') w.pop_back();
    return w + "ième";
}

// ---- German ----------------------------------------------------------------

std::string deUnder100(int n, bool alone) {
    static const char* const small[] = {"null", "eins", "zwei", "drei", "vier", "fünf", "sechs", "sieben", "acht",
                                        "neun", "zehn", "elf", "zwölf", "dreizehn", "vierzehn", "fünfzehn",
                                        "sechzehn", "siebzehn", "achtzehn", "neunzehn"};
    static const char* const tens[] = {"", "", "zwanzig", "dreißig", "vierzig", "fünfzig", "sechzig", "siebzig",
                                       "achtzig", "neunzig"};
    if (n == 1) return alone ? "eins" : "ein";
    if (n < 20) return small[n];
    std::string t = tens[n / 10];
    if (n % 10 == 0) return t;
    const std::string unit = n % 10 == 1 ? "ein" : small[n % 10];
    return unit + "und" + t;
}

std::string deNumber(int n, bool alone) {
    if (n < 100) return deUnder100(n, alone);
    const int h = n / 100, rest = n % 100;
    std::string out = deUnder100(h, false) + "hundert";
    if (rest) out += deUnder100(rest, alone);
    return out;
}

std::string deWords(int n) { return deNumber(n, true); }

std::string deOrdinal(int n) {
    if (n == 1) return "erste";
    if (n == 3) return "dritte";
    if (n == 7) return "siebte";
    if (n == 8) return "achte";
    std::string w = deWords(n);
    if (n % 100 < 20 && n % 100 != 0) {
        const int last = n % 100;
        const std::string tail = last == 1 ? "erste" : last == 3 ? "dritte" : last == 7 ? "siebte" : last == 8 ? "achte" : "";
        if (!tail.empty()) {
            const std::string base = n >= 100 ? deUnder100(n / 100, false) + "hundert" : "";
            return base + tail;
        }
        return w + "te";
    }
    return w + "ste";
}

// ---- German ordinals after a determiner -----------------------------------
//
// "3." alone may be a number ending a sentence ("Es waren 3. Dann ..."), so a
// German ordinal is read only where nothing else fits: after a determiner
// (an article, a contraction of preposition and article, a demonstrative,
// "jeder", or an inflected "ein" or possessive) and before a word that goes
// on the noun phrase, or as the day of a date. The determiner fixes the
// weak or mixed ending, which the ordinal token carries as its
// morphosyntactic features:
// - "e" after der, die, das, dieser, diese, dieses, jener, jene, jenes,
//   jeder, jede, jedes, eine and the possessives in -e (meine ...), and after
//   the contractions with "das" (ans, aufs, ins, fürs, ums, durchs): the
//   singular nominative and the accusative of feminine and neuter nouns;
// - "en" after den, dem, des, diesen, diesem, jenen, jenem, jeden, jedem,
//   einen, einem, einer, eines, the possessives in -en, -em, -er and -es,
//   the contractions with "dem" and "der" (am, im, vom, zum, beim, zur), and
//   "der" after a preposition that takes the dative or genitive ("in der
//   3. Klasse" is the dative feminine).
// "die" reads as singular and "dieses", "jedes" and "jenes" as nominative or
// accusative, their usual use. Bare "ein" (and "mein" ...) is left out: its
// ending (-er or -es) follows the noun's gender, which the grammar does not
// know. The next word must start with a letter and, when capitalised, not
// be a word that opens a sentence but never follows an ordinal (a pronoun,
// an article, a conjunction, a sentence adverb): "Wir nehmen die 3. Dann
// ..." keeps its number and full stop. Two ordinals joined by "und",
// "oder" or "bis" share the determiner: "vom 3. bis 5. Mai".

struct GermanDeterminers {
    std::vector<std::string> weakE, weakEn, prepositionDer;
};

std::string capitalised(const std::string& word) {
    if (word.compare(0, 2, "\xC3\xBC") == 0) return "\xC3\x9C" + word.substr(2);  // ü
    std::string out = word;
    out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
    return out;
}

GermanDeterminers germanDeterminers() {
    GermanDeterminers d;
    d.weakE = {"der", "die", "das", "dieser", "diese", "dieses", "jener", "jene", "jenes", "jeder", "jede", "jedes",
               "eine", "ans", "aufs", "ins", "f\xC3\xBCrs", "ums", "durchs"};
    d.weakEn = {"den", "dem", "des", "diesen", "diesem", "jenen", "jenem", "jeden", "jedem", "einen", "einem",
                "einer", "eines", "am", "im", "vom", "zum", "beim", "zur"};
    for (const std::string stem : {"mein", "dein", "sein", "ihr", "unser", "eur"}) {
        d.weakE.push_back(stem + "e");
        for (const char* ending : {"en", "em", "er", "es"}) d.weakEn.push_back(stem + ending);
    }
    for (const std::string preposition :
         {"in", "an", "auf", "aus", "bei", "mit", "nach", "von", "vor", "seit", "hinter", "unter", "\xC3\xBC" "ber",
          "neben", "zwischen", "w\xC3\xA4hrend", "wegen", "trotz"}) {
        d.prepositionDer.push_back(preposition + " der");
    }
    for (auto* list : {&d.weakE, &d.weakEn, &d.prepositionDer}) {
        const auto count = list->size();
        for (std::size_t i = 0; i < count; ++i) list->push_back(capitalised((*list)[i]));
    }
    return d;
}

// Capitalised words that open a sentence but never follow an ordinal.
std::vector<std::string> germanSentenceOpeners() {
    return {"Ich", "Du", "Er", "Sie", "Es", "Wir", "Ihr", "Man", "Der", "Die", "Das", "Den", "Dem", "Des", "Ein",
            "Eine", "Einen", "Einem", "Einer", "Eines", "Dies", "Diese", "Dieser", "Dieses", "Und", "Oder", "Aber",
            "Doch", "Denn", "Dann", "Danach", "Daher", "Darum", "Deshalb", "Also", "So", "Da", "Dort", "Hier",
            "Heute", "Jetzt", "Nun", "Noch", "Auch", "Nur", "Schon", "Trotzdem", "Au\xC3\x9F" "erdem", "Zudem",
            "Sp\xC3\xA4ter", "Damals", "Wenn", "Als", "Weil", "Ob", "Wie", "Was", "Wer", "Wo", "Warum", "Ja",
            "Nein", "In", "Im", "Am", "An", "Auf", "Aus", "Bei", "Mit", "Nach", "Von", "Vom", "Zum", "Zur",
            "F\xC3\xBCr", "\xC3\x9C" "ber", "Unter", "Vor", "Seit", "Ab", "Bis", "Um", "Gegen", "Ohne", "Durch"};
}

// A word of Latin letters (and inner hyphens) beginning with a letter.
Fst latinWord() {
    const Fst latin1Letter = concat({accept("\xC3"), unite({byteRange(0x80, 0x96), byteRange(0x98, 0xB6),
                                                              byteRange(0xB8, 0xBF)})});
    const Fst letter = optimize(unite({byteRange('A', 'Z'), byteRange('a', 'z'), latin1Letter}));
    return optimize(concat({letter, star(unite({letter, accept("-")}))}));
}

// A string map over many pairs, built in slices (one union of thousands of
// paths copies its states once per path).
Fst largeStringMap(const Pairs& pairs) {
    std::vector<Fst> slices;
    for (std::size_t at = 0; at < pairs.size(); at += 500) {
        slices.push_back(stringMap(Pairs(pairs.begin() + static_cast<std::ptrdiff_t>(at),
                                         pairs.begin() + static_cast<std::ptrdiff_t>(std::min(at + 500, pairs.size())))));
    }
    return optimize(unite(slices));
}

// Accepts exactly one of `words`.
Fst anyWord(const std::vector<std::string>& words) {
    std::vector<Fst> parts;
    for (const auto& word : words) parts.push_back(accept(word));
    return optimize(unite(parts));
}

// Three digits 000..999 to spoken text through `spell`, nothing for 000.
Fst groupMap(const std::function<std::string(int)>& spell, const std::string& before, bool zeroToNothing) {
    Pairs pairs;
    for (int n = 0; n < 1000; ++n) {
        char three[4];
        std::snprintf(three, sizeof three, "%03d", n);
        if (n == 0) {
            if (zeroToNothing) pairs.emplace_back(three, "");
            continue;
        }
        pairs.emplace_back(three, before + spell(n));
    }
    return stringMap(pairs);
}

Fst leadMap(const std::function<std::string(int)>& spell) {
    Pairs pairs;
    for (int n = 1; n < 1000; ++n) pairs.emplace_back(std::to_string(n), spell(n));
    return stringMap(pairs);
}

// Digits without a leading zero (up to 999,999,999) to words; `last`
// spells the final group (so that it may agree with a noun).
Fst cardinalWords(const Spelling& s, const std::function<std::string(int)>& last) {
    const Fst zero = cross("0", s.zero);
    const Fst upTo999 = leadMap(last);
    const Fst rest = groupMap(last, s.joiner, true);
    const Fst thousandsLead = leadMap(s.thousands);
    const Fst thousandsGroup = groupMap(s.thousands, s.joiner, true);
    const Fst millionsLead = leadMap(s.millions);
    return optimize(unite({zero, upTo999, concat({thousandsLead, rest}), concat({millionsLead, thousandsGroup, rest})}));
}

Fst digitNames(const Spelling& s) {
    Pairs pairs;
    for (int d = 0; d <= 9; ++d) pairs.emplace_back(std::to_string(d), d == 0 ? s.zero : s.words(d));
    const Fst one = stringMap(pairs);
    return optimize(one + star(insert(" ") + one));
}

// ---- Ordinals and fractions of any size ----------------------------------

// Spanish ordinals 1..9999 in the masculine ("vigésimo primero").
std::string esOrdinalWords(int n) {
    static const char* const units[] = {"", "primero", "segundo", "tercero", "cuarto", "quinto", "sexto",
                                        "séptimo", "octavo", "noveno"};
    static const char* const tens[] = {"", "décimo", "vigésimo", "trigésimo", "cuadragésimo", "quincuagésimo",
                                       "sexagésimo", "septuagésimo", "octogésimo", "nonagésimo"};
    static const char* const hundreds[] = {"", "centésimo", "ducentésimo", "tricentésimo", "cuadringentésimo",
                                           "quingentésimo", "sexcentésimo", "septingentésimo", "octingentésimo",
                                           "noningentésimo"};
    std::string out;
    auto add = [&](const std::string& word) { out += (out.empty() ? "" : " ") + word; };
    if (n >= 1000) {
        add(n / 1000 == 1 ? std::string("milésimo") : esApocope(n / 1000) + "milésimo");
        n %= 1000;
    }
    if (n >= 100) {
        add(hundreds[n / 100]);
        n %= 100;
    }
    if (n == 11) {
        add("undécimo");
    } else if (n == 12) {
        add("duodécimo");
    } else if (n == 18) {
        add("decimoctavo");
    } else if (n > 12 && n < 20) {
        add(std::string("decimo") + units[n - 10]);
    } else {
        if (n >= 10) add(tens[n / 10]);
        if (n % 10) add(units[n % 10]);
    }
    return out;
}

// Every word of a Spanish ordinal agrees: "vigésima primera".
std::string esOrdinalFeminine(std::string w) {
    for (std::size_t at = 0; at < w.size(); ++at) {
        if (w[at] == 'o' && (at + 1 == w.size() || w[at + 1] == ' ')) w[at] = 'a';
    }
    return w;
}

// Before a masculine noun "primero" and "tercero" lose their o ("el 1.er día").
std::string esOrdinalApocope(std::string w) {
    for (const std::string full : {"primero", "tercero"}) {
        if (w.size() >= full.size() && w.compare(w.size() - full.size(), full.size(), full) == 0) w.pop_back();
    }
    return w;
}

// The Spanish denominator: "medio", "tercio" ... "décimo", then the cardinal
// with -avo ("onceavo", "treintavo"), "centésimo", "milésimo".
std::string esDenominator(int d, bool plural) {
    static const char* const named[] = {"", "", "medio", "tercio", "cuarto", "quinto", "sexto", "séptimo",
                                        "octavo", "noveno", "décimo"};
    std::string w;
    if (d <= 10) {
        w = named[d];
    } else if (d == 100) {
        w = "centésimo";
    } else if (d == 1000) {
        w = "milésimo";
    } else {
        w = esWords(d);
        for (const auto& [accented, plain] : Pairs{{"séis", "seis"}, {"dós", "dos"}, {"trés", "tres"}}) {
            const auto at = w.rfind(accented);
            if (at != std::string::npos && at + accented.size() == w.size()) w.replace(at, accented.size(), plain);
        }
        if (w.back() == 'a') w.pop_back();
        w += "avo";
    }
    return plural ? w + "s" : w;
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
// ("3. Klasse" -> "dritte"), -chen, -um, -ment ... and a few common nouns
// neuter ("3. Mal" -> "drittes"), the rest masculine ("42. Geburtstag").
struct GermanGenderHints {
    std::vector<std::string> feminineEndings, neuterEndings, neuterNouns, masculineNouns;
};

GermanGenderHints germanGenderHints() {
    return {{"e", "ung", "heit", "keit", "schaft", "ion", "t\xC3\xA4t", "ik", "ei", "enz", "anz", "ur", "in"},
            {"chen", "lein", "um", "ment", "nis", "tum"},
            {"Mal", "Jahr", "Jahrhundert", "Jahrtausend", "Kapitel", "Buch", "Spiel", "Rennen", "Treffen", "Semester",
             "Quartal", "Programm", "Album", "Konzert", "Festival", "Tor", "Haus", "Kind", "Land", "Stockwerk",
             "Gebot", "Gesetz", "Heft", "Lied", "Werk", "Opfer", "Mitglied", "Level", "Match", "Turnier", "Finale"},
            {"K\xC3\xA4se", "Name", "Junge", "Gedanke", "Buchstabe", "Glaube", "Friede", "Wille", "Kunde", "Affe",
             "Deutsche", "Beamte", "Termin", "Gewinn", "Sinn", "Beginn", "Kamin", "Rubin", "Harlekin", "Pinguin"}};
}

struct Vocabulary {
    std::string code;
    Spelling spelling;
    std::vector<std::string> months;                  // lower case as written
    std::vector<std::string> groupSeparators;         // "." or " "
    std::string centJoiner;                          // between the currency's name and the cents
    std::string percent;                             // the spoken "%", with its leading space
    std::vector<std::string> numericDateSeparators;  // 25/12/2023; German numeric dates are handled apart
    std::function<std::string(int, int)> time;       // hours, minutes
    std::function<std::string(const std::string& day, const std::string& month, const std::string& year)> date;
    // Fractional parts of up to three digits without a leading zero read as
    // a number ("45,27" -> "... coma veintisiete"); otherwise digit by digit.
    bool shortFractionAsNumber = false;
    // The last group of a number before a feminine noun ("una", "une", "eine").
    std::function<std::string(int)> feminine;
    std::function<std::string(int)> feminineThousands;
    struct Unit {
        std::vector<std::string> written;
        std::string one, many;
        bool feminine = false;
    };
    std::vector<Unit> units;
    struct Currency {
        std::vector<std::string> written;  // symbols and codes, before or after the amount
        std::string one, many, minorOne, minorMany;
    };
    std::vector<Currency> currencies;
    bool minorAfterMajor = false;                 // "tres euros con cincuenta céntimos"
    Pairs quantities;                             // "Millionen", "Mio." -> spoken
    std::string quantityGlue;                     // between "millones" and the currency (" de ")
    // Electronic addresses and telephone numbers.
    std::string at, dot, slash, colon, dash, underscore, plusSign;
    bool telephonePairs = false;                  // French numbers in pairs of digits
    Pairs abbreviations;                          // written -> spoken
    std::vector<std::string> timeSuffixes;        // "h", "Uhr" after a time
    std::function<std::string(int, bool)> denominator;  // 2..100 and 1000, singular or plural
    std::string fractionAnd;                      // between the whole number and the fraction
    Pairs monthAbbreviations;                     // "Jan." -> "Januar"
    std::function<std::string(int, int)> timeLong;  // hours and minutes before seconds
    std::function<std::string(int)> seconds;        // " und fünfzehn Sekunden"
    std::function<std::string(int, int, bool)> meridiem;  // hours, minutes, after noon
};

LanguageGrammars build(const Vocabulary& lang) {
    const Spelling& s = lang.spelling;
    const Fst space = removeOutput(plus(anyOf(" ")));
    const Fst digit1 = byteRange('0', '9');
    const Fst digits = plus(digit1);
    std::vector<Fst> separators;
    for (const auto& sep : lang.groupSeparators) separators.push_back(remove(sep));
    const Fst groupSep = optimize(unite(separators));
    const Fst number = optimize(unite({accept("0"), concat({byteRange('1', '9'), repeat(digit1, 0, 8)}),
                                       concat({byteRange('1', '9'), repeat(digit1, 0, 2),
                                               repeat(concat({groupSep, repeat(digit1, 3)}), 1, 2)})}));
    const Fst sign = optional(field("negative", accept("-")));
    std::vector<Fst> classes;
    classes.push_back(classToken("cardinal", sign + field("integer", number), 1.0f));
    classes.push_back(classToken("cardinal", field("integer", digits), 3.0f));
    classes.push_back(classToken("decimal", sign + concat({field("integer_part", number), remove(","),
                                                            field("fractional_part", digits)}), 1.0f));
    // Percentages, the sign after a space (a no-break one in French typography) or none.
    {
        const Fst gap = removeOutput(unite({accept(" "), accept("\xC2\xA0"), accept("\xE2\x80\xAF")}));
        const Fst amount = concat({field("integer_part", number),
                                   optional(concat({remove(","), field("fractional_part", digits)}))});
        classes.push_back(classToken("measure", concat({sign, amount, optional(gap), remove("%"),
                                                        field("units", insert("percent"))}), 0.9f));
    }
    // Ordinals: the number and its written suffix; the value carries the
    // form the verbalizer speaks (m, f; in Spanish a for the shortened
    // "primer", "tercer"; in French s and t for "second", "seconde").
    const Fst upTo9999 = optimize(unite({concat({byteRange('1', '9'), repeat(digit1, 0, 3)}),
                                         concat({byteRange('1', '9'), groupSep, repeat(digit1, 3)})}));
    auto suffixed = [&](const Fst& numbers, const std::vector<std::string>& written, const std::string& form) {
        return concat({numbers, cross(anyWord(written), accept(form))});
    };
    {
        std::vector<Fst> forms;
        if (lang.code == "es") {
            forms.push_back(suffixed(upTo9999, {"\xC2\xBA", ".\xC2\xBA", "o", "\xE1\xB5\x92", ".\xE1\xB5\x92"}, "m"));
            forms.push_back(suffixed(upTo9999, {"\xC2\xAA", ".\xC2\xAA", "a", "\xE1\xB5\x83", ".\xE1\xB5\x83"}, "f"));
            forms.push_back(suffixed(upTo9999, {"er", ".er", "\xE1\xB5\x89\xCA\xB3", ".\xE1\xB5\x89\xCA\xB3"}, "a"));
        } else if (lang.code == "fr") {
            const Fst notOne = optimize(compose(difference(upTo9999, accept("1")), upTo9999));
            forms.push_back(suffixed(accept("1"), {"er", "\xE1\xB5\x89\xCA\xB3"}, "m"));
            forms.push_back(suffixed(accept("1"), {"re", "\xC3\xA8re", "\xCA\xB3\xE1\xB5\x89"}, "f"));
            forms.push_back(suffixed(accept("2"), {"nd", "\xE2\x81\xBF\xE1\xB5\x88"}, "s"));
            forms.push_back(suffixed(accept("2"), {"nde", "\xE2\x81\xBF\xE1\xB5\x88\xE1\xB5\x89"}, "t"));
            forms.push_back(suffixed(notOne, {"e", "\xC3\xA8me", "eme", "\xE1\xB5\x89", "\xC3\xA8"}, "m"));
            // Plurals: "1ers", "1res", "3es".
            forms.push_back(suffixed(accept("1"), {"ers"}, "p"));
            forms.push_back(suffixed(accept("1"), {"res", "\xC3\xA8res"}, "q"));
            forms.push_back(suffixed(notOne, {"es", "\xC3\xA8mes", "\xE1\xB5\x89\xCB\xA2"}, "p"));
            // "4°" in a list or a heading: the degree sign as the ordinal's mark.
            forms.push_back(suffixed(concat({byteRange('1', '9'), repeat(digit1, 0, 1)}), {"\xC2\xB0"}, "m"));
        }
        if (!forms.empty()) classes.push_back(classToken("ordinal", field("integer", unite(forms)), 1.0f));
    }
    // A no-break space (French typography) counts as a space inside a class.
    const Fst wideSpace = removeOutput(plus(unite({accept(" "), accept("\xC2\xA0"), accept("\xE2\x80\xAF")})));
    const Fst optionalGap = optional(wideSpace);
    const Fst notOneNumber = optimize(compose(difference(number, accept("1")), number));
    // Money: a symbol or code before or after the amount, the currency's name
    // in the number the amount asks for; cents and a scale word ("€1,5
    // Millionen") may follow the amount.
    {
        const Fst cents = optimize(repeat(digit1, 2) | concat({digit1, insert("0")}));
        const Fst centsOne = concat({remove(","), field("fractional_part", accept("01"))});
        const Fst centsMany = concat({remove(","), field("fractional_part", difference(cents, accept("01")))});
        // "12,- €": whole units written with a dash for the cents.
        const Fst noCents = optional(removeOutput(anyWord({",-", ",--", ",\xE2\x80\x93"})));
        const Fst amounts[2][3] = {
            {field("integer_part", accept("1")) + noCents, field("integer_part", accept("1")) + centsOne,
             field("integer_part", accept("1")) + centsMany},
            {field("integer_part", notOneNumber) + noCents, field("integer_part", notOneNumber) + centsOne,
             field("integer_part", notOneNumber) + centsMany}};
        const Fst scaled = concat({field("integer_part", number),
                                   optional(concat({remove(","), field("fractional_part", digits)})), wideSpace,
                                   field("quantity", stringMap(lang.quantities))});
        std::vector<Fst> forms;
        for (const auto& c : lang.currencies) {
            const Fst written = removeOutput(anyWord(c.written));
            for (int major = 0; major < 2; ++major) {
                for (int minor = 0; minor < 3; ++minor) {
                    Fst names = field("currency_maj", insert(major == 0 ? c.one : c.many));
                    if (minor) names = names + field("currency_min", insert(minor == 1 ? c.minorOne : c.minorMany));
                    const Fst& amount = amounts[major][minor];
                    forms.push_back(concat({amount, optionalGap, written, names}));
                    forms.push_back(concat({written, names, optionalGap, amount}));
                }
            }
            // "5€50", "5 € 50": the cents after the sign (French usage).
            if (lang.code == "fr") {
                for (int major = 0; major < 2; ++major) {
                    const Fst integer = field("integer_part", major == 0 ? accept("1") : notOneNumber);
                    for (int minor = 1; minor < 3; ++minor) {
                        const Fst centsAfter = field("fractional_part", minor == 1 ? accept("01")
                                                                                   : difference(repeat(digit1, 2), accept("01")));
                        forms.push_back(concat({integer, optionalGap, written,
                                                field("currency_maj", insert(major == 0 ? c.one : c.many)),
                                                field("currency_min", insert(minor == 1 ? c.minorOne : c.minorMany)),
                                                optionalGap, centsAfter}));
                    }
                }
            }
            const Fst plural = concat({written, field("currency_maj", insert(c.many))});
            forms.push_back(concat({scaled, optionalGap, plural}));
            forms.push_back(concat({plural, optionalGap, scaled}));
        }
        classes.push_back(classToken("money", unite(forms), 1.0f));
    }
    // Measures: the unit in full, singular after exactly one; a feminine unit
    // marks its gender for the number ("una hora", "eine Stunde").
    {
        Pairs one, many, decimal;
        for (const auto& unit : lang.units) {
            const std::string gender = unit.feminine ? "morphosyntactic_features: \"f\" " : "";
            for (const auto& written : unit.written) {
                one.emplace_back(written, "units: \"" + unit.one + "\" " + gender);
                many.emplace_back(written, "units: \"" + unit.many + "\" " + gender);
                decimal.emplace_back(written, "units: \"" + unit.many + "\" ");
            }
        }
        const Fst forms = unite({concat({sign, field("integer", accept("1")), optionalGap, stringMap(one)}),
                                 concat({sign, field("integer", notOneNumber), optionalGap, stringMap(many)}),
                                 concat({sign, field("integer_part", number), remove(","), field("fractional_part", digits),
                                         optionalGap, stringMap(decimal)})});
        classes.push_back(classToken("measure", forms, 0.9f));
    }
    // Times: 14:30 and 14:30:15, 24:00 included; 14h30 or 14 h 30 in French;
    // a written "Uhr" or "h" after the time is read with it (14:30 Uhr, or
    // 14.30 Uhr, where the word tells the time from a number); Spanish
    // 12-hour times with their meridiem.
    {
        Pairs hours, hours12;
        for (int h = 0; h <= 24; ++h) {
            hours.emplace_back(std::to_string(h), std::to_string(h));
            if (h < 10) hours.emplace_back("0" + std::to_string(h), std::to_string(h));
            if (h >= 1 && h <= 12) hours12.emplace_back(std::to_string(h), std::to_string(h));
        }
        const Fst sixty = concat({byteRange('0', '5'), digit1});
        const Fst minutes = field("minutes", sixty);
        const Fst seconds = optional(concat({remove(":"), field("seconds", sixty)}));
        const Fst hour = field("hours", stringMap(hours));
        std::vector<Fst> forms = {concat({hour, remove(":"), minutes, seconds})};
        if (lang.code == "fr") {
            const Fst h = removeOutput(unite({accept("h"), accept(" h "), accept(" h")}));
            forms.push_back(concat({hour, h, optional(minutes)}));
        }
        if (!lang.timeSuffixes.empty()) {
            const Fst suffix = concat({optional(space), removeOutput(anyWord(lang.timeSuffixes))});
            forms.push_back(concat({hour, removeOutput(anyOf(":.")), minutes, seconds, suffix}));
        }
        if (lang.code == "es") {
            const Fst meridiem = stringMap({{"a. m.", "am"}, {"a.m.", "am"}, {"a. m", "am"}, {"a.m", "am"},
                                            {"am", "am"}, {"AM", "am"}, {"p. m.", "pm"}, {"p.m.", "pm"},
                                            {"p. m", "pm"}, {"p.m", "pm"}, {"pm", "pm"}, {"PM", "pm"}});
            forms.push_back(concat({field("hours", stringMap(hours12)), optional(concat({removeOutput(anyOf(":.")), minutes})),
                                    optional(space), field("suffix", meridiem)}));
        }
        classes.push_back(classToken("time", unite(forms), 1.0f));
    }
    // Telephone numbers: the groups as written, with or without the country
    // code; the verbalizer reads them digit by digit (in French, in pairs).
    {
        const Fst separator = cross(unite({accept(" "), accept("-"), accept("/"), accept(" - "), accept(" / "),
                                           accept("\xC2\xA0")}), accept(" "));
        const Fst dotOrSeparator = unite({separator, cross(".", " ")});
        auto group = [&](int lo, int hi) { return repeat(digit1, lo, hi); };
        // "+49 (0)89 ...": the trunk zero in brackets is not dialled from abroad.
        const Fst trunk = optional(removeOutput(concat({accept("(0)"), star(anyOf(" "))})));
        const Fst country = concat({remove("+"), field("country_code", group(1, 3)), removeOutput(plus(anyOf(" -"))), trunk});
        std::vector<Fst> national;
        if (lang.code == "fr") {
            national.push_back(concat({accept("0"), digit1, repeat(concat({dotOrSeparator, group(2, 2)}), 4)}));
        } else if (lang.code == "es") {
            const Fst lead = byteRange('6', '9');
            national.push_back(concat({lead, group(2, 2), separator, group(3, 3), separator, group(3, 3)}));
            national.push_back(concat({lead, digit1, separator, group(3, 3), separator, group(2, 2), separator, group(2, 2)}));
        } else {
            // (030) 1234-5678, 030 12345678, 0171/1234567.
            const Fst area = unite({concat({remove("("), accept("0"), group(1, 4), remove(")"), cross(optional(space), accept(" "))}),
                                    concat({accept("0"), group(1, 4), separator})});
            national.push_back(concat({area, group(3, 8), optional(concat({separator, group(1, 5)}))}));
        }
        const Fst international = concat({group(1, 4), repeat(concat({separator, group(2, 8)}), 1, 4)});
        const Fst domestic = unite(national);
        classes.push_back(classToken("telephone", unite({field("number_part", domestic),
                                                         concat({country, field("number_part", domestic)}),
                                                         concat({country, field("number_part", international)})}), 0.5f));
    }
    // E-mail and web addresses.
    {
        const Fst letterOrDigit = unite({byteRange('a', 'z'), byteRange('A', 'Z'), digit1});
        const Fst label = concat({letterOrDigit, star(unite({letterOrDigit, accept("-")}))});
        const Fst userChar = unite({letterOrDigit, anyOf("._%+-")});
        const Fst topLevel = concat({byteRange('a', 'z'), plus(byteRange('a', 'z'))});
        const Fst host = concat({label, star(concat({accept("."), label})), accept("."), topLevel});
        const Fst path = concat({accept("/"), star(unite({letterOrDigit, anyOf("/._-~%?=&#+")}))});
        const Fst knownTop = anyWord({"com", "org", "net", "de", "es", "fr", "eu", "info", "at", "ch", "be", "it",
                                      "uk", "io", "edu", "gov", "mx", "ar", "co", "ca"});
        const Fst namedHost = concat({label, star(concat({accept("."), label})), accept("."), knownTop});
        const Fst protocol = field("protocol", unite({accept("http://"), accept("https://")}));
        const Fst web = unite({concat({protocol, field("domain", concat({host, optional(path)}))}),
                               field("domain", concat({accept("www."), host, optional(path)})),
                               field("domain", concat({namedHost, optional(path)}))});
        const Fst mail = concat({field("username", plus(userChar)), remove("@"), field("domain", host)});
        classes.push_back(classToken("electronic", unite({mail, web}), 1.0f));
    }
    // Abbreviations read in full.
    if (!lang.abbreviations.empty()) classes.push_back(weighted(nameToken(stringMap(lang.abbreviations)), 1.0f));
    // "n°5": the abbreviation written against the number.
    if (lang.code == "fr") {
        classes.push_back(concat({weighted(nameToken(cross(anyWord({"n°", "N°", "nº"}), accept("numéro"))), 1.0f),
                                  classToken("cardinal", field("integer", number), 1.0f)}));
    }
    // German decades and the years of a decade: "80er" -> "achtziger",
    // "1990er" -> "neunzehnhundertneunziger".
    if (lang.code == "de") {
        Pairs decades;
        for (int n = 10; n <= 90; n += 10) decades.emplace_back(std::to_string(n) + "er", s.words(n) + "er");
        for (int y = 1000; y <= 2090; y += 10) decades.emplace_back(std::to_string(y) + "er", s.year(y) + "er");
        classes.push_back(weighted(nameToken(stringMap(decades)), 1.0f));
    }
    // German street names: "Hauptstr." -> "Hauptstraße".
    if (lang.code == "de") classes.push_back(weighted(nameToken(concat({latinWord(), cross("str.", "stra\xC3\x9F" "e")})), 1.0f));
    // Dates with month names.
    std::vector<Fst> determinerUnits;  // German: ordinals and dates after a determiner
    {
        Pairs monthNames, days, years;
        for (std::size_t m = 0; m < lang.months.size(); ++m) {
            std::string capital = lang.months[m];
            const auto first = static_cast<unsigned char>(capital[0]);
            if (first < 0x80) capital[0] = static_cast<char>(std::toupper(first));
            monthNames.emplace_back(lang.months[m], lang.months[m]);
            if (capital != lang.months[m]) monthNames.emplace_back(capital, lang.months[m]);
            // German month names as written without their capital ("3. märz").
            std::string lower = lang.months[m];
            if (static_cast<unsigned char>(lower[0]) < 0x80) lower[0] = static_cast<char>(std::tolower(lower[0]));
            if (lower != lang.months[m]) monthNames.emplace_back(lower, lang.months[m]);
        }
        monthNames.insert(monthNames.end(), lang.monthAbbreviations.begin(), lang.monthAbbreviations.end());
        for (int d = 1; d <= 31; ++d) {
            const std::string written = std::to_string(d);
            days.emplace_back(written, written);
            if (lang.code == "fr" && d == 1) days.emplace_back("1er", "1");
            if (lang.code == "es" && d == 1) {
                for (const char* written : {"1º", "1.º", "1ᵒ", "1.ᵒ", "1.er", "1er", "1°"}) days.emplace_back(written, "1");
            }
        }
        for (int y = 1000; y <= 2099; ++y) years.emplace_back(std::to_string(y), std::to_string(y));
        // Numeric dates name the month: 25/12/2023, 24.12.2023 (a leading zero allowed).
        Pairs numericDays = days, numericMonths;
        for (int d = 1; d <= 9; ++d) numericDays.emplace_back("0" + std::to_string(d), std::to_string(d));
        for (int m = 1; m <= 12; ++m) {
            numericMonths.emplace_back(std::to_string(m), lang.months[static_cast<std::size_t>(m - 1)]);
            if (m < 10) numericMonths.emplace_back("0" + std::to_string(m), lang.months[static_cast<std::size_t>(m - 1)]);
        }
        const Fst numericDay = field("day", stringMap(numericDays));
        const Fst numericMonth = field("month", stringMap(numericMonths));
        const Fst month = field("month", stringMap(monthNames));
        const Fst year = field("year", stringMap(years));
        Fst dayField = field("day", stringMap(days));
        std::vector<Fst> forms;
        for (const auto& separator : lang.numericDateSeparators) {
            forms.push_back(concat({numericDay, remove(separator), numericMonth, remove(separator), year}));
        }
        // 2024-05-01.
        forms.push_back(concat({year, remove("-"), numericMonth, remove("-"), numericDay}));
        if (lang.code == "es") {
            // The "de" may be left out ("1 mayo"); the reading says it.
            const Fst de = unite({concat({space, removeOutput(accept("de")), space}), space});
            forms.push_back(concat({dayField, de, month}));
            forms.push_back(concat({dayField, de, month, de, year}));
            forms.push_back(concat({month, de, year}));
        } else if (lang.code == "fr") {
            forms.push_back(concat({month, space, year}));
        } else if (lang.code == "de") {
            dayField = concat({dayField, remove(".")});
            forms.push_back(concat({dayField, space, month}));
            forms.push_back(concat({dayField, space, month, space, year}));
            // 24.12.2023 (or 24. 12. 2023) on its own; without the year only after a
            // determiner ("am 24.12."), where the full stops cannot end a sentence.
            const Fst gap = optional(space);
            const Fst numericTail = concat({gap, numericMonth, remove(".")});
            forms.push_back(concat({numericDay, remove("."), numericTail, gap, year}));
            // After a determiner the ordinal takes its ending (see germanDeterminers): a
            // name token for the determiner, then the ordinal or the date. An ordinal
            // reads the following word as a name token of its own. A unit costs what
            // the words it keeps as names would cost, less 1.5: the number and its full
            // stop cost 2 more, and a unit must win even when it pays for punctuation
            // on both sides that plain words would swallow ("(am 3. Tag)"). So a date
            // stays cheaper than an ordinal before the month's name, and "in der"
            // takes another 1.5 off to beat "in" followed by a unit of "der".
            const auto determiners = germanDeterminers();
            const Fst follower = nameToken(difference(latinWord(), unite([] {
                std::vector<Fst> openers;
                for (const auto& word : germanSentenceOpeners()) openers.push_back(accept(word));
                return openers;
            }())));
            const Fst conjunction = nameToken(unite({accept("und"), accept("oder"), accept("bis")}));
            const Fst ordinalDigits = concat({byteRange('1', '9'), repeat(digit1, 0, 5)});
            auto ordinalToken = [&](const std::string& ending) {
                return classToken("ordinal", concat({field("integer", ordinalDigits), remove("."),
                                                     field("morphosyntactic_features", insert(ending))}), 0);
            };
            auto dateToken = [&](const std::string& ending) {
                const Fst features = field("morphosyntactic_features", insert(ending));
                const Fst named = concat({field("day", stringMap(days)), remove("."), features, space, month,
                                          optional(concat({space, year}))});
                const Fst numeric = concat({numericDay, remove("."), features, numericTail,
                                            optional(concat({gap, year}))});
                return classToken("date", unite({named, numeric}), 0);
            };
            const struct {
                const std::vector<std::string>* words;
                const char* ending;
                float headCost;
            } groups[] = {{&determiners.weakE, "e", wordCost - 1.5f}, {&determiners.weakEn, "en", wordCost - 1.5f},
                          {&determiners.prepositionDer, "en", 2 * wordCost - 3.0f}};
            for (const auto& group : groups) {
                const Fst head = concat({nameToken(anyWord(*group.words)), space});
                const Fst first = ordinalToken(group.ending);
                const Fst coordinated = optional(weighted(concat({first, space, conjunction, space}), 0.1f));
                determinerUnits.push_back(weighted(concat({head, coordinated, first, space, follower}),
                                                   group.headCost + wordCost));
                determinerUnits.push_back(weighted(concat({head, coordinated, dateToken(group.ending)}),
                                                   group.headCost));
            }
            // A year after a word that announces one: "im Jahr 1998", "seit 1998",
            // "im Sommer 1998", "im Mai 1998" read it as a year
            // ("neunzehnhundertachtundneunzig"), not as a count.
            std::vector<std::string> yearHeads = {"Jahr",   "Jahre",  "Jahres", "Jahrs",  "Anno",
                                                  "anno",   "seit",   "Seit",   "Sommer", "Winter",
                                                  "Herbst", "Fr\xC3\xBChjahr", "Fr\xC3\xBChling"};
            yearHeads.insert(yearHeads.end(), lang.months.begin(), lang.months.end());
            determinerUnits.push_back(weighted(
                concat({nameToken(anyWord(yearHeads)), space, classToken("date", year, 0)}), wordCost - 1.5f));
            // Without a determiner the ordinal takes the strong ending of the
            // noun after it ("42. Geburtstag" -> "zweiundvierzigster Geburtstag",
            // "3. Klasse" -> "dritte", "3. Mal" -> "drittes"); the noun is a
            // capitalised word that does not open a sentence and is no month.
            {
                const auto hints = germanGenderHints();
                const Fst anyText = star(byteRange(1, 255));
                const Fst upper = unite({byteRange('A', 'Z'), accept("\xC3\x84"), accept("\xC3\x96"), accept("\xC3\x9C")});
                auto endingIn = [&](const std::vector<std::string>& endings) {
                    return optimize(concat({anyText, anyWord(endings)}));
                };
                const Fst noun = optimize(difference(compose(concat({upper, anyText}), latinWord()),
                                                     unite({anyWord(germanSentenceOpeners()), anyWord(lang.months)})));
                const Fst neuter = optimize(unite({compose(noun, endingIn(hints.neuterEndings)),
                                                   compose(noun, anyWord(hints.neuterNouns))}));
                const Fst feminine = optimize(difference(
                    difference(compose(noun, endingIn(hints.feminineEndings)), anyWord(hints.masculineNouns)), neuter));
                const Fst masculine = optimize(difference(difference(noun, feminine), neuter));
                for (const auto& [ending, nouns] : {std::pair<const char*, const Fst*>{"er", &masculine},
                                                    {"e", &feminine}, {"es", &neuter}}) {
                    determinerUnits.push_back(weighted(concat({ordinalToken(ending), space, nameToken(*nouns)}),
                                                       wordCost + 1.5f));
                }
            }
        } else {
            forms.push_back(concat({dayField, space, month}));
            forms.push_back(concat({dayField, space, month, space, year}));
        }
        classes.push_back(classToken("date", unite(forms), 0.8f));
    }
    // Spanish: a number before a noun agrees with it ("veintiún años", "veintiuna
    // casas", "doscientas personas", "un libro") and takes "de" after millions
    // ("un millón de habitantes"). The noun's gender comes from its ending (-a,
    // -ción, -dad ... are feminine, with the common exceptions) and a list of
    // feminine nouns with other endings; words that cannot be the counted noun
    // (articles, prepositions, conjunctions, pronouns, common verbs) leave the
    // number as it is.
    if (lang.code == "es") {
        const Fst letters = latinWord();
        auto endingIn = [&](const std::vector<std::string>& endings) {
            std::vector<Fst> parts;
            for (const auto& ending : endings) parts.push_back(concat({letters, accept(ending)}));
            return optimize(unite(parts));
        };
        const Fst lowerStart = concat({unite({byteRange('a', 'z'), concat({accept("\xC3"), byteRange(0xA0, 0xBF)})}),
                                       star(byteRange(0x01, 0xFF))});
        const Fst notCounted = anyWord(
            {"y", "e", "o", "u", "ni", "de", "del", "a", "al", "en", "con", "por", "para", "sin", "sobre", "entre",
             "hasta", "desde", "hacia", "según", "contra", "tras", "que", "se", "no", "sí",
             "más", "menos", "muy", "ya", "también", "como", "cuando", "donde", "pero", "si",
             "el", "la", "los", "las", "lo", "un", "una", "unos", "unas", "me", "te", "le", "les", "nos", "mi",
             "tu", "su", "sus", "este", "esta", "estos", "estas", "ese", "esa", "eso", "esto", "es", "son",
             "está", "están", "era", "eran", "fue", "fueron", "será", "ha", "han",
             "hay", "había", "tiene", "tienen", "dice", "dicen", "hace", "hacen", "puede", "pueden",
             "va", "van", "sea", "aunque", "porque", "pues", "luego", "entonces", "antes", "después"});
        const Fst feminine = optimize(unite({
            difference(endingIn({"a", "as", "á"}),
                       anyWord({"día", "días", "mapa", "mapas", "problema", "problemas", "programa",
                              "programas", "sistema", "sistemas", "tema", "temas", "idioma", "idiomas", "clima",
                              "climas", "planeta", "planetas", "poema", "poemas", "drama", "dramas", "esquema",
                              "esquemas", "dilema", "dilemas", "sofá", "sofás", "poeta", "poetas",
                              "tranvía", "tranvías", "cometa", "cometas", "pijama", "pijamas"})),
            endingIn({"ción", "ciones", "sión", "siones", "dad", "dades", "tad", "tades", "tud",
                      "tudes", "umbre", "umbres", "itis", "sis"}),
            anyWord({"vez", "veces", "mujer", "mujeres", "noche", "noches", "calle", "calles", "clase", "clases",
                   "parte", "partes", "ley", "leyes", "flor", "flores", "imagen", "imágenes", "mano",
                   "manos", "foto", "fotos", "moto", "motos", "llave", "llaves", "fuente", "fuentes", "muerte",
                   "muertes", "gente", "nave", "naves", "red", "redes", "luz", "luces", "voz", "voces", "cruz",
                   "cruces", "nariz", "raíz", "raíces", "piel", "pieles", "cárcel",
                   "cárceles", "carne", "carnes", "nube", "nubes", "torre", "torres", "tarde", "tardes",
                   "serie", "series", "especie", "especies", "frase", "frases", "base", "bases", "fase", "fases",
                   "sal", "miel", "leche", "radio", "radios"}),
        }));
        const Fst noun = optimize(difference(compose(lowerStart, letters), notCounted));
        const Fst masculine = optimize(difference(noun, feminine));
        const Fst feminineNoun = optimize(compose(noun, feminine));
        for (const auto& [gender, nouns] : {std::pair<const char*, const Fst*>{"m", &masculine}, {"f", &feminineNoun}}) {
            const Fst counted = classToken("cardinal", concat({field("integer", number),
                                                               field("morphosyntactic_features", insert(gender))}), 0);
            classes.push_back(weighted(concat({counted, space, nameToken(*nouns)}), wordCost - 0.5f));
        }
        // A half before a noun: "1/2 litro" -> "medio litro", "½ hora" -> "media hora".
        for (const auto& [half, nouns] : {std::pair<const char*, const Fst*>{"medio", &masculine}, {"media", &feminineNoun}}) {
            const Fst word = nameToken(cross(anyWord({"1/2", "\xC2\xBD"}), accept(half)));
            classes.push_back(weighted(concat({word, space, nameToken(*nouns)}), wordCost - 0.5f));
        }
    }

    // Roman numerals after a name and with centuries: "Felipe VI" -> "Felipe
    // sexto" (ordinals up to ten, then cardinals: "Alfonso XIII" -> "trece"),
    // "siglo XXI" -> "siglo veintiuno"; in French "Louis XIV" -> "quatorze",
    // "François Ier" -> "premier", "XXIe siècle" -> "vingt et unième siècle".
    if (lang.code == "es" || lang.code == "fr") {
        Pairs romans, upToTen, aboveTen;
        // Up to XXXIX: a lone L or C after a name is an initial.
        for (int n = 1; n <= 39; ++n) {
            const std::string written = romanNumeral(n);
            romans.emplace_back(written, std::to_string(n));
            (n <= 10 ? upToTen : aboveTen).emplace_back(written, std::to_string(n));
        }
        const Fst upperStart = concat({byteRange('A', 'Z'), star(byteRange(1, 255))});
        const Fst name = nameToken(optimize(compose(upperStart, latinWord())));
        auto cardinalOf = [&](const Pairs& p) { return classToken("cardinal", field("integer", stringMap(p)), 0); };
        auto ordinalOf = [&](const Fst& value) { return classToken("ordinal", field("integer", value), 0); };
        const float unitCost = wordCost - 1.0f;
        if (lang.code == "es") {
            // After a word with a feminine ending ("Fase II", "Generación X") the
            // numeral is a count, not a ruler's number.
            const Fst capitalised = optimize(compose(upperStart, latinWord()));
            const Fst feminineEnding = optimize(compose(capitalised, concat({star(byteRange(1, 255)),
                                                                            anyWord({"a", "ción", "sión", "dad", "tud"})})));
            const Fst ruler = nameToken(optimize(difference(capitalised, feminineEnding)));
            classes.push_back(weighted(concat({ruler, space, unite({ordinalOf(concat({stringMap(upToTen), insert("m")})),
                                                                   cardinalOf(aboveTen)})}), unitCost));
            classes.push_back(weighted(concat({nameToken(feminineEnding), space, cardinalOf(romans)}), unitCost));
            classes.push_back(weighted(concat({nameToken(anyWord({"siglo", "siglos", "Siglo"})), space, cardinalOf(romans)}),
                                       unitCost));
        } else {
            classes.push_back(weighted(concat({name, space, unite({ordinalOf(cross(anyWord({"I", "Ier", "I\xE1\xB5\x89\xCA\xB3"}), accept("1m"))),
                                                                  cardinalOf(Pairs(romans.begin() + 1, romans.end()))})}), unitCost));
            classes.push_back(classToken("ordinal", field("integer", concat({stringMap(romans),
                                                                             cross(anyWord({"e", "\xE1\xB5\x89", "\xC3\xA8me"}), accept("m"))})), 1.0f));
        }
    }
    // Fractions: "3/4", "1 3/4", "½".
    {
        Pairs denominators;
        for (int d = 2; d <= 100; ++d) denominators.emplace_back(std::to_string(d), std::to_string(d));
        denominators.emplace_back("1000", "1000");
        const Fst numerator = field("numerator", concat({byteRange('1', '9'), repeat(digit1, 0, 2)}));
        const Fst simple = unite({concat({numerator, remove("/"), field("denominator", stringMap(denominators))}),
                                  stringMap({{"\xC2\xBD", "numerator: \"1\" denominator: \"2\" "},
                                             {"\xC2\xBC", "numerator: \"1\" denominator: \"4\" "},
                                             {"\xC2\xBE", "numerator: \"3\" denominator: \"4\" "}})});
        classes.push_back(classToken("fraction", unite({simple, concat({field("integer_part", number), space, simple})}), 1.0f));
    }
    for (const auto& unit : determinerUnits) classes.push_back(optimize(unit));

    LanguageGrammars g;
    g.classify = sentence(unite(classes), {});

    // The verbalizer.
    {
        const Fst sp = insert(" ");
        const Fst v = copyWords();
        auto opt = [](const Fst& f) { return optional(f); };
        const Fst cardinal = cardinalWords(s, s.words);
        const Fst cardinalNoun = cardinalWords(s, s.beforeNoun);
        const Fst spelled = digitNames(s);
        const Fst integer = optimize(cardinal | weighted(spelled, 5.0f));
        const Fst negative = opt(readField("negative", cross("-", s.minus)) + sp);
        const Fst cardinalBody = concat({negative, readField("integer", integer)});
        // Short fractional parts as a number where the language reads them so.
        const Fst anyDigits = plus(byteRange('0', '9'));
        Fst fraction = spelled;
        if (lang.shortFractionAsNumber) {
            const Fst shortPart = concat({byteRange('1', '9'), repeat(byteRange('0', '9'), 0, 2)});
            fraction = optimize(unite({compose(shortPart, cardinal), compose(difference(anyDigits, shortPart), spelled)}));
        }
        const Fst comma = insert(" " + s.comma + " ");
        const Fst decimalBody = concat({negative, readField("integer_part", cardinal), comma,
                                        readField("fractional_part", fraction)});
        Pairs ordinals;
        const int ordinalLimit = lang.code == "de" ? 100 : 999;
        for (int n = 1; n <= ordinalLimit; ++n) {
            std::string w = s.ordinal(n);
            if (lang.code == "es") w = esOrdinalWords(n);
            if (lang.code == "fr") w = frOrdinalWords(n);
            if (w.empty()) continue;
            ordinals.emplace_back(std::to_string(n) + "m", w);
            std::string f = w;
            if (lang.code == "es") {
                f = esOrdinalFeminine(w);
                ordinals.emplace_back(std::to_string(n) + "a", esOrdinalApocope(w));
            }
            if (lang.code == "fr" && n == 1) f = "première";
            ordinals.emplace_back(std::to_string(n) + "f", f);
            if (lang.code == "fr") {
                ordinals.emplace_back(std::to_string(n) + "p", w + "s");
                if (n == 1) ordinals.emplace_back("1q", "premières");
            }
        }
        if (lang.code == "fr") {
            ordinals.emplace_back("2s", "second");
            ordinals.emplace_back("2t", "seconde");
        }
        // From 1000 to 9999: the thousands, then the rest, in the value's form.
        std::vector<Fst> thousandsOrdinals;
        auto addThousands = [&](const std::string& letter, const std::function<std::string(int)>& whole,
                                const std::function<std::string(int)>& head, const std::function<std::string(int)>& tail) {
            Pairs wholes, heads, tails;
            for (int t = 1; t <= 9; ++t) {
                wholes.emplace_back(std::to_string(t), whole(t));
                heads.emplace_back(std::to_string(t), head(t));
            }
            for (int r = 1; r <= 999; ++r) {
                char three[4];
                std::snprintf(three, sizeof three, "%03d", r);
                tails.emplace_back(three, " " + tail(r));
            }
            thousandsOrdinals.push_back(concat({unite({concat({stringMap(wholes), remove("000")}),
                                                       concat({stringMap(heads), stringMap(tails)})}),
                                                remove(letter)}));
        };
        if (lang.code == "es") {
            const std::vector<std::pair<std::string, std::function<std::string(const std::string&)>>> forms = {
                {"m", [](const std::string& w) { return w; }}, {"f", esOrdinalFeminine}, {"a", esOrdinalApocope}};
            for (const auto& [letter, form] : forms) {
                auto thousands = [form = form](int t) { return form(esOrdinalWords(t * 1000)); };
                addThousands(letter, thousands, thousands, [form = form](int r) { return form(esOrdinalWords(r)); });
            }
        } else if (lang.code == "fr") {
            // Only the last word is an ordinal: "mille deux cent trente-quatrième".
            for (const std::string plural : {"", "s"}) {
                addThousands(plural.empty() ? "m" : "p", [plural](int t) { return frOrdinalWords(t * 1000) + plural; },
                             [](int t) { return frCardinal(t * 1000); },
                             [plural](int r) { return (r == 1 ? std::string("unième") : frOrdinalWords(r)) + plural; });
            }
        }
        const Fst ordinalBody = readField("integer", unite({largeStringMap(ordinals), optimize(unite(thousandsOrdinals))}));
        const Fst notOne = optimize(difference(anyDigits, accept("1")));
        // Whole millions take a preposition before a noun: "un millón de euros".
        const Fst wholeMillions = optimize(concat({byteRange('1', '9'), repeat(byteRange('0', '9'), 0, 2),
                                                   repeat(accept("0"), 6)}));
        const Fst notWholeMillions = optimize(difference(anyDigits, wholeMillions));
        // The number before a feminine noun.
        Spelling feminineSpelling = s;
        if (lang.feminineThousands) feminineSpelling.thousands = lang.feminineThousands;
        const Fst feminineWords = cardinalWords(feminineSpelling, lang.feminine);
        // Money: the amount, the currency's name, then the cents.
        const Fst name = copyWords();
        const Fst dropped = removeOutput(copyWords());
        const Fst vowelStart = concat({unite({anyOf("aeiouhAEIOUH"), accept("\xC3\xA9")}), copyWords()});
        const Fst consonantStart = optimize(difference(copyWords(), vowelStart));
        Fst ofCurrency;  // " de euros", " d'euros", " Euro"
        if (lang.code == "fr") {
            ofCurrency = readField("currency_maj", unite({insert(" d'") + vowelStart, insert(" de ") + consonantStart}));
        } else {
            ofCurrency = concat({insert(lang.quantityGlue), readField("currency_maj", name)});
        }
        Pairs centWords;
        for (int c = 1; c <= 99; ++c) {
            char two[3];
            std::snprintf(two, sizeof two, "%02d", c);
            centWords.emplace_back(two, s.beforeNoun(c));
        }
        const Fst cents = stringMap(centWords);
        const Fst major = unite({concat({readField("integer_part", compose(notWholeMillions, cardinalNoun)), sp,
                                         readField("currency_maj", name)}),
                                 concat({readField("integer_part", compose(wholeMillions, cardinalNoun)), ofCurrency})});
        const Fst minorName = lang.minorAfterMajor ? concat({sp, readField("currency_min", name)})
                                                   : readField("currency_min", dropped);
        const Fst moneyBody = unite({
            concat({major, opt(concat({readField("fractional_part", remove("00")), opt(readField("currency_min", dropped))}))}),
            concat({major, insert(lang.centJoiner), readField("fractional_part", cents), minorName}),
            weighted(concat({readField("integer_part", remove("0")), readField("currency_maj", dropped),
                             readField("fractional_part", cents), sp, readField("currency_min", name)}), -1.0f),
            concat({readField("integer_part", cardinal), opt(concat({comma, readField("fractional_part", fraction)})), sp,
                    readField("quantity", name), ofCurrency})});
        // Measures: the number agrees with the unit.
        const Fst units = readField("units", difference(copyWords(), accept("percent")));
        const Fst measureBody = concat({negative, unite({
            concat({readField("integer", cardinalNoun), sp, units}),
            concat({readField("integer", feminineWords), sp, units, readField("morphosyntactic_features", remove("f"))}),
            concat({readField("integer_part", cardinal), comma, readField("fractional_part", fraction), sp, units})})});
        // Telephone numbers group by group, digit by digit (French: in pairs).
        Fst group = spelled;
        if (lang.telephonePairs) {
            Pairs pairs;
            for (int n = 0; n <= 99; ++n) {
                char two[3];
                std::snprintf(two, sizeof two, "%02d", n);
                pairs.emplace_back(two, n < 10 ? s.zero + " " + (n ? s.words(n) : s.zero) : s.words(n));
            }
            group = optimize(unite({stringMap(pairs), compose(difference(anyDigits, repeat(byteRange('0', '9'), 2)), spelled)}));
        }
        const Fst telephoneBody = concat({opt(concat({readField("country_code", concat({insert(lang.plusSign + " "), group})),
                                                      insert(", ")})),
                                          readField("number_part", concat({group, star(concat({cross(" ", ", "), group}))}))});
        // E-mail and web addresses: the marks by name, digits one by one.
        Fst electronicBody;
        {
            auto said = [](const std::string& word) { return " " + word + " "; };
            Pairs marks = {{".", said(lang.dot)}, {"-", said(lang.dash)}, {"_", said(lang.underscore)},
                           {"/", said(lang.slash)}, {":", said(lang.colon)}, {"+", said(lang.plusSign)}};
            for (int d = 0; d <= 9; ++d) marks.emplace_back(std::to_string(d), said(d ? s.words(d) : s.zero));
            const Fst character = unite({utf8CharExcept("\"._-/:+0123456789"), stringMap(marks)});
            const Fst text = star(character);
            const Fst domain = concat({opt(weighted(cross("www.", said("w w w") + lang.dot + " "), -1.0f)), text});
            const std::string protocolTail = said(lang.colon) + lang.slash + " " + lang.slash;
            const Fst protocol = stringMap({{"http://", "h t t p" + protocolTail}, {"https://", "h t t p s" + protocolTail}});
            electronicBody = concat({opt(concat({readField("protocol", protocol), sp})),
                                     opt(concat({readField("username", text), insert(said(lang.at))})),
                                     readField("domain", domain)});
        }
        std::vector<Fst> timeReaders;
        Pairs secondWords;
        for (int sec = 0; sec <= 59; ++sec) {
            char two[3];
            std::snprintf(two, sizeof two, "%02d", sec);
            secondWords.emplace_back(two, lang.seconds(sec));
        }
        const Fst secondsReader = readField("seconds", stringMap(secondWords));
        for (int h = 0; h <= 24; ++h) {
            Pairs minuteWords, longMinuteWords;
            for (int m = 0; m <= 59; ++m) {
                char two[3];
                std::snprintf(two, sizeof two, "%02d", m);
                minuteWords.emplace_back(two, lang.time(h, m));
                longMinuteWords.emplace_back(two, lang.timeLong(h, m));
            }
            timeReaders.push_back(concat({readField("hours", remove(std::to_string(h))),
                                          unite({readField("minutes", stringMap(minuteWords)), insert(lang.time(h, 0)),
                                                 concat({readField("minutes", stringMap(longMinuteWords)), secondsReader})})}));
        }
        if (lang.meridiem) {
            for (int h = 1; h <= 12; ++h) {
                for (const char* suffix : {"am", "pm"}) {
                    Pairs minuteWords;
                    for (int m = 0; m <= 59; ++m) {
                        char two[3];
                        std::snprintf(two, sizeof two, "%02d", m);
                        minuteWords.emplace_back(two, lang.meridiem(h, m, suffix[0] == 'p'));
                    }
                    timeReaders.push_back(concat({readField("hours", remove(std::to_string(h))),
                                                  unite({readField("minutes", stringMap(minuteWords)),
                                                         insert(lang.meridiem(h, 0, suffix[0] == 'p'))}),
                                                  readField("suffix", remove(suffix))}));
                }
            }
        }
        const Fst times = optimize(unite(timeReaders));
        Pairs dayWords, yearWords;
        for (int d = 1; d <= 31; ++d) dayWords.emplace_back(std::to_string(d), lang.date(std::to_string(d), "", ""));
        for (int y = 1000; y <= 2099; ++y) yearWords.emplace_back(std::to_string(y), s.year(y));
        const Fst day = readField("day", stringMap(dayWords));
        const Fst month = readField("month", v);
        const Fst year = readField("year", stringMap(yearWords));
        const std::string monthGlue = lang.code == "es" ? " de " : " ";
        Fst dateBody = concat({day, insert(monthGlue), month, opt(concat({insert(monthGlue), year}))});
        Fst ordinalReader = ordinalBody;
        const Fst percentBody = concat({negative, readField("integer_part", cardinal),
                                        opt(concat({comma, readField("fractional_part", fraction)})),
                                        readField("units", remove("percent")), insert(lang.percent)});
        std::vector<Fst> extraReaders = {readClass("measure", percentBody), readClass("measure", measureBody),
                                         readClass("telephone", telephoneBody), readClass("electronic", electronicBody)};
        // A month and its year ("mayo de 2024", "janvier 2024").
        dateBody = dateBody | concat({month, insert(monthGlue), year});
        if (lang.code == "de") {
            // An ordinal or a day after a determiner: the stem and the ending it was given.
            // Above 999 the thousands are spelled as in a cardinal, then the stem of
            // the rest ("eintausendste", "zweitausenddritte").
            Pairs stems, dayStems;
            for (int n = 1; n <= 999; ++n) {
                auto stem = deOrdinal(n);
                stem.pop_back();
                stems.emplace_back(std::to_string(n), stem);
                if (n <= 31) dayStems.emplace_back(std::to_string(n), stem);
            }
            const Fst stemsBelow1000 = stringMap(stems);
            const Fst stemsFrom1000 = concat({leadMap(s.thousands),
                                              unite({cross("000", "st"), groupMap([&](int n) {
                                                         auto stem = deOrdinal(n);
                                                         stem.pop_back();
                                                         return stem;
                                                     }, "", false)})});
            const Fst ending = readField("morphosyntactic_features", anyWord({"e", "en", "er", "es"}));
            ordinalReader = ordinalReader | concat({readField("integer", unite({stemsBelow1000, stemsFrom1000})), ending});
            // A year on its own, after a word that announces it.
            dateBody = dateBody | year;
            dateBody = dateBody | concat({readField("day", stringMap(dayStems)), ending, insert(" "), month,
                                          opt(concat({insert(" "), year}))});
        }
        if (lang.code == "es") {
            // A number that agrees with the noun after it (see the classifier).
            auto agreeing = [&](const char* gender, const Fst& spelling) {
                const Fst value = unite({compose(notWholeMillions, spelling),
                                         concat({compose(wholeMillions, cardinalNoun), insert(" de")})});
                return readClass("cardinal", concat({readField("integer", value),
                                                     readField("morphosyntactic_features", remove(gender))}));
            };
            extraReaders.push_back(agreeing("m", cardinalNoun));
            extraReaders.push_back(agreeing("f", feminineWords));
        }
        // Fractions: "un medio", "tres cuartos", "uno y tres cuartos"; "ein
        // Drittel", "drei Viertel"; "un demi", "trois quarts".
        {
            Pairs singular, plural;
            for (int d = 2; d <= 1000; d = d == 100 ? 1000 : d + 1) {
                singular.emplace_back(std::to_string(d), lang.denominator(d, false));
                plural.emplace_back(std::to_string(d), lang.denominator(d, true));
            }
            const Fst fractionBody = concat({opt(concat({readField("integer_part", cardinal), insert(lang.fractionAnd)})),
                                             unite({concat({readField("numerator", cross("1", s.beforeNoun(1))), sp,
                                                            readField("denominator", stringMap(singular))}),
                                                    concat({readField("numerator", compose(notOne, cardinalNoun)), sp,
                                                            readField("denominator", stringMap(plural))})})});
            extraReaders.push_back(readClass("fraction", fractionBody));
        }
        std::vector<Fst> readers = {readClass("cardinal", cardinalBody), readClass("decimal", decimalBody),
                                    readClass("ordinal", ordinalReader), readClass("money", moneyBody),
                                    readClass("time", times), readClass("date", dateBody)};
        readers.insert(readers.end(), extraReaders.begin(), extraReaders.end());
        for (auto& r : readers) r = optimize(r);
        g.verbalize = verbalizer(unite(readers));
    }
    return g;
}

}  // namespace

LanguageGrammars buildSpanish() {
    Vocabulary es;
    es.code = "es";
    es.spelling = {esWords,
                   esApocope,
                   [](int n) { return n == 1 ? std::string("mil") : esApocope(n) + " mil"; },
                   [](int n) { return n == 1 ? std::string("un millón") : esApocope(n) + " millones"; },
                   " ",
                   esOrdinal,
                   [](int y) {
                       const int t = y / 1000, r = y % 1000;
                       std::string out = t == 1 ? "mil" : esApocope(t) + " mil";
                       return r ? out + " " + esWords(r) : out;
                   },
                   "menos",
                   "coma",
                   "cero"};
    es.months = {"enero", "febrero", "marzo", "abril", "mayo", "junio", "julio", "agosto", "septiembre",
                 "octubre", "noviembre", "diciembre"};
    es.groupSeparators = {".", " ", "\xC2\xA0"};
    es.centJoiner = " con ";
    es.percent = " por ciento";
    es.numericDateSeparators = {"/", "-", "."};
    auto esHour = [](int h) { return h == 1 ? std::string("una") : h == 21 ? std::string("veintiuna") : esWords(h); };
    es.time = [esHour](int h, int m) {
        if (m == 0) return esHour(h);
        return esHour(h) + (m < 10 ? " cero " : " ") + esWords(m);
    };
    es.timeLong = [esHour](int h, int m) {
        std::string out = esHour(h) + (h == 1 ? " hora" : " horas");
        if (m) out += " " + (m == 1 ? std::string("un minuto") : esApocope(m) + " minutos");
        return out;
    };
    es.seconds = [](int sec) { return sec == 1 ? std::string(" y un segundo") : " y " + esApocope(sec) + " segundos"; };
    es.meridiem = [esHour](int h, int m, bool afternoon) {
        std::string out = esHour(h) + (m == 0 ? "" : (m < 10 ? " cero " : " ") + esWords(m));
        if (!afternoon) return out + (h == 12 ? " de la noche" : " de la mañana");
        return out + (h == 12 ? " del mediodía" : h <= 7 ? " de la tarde" : " de la noche");
    };
    es.date = [](const std::string& day, const std::string&, const std::string&) {
        return day == "1" ? std::string("primero") : esWords(std::stoi(day));
    };
    es.shortFractionAsNumber = true;
    es.feminine = [](int n) { return esFeminine(esWords(n)); };
    es.feminineThousands = [](int n) { return n == 1 ? std::string("mil") : esFeminine(esApocope(n)) + " mil"; };
    es.units = {
        {{"mm"}, "milímetro", "milímetros"}, {{"cm"}, "centímetro", "centímetros"}, {{"m"}, "metro", "metros"},
        {{"km"}, "kilómetro", "kilómetros"}, {{"mg"}, "miligramo", "miligramos"}, {{"g"}, "gramo", "gramos"},
        {{"kg"}, "kilogramo", "kilogramos"}, {{"t"}, "tonelada", "toneladas", true},
        {{"ml"}, "mililitro", "mililitros"}, {{"cl"}, "centilitro", "centilitros"}, {{"l", "L"}, "litro", "litros"},
        {{"h"}, "hora", "horas", true}, {{"min"}, "minuto", "minutos"}, {{"s", "seg"}, "segundo", "segundos"},
        {{"ms"}, "milisegundo", "milisegundos"},
        {{"km/h"}, "kilómetro por hora", "kilómetros por hora"}, {{"m/s"}, "metro por segundo", "metros por segundo"},
        {{"°C", "ºC"}, "grado Celsius", "grados Celsius"}, {{"°F", "ºF"}, "grado Fahrenheit", "grados Fahrenheit"},
        {{"°"}, "grado", "grados"},
        {{"m²", "m2"}, "metro cuadrado", "metros cuadrados"}, {{"km²", "km2"}, "kilómetro cuadrado", "kilómetros cuadrados"},
        {{"cm²", "cm2"}, "centímetro cuadrado", "centímetros cuadrados"}, {{"m³", "m3"}, "metro cúbico", "metros cúbicos"},
        {{"ha"}, "hectárea", "hectáreas", true}, {{"W"}, "vatio", "vatios"}, {{"kW"}, "kilovatio", "kilovatios"},
        {{"kWh"}, "kilovatio hora", "kilovatios hora"}, {{"V"}, "voltio", "voltios"}, {{"Hz"}, "hercio", "hercios"},
        {{"MB"}, "megabyte", "megabytes"}, {{"GB"}, "gigabyte", "gigabytes"}, {{"kcal"}, "kilocaloría", "kilocalorías", true},
    };
    es.currencies = {
        {{"\xE2\x82\xAC", "EUR", "euros", "euro"}, "euro", "euros", "céntimo", "céntimos"},
        {{"$", "US$", "USD", "dólares", "dólar"}, "dólar", "dólares", "centavo", "centavos"},
        {{"MXN"}, "peso mexicano", "pesos mexicanos", "centavo", "centavos"},
        {{"\xC2\xA3", "GBP"}, "libra", "libras", "penique", "peniques"},
        {{"\xC2\xA5", "JPY"}, "yen", "yenes", "sen", "sen"},
        {{"CHF"}, "franco suizo", "francos suizos", "céntimo", "céntimos"},
    };
    es.minorAfterMajor = true;
    es.quantities = {{"mil", "mil"}, {"millón", "millón"}, {"millones", "millones"}, {"mil millones", "mil millones"},
                     {"billón", "billón"}, {"billones", "billones"}};
    es.quantityGlue = " de ";
    es.at = "arroba";
    es.dot = "punto";
    es.slash = "barra";
    es.colon = "dos puntos";
    es.dash = "guion";
    es.underscore = "guion bajo";
    es.plusSign = "más";
    es.abbreviations = {{"Dr.", "doctor"}, {"Dra.", "doctora"}, {"Sr.", "señor"}, {"Sra.", "señora"},
                        {"Srta.", "señorita"}, {"Sres.", "señores"}, {"Ud.", "usted"}, {"Uds.", "ustedes"},
                        {"Vd.", "usted"}, {"Vds.", "ustedes"}, {"etc.", "etcétera"}, {"pág.", "página"},
                        {"págs.", "páginas"}, {"núm.", "número"}, {"aprox.", "aproximadamente"}, {"Avda.", "avenida"},
                        {"Av.", "avenida"}, {"D.", "don"}, {"Dña.", "doña"}, {"Prof.", "profesor"},
                        {"EE. UU.", "Estados Unidos"}, {"Tel.", "teléfono"}, {"Tfno.", "teléfono"}, {"EE.UU.", "Estados Unidos"}, {"p. ej.", "por ejemplo"}};
    es.timeSuffixes = {"h", "hs", "hrs"};
    es.denominator = esDenominator;
    es.fractionAnd = " y ";
    es.monthAbbreviations = {{"ene.", "enero"}, {"feb.", "febrero"}, {"mar.", "marzo"}, {"abr.", "abril"},
                             {"jun.", "junio"}, {"jul.", "julio"}, {"ago.", "agosto"}, {"sep.", "septiembre"},
                             {"sept.", "septiembre"}, {"oct.", "octubre"}, {"nov.", "noviembre"}, {"dic.", "diciembre"}};
    return build(es);
}

LanguageGrammars buildFrench() {
    Vocabulary fr;
    fr.code = "fr";
    fr.spelling = {frWords,
                   frWords,
                   [](int n) { return n == 1 ? std::string("mille") : frBeforeThousand(n) + " mille"; },
                   [](int n) { return n == 1 ? std::string("un million") : frWords(n) + " millions"; },
                   " ",
                   frOrdinal,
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
    fr.date = [](const std::string& day, const std::string&, const std::string&) {
        return day == "1" ? std::string("premier") : frWords(std::stoi(day));
    };
    fr.shortFractionAsNumber = true;
    fr.feminine = frFeminine;
    fr.units = {
        {{"mm"}, "millimètre", "millimètres"}, {{"cm"}, "centimètre", "centimètres"}, {{"m"}, "mètre", "mètres"},
        {{"km"}, "kilomètre", "kilomètres"}, {{"mg"}, "milligramme", "milligrammes"}, {{"g"}, "gramme", "grammes"},
        {{"kg"}, "kilogramme", "kilogrammes"}, {{"t"}, "tonne", "tonnes", true},
        {{"ml"}, "millilitre", "millilitres"}, {{"cl"}, "centilitre", "centilitres"}, {{"l", "L"}, "litre", "litres"},
        {{"h"}, "heure", "heures", true}, {{"min"}, "minute", "minutes", true}, {{"s"}, "seconde", "secondes", true},
        {{"ms"}, "milliseconde", "millisecondes", true},
        {{"km/h"}, "kilomètre par heure", "kilomètres par heure"}, {{"m/s"}, "mètre par seconde", "mètres par seconde"},
        {{"°C"}, "degré Celsius", "degrés Celsius"}, {{"°F"}, "degré Fahrenheit", "degrés Fahrenheit"},
        {{"m²", "m2"}, "mètre carré", "mètres carrés"}, {{"km²", "km2"}, "kilomètre carré", "kilomètres carrés"},
        {{"cm²", "cm2"}, "centimètre carré", "centimètres carrés"}, {{"m³", "m3"}, "mètre cube", "mètres cubes"},
        {{"ha"}, "hectare", "hectares"}, {{"W"}, "watt", "watts"}, {{"kW"}, "kilowatt", "kilowatts"},
        {{"kWh"}, "kilowattheure", "kilowattheures"}, {{"V"}, "volt", "volts"}, {{"Hz"}, "hertz", "hertz"},
        {{"Mo"}, "mégaoctet", "mégaoctets"}, {{"Go"}, "gigaoctet", "gigaoctets"}, {{"kcal"}, "kilocalorie", "kilocalories", true},
    };
    fr.currencies = {
        {{"\xE2\x82\xAC", "EUR", "euros", "euro"}, "euro", "euros", "centime", "centimes"},
        {{"$", "USD", "US$", "dollars", "dollar"}, "dollar", "dollars", "cent", "cents"},
        {{"\xC2\xA3", "GBP"}, "livre", "livres", "penny", "pence"},
        {{"\xC2\xA5", "JPY"}, "yen", "yens", "sen", "sen"},
        {{"CHF"}, "franc suisse", "francs suisses", "centime", "centimes"},
        {{"CAD", "$CA"}, "dollar canadien", "dollars canadiens", "cent", "cents"},
    };
    fr.quantities = {{"million", "million"}, {"millions", "millions"}, {"milliard", "milliard"},
                     {"milliards", "milliards"}, {"M", "millions"}, {"Md", "milliards"}};
    fr.at = "arobase";
    fr.dot = "point";
    fr.slash = "barre oblique";
    fr.colon = "deux-points";
    fr.dash = "tiret";
    fr.underscore = "tiret bas";
    fr.plusSign = "plus";
    fr.telephonePairs = true;
    fr.denominator = [](int d, bool plural) {
        if (d == 2) return std::string(plural ? "demis" : "demi");
        if (d == 3) return std::string("tiers");
        if (d == 4) return std::string(plural ? "quarts" : "quart");
        return frOrdinalWords(d) + (plural ? "s" : "");
    };
    fr.fractionAnd = " et ";
    fr.monthAbbreviations = {{"janv.", "janvier"}, {"févr.", "février"}, {"avr.", "avril"}, {"juil.", "juillet"},
                             {"sept.", "septembre"}, {"oct.", "octobre"}, {"nov.", "novembre"}, {"déc.", "décembre"}};
    fr.abbreviations = {{"M.", "monsieur"}, {"MM.", "messieurs"}, {"Mme", "madame"}, {"Mmes", "mesdames"},
                        {"Mlle", "mademoiselle"}, {"Mlles", "mesdemoiselles"}, {"Dr", "docteur"}, {"Dr.", "docteur"},
                        {"D\xCA\xB3", "docteur"}, {"Pr", "professeur"}, {"Pr.", "professeur"}, {"n°", "numéro"},
                        {"N°", "numéro"}, {"nº", "numéro"}, {"n\xCB\x9A", "numéro"}, {"etc.", "et cetera"},
                        {"av.", "avenue"}, {"bd", "boulevard"}, {"bd.", "boulevard"}, {"Me", "maître"},
                        {"St", "saint"}, {"Ste", "sainte"}, {"p. ex.", "par exemple"}, {"Tél.", "téléphone"}, {"c.-à-d.", "c'est-à-dire"}};
    return build(fr);
}

LanguageGrammars buildGerman() {
    Vocabulary de;
    de.code = "de";
    de.spelling = {deWords,
                   [](int n) { return n == 1 ? std::string("ein") : deNumber(n, false); },
                   [](int n) { return deNumber(n, false) + "tausend"; },
                   [](int n) { return n == 1 ? std::string("eine Million ") : deNumber(n, false) + " Millionen "; },
                   "",
                   deOrdinal,
                   [](int y) {
                       if (y >= 1100 && y <= 1999) {
                           const int lo = y % 100;
                           return deNumber(y / 100, false) + "hundert" + (lo ? deNumber(lo, true) : "");
                       }
                       const int t = y / 1000, r = y % 1000;
                       return deNumber(t, false) + "tausend" + (r ? deNumber(r, true) : "");
                   },
                   "minus",
                   "Komma",
                   "null"};
    de.months = {"Januar", "Februar", "März", "April", "Mai", "Juni", "Juli", "August", "September", "Oktober",
                 "November", "Dezember"};
    de.groupSeparators = {"."};
    de.centJoiner = " ";
    de.percent = " Prozent";
    auto deHour = [](int h) { return (h == 1 ? std::string("ein") : deWords(h)) + " Uhr"; };
    de.time = [deHour](int h, int m) { return m == 0 ? deHour(h) : deHour(h) + " " + deWords(m); };
    de.timeLong = de.time;
    de.seconds = [](int sec) { return sec == 1 ? std::string(" und eine Sekunde") : " und " + deWords(sec) + " Sekunden"; };
    de.date = [](const std::string& day, const std::string&, const std::string&) {
        return deOrdinal(std::stoi(day)) + "r";
    };
    de.feminine = [](int n) { return n == 1 ? std::string("eine") : deWords(n); };
    de.units = {
        {{"mm"}, "Millimeter", "Millimeter"}, {{"cm"}, "Zentimeter", "Zentimeter"}, {{"m"}, "Meter", "Meter"},
        {{"km"}, "Kilometer", "Kilometer"}, {{"mg"}, "Milligramm", "Milligramm"}, {{"g"}, "Gramm", "Gramm"},
        {{"kg"}, "Kilogramm", "Kilogramm"}, {{"t"}, "Tonne", "Tonnen", true},
        {{"ml"}, "Milliliter", "Milliliter"}, {{"cl"}, "Zentiliter", "Zentiliter"}, {{"l", "L"}, "Liter", "Liter"},
        {{"h", "Std."}, "Stunde", "Stunden", true}, {{"min", "Min."}, "Minute", "Minuten", true},
        {{"s", "Sek."}, "Sekunde", "Sekunden", true}, {{"ms"}, "Millisekunde", "Millisekunden", true},
        {{"km/h"}, "Kilometer pro Stunde", "Kilometer pro Stunde"}, {{"m/s"}, "Meter pro Sekunde", "Meter pro Sekunde"},
        {{"°C"}, "Grad Celsius", "Grad Celsius"}, {{"°F"}, "Grad Fahrenheit", "Grad Fahrenheit"}, {{"°"}, "Grad", "Grad"},
        {{"m²", "m2", "qm"}, "Quadratmeter", "Quadratmeter"}, {{"km²", "km2"}, "Quadratkilometer", "Quadratkilometer"},
        {{"cm²", "cm2"}, "Quadratzentimeter", "Quadratzentimeter"}, {{"m³", "m3"}, "Kubikmeter", "Kubikmeter"},
        {{"ha"}, "Hektar", "Hektar"}, {{"W"}, "Watt", "Watt"}, {{"kW"}, "Kilowatt", "Kilowatt"},
        {{"kWh"}, "Kilowattstunde", "Kilowattstunden", true}, {{"V"}, "Volt", "Volt"}, {{"Hz"}, "Hertz", "Hertz"},
        {{"MB"}, "Megabyte", "Megabyte"}, {{"GB"}, "Gigabyte", "Gigabyte"}, {{"kcal"}, "Kilokalorie", "Kilokalorien", true},
    };
    de.currencies = {
        {{"\xE2\x82\xAC", "EUR", "Euro"}, "Euro", "Euro", "Cent", "Cent"},
        {{"$", "USD", "US$", "Dollar"}, "Dollar", "Dollar", "Cent", "Cent"},
        {{"\xC2\xA3", "GBP"}, "Pfund", "Pfund", "Penny", "Pence"},
        {{"\xC2\xA5", "JPY"}, "Yen", "Yen", "Sen", "Sen"},
        {{"CHF", "Fr."}, "Franken", "Franken", "Rappen", "Rappen"},
    };
    de.quantities = {{"Million", "Million"}, {"Millionen", "Millionen"}, {"Mio.", "Millionen"},
                     {"Milliarde", "Milliarde"}, {"Milliarden", "Milliarden"}, {"Mrd.", "Milliarden"},
                     {"Tausend", "Tausend"}};
    de.quantityGlue = " ";
    de.at = "at";
    de.dot = "punkt";
    de.slash = "Schrägstrich";
    de.colon = "Doppelpunkt";
    de.dash = "Bindestrich";
    de.underscore = "Unterstrich";
    de.plusSign = "plus";
    de.abbreviations = {{"Dr.", "Doktor"}, {"Prof.", "Professor"}, {"Nr.", "Nummer"}, {"z. B.", "zum Beispiel"},
                        {"z.B.", "zum Beispiel"}, {"usw.", "und so weiter"}, {"bzw.", "beziehungsweise"},
                        {"ca.", "circa"}, {"Str.", "Straße"}, {"d. h.", "das heißt"}, {"d.h.", "das heißt"},
                        {"u. a.", "unter anderem"}, {"u.a.", "unter anderem"}, {"Hr.", "Herr"}, {"Hrn.", "Herrn"},
                        {"Fr.", "Frau"}, {"evtl.", "eventuell"}, {"ggf.", "gegebenenfalls"}, {"inkl.", "inklusive"},
                        {"vgl.", "vergleiche"}, {"Tel.", "Telefon"}, {"Jh.", "Jahrhundert"}, {"Abb.", "Abbildung"},
                        {"Kap.", "Kapitel"}, {"St.", "Sankt"}, {"geb.", "geboren"}, {"bzgl.", "bezüglich"},
                        {"zzgl.", "zuzüglich"}, {"u. Ä.", "und Ähnliches"}, {"o. Ä.", "oder Ähnliches"},
                        {"Mio.", "Millionen"}, {"Mrd.", "Milliarden"}, {"Dipl.-Ing.", "Diplomingenieur"}};
    de.timeSuffixes = {"Uhr"};
    de.denominator = [](int d, bool plural) {
        if (d == 2) return std::string(plural ? "halbe" : "halb");
        if (d == 100) return std::string("Hundertstel");
        if (d == 1000) return std::string("Tausendstel");
        std::string stem = deOrdinal(d);
        stem += 'l';
        return capitalised(stem);
    };
    de.fractionAnd = " und ";
    de.monthAbbreviations = {{"Jan.", "Januar"}, {"Feb.", "Februar"}, {"Febr.", "Februar"}, {"Mär.", "März"},
                             {"Apr.", "April"}, {"Jun.", "Juni"}, {"Jul.", "Juli"}, {"Aug.", "August"},
                             {"Sep.", "September"}, {"Sept.", "September"}, {"Okt.", "Oktober"},
                             {"Nov.", "November"}, {"Dez.", "Dezember"}};
    return build(de);
}

}  // namespace grammars
