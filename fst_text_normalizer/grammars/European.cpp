// The French, Spanish and German grammars: cardinals with each language's
// compounds and agreement, ordinals, decimals with a decimal comma, money in
// euros, 24-hour times and dates with month names. Classes keep digits; the
// verbalizer spells them.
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

struct Vocabulary {
    std::string code;
    Spelling spelling;
    std::vector<std::string> months;                  // lower case as written
    std::vector<std::string> groupSeparators;         // "." or " "
    std::vector<std::pair<std::string, int>> ordinalSuffixes;  // written suffix, gender (0 m, 1 f)
    std::string euroOne, euroMany, centOne, centMany, centJoiner;
    std::string ofMillions;                          // between "millions" and the currency (" de ", " d'")
    std::string percent;                             // the spoken "%", with its leading space
    std::vector<std::string> numericDateSeparators;  // 25/12/2023; German numeric dates are handled apart
    std::function<std::string(int, int)> time;       // hours, minutes
    std::function<std::string(const std::string& day, const std::string& month, const std::string& year)> date;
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
    // Ordinals: the number and its written suffix.
    {
        Pairs pairs;
        for (int n = 1; n <= 100; ++n) {
            if (s.ordinal(n).empty()) continue;
            for (const auto& [suffix, gender] : lang.ordinalSuffixes) {
                if (lang.code == "fr" && ((n == 1) != (suffix == "er" || suffix == "re" || suffix == "ère"))) continue;
                pairs.emplace_back(std::to_string(n) + suffix, std::to_string(n) + (gender ? "f" : "m"));
            }
        }
        if (!pairs.empty()) classes.push_back(classToken("ordinal", field("integer", stringMap(pairs)), 1.0f));
    }
    // Money in euros.
    {
        const Fst euro = removeOutput(unite({accept("\xE2\x82\xAC"), accept("EUR")}));
        const Fst cents = optimize(repeat(digit1, 2) | concat({digit1, insert("0")}));
        const Fst amount = concat({field("integer_part", number), optional(concat({remove(","), field("fractional_part", cents)}))});
        const Fst gap = optional(space);
        classes.push_back(classToken("money", concat({amount, gap, euro, field("currency_maj", insert("euro"))}), 1.0f));
        classes.push_back(classToken("money", concat({euro, gap, amount, field("currency_maj", insert("euro"))}), 1.0f));
    }
    // Times: 14:30, and 14h30 or 14 h 30 in French; in German the spoken time
    // says "Uhr" itself, so a written "Uhr" after it is read with it (14:30 Uhr,
    // or 14.30 Uhr, where the word tells the time from a number).
    {
        Pairs hours;
        for (int h = 0; h <= 23; ++h) {
            hours.emplace_back(std::to_string(h), std::to_string(h));
            if (h < 10) hours.emplace_back("0" + std::to_string(h), std::to_string(h));
        }
        const Fst minutes = field("minutes", concat({byteRange('0', '5'), digit1}));
        const Fst hour = field("hours", stringMap(hours));
        classes.push_back(classToken("time", concat({hour, remove(":"), minutes}), 1.0f));
        if (lang.code == "fr") {
            const Fst h = removeOutput(unite({accept("h"), accept(" h "), accept(" h")}));
            classes.push_back(classToken("time", concat({hour, h, optional(minutes)}), 1.0f));
        }
        if (lang.code == "de") {
            const Fst uhr = concat({space, remove("Uhr")});
            classes.push_back(classToken("time", concat({hour, remove(":"), minutes, uhr}), 1.0f));
            classes.push_back(classToken("time", concat({hour, remove("."), minutes, uhr}), 1.0f));
        }
    }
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
        }
        for (int d = 1; d <= 31; ++d) {
            const std::string written = std::to_string(d);
            days.emplace_back(written, written);
            if (lang.code == "fr" && d == 1) days.emplace_back("1er", "1");
            if (lang.code == "es" && d == 1) days.emplace_back("1º", "1");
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
        if (lang.code == "es") {
            const Fst de = concat({space, removeOutput(accept("de")), space});
            forms.push_back(concat({dayField, de, month}));
            forms.push_back(concat({dayField, de, month, de, year}));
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
        const Fst decimalBody = concat({negative, readField("integer_part", cardinal), insert(" " + s.comma + " "),
                                        readField("fractional_part", spelled)});
        Pairs ordinals;
        for (int n = 1; n <= 100; ++n) {
            const auto w = s.ordinal(n);
            if (w.empty()) continue;
            ordinals.emplace_back(std::to_string(n) + "m", w);
            std::string f = w;
            if (lang.code == "es" && f.back() == 'o') f.back() = 'a';
            if (lang.code == "fr" && n == 1) f = "première";
            ordinals.emplace_back(std::to_string(n) + "f", f);
        }
        const Fst ordinalBody = readField("integer", stringMap(ordinals));
        const Fst notOne = optimize(difference(plus(byteRange('0', '9')), accept("1")));
        // Whole millions take a preposition before a noun: "un millón de euros".
        const Fst wholeMillions = optimize(concat({byteRange('1', '9'), repeat(byteRange('0', '9'), 0, 2),
                                                   repeat(accept("0"), 6)}));
        const Fst notWholeMillions = optimize(difference(plus(byteRange('0', '9')), wholeMillions));
        const Fst manyNoun = compose(notOne, cardinalNoun);
        Pairs centWords;
        for (int c = 2; c <= 99; ++c) {
            char two[3];
            std::snprintf(two, sizeof two, "%02d", c);
            centWords.emplace_back(two, s.beforeNoun(c) + " " + lang.centMany);
        }
        const Fst cents = optimize(unite({cross("01", s.beforeNoun(1) + " " + lang.centOne), stringMap(centWords)}));
        const Fst major = unite({readField("integer_part", cross("1", s.beforeNoun(1) + " " + lang.euroOne)),
                                 concat({readField("integer_part", compose(notWholeMillions, manyNoun)),
                                         insert(" " + lang.euroMany)}),
                                 concat({readField("integer_part", compose(wholeMillions, cardinalNoun)),
                                         insert(lang.ofMillions + lang.euroMany)})});
        const Fst currency = readField("currency_maj", remove("euro"));
        const Fst moneyBody = unite({concat({major, opt(readField("fractional_part", remove("00"))), currency}),
                                     concat({major, insert(lang.centJoiner), readField("fractional_part", cents), currency}),
                                     weighted(concat({readField("integer_part", remove("0")), readField("fractional_part", cents),
                                                      currency}), -1.0f)});
        std::vector<Fst> timeReaders;
        for (int h = 0; h <= 23; ++h) {
            Pairs minuteWords;
            for (int m = 0; m <= 59; ++m) {
                char two[3];
                std::snprintf(two, sizeof two, "%02d", m);
                minuteWords.emplace_back(two, lang.time(h, m));
            }
            timeReaders.push_back(concat({readField("hours", remove(std::to_string(h))),
                                          unite({readField("minutes", stringMap(minuteWords)), insert(lang.time(h, 0))})}));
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
                                        opt(concat({insert(" " + s.comma + " "), readField("fractional_part", spelled)})),
                                        readField("units", remove("percent")), insert(lang.percent)});
        std::vector<Fst> extraReaders = {readClass("measure", percentBody)};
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
            const Fst ending = readField("morphosyntactic_features", unite({accept("e"), accept("en")}));
            ordinalReader = ordinalReader | concat({readField("integer", unite({stemsBelow1000, stemsFrom1000})), ending});
            // A year on its own, after a word that announces it.
            dateBody = dateBody | year;
            dateBody = dateBody | concat({readField("day", stringMap(dayStems)), ending, insert(" "), month,
                                          opt(concat({insert(" "), year}))});
        }
        if (lang.code == "es") {
            // A number that agrees with the noun after it (see the classifier).
            Spelling feminine = s;
            feminine.thousands = [](int n) { return n == 1 ? std::string("mil") : esFeminine(esApocope(n)) + " mil"; };
            const Fst feminineWords = cardinalWords(feminine, [](int n) { return esFeminine(esWords(n)); });
            auto agreeing = [&](const char* gender, const Fst& spelling) {
                const Fst value = unite({compose(notWholeMillions, spelling),
                                         concat({compose(wholeMillions, cardinalNoun), insert(" de")})});
                return readClass("cardinal", concat({readField("integer", value),
                                                     readField("morphosyntactic_features", remove(gender))}));
            };
            extraReaders.push_back(agreeing("m", cardinalNoun));
            extraReaders.push_back(agreeing("f", feminineWords));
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
    es.groupSeparators = {"."};
    es.ordinalSuffixes = {{"º", 0}, {".º", 0}, {"ª", 1}, {".ª", 1}, {"o", 0}, {"a", 1}};
    es.euroOne = "euro";
    es.euroMany = "euros";
    es.centOne = "céntimo";
    es.centMany = "céntimos";
    es.centJoiner = " con ";
    es.ofMillions = " de ";
    es.percent = " por ciento";
    es.numericDateSeparators = {"/", "-", "."};
    es.time = [](int h, int m) {
        const std::string hour = h == 1 ? "una" : esWords(h);
        return m == 0 ? hour + " en punto" : hour + " y " + esWords(m);
    };
    es.date = [](const std::string& day, const std::string&, const std::string&) {
        return day == "1" ? std::string("uno") : esWords(std::stoi(day));
    };
    return build(es);
}

LanguageGrammars buildFrench() {
    Vocabulary fr;
    fr.code = "fr";
    fr.spelling = {frWords,
                   frBeforeThousand,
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
    fr.groupSeparators = {" ", "\xE2\x80\xAF", "."};
    fr.ordinalSuffixes = {{"er", 0}, {"re", 1}, {"ère", 1}, {"e", 0}, {"ème", 0}, {"eme", 0}};
    fr.euroOne = "euro";
    fr.euroMany = "euros";
    fr.centOne = "centime";
    fr.centMany = "centimes";
    fr.centJoiner = " ";
    fr.ofMillions = " d'";
    fr.percent = " pour cent";
    fr.numericDateSeparators = {"/", "-", "."};
    fr.time = [](int h, int m) {
        const std::string hour = h == 1 ? "une heure" : h == 21 ? "vingt et une heures" : frWords(h) + " heures";
        return m == 0 ? hour : hour + " " + frWords(m);
    };
    fr.date = [](const std::string& day, const std::string&, const std::string&) {
        return day == "1" ? std::string("premier") : frWords(std::stoi(day));
    };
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
    de.ordinalSuffixes = {};
    de.euroOne = "Euro";
    de.euroMany = "Euro";
    de.centOne = "Cent";
    de.centMany = "Cent";
    de.centJoiner = " ";
    de.ofMillions = " ";
    de.percent = " Prozent";
    de.time = [](int h, int m) {
        const std::string hour = (h == 1 ? std::string("ein") : deWords(h)) + " Uhr";
        return m == 0 ? hour : hour + " " + deWords(m);
    };
    de.date = [](const std::string& day, const std::string&, const std::string&) {
        return deOrdinal(std::stoi(day)) + "r";
    };
    return build(de);
}

}  // namespace grammars
